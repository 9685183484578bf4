#include "service/ftp_fetcher.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "common/text.h"
#include "service/service_settings.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr long kResponseTimeoutSeconds = 60;
constexpr std::string_view kFetchFolder = "The folder for fetched files (ScriptDir)";
// A transfer slower than one byte a second for two minutes has stalled.
constexpr long kStallBytes = 1;
constexpr long kStallSeconds = 120;

class Url {
  public:
    Url() : handle_(curl_url()) {
        if (!handle_) throw std::runtime_error("out of memory");
    }
    ~Url() { curl_url_cleanup(handle_); }
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;
    CURLU* get() const { return handle_; }

    // The part, or "" when the URL has none.
    std::string part(CURLUPart what, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(handle_, what, &value, flags) != CURLUE_OK || !value) return "";
        std::string text(value);
        curl_free(value);
        return text;
    }

  private:
    CURLU* handle_;
};

// The last part of a name as a server lists it; "" for what cannot be a file
// name of ours ("", ".", "..").
std::string plainName(std::string name) {
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n')) name.pop_back();
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name == "." || name == ".." || name.find('\0') != std::string::npos) return "";
    return name;
}

size_t appendToString(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

size_t writeToFile(char* data, size_t size, size_t count, void* file) {
    return fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

struct FileCloser {
    void operator()(FILE* file) const {
        if (file) fclose(file);
    }
};

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

void sortFiles(std::vector<FtpFetcher::RemoteFile>& files, RemoteFileOrder order) {
    using File = FtpFetcher::RemoteFile;
    const auto dayOf = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    };
    switch (order) {
        case RemoteFileOrder::Unsorted:
            break;  // as the server lists them
        case RemoteFileOrder::ByName:
            std::stable_sort(files.begin(), files.end(),
                             [](const File& a, const File& b) { return a.name < b.name; });
            break;
        case RemoteFileOrder::ByDate:
            std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) {
                return std::tie(a.modifiedAt, a.name) < std::tie(b.modifiedAt, b.name);
            });
            break;
        case RemoteFileOrder::ByDay:
            std::stable_sort(files.begin(), files.end(), [&](const File& a, const File& b) {
                return std::make_pair(dayOf(a.modifiedAt), a.name) <
                       std::make_pair(dayOf(b.modifiedAt), b.name);
            });
            break;
    }
}

std::string timeSuffix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// A link as written, cut into its scheme, its user information and the rest.
// A password may hold "/", blanks, quotes or "@", none of which a URL allows
// there unencoded: so the user information is everything up to the link's
// last "@", and is never handed to the URL parser nor shown. An "@" in a
// folder or file name is written %40.
struct LinkText {
    std::string scheme;    // "ftp" when the link has none
    std::string userInfo;  // "" when there is no "@"
    std::string rest;      // host[:port][/path]

    std::string withoutUserInfo() const { return scheme + "://" + rest; }
};

bool isSchemeName(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

LinkText splitLink(const std::string& text) {
    LinkText link;
    std::string_view rest = text;
    const size_t separator = text.find("://");
    if (separator != std::string::npos && isSchemeName(rest.substr(0, separator))) {
        link.scheme = text.substr(0, separator);
        rest.remove_prefix(separator + 3);
    } else {
        link.scheme = "ftp";
    }
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        link.userInfo = rest.substr(0, at);
        rest.remove_prefix(at + 1);
    }
    link.rest = rest;
    return link;
}

// The folder within the file roots, created when missing; nothing is
// created before the check. A folder that the service's unit keeps
// read-only (ProtectSystem=) gets a hint where to allow it.
std::string confinedFolder(const std::string& folder, std::string_view what) {
    const fs::path path = ServiceSettings::current()->fileRoots.confine(folder, what);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        std::string message = "Cannot create the folder " + folder + ": " + ec.message();
        if (ec == std::errc::read_only_file_system)
            message += " (a folder outside the program's own must be listed in ReadWritePaths= of the service's unit)";
        throw std::runtime_error(message);
    }
    return path.string();
}

}  // namespace

bool isFtpLink(const std::string& taskCode) {
    const std::string code = trimmed(taskCode);
    return code.find("ftp") != std::string::npos && code.front() != '/';
}

FtpFetcher::FtpFetcher(const std::string& link) {
    const LinkText parts = splitLink(trimmed(link));
    const std::string shown = parts.withoutUserInfo();
    const size_t colon = parts.userInfo.find(':');
    user_ = urlDecoded(parts.userInfo.substr(0, colon));
    if (colon != std::string::npos) password_ = urlDecoded(parts.userInfo.substr(colon + 1));
    if (user_.find('\0') != std::string::npos || password_.find('\0') != std::string::npos)
        throw std::runtime_error("Not a valid FTP link (a NUL byte in its user or password): " + shown);
    Url url;
    if (curl_url_set(url.get(), CURLUPART_URL, shown.c_str(), 0) != CURLUE_OK)
        throw std::runtime_error("Not a valid FTP link: " + shown);
    const std::string scheme = toLowerAscii(url.part(CURLUPART_SCHEME));
    if (scheme != "ftp" && scheme != "ftps")
        throw std::runtime_error("Not an FTP link (only ftp:// and ftps:// are fetched): " + shown);
    host_ = url.part(CURLUPART_HOST);
    port_ = std::atoi(url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
    path_ = url.part(CURLUPART_PATH, CURLU_URLDECODE);
    url_ = url.part(CURLUPART_URL);
    link_ = url_;
    if (host_.empty()) throw std::runtime_error("Not a valid FTP link (no server): " + shown);
}

std::string FtpFetcher::urlDecoded(const std::string& text) const {
    int length = 0;
    char* decoded = curl_easy_unescape(curl_.get(), text.data(), static_cast<int>(text.size()), &length);
    if (!decoded) throw std::runtime_error("out of memory");
    std::string result(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    return result;
}

bool FtpFetcher::isFolder() const {
    return path_.empty() || path_.back() == '/';
}

int FtpFetcher::progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* fetcher = static_cast<FtpFetcher*>(self);
    return fetcher->cancelled_ && fetcher->cancelled_() ? 1 : 0;
}

void FtpFetcher::prepare(const std::string& url) {
    CURL* curl = curl_.get();
    curl_.reset("ftp,ftps");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    if (!user_.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    }
    // Encrypted when the server offers it, so that a password travels in
    // the clear only to a server that cannot do better.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl, CURLOPT_FTP_RESPONSE_TIMEOUT, kResponseTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    if (cancelled_) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &FtpFetcher::progressCallback);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    }
}

std::string FtpFetcher::urlOf(const std::string& remoteName) const {
    if (remoteName.empty()) return url_;
    char* escaped = curl_easy_escape(curl_.get(), remoteName.c_str(), static_cast<int>(remoteName.size()));
    if (!escaped) throw std::runtime_error("out of memory");
    std::string url = url_ + escaped;
    curl_free(escaped);
    return url;
}

std::string FtpFetcher::failureMessage(const std::string& what, const std::string& url) const {
    return redactCredentials(what + " " + url + " failed: " + curl_.lastError(), password_);
}

std::vector<FtpFetcher::RemoteFile> FtpFetcher::listFolder(RemoteFileOrder order) {
    if (!isFolder()) throw std::runtime_error("The FTP link " + link_ + " names a file, not a folder");
    std::string listing;
    prepare(url_);
    curl_easy_setopt(curl_.get(), CURLOPT_DIRLISTONLY, 1L);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &appendToString);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, &listing);
    if (curl_.tryPerform() != CURLE_OK) throw std::runtime_error(failureMessage("FTP listing of", url_));

    std::vector<RemoteFile> files;
    size_t from = 0;
    while (from < listing.size()) {
        size_t end = listing.find('\n', from);
        if (end == std::string::npos) end = listing.size();
        const std::string name = plainName(listing.substr(from, end - from));
        from = end + 1;
        if (name.empty()) continue;
        // Asking for the size and time of a folder fails: that is how its
        // subfolders are told from its files.
        const std::string url = urlOf(name);
        prepare(url);
        curl_easy_setopt(curl_.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl_.get(), CURLOPT_FILETIME, 1L);
        const CURLcode rc = curl_.tryPerform();
        if (rc == CURLE_REMOTE_FILE_NOT_FOUND) continue;
        if (rc != CURLE_OK) throw std::runtime_error(failureMessage("FTP query of", url));
        curl_off_t modified = -1;
        curl_easy_getinfo(curl_.get(), CURLINFO_FILETIME_T, &modified);
        files.push_back({name, static_cast<std::time_t>(modified)});
    }
    sortFiles(files, order);
    return files;
}

std::string FtpFetcher::fetchFile(const std::string& folder, const std::string& remoteName) {
    if (remoteName.empty() && isFolder())
        throw std::runtime_error("The FTP link " + link_ + " names a folder, not a file");
    const std::string name = plainName(remoteName.empty() ? path_ : remoteName);
    if (name.empty()) throw std::runtime_error("No file name in the FTP link " + link_);
    if (folder.empty()) throw std::runtime_error("No folder to fetch " + name + " into");
    const std::string localFolder = confinedFolder(folder, kFetchFolder);

    // Written under a name of its own first: the file gets its name only
    // once all of it has arrived.
    std::string temporary = (fs::path(localFolder) / ("." + name + ".part-XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) throw std::runtime_error(systemError("Cannot create a file in " + localFolder, errno));
    std::unique_ptr<FILE, FileCloser> file(fdopen(fd, "wb"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        throw std::runtime_error(systemError("Cannot write " + temporary, error));
    }
    const auto discard = [&] {
        file.reset();
        ::unlink(temporary.c_str());
    };

    const std::string url = remoteName.empty() ? url_ : urlOf(remoteName);
    prepare(url);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, file.get());
    if (curl_.tryPerform() != CURLE_OK) {
        discard();
        throw std::runtime_error(failureMessage("FTP transfer of", url));
    }
    if (fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) {
        const int error = errno;
        discard();
        throw std::runtime_error(systemError("Cannot write " + temporary, error));
    }
    if (fclose(file.release()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error(systemError("Cannot write " + temporary, error));
    }
    const std::string target = (fs::path(localFolder) / name).string();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error(systemError("Cannot name the fetched file " + target, error));
    }
    return target;
}

std::vector<std::string> FtpFetcher::fetchAll(const std::string& folder, RemoteFileOrder order) {
    if (!isFolder()) return {fetchFile(folder)};
    // Before the server is asked anything.
    ServiceSettings::current()->fileRoots.confine(folder, kFetchFolder);
    std::vector<std::string> fetched;
    try {
        for (const RemoteFile& remote : listFolder(order)) fetched.push_back(fetchFile(folder, remote.name));
    } catch (...) {
        for (const std::string& path : fetched) ::unlink(path.c_str());
        throw;
    }
    return fetched;
}

std::string FtpFetcher::moveFinishedFile(const std::string& file, const std::string& doneFolder) {
    if (doneFolder.empty()) throw std::runtime_error("No folder for finished files");
    const fs::path source =
        ServiceSettings::current()->fileRoots.confine(file, "The finished file");
    const fs::path done = confinedFolder(doneFolder, "The folder for finished files (ScriptDoneDir)");
    std::error_code ec;
    fs::path target = done / source.filename();
    for (int n = 1; fs::exists(target, ec); ++n) {
        std::string name = source.stem().string() + "-" + timeSuffix();
        if (n > 1) name += "-" + std::to_string(n);
        target = done / (name + source.extension().string());
    }
    fs::rename(source, target, ec);
    if (ec == std::errc::cross_device_link) {
        fs::copy_file(source, target, ec);
        if (!ec) fs::remove(source, ec);
    }
    if (ec) throw std::runtime_error("Cannot move " + file + " to " + doneFolder + ": " + ec.message());
    return target.string();
}

}  // namespace tavrix
