#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

// The system's service manager, which is systemd: services are units
// "<name>.service", controlled through the systemctl program. Two variables
// point both elsewhere (tests use them to run against a fake systemctl):
//   TAVRIX_SYSTEMCTL  the systemctl program (default: "systemctl" from PATH)
//   TAVRIX_UNIT_DIR   the one directory of unit files (default: systemd's own
//                     search path, with /etc/systemd/system first)

// Service state numbers, as the manager shows them.
inline constexpr int kServiceStateNotFound = 0;
inline constexpr int kServiceStateStopped = 1;  // inactive or failed
inline constexpr int kServiceStateStarting = 2;
inline constexpr int kServiceStateStopping = 3;
inline constexpr int kServiceStateRunning = 4;
inline constexpr int kServiceStatePaused = 7;  // running, status text "paused"

std::string systemctlProgram();
// Runs systemctl with the arguments (the first is its command); throws
// SystemError with its exit status and what it wrote when it fails.
void systemctl(std::vector<std::string> arguments, std::chrono::milliseconds timeout);
// Where unit files are looked for, in order.
std::vector<std::filesystem::path> unitDirectories();
// Where a service writes its own unit file when it installs itself.
std::filesystem::path unitInstallDirectory();
// "TavrixService" -> "TavrixService.service"; a name with that suffix stays.
std::string unitName(std::string_view serviceName);

// The first unit file of the service found in unitDirectories().
std::optional<std::filesystem::path> findUnitFile(std::string_view serviceName);

// The values of a unit file that tell what is installed.
struct UnitFile {
    std::string description;  // [Unit] Description=
    std::string version;      // [Unit] X-Version= (systemd ignores X- keys)
    std::string execStart;    // [Service] ExecStart=, the last non-empty one, as written
};

UnitFile parseUnitFile(std::string_view text);

// The service's unit file, when it exists and can be opened for reading and
// writing: whoever may not change a service's registration sees it as not
// installed, as the service tools have always done.
std::optional<UnitFile> openUnitFileReadWrite(std::string_view serviceName);

// The state number of the service, from
//   systemctl show -p LoadState,ActiveState,SubState,StatusText <unit>
// Every failure (no systemd, no systemctl, no such unit, a state that has no
// number) reads as kServiceStateNotFound; nothing is thrown.
int queryServiceState(std::string_view serviceName);

// Ask systemd to start or stop the service, without waiting for the job to
// finish. Throw SystemError when systemctl cannot be run (errno and its
// text) or refuses (its exit status and its error output).
void startService(std::string_view serviceName);
void stopService(std::string_view serviceName);

}  // namespace tavrix
