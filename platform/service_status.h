#pragma once

#include <string>
#include <string_view>

namespace tavrix {

// What the manager's Service tab and tavrixctl show of the scheduler
// service and of the Firebird server's service, read through the system's
// service manager (platform/service_manager.h): the state and what the unit
// file says is installed.

inline constexpr std::string_view kSchedulerServiceName = "TavrixService";
// The Firebird server runs as the first of these units that is installed.
inline constexpr std::string_view kFirebirdServiceNames[] = {"firebird3.0", "firebird-superserver",
                                                             "firebird"};

// The image path without the arguments after the program file: scanning from
// the end towards the start, up to the last "/", every blank cuts the text
// before it. Blanks in the directories do not cut, as the scan stops at the
// last "/".
std::string stripImagePathArgs(std::string_view imagePath);

// The program file of a unit's execStart= line: systemd's prefix characters
// ("-", "@", ":", "+", "!") dropped, then the first word when it is quoted
// (systemd's way of writing a path with blanks), else stripImagePathArgs.
std::string imagePathOf(std::string_view execStart);

struct ServiceInfo {
    std::string statusText;     // "installed " or "not installed "
    std::string runStatusText;  // the state text and a blank, or " "
    std::string versionText;    // the unit's version, "Build a.b.c.d", "file not found" or "unknown"
};

ServiceInfo readServiceInfo(std::string_view name);

// The text of a state number: "not installed", "stopped", ..., or
// "Service status unknown: " and the number.
std::string serviceStateText(int state);

// The installed one of kFirebirdServiceNames; the first when none is.
std::string firebirdServiceName();

}  // namespace tavrix
