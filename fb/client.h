#pragma once

#include <memory>
#include <string>

namespace Firebird {
class IMaster;
class IUtil;
class IProvider;
}  // namespace Firebird

namespace tavrix::fb {

// The Firebird client library, loaded at run time so that both programs start
// (and say what is wrong) when it is missing. The library is looked up as
// $TAVRIX_FBCLIENT when set, else libfbclient.so.2, then libfbclient.so.
//
// Threads: process-wide and thread-safe. instance() may be called from any
// thread, the first call included, and the interfaces it hands out may be used
// from any thread: the client library is thread-safe.
class Client {
public:
    // The process-wide client, loaded on first use. Throws fb::Error
    // ("Firebird client library not found: ...") when it cannot be loaded.
    static Client& instance();

    // Loads the library from one explicit path (tests, diagnostics).
    static std::unique_ptr<Client> load(const std::string& libraryPath);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Firebird::IMaster* master() const { return master_; }
    Firebird::IUtil* util() const { return util_; }
    Firebird::IProvider* provider() const { return provider_; }
    const std::string& libraryPath() const { return path_; }

private:
    Client(void* handle, std::string path);

    void* handle_ = nullptr;
    std::string path_;
    Firebird::IMaster* master_ = nullptr;
    Firebird::IUtil* util_ = nullptr;
    Firebird::IProvider* provider_ = nullptr;
};

}  // namespace tavrix::fb
