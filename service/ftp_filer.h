#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "service/curl_easy.h"
#include "service/shd_params.h"

// Fetches the script files of a "File" task from an FTP server with libcurl.
//
// A link is "ftp://[user[:password]@]host[:port]/path" or "ftps://..."; one
// without a scheme is taken as ftp://. A path that ends with "/" names a
// folder: every file in it (subfolders left out) is fetched. The user and
// password of a link are handed to libcurl apart from the URL, and never
// appear in a message: messages show the link without them (Link()).
//
// A file is written under a temporary name in the target folder and renamed
// to its own name only when the transfer has ended well, so nothing
// half-downloaded ever carries a script's name.
class TftpFiler {
  public:
    // One file of a remote folder.
    struct RemoteFile {
        std::string Name;
        std::time_t ModifiedAt = -1;  // -1 when the server does not say
    };

    // Parses the link; throws std::runtime_error for a link that is not an
    // FTP link.
    explicit TftpFiler(const std::string& link);

    // Asked between blocks of a transfer; when it returns true the transfer
    // stops and fails.
    void SetCancelCheck(std::function<bool()> cancelled) { FCancelled = std::move(cancelled); }

    // The link without user and password, for messages.
    const std::string& Link() const { return FLink; }
    const std::string& Host() const { return FHost; }
    int Port() const { return FPort; }
    const std::string& Path() const { return FPath; }
    const std::string& User() const { return FUser; }
    bool IsFolder() const;

    // The files of the link's folder in the given order.
    std::vector<RemoteFile> ListFolder(TSpecialSortOrder order);
    // Fetches the linked file, or the named file of the linked folder, into
    // folder (created when missing); returns the local path.
    std::string FetchFile(const std::string& folder, const std::string& remoteName = "");
    // Fetches every file of the linked folder (or the one linked file); returns
    // the local paths in the given order. Fails on the first failed transfer
    // and then leaves none of the files fetched by this call behind.
    std::vector<std::string> FetchAll(const std::string& folder, TSpecialSortOrder order);

    // Moves a finished local file into doneFolder (created when missing). A
    // file of the same name there is kept: the newcomer gets the time of the
    // move added to its name. Returns the new path.
    static std::string MoveFinishedFile(const std::string& file, const std::string& doneFolder);

  private:
    void Prepare(const std::string& url);
    std::string UrlOf(const std::string& remoteName) const;
    std::string FailureMessage(const std::string& what, const std::string& url) const;
    static int ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    TCurlEasy FCurl;
    std::string FLink;  // without user information
    std::string FUrl;   // the same, the URL that curl is given
    std::string FHost, FPath, FUser, FPassword;
    int FPort = 0;
    std::function<bool()> FCancelled;
};

// Whether a task's TASK_CODE is an FTP link rather than a local file name:
// it contains "ftp", as the task editor tells them apart, unless it is an
// absolute local path (which may well hold "ftp", as in /srv/ftp/load.sql).
bool IsFtpLink(const std::string& taskCode);
