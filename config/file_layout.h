#pragma once

#include <filesystem>
#include <string_view>

namespace tavrix {

// Where the programs find Tavrix.ini, the service log and the default file
// root. The one place that decides it, for TavrixSvc, tavrixctl and the
// manager alike.
//
// Installed: a program that lies in the package's program folder
// (/usr/lib/tavrix) keeps nothing that it writes there, since root runs what
// that folder holds and must trust none of it to the service account:
//   programs, Script.Zql   /usr/lib/tavrix   (root:root 0755)
//   Tavrix.ini, key1       /etc/tavrix       (root:tavrix 0750, files 0640)
//   default file root      /var/lib/tavrix/files
//   TavrixLog.txt          /var/log/tavrix
// Anywhere else (the build tree, a copied folder) everything lies beside the
// program, as it always has.
//
// kLayoutRootVariable, when set, prefixes every one of those system paths,
// the program folder that is recognised as installed included; it lets a test
// run an unpacked package as if it were installed.
inline constexpr const char* kLayoutRootVariable = "TAVRIX_LAYOUT_ROOT";

inline constexpr std::string_view kInstalledConfigDir = "/etc/tavrix";
inline constexpr std::string_view kInstalledStateDir = "/var/lib/tavrix";
inline constexpr std::string_view kInstalledLogDir = "/var/log/tavrix";

struct FileLayout {
    bool installed = false;
    std::filesystem::path programDir;  // the programs and Script.Zql
    std::filesystem::path configDir;   // Tavrix.ini
    std::filesystem::path stateDir;    // the default file root, and relative file roots
    std::filesystem::path logDir;      // the service log

    std::filesystem::path iniFile() const;
};

// The package's program folders compiled in (normally just /usr/lib/tavrix),
// under kLayoutRootVariable when it is set.
bool isInstalledProgramDir(const std::filesystem::path& programDir);

// The layout of a program that lies in programDir.
FileLayout fileLayoutFor(const std::filesystem::path& programDir);

// The folder of the running program (from /proc/self/exe); the current
// folder when that cannot be read.
std::filesystem::path runningProgramDir();

// fileLayoutFor(runningProgramDir()).
FileLayout currentFileLayout();

}  // namespace tavrix
