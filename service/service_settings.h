#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config_types.h"
#include "config/mail_defaults.h"
#include "schema/script_file.h"
#include "service/file_roots.h"

namespace tavrix {

class IniFile;

// Section [Files] of Tavrix.ini: what tasks may do with files.
//   Root_0=, Root_1=, ...  the file roots, read up to the first missing or
//                          empty key; a relative folder lies beside the
//                          program. None: the folder "files" beside it.
//   MaxScriptSize=         the largest script text a File task loads, a
//                          whole number of bytes, or of KB, MB or GB with
//                          the suffix K, M or G (64M unless set); also the
//                          largest file an FTP link fetches.
//   MaxFetchFiles=         the most files one run fetches from an FTP folder
//                          (100 unless set); a folder with more is refused.
//   KeepBackups=           how many backups of a task are kept in its folder
//                          (7 unless set); older ones go after a backup.
// Section [Mail]:
//   SMTP_ALLOW_PLAIN=1     a task's SMTP password may go without TLS, but
//                          only to a server on this computer (a local relay).
//   Server=, Port=         the SMTP server of tasks that name none (Port 0 or
//                          empty: 25; 465 is TLS from the start).
//   TLS=1                  the connection to that server must switch to TLS
//                          (without it TLS is used when offered).
//   Sender=                the sender of tasks that name none.
//   Login=, Password=      the account on that server, for tasks that name
//                          neither server nor account; the password in the
//                          stored form of Tavrix.ini's passwords.
// Section [Notify]:
//   WebhookUrl=            http(s) URL that the notices of tasks without a
//                          WEBHOOK_URL of their own are posted to.
// Section [Metrics]:
//   Listen=host:port       where /metrics and /health are served; empty
//                          (the default): not served.
// Section [Server]:
//   MaxParallelRuns=       the most runs going at once in the whole service
//                          (64 unless set); a run due beyond it waits for one
//                          to end. A value that is not a whole number of 1 or
//                          more is logged when read and the default taken.
inline constexpr std::string_view kFilesSection = "Files";
inline constexpr std::string_view kFileRootKeyPrefix = "Root_";
inline constexpr std::string_view kMaxScriptSizeKey = "MaxScriptSize";
inline constexpr std::string_view kMaxFetchFilesKey = "MaxFetchFiles";
inline constexpr std::string_view kKeepBackupsKey = "KeepBackups";
inline constexpr std::string_view kDefaultFileRootName = "files";
inline constexpr std::string_view kMailSection = kMailDefaultsSection;
inline constexpr std::string_view kAllowPlainSmtpKey = "SMTP_ALLOW_PLAIN";
inline constexpr std::string_view kNotifySection = "Notify";
inline constexpr std::string_view kWebhookUrlKey = "WebhookUrl";
inline constexpr std::string_view kMetricsSection = "Metrics";
inline constexpr std::string_view kMetricsListenKey = "Listen";
inline constexpr int kDefaultMaxFetchFiles = 100;
inline constexpr int kDefaultKeepBackups = 7;
inline constexpr std::string_view kMaxParallelRunsKey = "MaxParallelRuns";
inline constexpr int kDefaultMaxParallelRuns = 64;

// The e-mail settings of [Mail] for tasks that leave theirs empty.
struct MailDefaults {
    std::string server;
    int port = 0;
    bool requireTls = false;
    std::string sender;
    std::string login;
    std::string storedPassword;  // as Tavrix.ini holds it: decoded only to be sent
};

// The service-wide settings that the task runs read. The service loads them
// from Tavrix.ini when it starts; until then (and in a test that sets none)
// they are the defaults beside the running program.
struct ServiceSettings {
    FileRoots fileRoots;
    size_t maxScriptSize;
    int maxFetchFiles = kDefaultMaxFetchFiles;
    int keepBackups = kDefaultKeepBackups;
    bool allowPlainSmtp = false;
    int maxParallelRuns = kDefaultMaxParallelRuns;
    MailDefaults mail{};
    std::string webhookUrl{};     // [Notify] WebhookUrl
    std::string metricsListen{};  // [Metrics] Listen; empty: off

    // The settings of ini; relative roots and the default root lie in
    // programDir. Throws ConfigError, naming the key, for a root, size, count
    // or switch that cannot be used; logs an unusable MaxParallelRuns, [Mail]
    // Port (25 is used) or [Mail] TLS (TLS is required).
    static ServiceSettings read(const IniFile& ini, const std::filesystem::path& programDir);
    // The defaults for a program in programDir.
    static ServiceSettings defaults(const std::filesystem::path& programDir);

    // The process-wide settings: a snapshot that stays valid while held.
    static std::shared_ptr<const ServiceSettings> current();
    static void setCurrent(ServiceSettings settings);
    // Puts settings in place (nullptr: the defaults beside the running
    // program) and returns the ones it replaces.
    static std::shared_ptr<const ServiceSettings> exchange(std::shared_ptr<const ServiceSettings> settings);
};

// Makes settings the process-wide ones for the lifetime of this object, and
// then puts back the ones before (tests).
class ScopedServiceSettings {
  public:
    explicit ScopedServiceSettings(ServiceSettings settings)
        : previous_(ServiceSettings::exchange(std::make_shared<const ServiceSettings>(std::move(settings)))) {}
    ~ScopedServiceSettings() { ServiceSettings::exchange(std::move(previous_)); }
    ScopedServiceSettings(const ScopedServiceSettings&) = delete;
    ScopedServiceSettings& operator=(const ScopedServiceSettings&) = delete;

  private:
    std::shared_ptr<const ServiceSettings> previous_;
};

}  // namespace tavrix
