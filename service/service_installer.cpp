/*
 * Installs and removes the service's systemd unit, and reads the command-line switches that ask
 * for it. runServiceSwitch calls installService or uninstallService and turns any std::exception
 * they throw into a message on err and exit status 1. installService builds the unit text first
 * (serviceUnitText, unitExecPath, checkValue), so a bad value fails before anything is written. It
 * then makes sure the account exists, creates the file, grants the files, and reloads and enables
 * the unit. uninstallService runs the same steps in reverse.
 */
#include "service/service_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <stdexcept>

#include "common/text.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "service/service_account.h"
#include "service/service_host.h"

namespace tavrix {

namespace {

// Limit for each systemctl call: 10 seconds, after which systemctl is expected to fail with an
// exception.
constexpr std::chrono::milliseconds kSystemctlTimeout{10000};

std::filesystem::path unitFilePath() {
    return unitInstallDirectory() / unitName(ServiceHost::kServiceName);
}

// write may take fewer bytes than asked, so the loop drops what was written and goes on. An
// interrupted call is repeated; any other error throws SystemError.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            raiseSystemError(errno);
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

void createUnitFile(const std::filesystem::path& path, const std::string& text) {
    // O_EXCL: an existing unit is never overwritten, and installing over it
    // fails with the system's own "File exists".
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.open()) raiseSystemError(errno);
    try {
        writeAll(fd.get(), text);
        // Flushed before systemd is told to read it.
        if (::fsync(fd.get()) != 0) raiseSystemError(errno);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

// A CR or LF would end the key's line and start a new one in the unit file, so such a value is
// rejected before any text is built.
void checkValue(std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos)
        throw std::invalid_argument("a unit file value cannot hold a line break");
}

}  // namespace

// Each argument sets at most one flag, and flags add up across arguments. The first character is
// dropped before matching, so "--help" becomes "-HELP" and "/?" becomes "?". An argument shorter
// than two characters, or not starting with '/' or '-', is skipped.
ServiceSwitches parseServiceSwitches(const std::vector<std::string>& arguments) {
    ServiceSwitches switches;
    for (const std::string& argument : arguments) {
        if (argument.size() < 2 || (argument.front() != '/' && argument.front() != '-')) continue;
        const std::string word = toUpperAscii(std::string_view(argument).substr(1));
        if (word == "INSTALL") switches.install = true;
        if (word == "UNINSTALL") switches.uninstall = true;
        if (word == "SILENT") switches.silent = true;
        if (word == "HELP" || word == "-HELP" || word == "H" || word == "?") switches.help = true;
        if (word == "VERSION" || word == "-VERSION") switches.version = true;
    }
    return switches;
}

// Quoting is chosen on the whole path, while '%' is doubled in any case. Example: "/opt/my
// app/t%x" contains a blank, so it gives "\"/opt/my app/t%%x\"". "/usr/bin/tavrix" has none of
// those characters and is returned unchanged.
std::string unitExecPath(const std::filesystem::path& path) {
    const std::string text = path.string();
    checkValue(text);
    const bool quote = text.find_first_of(" \t\"\\'") != std::string::npos;
    std::string result;
    if (quote) result += '"';
    for (char ch : text) {
        if (ch == '%') result += '%';  // systemd expands %-specifiers
        if (quote && (ch == '\\' || ch == '"')) result += '\\';
        result += ch;
    }
    if (quote) result += '"';
    return result;
}

// Both values are checked before use. Each '%' in the description is doubled, so systemd shows it
// literally instead of expanding a specifier.
std::string serviceUnitText(const ServiceUnit& unit) {
    checkValue(unit.description);
    checkValue(unit.version);
    const std::string account(kServiceAccountName);
    std::string description;
    for (char ch : unit.description) {
        if (ch == '%') description += '%';
        description += ch;
    }
    return "[Unit]\n"
           "Description=" + description + "\n"
           "X-Version=" + unit.version + "\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" + unitExecPath(unit.execPath) + "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "LimitCORE=0\n"
           "LimitNOFILE=65536\n"
           "TasksMax=1024\n"
           "MemoryMax=2G\n"
           "User=" + account + "\n"
           "Group=" + account + "\n"
           "UMask=0027\n"
           "ConfigurationDirectory=tavrix\n"
           "ConfigurationDirectoryMode=0750\n"
           "StateDirectory=tavrix\n"
           "StateDirectoryMode=0750\n"
           "LogsDirectory=tavrix\n"
           "LogsDirectoryMode=0750\n"
           "NoNewPrivileges=yes\n"
           "CapabilityBoundingSet=\n"
           "AmbientCapabilities=\n"
           "PrivateUsers=yes\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "PrivateMounts=yes\n"
           "ProtectSystem=strict\n"
           "ProtectHome=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           "ProcSubset=pid\n"
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "RemoveIPC=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallFilter=~@privileged @resources\n"
           "SystemCallErrorNumber=EPERM\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// The unit text is built before the account and the file, so an invalid value throws while nothing
// has changed yet.
void installService(const ServiceUnit& unit) {
    const std::string text = serviceUnitText(unit);
    const std::filesystem::path path = unitFilePath();
    // An account made here stays when a later step fails: it is harmless,
    // and the next attempt finds it.
    const ServiceAccount account = ensureServiceAccount();
    createUnitFile(path, text);
    try {
        grantServiceFiles(account, fileLayoutFor(unit.execPath.parent_path()));
        systemctl({"daemon-reload"}, kSystemctlTimeout);
        systemctl({"enable", unitName(ServiceHost::kServiceName)}, kSystemctlTimeout);
    } catch (...) {
        // A registration that systemd did not take is taken back whole.
        ::unlink(path.c_str());
        // A failed reload is ignored here, so the error that caused the rollback is the one
        // rethrown.
        try {
            systemctl({"daemon-reload"}, kSystemctlTimeout);
        } catch (...) {
        }
        throw;
    }
}

void uninstallService() {
    const std::filesystem::path path = unitFilePath();
    {
        // Whoever may not change the unit may not remove it.
        const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
        if (!fd.open()) raiseSystemError(errno);
    }
    // The unit is disabled while its file still exists, and only then removed; systemd is reloaded
    // last.
    systemctl({"disable", unitName(ServiceHost::kServiceName)}, kSystemctlTimeout);
    if (::unlink(path.c_str()) != 0) raiseSystemError(errno);
    systemctl({"daemon-reload"}, kSystemctlTimeout);
}

int runServiceSwitch(const ServiceSwitches& switches, const ServiceUnit& unit, std::ostream& out,
                     std::ostream& err) {
    // install is checked first, so it wins when both switches are set. Any other call, even with
    // neither switch set, uninstalls.
    const bool install = switches.install;
    try {
        if (install)
            installService(unit);
        else
            uninstallService();
    } catch (const std::exception& e) {
        err << "Service \"" << ServiceHost::kDisplayName << "\" failed to "
            << (install ? "install" : "uninstall") << " with error: \"" << e.what() << "\"" << std::endl;
        return 1;
    }
    if (!switches.silent)
        out << (install ? "Service installed successfully" : "Service uninstalled successfully") << std::endl;
    return 0;
}

}  // namespace tavrix
