/*
 * Wraps the platform's service-manager calls under this program's names, and builds the texts the
 * Service tab shows for one unit. GetServiceInfo reads the unit file, takes its program path from
 * ExecStart through ImagePathOf and StripImagePathArgs, and adds the build stamped into that
 * program. It then appends the run state as text through ServiceStateText. FirebirdServiceName
 * picks which of the known Firebird unit names is asked about.
 */
#include "manager/service_tools.h"

#include <filesystem>

#include "platform/file_version.h"
#include "platform/service_manager.h"

int GetServiceState(std::string_view name) {
    return QueryServiceState(name);
}

bool IsServiceRunning(std::string_view name) {
    return GetServiceState(name) == ServiceStateRunning;
}

void StartServiceByName(std::string_view name) {
    StartService(name);
}

void StopServiceByName(std::string_view name) {
    StopService(name);
}

std::string GetFileVersionText(const std::string& path) {
    return ReadFileVersion(path);
}

std::string StripImagePathArgs(std::string_view imagePath) {
    size_t end = imagePath.size();
    // The scan runs from the last character back to the first, and stops at a "/". Each blank it
    // passes moves the cut further left. For "/opt/app/svc -c x" the blanks at 15 and 12 are
    // passed, then the "/" at 8 stops the scan, giving "/opt/app/svc". A text without any "/" is
    // cut at its first blank: "svc -x" gives "svc".
    for (size_t i = imagePath.size(); i-- > 0;) {
        if (imagePath[i] == '/') break;
        if (imagePath[i] == ' ') end = i;
    }
    return std::string(imagePath.substr(0, end));
}

std::string ImagePathOf(std::string_view execStart) {
    // Prefix characters are dropped repeatedly in any order, so "-!/usr/bin/x" becomes
    // "/usr/bin/x".
    while (!execStart.empty() &&
           std::string_view("-@:+!").find(execStart.front()) != std::string_view::npos) {
        execStart.remove_prefix(1);
    }
    if (execStart.empty() || execStart.front() != '"') return StripImagePathArgs(execStart);

    std::string path;
    // Starts after the opening quote and ends at the next unescaped quote, or at the end when the
    // quote is never closed. A backslash takes the next character literally. For "\"/a b/c\" -x"
    // the result is "/a b/c".
    for (size_t i = 1; i < execStart.size(); ++i) {
        const char c = execStart[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < execStart.size()) {
            path += execStart[++i];
        } else {
            path += c;
        }
    }
    return path;
}

TServiceInfo GetServiceInfo(std::string_view name) {
    TServiceInfo info;
    if (const auto unit = OpenUnitFileReadWrite(name)) {
        info.StatusText = "installed ";
        info.VersionText = unit->Version;
        // The trailing blank lets the build text be appended after the unit's version.
        if (!info.VersionText.empty()) info.VersionText += " ";
        const std::string image = ImagePathOf(unit->ExecStart);
        std::error_code ec;
        // The error_code overload keeps a missing or unreadable path from throwing. An empty path
        // or one that is not a regular file replaces the whole version text, unit version
        // included.
        if (!image.empty() && std::filesystem::is_regular_file(image, ec)) {
            const std::string build = GetFileVersionText(image);
            if (!build.empty()) info.VersionText += "Build " + build + " ";
        } else {
            info.VersionText = "file not found";
        }
    } else {
        info.StatusText = "not installed ";
        info.VersionText = "unknown";
    }

    try {
        const int state = GetServiceState(name);
        // A state of 0 or below shows a single blank. An exception from the query shows the error
        // text instead.
        info.RunStatusText = state > 0 ? ServiceStateText(state) + " " : " ";
    } catch (const std::exception&) {
        info.RunStatusText = "get status error ";
    }
    return info;
}

std::string ServiceStateText(int state) {
    switch (state) {
        case 0:
            return "not installed";
        case 1:
            return "stopped";
        case 2:
            return "starting";
        case 3:
            return "stopping";
        case 4:
            return "running";
        case 5:
            return "continue is pending";
        case 6:
            return "pause is pending";
        case 7:
            return "paused";
        default:
            // Any number outside 0 to 7 is shown with its value, e.g. 9 gives "Service status
            // unknown: 9".
            return "Service status unknown: " + std::to_string(state);
    }
}

// The first name that has a unit file wins. When none has one, the first name is returned, so
// callers always get a name to ask about.
std::string FirebirdServiceName() {
    for (const auto name : FirebirdServiceNames) {
        if (FindUnitFile(name)) return std::string(name);
    }
    return std::string(FirebirdServiceNames[0]);
}
