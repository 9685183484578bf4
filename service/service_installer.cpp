#include "service/service_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <stdexcept>

#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "service/tavrix_service.h"

namespace {

constexpr std::chrono::milliseconds kSystemctlTimeout{10000};

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return upper;
}

std::filesystem::path UnitFilePath() {
    return UnitInstallDirectory() / UnitName(TTavrixService::ServiceName);
}

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            RaiseSystemError(errno);
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

void CreateUnitFile(const std::filesystem::path& path, const std::string& text) {
    // O_EXCL: an existing unit is never overwritten, and installing over it
    // fails with the system's own "File exists".
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.Open()) RaiseSystemError(errno);
    try {
        WriteAll(fd.Get(), text);
        // Flushed before systemd is told to read it.
        if (::fsync(fd.Get()) != 0) RaiseSystemError(errno);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

void CheckValue(std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos)
        throw std::invalid_argument("a unit file value cannot hold a line break");
}

}  // namespace

TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& arguments) {
    TServiceSwitches switches;
    for (const std::string& argument : arguments) {
        if (argument.size() < 2 || (argument.front() != '/' && argument.front() != '-')) continue;
        const std::string word = UpperAscii(std::string_view(argument).substr(1));
        if (word == "INSTALL") switches.Install = true;
        if (word == "UNINSTALL") switches.Uninstall = true;
        if (word == "SILENT") switches.Silent = true;
    }
    return switches;
}

std::string UnitExecPath(const std::filesystem::path& path) {
    const std::string text = path.string();
    CheckValue(text);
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

std::string ServiceUnitText(const TServiceUnit& unit) {
    CheckValue(unit.Description);
    CheckValue(unit.Version);
    std::string description;
    for (char ch : unit.Description) {
        if (ch == '%') description += '%';
        description += ch;
    }
    return "[Unit]\n"
           "Description=" + description + "\n"
           "X-Version=" + unit.Version + "\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" + UnitExecPath(unit.ExecPath) + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

void InstallService(const TServiceUnit& unit) {
    const std::string text = ServiceUnitText(unit);
    const std::filesystem::path path = UnitFilePath();
    CreateUnitFile(path, text);
    try {
        Systemctl({"daemon-reload"}, kSystemctlTimeout);
        Systemctl({"enable", UnitName(TTavrixService::ServiceName)}, kSystemctlTimeout);
    } catch (...) {
        // A registration that systemd did not take is taken back whole.
        ::unlink(path.c_str());
        try {
            Systemctl({"daemon-reload"}, kSystemctlTimeout);
        } catch (...) {
        }
        throw;
    }
}

void UninstallService() {
    const std::filesystem::path path = UnitFilePath();
    {
        // Whoever may not change the unit may not remove it.
        const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
        if (!fd.Open()) RaiseSystemError(errno);
    }
    Systemctl({"disable", UnitName(TTavrixService::ServiceName)}, kSystemctlTimeout);
    if (::unlink(path.c_str()) != 0) RaiseSystemError(errno);
    Systemctl({"daemon-reload"}, kSystemctlTimeout);
}

int RunServiceSwitch(const TServiceSwitches& switches, const TServiceUnit& unit, std::ostream& out,
                     std::ostream& err) {
    const bool install = switches.Install;
    try {
        if (install)
            InstallService(unit);
        else
            UninstallService();
    } catch (const std::exception& e) {
        err << "Service \"" << TTavrixService::DisplayName << "\" failed to "
            << (install ? "install" : "uninstall") << " with error: \"" << e.what() << "\"" << std::endl;
        return 1;
    }
    if (!switches.Silent)
        out << (install ? "Service installed successfully" : "Service uninstalled successfully") << std::endl;
    return 0;
}
