/*
 * Builds the display texts for a service from two sources. The unit file, opened through
 * openUnitFileReadWrite, tells whether the service is installed and gives its version and program
 * path. The state number from systemctl is turned into text by serviceStateText. imagePathOf cuts
 * the program path out of ExecStart, and the file's build version is added only when that file
 * exists. firebirdServiceName picks which of the known Firebird unit names is asked about.
 */
#include "platform/service_status.h"

#include <filesystem>

#include "platform/file_version.h"
#include "platform/service_manager.h"

namespace tavrix {

std::string stripImagePathArgs(std::string_view imagePath) {
    size_t end = imagePath.size();
    // Example: "/opt/my app/bin/srv -c x" scanned from the end moves end to each blank it meets,
    // until the "/" stops the scan, and gives "/opt/my app/bin/srv".
    for (size_t i = imagePath.size(); i-- > 0;) {
        if (imagePath[i] == '/') break;
        if (imagePath[i] == ' ') end = i;
    }
    return std::string(imagePath.substr(0, end));
}

std::string imagePathOf(std::string_view execStart) {
    while (!execStart.empty() &&
           std::string_view("-@:+!").find(execStart.front()) != std::string_view::npos) {
        execStart.remove_prefix(1);
    }
    if (execStart.empty() || execStart.front() != '"') return stripImagePathArgs(execStart);

    std::string path;
    for (size_t i = 1; i < execStart.size(); ++i) {
        const char c = execStart[i];
        if (c == '"') break;
        // A backslash keeps the next character literally, so an escaped quote does not end the
        // path. A trailing lone backslash is kept, and a missing closing quote takes the rest of
        // the line.
        if (c == '\\' && i + 1 < execStart.size()) {
            path += execStart[++i];
        } else {
            path += c;
        }
    }
    return path;
}

ServiceInfo readServiceInfo(std::string_view name) {
    ServiceInfo info;
    if (const auto unit = openUnitFileReadWrite(name)) {
        info.statusText = "installed ";
        info.versionText = unit->version;
        if (!info.versionText.empty()) info.versionText += " ";
        const std::string image = imagePathOf(unit->execStart);
        std::error_code ec;
        if (!image.empty() && std::filesystem::is_regular_file(image, ec)) {
            const std::string build = readFileVersion(image);
            if (!build.empty()) info.versionText += "Build " + build + " ";
        } else {
            // This replaces rather than appends, so the unit's version is dropped too. An empty
            // ExecStart also lands here.
            info.versionText = "file not found";
        }
    } else {
        info.statusText = "not installed ";
        info.versionText = "unknown";
    }

    try {
        const int state = queryServiceState(name);
        // State 0 (not found) gives " " rather than "not installed ", since statusText already
        // says whether the unit file exists.
        info.runStatusText = state > 0 ? serviceStateText(state) + " " : " ";
    } catch (const std::exception&) {
        info.runStatusText = "get status error ";
    }
    return info;
}

std::string serviceStateText(int state) {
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
            return "Service status unknown: " + std::to_string(state);
    }
}

std::string firebirdServiceName() {
    for (const auto name : kFirebirdServiceNames) {
        // Names are tried in the array's order, so an installed "firebird3.0" wins over
        // "firebird".
        if (findUnitFile(name)) return std::string(name);
    }
    return std::string(kFirebirdServiceNames[0]);
}

}  // namespace tavrix
