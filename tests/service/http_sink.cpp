#include "tests/service/http_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tavrix::test {

namespace {

// The whole request on a connection: its header and Content-Length bytes.
std::string readBody(int connection) {
    std::string data;
    char buffer[4096];
    // headerEnd stays npos until the blank line arrives. length stays 0 when there is no
    // Content-Length, so such a request ends at its header.
    size_t headerEnd = std::string::npos;
    size_t length = 0;
    for (;;) {
        pollfd ready{connection, POLLIN, 0};
        // Five seconds without data end the read, so a client that sends less than its
        // Content-Length cannot hold the serve thread forever.
        if (poll(&ready, 1, 5000) <= 0) break;
        const ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
        // The header end is looked for only until it is found; the assignment inside the condition
        // records it once.
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const size_t at = data.find("Content-Length:");
            // 15 is the length of "Content-Length:", and strtoul skips the spaces after it. A
            // match past headerEnd would be in the body and is ignored.
            if (at != std::string::npos && at < headerEnd) length = std::strtoul(data.c_str() + at + 15, nullptr, 10);
        }
        // For example, with the blank line at 100 and a length of 7, reading stops once 111 bytes
        // are held.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
    }
    // substr clamps to what arrived, so a short body is returned as it is. No header end at all
    // gives "".
    return headerEnd == std::string::npos ? "" : data.substr(headerEnd + 4, length);
}

}  // namespace

HttpSink::HttpSink(bool answering) {
    // The address keeps port 0, so bind takes any free port, and getsockname below reads the
    // chosen one back into address.
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the HTTP sink cannot listen");
    port_ = ntohs(address.sin_port);
    // The thread starts last, after port_ is set and the listener is ready.
    if (answering) thread_ = std::thread([this] { serve(); });
}

HttpSink::~HttpSink() {
    // serve sees stop_ within one 50 ms poll. The join comes before close, so serve never polls a
    // closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
}

void HttpSink::serve() {
    while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) continue;
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) continue;
        const std::string body = readBody(connection);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(connection, answer.data(), answer.size());
        close(connection);
        // A body is recorded after the 200 is sent and the connection closed. A client may see its
        // answer before bodies() holds it, which is why callers use waitFor.
        std::lock_guard lock(mutex_);
        bodies_.push_back(body);
    }
}

std::vector<std::string> HttpSink::bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
}

bool HttpSink::waitFor(size_t count, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Checks every 10 ms on a fresh copy. A count of 0 returns true at once.
    while (bodies().size() < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tavrix::test

namespace tavrix::test {

HttpAnswer httpGet(int port, const std::string& path) {
    HttpAnswer answer;
    const int connection = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Any failure to connect leaves status 0 and an empty body.
    if (connection < 0 || connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (connection >= 0) close(connection);
        return answer;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!write(connection, request.data(), request.size());
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd ready{connection, POLLIN, 0};
        // Reads until the server closes, as Connection: close asks, or until 10 s of silence.
        if (poll(&ready, 1, 10000) <= 0) break;
        const ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    close(connection);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space after it.
    if (data.rfind("HTTP/1.", 0) == 0 && data.size() > 12) answer.status = std::atoi(data.c_str() + 9);
    const size_t bodyAt = data.find("\r\n\r\n");
    if (bodyAt != std::string::npos) answer.body = data.substr(bodyAt + 4);
    // A chunked answer (the exposer's) is unchunked.
    if (data.substr(0, bodyAt).find("chunked") != std::string::npos) {
        std::string body;
        size_t at = 0;
        for (;;) {
            const size_t line = answer.body.find("\r\n", at);
            if (line == std::string::npos) break;
            // Each chunk starts with a hex size line. For "5\r\nhello\r\n0\r\n\r\n": the size is
            // 5, "hello" is taken from offset 3, and at becomes 3+5+2=10. The next size line reads
            // 0, which ends the loop.
            const size_t size = std::strtoul(answer.body.c_str() + at, nullptr, 16);
            if (size == 0) break;
            body += answer.body.substr(line + 2, size);
            at = line + 2 + size + 2;
        }
        answer.body = body;
    }
    return answer;
}

}  // namespace tavrix::test
