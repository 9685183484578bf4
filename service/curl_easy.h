#pragma once

#include <curl/curl.h>

#include <string>

namespace tavrix {

// One libcurl easy handle. The library's global state is set up once, before
// the first handle, from whichever thread comes first.
class CurlEasy {
  public:
    CurlEasy();
    ~CurlEasy();
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    CURL* get() const { return handle_; }

    // Resets every option (the connection cache stays) and sets those that
    // every transfer of the service uses: no signals, an error buffer, the
    // given protocols only (e.g. "ftp,ftps"), a connection time-out, and the
    // certificate authorities of SSL_CERT_FILE and SSL_CERT_DIR when the
    // environment names them (as it does for OpenSSL's own tools; libcurl
    // reads only its built-in bundle).
    void reset(const char* protocols);

    // Performs the transfer; throws std::runtime_error with curl's message
    // (the error buffer, else the text of the code) on failure.
    void perform();
    // The same, returning the code instead of throwing; lastError() holds the message.
    CURLcode tryPerform();
    const std::string& lastError() const { return lastError_; }

  private:
    CURL* handle_ = nullptr;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    std::string lastError_;
};

// A list of strings for options such as CURLOPT_MAIL_RCPT.
class CurlList {
  public:
    CurlList() = default;
    ~CurlList() { curl_slist_free_all(list_); }
    CurlList(const CurlList&) = delete;
    CurlList& operator=(const CurlList&) = delete;
    void append(const std::string& item);
    curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// A MIME structure for CURLOPT_MIMEPOST. libcurl copies it when the option is
// set, so it may go before the transfer does.
class CurlMime {
  public:
    explicit CurlMime(CURL* handle);
    ~CurlMime() { curl_mime_free(mime_); }
    CurlMime(const CurlMime&) = delete;
    CurlMime& operator=(const CurlMime&) = delete;
    curl_mime* get() const { return mime_; }

    // A part holding data, of the given content type, encoded for transfer
    // by encoder ("quoted-printable", "base64", ...). Throws
    // std::runtime_error when libcurl refuses one of them.
    void addPart(const std::string& data, const char* type, const char* encoder);

  private:
    curl_mime* mime_;
};

// Text for messages: every "scheme://user:password@" loses its
// "user:password@", and every occurrence of secret (when not empty) becomes
// "***".
std::string redactCredentials(std::string text, const std::string& secret = "");

}  // namespace tavrix
