// The FTP link of a File task, as anyone who may write a task can type it:
// it is taken or refused with std::runtime_error, neither the link shown nor
// a refusal ever holds the link's user information, and no control character
// of a link that is taken reaches a command to the server (user, password,
// host, path: CR LF there would add commands of the link writer's).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "service/ftp_fetcher.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

// What follows "://" in text holds no "@": the user information, which runs
// to the link's last "@", is gone.
bool showsNoUserInfo(const std::string& text) {
    const size_t scheme = text.find("://");
    return scheme == std::string::npos || text.find('@', scheme) == std::string::npos;
}

bool hasControl(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string link(reinterpret_cast<const char*>(data), size);
    try {
        const tavrix::FtpFetcher fetcher(link);
        require(showsNoUserInfo(fetcher.link()));
        require(!fetcher.host().empty());
        require(!hasControl(fetcher.user()) && !hasControl(fetcher.password()));
        require(!hasControl(fetcher.host()) && !hasControl(fetcher.path()) && !hasControl(fetcher.link()));
        // The link shown is a link of its own, to the same path, with no
        // login. (libcurl may write the host anew: "30" reads back as
        // "0.0.0.30".)
        const tavrix::FtpFetcher shown(fetcher.link());
        require(shown.user().empty() && shown.password().empty());
        require(shown.port() == fetcher.port() && shown.path() == fetcher.path());
    } catch (const std::runtime_error& e) {
        require(showsNoUserInfo(e.what()));
    }
    return 0;
}
