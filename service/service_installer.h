#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// Installing and removing TavrixService under systemd: the unit file
// TavrixService.service in the unit directory (TAVRIX_UNIT_DIR, default
// /etc/systemd/system), then "systemctl daemon-reload" and "enable" or
// "disable" (TAVRIX_SYSTEMCTL names another systemctl).

// The switches of the command line: a word after "/" or "-", letter case
// ignored. Other arguments are ignored.
struct TServiceSwitches {
    bool Install = false;
    bool Uninstall = false;
    bool Silent = false;
};
TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& arguments);

// What the unit file says about the service.
struct TServiceUnit {
    std::string Description;
    std::filesystem::path ExecPath;  // the service program, started without arguments
    std::string Version;
};

inline constexpr std::string_view ServiceDescription =
    "Tavrix Service: runs scheduled SQL tasks in Firebird databases";

// The text of the unit file. Throws std::invalid_argument for a value that a
// unit file cannot hold (a line break).
std::string ServiceUnitText(const TServiceUnit& unit);
// ExecStart='s form of a program path: '%' doubled, and the path in double
// quotes with '\' and '"' escaped when it holds a blank or one of those.
std::string UnitExecPath(const std::filesystem::path& path);

// Write the unit file (never over an existing one), reload systemd and enable
// the unit. On failure nothing stays behind and ESystemError carries the
// system's text.
void InstallService(const TServiceUnit& unit);
// Disable the unit, remove its file and reload systemd. A running service is
// not stopped. Throws ESystemError, with the system's text, when the unit is
// not installed or cannot be changed.
void UninstallService();

// Carries out "/install" or "/uninstall" and reports as the service program
// does: the success on out unless silent, a failure on err always. Returns
// the exit status, 0 or 1.
int RunServiceSwitch(const TServiceSwitches& switches, const TServiceUnit& unit, std::ostream& out,
                     std::ostream& err);
