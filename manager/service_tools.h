#pragma once

#include <string>
#include <string_view>

// The scheduler service and the Firebird server's service, seen through the
// system's service manager (platform/service_manager.h): state, start, stop,
// and what the unit file says is installed.

inline constexpr std::string_view SchedulerServiceName = "TavrixService";
// The Firebird server runs as the first of these units that is installed.
inline constexpr std::string_view FirebirdServiceNames[] = {"firebird3.0", "firebird-superserver",
                                                            "firebird"};

// Any failure reads as 0 (not installed); nothing is thrown.
int GetServiceState(std::string_view name);
bool IsServiceRunning(std::string_view name);
// Raise ESystemError when the request fails.
void StartServiceByName(std::string_view name);
void StopServiceByName(std::string_view name);

// The four-part version stamped into an executable; empty when it has none.
std::string GetFileVersionText(const std::string& path);

// The image path without the arguments after the program file: scanning from
// the end towards the start, up to the last "/", every blank cuts the text
// before it. Blanks in the directories do not cut, as the scan stops at the
// last "/".
std::string StripImagePathArgs(std::string_view imagePath);

// The program file of a unit's ExecStart= line: systemd's prefix characters
// ("-", "@", ":", "+", "!") dropped, then the first word when it is quoted
// (systemd's way of writing a path with blanks), else StripImagePathArgs.
std::string ImagePathOf(std::string_view execStart);

struct TServiceInfo {
    std::string StatusText;     // "installed " or "not installed "
    std::string RunStatusText;  // the state text and a blank, or " "
    std::string VersionText;    // the unit's version, "Build a.b.c.d", "file not found" or "unknown"
};

TServiceInfo GetServiceInfo(std::string_view name);

// The text of a state number: "not installed", "stopped", ..., or
// "Service status unknown: " and the number.
std::string ServiceStateText(int state);

// The installed one of FirebirdServiceNames; the first when none is.
std::string FirebirdServiceName();
