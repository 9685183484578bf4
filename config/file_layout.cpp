/*
 * Decides from a program's folder where its configuration, state and log go. A folder that matches
 * one of the compiled-in installed program folders gets the fixed system folders. Any other folder
 * holds all three itself. Every system path, the compiled-in program folders included, passes
 * through systemPath, so setting the layout root moves them all together.
 */
#include "config/file_layout.h"

#include <cstdlib>
#include <string>

#include "config/config_types.h"

#ifndef TAVRIX_INSTALLED_PROGRAM_DIRS
#define TAVRIX_INSTALLED_PROGRAM_DIRS "/usr/lib/tavrix"
#endif

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// A system path, under the layout root when one is set.
fs::path systemPath(std::string_view path) {
    const char* root = std::getenv(kLayoutRootVariable);
    if (root == nullptr || *root == '\0') return fs::path(path);
    // relative_path drops the leading "/", so a root of "/tmp/pkg" with "/etc/tavrix" gives
    // "/tmp/pkg/etc/tavrix"; joining the absolute path itself would discard the root.
    return fs::path(root) / fs::path(path).relative_path();
}

// The folder without a trailing separator, "." and ".." resolved.
fs::path normalFolder(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    // "/usr/lib/tavrix/" normalizes to a path with an empty filename; taking its parent makes it
    // compare equal to "/usr/lib/tavrix", while "/" itself is kept.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

}  // namespace

fs::path FileLayout::iniFile() const {
    return configDir / kIniFileName;
}

bool isInstalledProgramDir(const fs::path& programDir) {
    const fs::path dir = normalFolder(programDir);
    // A list separated by ':', as PATH is.
    const std::string_view dirs = TAVRIX_INSTALLED_PROGRAM_DIRS;
    size_t from = 0;
    // "<=" lets a trailing ':' produce a final empty piece, which is skipped; "a::b" yields "a",
    // "", "b".
    while (from <= dirs.size()) {
        size_t end = dirs.find(':', from);
        if (end == std::string_view::npos) end = dirs.size();
        const std::string_view one = dirs.substr(from, end - from);
        if (!one.empty() && normalFolder(systemPath(one)) == dir) return true;
        from = end + 1;
    }
    return false;
}

FileLayout fileLayoutFor(const fs::path& programDir) {
    FileLayout layout;
    layout.programDir = programDir;
    layout.installed = isInstalledProgramDir(programDir);
    if (layout.installed) {
        layout.configDir = systemPath(kInstalledConfigDir);
        layout.stateDir = systemPath(kInstalledStateDir);
        layout.logDir = systemPath(kInstalledLogDir);
    } else {
        layout.configDir = layout.stateDir = layout.logDir = programDir;
    }
    return layout;
}

fs::path runningProgramDir() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) return self.parent_path();
    return fs::current_path(error);
}

FileLayout currentFileLayout() {
    return fileLayoutFor(runningProgramDir());
}

}  // namespace tavrix
