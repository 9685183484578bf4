#include "service/ftp_fetcher.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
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
#include "platform/descriptor_io.h"
#include "platform/unique_fd.h"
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

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), isControl);
}

// A link as a message may show it: control characters written as %XX.
std::string shownSafely(std::string_view text) {
    std::string shown;
    for (char c : text) {
        if (!isControl(c)) {
            shown += c;
            continue;
        }
        char code[4];
        std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
        shown += code;
    }
    return shown;
}

// "64 MB", "512 KB" or "1000 bytes", as the script size limit is told.
std::string sizeText(size_t bytes) {
    constexpr size_t kKilobyte = 1024, kMegabyte = kKilobyte * kKilobyte;
    if (bytes >= kMegabyte && bytes % kMegabyte == 0) return std::to_string(bytes / kMegabyte) + " MB";
    if (bytes >= kKilobyte && bytes % kKilobyte == 0) return std::to_string(bytes / kKilobyte) + " KB";
    return std::to_string(bytes) + " bytes";
}

std::string tooLargeMessage(const std::string& url, size_t limit) {
    return "The FTP file " + url + " is larger than the script size limit of " + sizeText(limit) +
           " (MaxScriptSize in section [Files] of Tavrix.ini), and is not fetched";
}

// The last part of a name as a server lists it; "" for what cannot be a file
// name of ours ("", ".", "..").
std::string plainName(std::string name) {
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n')) name.pop_back();
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // A control character would end or add an FTP command: no file of ours.
    if (name == "." || name == ".." || hasControl(name) || name.find('\0') != std::string::npos) return "";
    return name;
}

size_t appendToString(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Where a transfer's bytes go: a file opened in its folder, at most limit
// bytes of it, whatever the server said of its size.
struct FileSink {
    int fd = -1;
    int error = 0;
    size_t written = 0;
    size_t limit = 0;
    bool tooLarge = false;
};

size_t writeToFile(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<FileSink*>(target);
    if (size * count > sink->limit - sink->written) {
        sink->tooLarge = true;
        return 0;  // curl ends the transfer
    }
    sink->written += size * count;
    const int error = writeAll(sink->fd, std::string_view(data, size * count));
    if (error != 0) {
        sink->error = error;
        return 0;  // curl ends the transfer
    }
    return size * count;
}

// A name of our own beside the file, for its bytes while they arrive.
std::string temporaryName(const std::string& name) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        throw std::runtime_error(std::string("No random bytes for a file name: ") + std::strerror(errno));
    std::string suffix;
    for (unsigned char byte : random) {
        static constexpr char kDigits[] = "0123456789abcdef";
        suffix += kDigits[byte >> 4];
        suffix += kDigits[byte & 15];
    }
    return "." + name + ".part-" + suffix;
}

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

std::string timeSuffix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// A link target name that is free in folder: name, else name with the time
// of the move (and a number) added before its extension.
std::string nextFreeName(const std::string& name, int attempt) {
    if (attempt == 0) return name;
    const fs::path path(name);
    std::string candidate = path.stem().string() + "-" + timeSuffix();
    if (attempt > 1) candidate += "-" + std::to_string(attempt);
    return candidate + path.extension().string();
}

// Copies the file to a new name in another folder (another file system),
// then removes it where it was. False when the name is taken.
bool copyAcross(const OpenedFile& source, const OpenedFolder& done, const std::string& target) {
    UniqueFd copy(
        ::openat(done.fd.get(), target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!copy.open()) {
        if (errno == EEXIST) return false;
        throw std::runtime_error(systemError("Cannot create " + (done.path / target).string(), errno));
    }
    const auto fail = [&](int error) {
        ::unlinkat(done.fd.get(), target.c_str(), 0);
        throw std::runtime_error(
            systemError("Cannot copy " + source.path.string() + " to " + done.path.string(), error));
    };
    if (::lseek(source.fd.get(), 0, SEEK_SET) != 0) fail(errno);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(source.fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(errno);
        if (got == 0) break;
        if (const int error = writeAll(copy.get(), std::string_view(buffer, static_cast<size_t>(got))))
            fail(error);
    }
    if (::fsync(copy.get()) != 0 || copy.close() != 0) fail(errno);
    if (::unlinkat(source.folder.fd.get(), source.name.c_str(), 0) != 0)
        throw std::runtime_error(
            systemError("Cannot remove " + source.path.string() + " after copying it", errno));
    return true;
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
        throw std::runtime_error("Not a valid FTP link (a NUL byte in its user or password): " +
                                 shownSafely(shown));
    // CR LF in a user, password or path would reach the server as commands of
    // their own; no other control character belongs there either.
    if (hasControl(parts.userInfo) || hasControl(user_) || hasControl(password_))
        throw std::runtime_error("Not a valid FTP link (a control character in its user or password): " +
                                 shownSafely(shown));
    if (hasControl(parts.rest))
        throw std::runtime_error("Not a valid FTP link (a control character in its server or path): " +
                                 shownSafely(shown));
    Url url;
    if (curl_url_set(url.get(), CURLUPART_URL, shown.c_str(), 0) != CURLUE_OK)
        throw std::runtime_error("Not a valid FTP link: " + shownSafely(shown));
    const std::string scheme = toLowerAscii(url.part(CURLUPART_SCHEME));
    if (scheme != "ftp" && scheme != "ftps")
        throw std::runtime_error("Not an FTP link (only ftp:// and ftps:// are fetched): " +
                                 shownSafely(shown));
    host_ = url.part(CURLUPART_HOST);
    port_ = std::atoi(url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
    path_ = url.part(CURLUPART_PATH, CURLU_URLDECODE);
    if (hasControl(urlDecoded(url.part(CURLUPART_PATH))) || hasControl(path_) || hasControl(host_))
        throw std::runtime_error("Not a valid FTP link (a control character in its server or path): " +
                                 shownSafely(shown));
    url_ = url.part(CURLUPART_URL);
    link_ = url_;
    if (host_.empty()) throw std::runtime_error("Not a valid FTP link (no server): " + shownSafely(shown));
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

    const size_t maxFiles = static_cast<size_t>(ServiceSettings::current()->maxFetchFiles);
    const size_t names = static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')) +
                         (!listing.empty() && listing.back() != '\n' ? 1 : 0);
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
        curl_off_t modified = -1, size = -1;
        curl_easy_getinfo(curl_.get(), CURLINFO_FILETIME_T, &modified);
        curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
        files.push_back({name, static_cast<std::time_t>(modified), static_cast<long long>(size)});
        // Enough asked: the folder holds more than a run fetches.
        if (files.size() > maxFiles)
            throw std::runtime_error("The FTP folder " + link_ + " holds more than " +
                                     std::to_string(maxFiles) + " files (" + std::to_string(names) +
                                     " names listed); a run fetches at most " + std::to_string(maxFiles) +
                                     " (MaxFetchFiles in section [Files] of Tavrix.ini)");
    }
    sortFiles(files, order);
    return files;
}

std::string FtpFetcher::fetchFile(const std::string& folder, const std::string& remoteName) {
    if (remoteName.empty() && isFolder())
        throw std::runtime_error("The FTP link " + link_ + " names a folder, not a file");
    if (plainName(remoteName.empty() ? path_ : remoteName).empty())
        throw std::runtime_error("No file name in the FTP link " + link_);
    if (folder.empty()) throw std::runtime_error("No folder to fetch into");
    const OpenedFolder local = ServiceSettings::current()->fileRoots.openFolder(folder, kFetchFolder, true);
    return (local.path / fetchInto(local, remoteName)).string();
}

std::string FtpFetcher::fetchInto(const OpenedFolder& folder, const std::string& remoteName) {
    const std::string name = plainName(remoteName.empty() ? path_ : remoteName);
    if (name.empty()) throw std::runtime_error("No file name in the FTP link " + link_);

    // Written under a name of its own first, in the folder that was opened:
    // the file gets its name only once all of it has arrived.
    const std::string temporary = temporaryName(name);
    const std::string shownTemporary = (folder.path / temporary).string();
    UniqueFd file(::openat(folder.fd.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!file.open())
        throw std::runtime_error(systemError("Cannot create a file in " + folder.path.string(), errno));
    const auto discard = [&] {
        file.reset();
        ::unlinkat(folder.fd.get(), temporary.c_str(), 0);
    };

    const std::string url = remoteName.empty() ? url_ : urlOf(remoteName);
    const size_t limit = ServiceSettings::current()->maxScriptSize;
    FileSink sink{.fd = file.get(), .limit = limit};
    prepare(url);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, &sink);
    // Refused on the server's SIZE answer before the transfer; the sink
    // stops one that brings more than the server said.
    curl_easy_setopt(curl_.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    if (const CURLcode rc = curl_.tryPerform(); rc != CURLE_OK) {
        discard();
        if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
            throw std::runtime_error(tooLargeMessage(url, limit));
        if (sink.error != 0)
            throw std::runtime_error(systemError("Cannot write " + shownTemporary, sink.error));
        throw std::runtime_error(failureMessage("FTP transfer of", url));
    }
    if (::fsync(file.get()) != 0 || file.close() != 0) {
        const int error = errno;
        discard();
        throw std::runtime_error(systemError("Cannot write " + shownTemporary, error));
    }
    if (::renameat(folder.fd.get(), temporary.c_str(), folder.fd.get(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder.fd.get(), temporary.c_str(), 0);
        throw std::runtime_error(
            systemError("Cannot name the fetched file " + (folder.path / name).string(), error));
    }
    return name;
}

std::vector<std::string> FtpFetcher::fetchAll(const std::string& folder, RemoteFileOrder order) {
    if (!isFolder()) return {fetchFile(folder)};
    const FileRoots& roots = ServiceSettings::current()->fileRoots;
    // Before the server is asked anything.
    roots.confine(folder, kFetchFolder);
    const std::vector<RemoteFile> remote = listFolder(order);
    // Nothing is fetched when one file could not be used.
    const size_t limit = ServiceSettings::current()->maxScriptSize;
    for (const RemoteFile& file : remote)
        if (file.size > 0 && static_cast<unsigned long long>(file.size) > limit)
            throw std::runtime_error(tooLargeMessage(urlOf(file.name), limit));
    const OpenedFolder local = roots.openFolder(folder, kFetchFolder, true);
    std::vector<std::string> fetched;
    try {
        for (const RemoteFile& file : remote) fetched.push_back(fetchInto(local, file.name));
    } catch (...) {
        for (const std::string& name : fetched) ::unlinkat(local.fd.get(), name.c_str(), 0);
        throw;
    }
    for (std::string& name : fetched) name = (local.path / name).string();
    return fetched;
}

std::string FtpFetcher::moveFinishedFile(const std::string& file, const std::string& doneFolder) {
    if (doneFolder.empty()) throw std::runtime_error("No folder for finished files");
    const FileRoots& roots = ServiceSettings::current()->fileRoots;
    const OpenedFile source = roots.openFile(file, "The finished file");
    const OpenedFolder done =
        roots.openFolder(doneFolder, "The folder for finished files (ScriptDoneDir)", true);
    // A file of the same name there is kept: never replaced.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string target = nextFreeName(source.name, attempt);
        if (::renameat2(source.folder.fd.get(), source.name.c_str(), done.fd.get(), target.c_str(),
                        RENAME_NOREPLACE) == 0)
            return (done.path / target).string();
        if (errno == EEXIST) continue;
        if (errno == EXDEV) {
            if (copyAcross(source, done, target)) return (done.path / target).string();
            continue;
        }
        throw std::runtime_error(systemError("Cannot move " + file + " to " + doneFolder, errno));
    }
    throw std::runtime_error("Cannot move " + file + " to " + doneFolder + ": no free name for it there");
}

}  // namespace tavrix
