#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "service/curl_easy.h"
#include "service/file_roots.h"
#include "service/task_settings.h"

namespace tavrix {

// Fetches the script files of a "File" task from an FTP server with libcurl.
//
// A link is "ftp://[user[:password]@]host[:port]/path" or "ftps://..."; one
// without a scheme is taken as ftp://. The user information runs to the
// link's last "@", so a password may hold "/", blanks, quotes or "@" as
// typed; an "@" in a folder or file name is written %40. A path that ends with "/" names a
// folder: every file in it (subfolders left out) is fetched. The user and
// password of a link are handed to libcurl apart from the URL, and never
// appear in a message: messages show the link without them (link()).
//
// A file is written under a temporary name in the target folder and renamed
// to its own name only when the transfer has ended well, so nothing
// half-downloaded ever carries a script's name. The folder is opened beneath
// its file root (FileRoots::openFolder) and every file is made, renamed and
// removed relative to it, so a link swapped in on the way leads nowhere.
class FtpFetcher {
  public:
    // One file of a remote folder.
    struct RemoteFile {
        std::string name;
        std::time_t modifiedAt = -1;  // -1 when the server does not say
        long long size = -1;          // as the server says; -1 when it does not
    };

    // Parses the link; throws std::runtime_error for a link that is not an
    // FTP link, or whose user, password, server or path holds a control
    // character (as written or percent-encoded), which would reach the
    // server as a command of its own.
    explicit FtpFetcher(const std::string& link);

    // Asked between blocks of a transfer; when it returns true the transfer
    // stops and fails.
    void setCancelCheck(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

    // The link without user and password, for messages.
    const std::string& link() const { return link_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    bool isFolder() const;

    // The files of the link's folder in the given order; a name with a
    // control character is no file of ours. Throws when the folder holds more
    // files than a run fetches (MaxFetchFiles, ServiceSettings).
    std::vector<RemoteFile> listFolder(RemoteFileOrder order);
    // Fetches the linked file, or the named file of the linked folder, into
    // folder (created when missing); returns the local path. The folder must
    // lie within the service's file roots (ServiceSettings): one outside them
    // throws OutsideFileRootsError before anything is created or fetched.
    std::string fetchFile(const std::string& folder, const std::string& remoteName = "");
    // Fetches every file of the linked folder (or the one linked file); returns
    // the local paths in the given order. Fails on the first failed transfer
    // and then leaves none of the files fetched by this call behind. A file
    // larger than MaxScriptSize is refused on the size the server gives, and
    // a folder with more than MaxFetchFiles files, before anything is fetched;
    // a transfer that brings more than MaxScriptSize bytes is stopped.
    std::vector<std::string> fetchAll(const std::string& folder, RemoteFileOrder order);

    // Moves a finished local file into doneFolder (created when missing);
    // both must lie within the file roots, as for fetchFile, the file a
    // regular one with one name. Both are opened first and the move is made
    // between the opened folders. A file of the same name there is kept: the
    // newcomer gets the time of the move added to its name. Returns the new
    // path.
    static std::string moveFinishedFile(const std::string& file, const std::string& doneFolder);

  private:
    // Fetches into the opened folder; returns the file's name there.
    std::string fetchInto(const OpenedFolder& folder, const std::string& remoteName);
    std::string urlDecoded(const std::string& text) const;
    void prepare(const std::string& url);
    std::string urlOf(const std::string& remoteName) const;
    std::string failureMessage(const std::string& what, const std::string& url) const;
    static int progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CurlEasy curl_;
    std::string link_;  // without user information
    std::string url_;   // the same, the URL that curl is given
    std::string host_, path_, user_, password_;
    int port_ = 0;
    std::function<bool()> cancelled_;
};

// Whether a task's TASK_CODE is an FTP link rather than a local file name:
// it contains "ftp", as the task editor tells them apart, unless it is an
// absolute local path (which may well hold "ftp", as in /srv/ftp/load.sql).
bool isFtpLink(const std::string& taskCode);

}  // namespace tavrix
