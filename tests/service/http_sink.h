#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::test {

// A small HTTP server on 127.0.0.1 for webhook tests: records the body of
// every request and answers 200, or (answering false) accepts connections
// into its backlog and never answers them.
class HttpSink {
  public:
    explicit HttpSink(bool answering = true);
    ~HttpSink();
    HttpSink(const HttpSink&) = delete;
    HttpSink& operator=(const HttpSink&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    std::vector<std::string> bodies() const;
    // Until count bodies have come, or timeout: whether they came.
    bool waitFor(size_t count, std::chrono::milliseconds timeout) const;

  private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> bodies_;
    std::thread thread_;
};

}  // namespace tavrix::test

namespace tavrix::test {

// A GET of http://127.0.0.1:<port><path>: the status (0 when nothing
// answered) and the body.
struct HttpAnswer {
    int status = 0;
    std::string body;
};
HttpAnswer httpGet(int port, const std::string& path);

}  // namespace tavrix::test
