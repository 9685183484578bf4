#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

// Installing and removing TavrixService under systemd: the unit file
// TavrixService.service in the unit directory (TAVRIX_UNIT_DIR, default
// /etc/systemd/system), then "systemctl daemon-reload" and "enable" or
// "disable" (TAVRIX_SYSTEMCTL names another systemctl).

// The switches of the command line: a word after "/" or "-", letter case
// ignored; help and version also as "--help", "-h", "/?" and "--version".
// Other arguments are ignored.
struct ServiceSwitches {
    bool install = false;
    bool uninstall = false;
    bool silent = false;
    bool help = false;
    bool version = false;
};
ServiceSwitches parseServiceSwitches(const std::vector<std::string>& arguments);

// What the unit file says about the service.
struct ServiceUnit {
    std::string description;
    std::filesystem::path execPath;  // the service program, started without arguments
    std::string version;
};

inline constexpr std::string_view kServiceDescription =
    "Tavrix Service: runs scheduled SQL tasks in Firebird databases";

// The text of the unit file, the same as the package's but for the program's
// path: the service runs as the account tavrix, without capabilities and
// with no way to gain privileges, on the system calls of a system service,
// with the whole file system read-only but for its state folder
// /var/lib/tavrix (the default file root) and its log folder
// /var/log/tavrix, which systemd creates and gives it, and /etc/tavrix
// readable; a file root elsewhere needs a ReadWritePaths= of its own, added
// with "systemctl edit". Throws std::invalid_argument for a value that a
// unit file cannot hold (a line break).
std::string serviceUnitText(const ServiceUnit& unit);
// execStart='s form of a program path: '%' doubled, and the path in double
// quotes with '\' and '"' escaped when it holds a blank or one of those.
std::string unitExecPath(const std::filesystem::path& path);

// Make sure the service account exists (ensureServiceAccount), write the
// unit file (never over an existing one), give the account its files beside
// the program (grantServiceFiles), reload systemd and enable the unit. On
// failure no unit stays behind and SystemError carries the system's text.
void installService(const ServiceUnit& unit);
// Disable the unit, remove its file and reload systemd. A running service is
// not stopped. Throws SystemError, with the system's text, when the unit is
// not installed or cannot be changed.
void uninstallService();

// Carries out "/install" or "/uninstall" and reports as the service program
// does: the success on out unless silent, a failure on err always. Returns
// the exit status, 0 or 1.
int runServiceSwitch(const ServiceSwitches& switches, const ServiceUnit& unit, std::ostream& out,
                     std::ostream& err);

}  // namespace tavrix
