#pragma once

#include <curl/curl.h>

#include <string>

// One libcurl easy handle. The library's global state is set up once, before
// the first handle, from whichever thread comes first.
class TCurlEasy {
  public:
    TCurlEasy();
    ~TCurlEasy();
    TCurlEasy(const TCurlEasy&) = delete;
    TCurlEasy& operator=(const TCurlEasy&) = delete;

    CURL* get() const { return FHandle; }

    // Resets every option (the connection cache stays) and sets those that
    // every transfer of the service uses: no signals, an error buffer, the
    // given protocols only (e.g. "ftp,ftps") and a connection time-out.
    void Reset(const char* protocols);

    // Performs the transfer; throws std::runtime_error with curl's message
    // (the error buffer, else the text of the code) on failure.
    void Perform();
    // The same, returning the code instead of throwing; LastError() holds the message.
    CURLcode TryPerform();
    const std::string& LastError() const { return FLastError; }

  private:
    CURL* FHandle = nullptr;
    char FErrorBuffer[CURL_ERROR_SIZE] = {};
    std::string FLastError;
};

// A list of strings for options such as CURLOPT_MAIL_RCPT.
class TCurlList {
  public:
    TCurlList() = default;
    ~TCurlList() { curl_slist_free_all(FList); }
    TCurlList(const TCurlList&) = delete;
    TCurlList& operator=(const TCurlList&) = delete;
    void Append(const std::string& item);
    curl_slist* get() const { return FList; }

  private:
    curl_slist* FList = nullptr;
};

// Text for messages: every "scheme://user:password@" loses its
// "user:password@", and every occurrence of secret (when not empty) becomes
// "***".
std::string RedactCredentials(std::string text, const std::string& secret = "");
