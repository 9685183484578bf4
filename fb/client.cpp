#include "fb/client.h"

#include <dlfcn.h>
#include <firebird/Interface.h>

#include <cstdlib>

#include "fb/error.h"

namespace tavrix::fb {

namespace {

using GetMasterInterface = Firebird::IMaster* (*)();

std::string lastDlError() {
    const char* text = dlerror();
    return text ? text : "unknown error";
}

// RTLD_NODELETE: the client library starts threads and registers exit
// handlers, so it must stay mapped even when a Client is destroyed.
void* openLibrary(const std::string& path, std::string& failure) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) failure = lastDlError();
    return handle;
}

}  // namespace

Client::Client(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {
    dlerror();
    auto getMaster = reinterpret_cast<GetMasterInterface>(dlsym(handle_, "fb_get_master_interface"));
    if (!getMaster) {
        const std::string failure = lastDlError();
        dlclose(handle_);
        throw Error("Firebird client library " + path_ + " has no fb_get_master_interface: " + failure);
    }
    master_ = getMaster();
    util_ = master_->getUtilInterface();
    provider_ = master_->getDispatcher();
}

Client::~Client() {
    if (provider_) provider_->release();
    dlclose(handle_);
}

std::unique_ptr<Client> Client::load(const std::string& libraryPath) {
    std::string failure;
    void* handle = openLibrary(libraryPath, failure);
    if (!handle) throw Error("Firebird client library not found: " + libraryPath + " (" + failure + ")");
    return std::unique_ptr<Client>(new Client(handle, libraryPath));
}

Client& Client::instance() {
    // Built once; a failed attempt is retried on the next call. The client is
    // never destroyed: connections held by other static objects may outlive
    // any destruction order we could choose.
    static Client* const client = [] {
        std::string tried;
        const char* override = std::getenv("TAVRIX_FBCLIENT");
        const std::vector<std::string> candidates =
            override && *override ? std::vector<std::string>{override}
                                  : std::vector<std::string>{"libfbclient.so.2", "libfbclient.so"};
        for (const std::string& path : candidates) {
            std::string failure;
            if (void* handle = openLibrary(path, failure)) return new Client(handle, path);
            tried += (tried.empty() ? "" : "; ") + path + " (" + failure + ")";
        }
        throw Error("Firebird client library not found: " + tried);
    }();
    return *client;
}

}  // namespace tavrix::fb
