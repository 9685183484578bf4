#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system's service manager, which is systemd: services are units
// "<name>.service", controlled through the systemctl program. Two variables
// point both elsewhere (tests use them to run against a fake systemctl):
//   TAVRIX_SYSTEMCTL  the systemctl program (default: "systemctl" from PATH)
//   TAVRIX_UNIT_DIR   the one directory of unit files (default: systemd's own
//                     search path, with /etc/systemd/system first)

// Service state numbers, as the manager shows them.
inline constexpr int ServiceStateNotFound = 0;
inline constexpr int ServiceStateStopped = 1;  // inactive or failed
inline constexpr int ServiceStateStarting = 2;
inline constexpr int ServiceStateStopping = 3;
inline constexpr int ServiceStateRunning = 4;
inline constexpr int ServiceStatePaused = 7;  // running, status text "paused"

std::string SystemctlProgram();
// Runs systemctl with the arguments (the first is its command); throws
// ESystemError with its exit status and what it wrote when it fails.
void Systemctl(std::vector<std::string> arguments, std::chrono::milliseconds timeout);
// Where unit files are looked for, in order.
std::vector<std::filesystem::path> UnitDirectories();
// Where a service writes its own unit file when it installs itself.
std::filesystem::path UnitInstallDirectory();
// "TavrixService" -> "TavrixService.service"; a name with that suffix stays.
std::string UnitName(std::string_view serviceName);

// The first unit file of the service found in UnitDirectories().
std::optional<std::filesystem::path> FindUnitFile(std::string_view serviceName);

// The values of a unit file that tell what is installed.
struct TUnitFile {
    std::string Description;  // [Unit] Description=
    std::string Version;      // [Unit] X-Version= (systemd ignores X- keys)
    std::string ExecStart;    // [Service] ExecStart=, the last non-empty one, as written
};

TUnitFile ParseUnitFile(std::string_view text);

// The service's unit file, when it exists and can be opened for reading and
// writing: whoever may not change a service's registration sees it as not
// installed, as the service tools have always done.
std::optional<TUnitFile> OpenUnitFileReadWrite(std::string_view serviceName);

// The state number of the service, from
//   systemctl show -p LoadState,ActiveState,SubState,StatusText <unit>
// Every failure (no systemd, no systemctl, no such unit, a state that has no
// number) reads as ServiceStateNotFound; nothing is thrown.
int QueryServiceState(std::string_view serviceName);

// Ask systemd to start or stop the service, without waiting for the job to
// finish. Throw ESystemError when systemctl cannot be run (errno and its
// text) or refuses (its exit status and its error output).
void StartService(std::string_view serviceName);
void StopService(std::string_view serviceName);
