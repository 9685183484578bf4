/*
 * Wraps libcurl's easy handle, string list and MIME structure so that each is made and freed by
 * one object and each failure becomes a std::runtime_error, and scrubs credentials out of text
 * meant for messages. A CurlEasy sets up libcurl's global state once before it makes its handle.
 * reset clears every option, so it comes before a transfer's own options; it also points libcurl
 * at the error buffer that tryPerform turns into lastError_. perform is tryPerform with a throw on
 * failure.
 */
#include "service/curl_easy.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace tavrix {

namespace {

constexpr long kConnectTimeoutSeconds = 30;

void initCurlOnce() {
    static std::once_flag once;
    // When the set-up throws, std::call_once leaves the flag unset, so the next CurlEasy tries the
    // global set-up again.
    std::call_once(once, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            throw std::runtime_error(std::string("libcurl cannot start: ") + curl_easy_strerror(rc));
    });
}

}  // namespace

CurlEasy::CurlEasy() {
    initCurlOnce();
    handle_ = curl_easy_init();
    if (!handle_) throw std::runtime_error("libcurl cannot create a transfer handle");
}

CurlEasy::~CurlEasy() {
    curl_easy_cleanup(handle_);
}

void CurlEasy::reset(const char* protocols) {
    curl_easy_reset(handle_);
    // Cleared so that a message from an earlier transfer is never read as this one's.
    errorBuffer_[0] = '\0';
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_);
    // Redirects get the same list, so a redirect cannot move a transfer to a scheme not named in
    // protocols.
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
        curl_easy_setopt(handle_, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
        curl_easy_setopt(handle_, CURLOPT_CAPATH, dir);
}

CURLcode CurlEasy::tryPerform() {
    errorBuffer_[0] = '\0';
    const CURLcode rc = curl_easy_perform(handle_);
    if (rc == CURLE_OK) {
        lastError_.clear();
    } else {
        // libcurl's detailed text when it wrote one, else the generic text of the code.
        lastError_ = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(rc);
        // Trailing line ends are cut so that the message fits on one log line.
        while (!lastError_.empty() && (lastError_.back() == '\n' || lastError_.back() == '\r'))
            lastError_.pop_back();
    }
    return rc;
}

void CurlEasy::perform() {
    if (tryPerform() != CURLE_OK) throw std::runtime_error(lastError_);
}

void CurlList::append(const std::string& item) {
    // On failure curl_slist_append returns null and leaves the old list as it was, so list_ is
    // replaced only on success and still frees everything.
    curl_slist* grown = curl_slist_append(list_, item.c_str());
    if (!grown) throw std::runtime_error("out of memory");
    list_ = grown;
}

CurlMime::CurlMime(CURL* handle) : mime_(curl_mime_init(handle)) {
    if (!mime_) throw std::runtime_error("libcurl cannot create a MIME structure");
}

void CurlMime::addPart(const std::string& data, const char* type, const char* encoder) {
    curl_mimepart* part = curl_mime_addpart(mime_);
    if (!part) throw std::runtime_error("libcurl cannot add a MIME part");
    // All three calls are made before any code is checked; the first code that is not CURLE_OK, in
    // this order, is the one thrown.
    for (const CURLcode rc : {curl_mime_data(part, data.data(), data.size()), curl_mime_type(part, type),
                              curl_mime_encoder(part, encoder)})
        if (rc != CURLE_OK) throw std::runtime_error(std::string("libcurl refuses a MIME part: ") + curl_easy_strerror(rc));
}

std::string redactCredentials(std::string text, const std::string& secret) {
    size_t from = 0;
    while ((from = text.find("://", from)) != std::string::npos) {
        const size_t start = from + 3;
        // The authority ends at the first "/", blank or line end; its user
        // information, if any, at its last "@".
        size_t end = text.find_first_of("/ \t\r\n\"'<>", start);
        if (end == std::string::npos) end = text.size();
        // rfind can find an '@' that lies before this "://", and such an '@' is ignored.
        const size_t at = text.rfind('@', end);
        if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
        // The search resumes just after this "://", in the text as it is after the erase.
        from = start;
    }
    if (!secret.empty()) {
        // Resuming at at + 3 skips the "***" just written, so the replacement is never searched
        // again.
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace tavrix
