#include "service/curl_easy.h"

#include <mutex>
#include <stdexcept>

namespace {

constexpr long kConnectTimeoutSeconds = 30;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            throw std::runtime_error(std::string("libcurl cannot start: ") + curl_easy_strerror(rc));
    });
}

}  // namespace

TCurlEasy::TCurlEasy() {
    initCurlOnce();
    FHandle = curl_easy_init();
    if (!FHandle) throw std::runtime_error("libcurl cannot create a transfer handle");
}

TCurlEasy::~TCurlEasy() {
    curl_easy_cleanup(FHandle);
}

void TCurlEasy::Reset(const char* protocols) {
    curl_easy_reset(FHandle);
    FErrorBuffer[0] = '\0';
    curl_easy_setopt(FHandle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(FHandle, CURLOPT_ERRORBUFFER, FErrorBuffer);
    curl_easy_setopt(FHandle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(FHandle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(FHandle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
}

CURLcode TCurlEasy::TryPerform() {
    FErrorBuffer[0] = '\0';
    const CURLcode rc = curl_easy_perform(FHandle);
    if (rc == CURLE_OK) {
        FLastError.clear();
    } else {
        FLastError = FErrorBuffer[0] ? FErrorBuffer : curl_easy_strerror(rc);
        while (!FLastError.empty() && (FLastError.back() == '\n' || FLastError.back() == '\r'))
            FLastError.pop_back();
    }
    return rc;
}

void TCurlEasy::Perform() {
    if (TryPerform() != CURLE_OK) throw std::runtime_error(FLastError);
}

void TCurlList::Append(const std::string& item) {
    curl_slist* grown = curl_slist_append(FList, item.c_str());
    if (!grown) throw std::runtime_error("out of memory");
    FList = grown;
}

std::string RedactCredentials(std::string text, const std::string& secret) {
    size_t from = 0;
    while ((from = text.find("://", from)) != std::string::npos) {
        const size_t start = from + 3;
        // The authority ends at the first "/", blank or line end; its user
        // information, if any, at its last "@".
        size_t end = text.find_first_of("/ \t\r\n\"'<>", start);
        if (end == std::string::npos) end = text.size();
        const size_t at = text.rfind('@', end);
        if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
        from = start;
    }
    if (!secret.empty()) {
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}
