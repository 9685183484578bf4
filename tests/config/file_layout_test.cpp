// Where the programs look for Tavrix.ini, the log and the default file root.
#include "config/file_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// Sets or unsets the layout root variable for a scope and restores its earlier value on
// destruction; null unsets it.
class LayoutRoot {
  public:
    explicit LayoutRoot(const char* root) {
        if (const char* old = std::getenv(kLayoutRootVariable)) old_ = old;
        if (root)
            ::setenv(kLayoutRootVariable, root, 1);
        else
            ::unsetenv(kLayoutRootVariable);
    }
    ~LayoutRoot() {
        if (old_)
            ::setenv(kLayoutRootVariable, old_->c_str(), 1);
        else
            ::unsetenv(kLayoutRootVariable);
    }

  private:
    std::optional<std::string> old_;
};

// A program folder counts as installed only when it is exactly usr/lib/tavrix under the layout
// root (or under / with no root), after a trailing slash or ".." is resolved; then configuration,
// state and log go to etc/tavrix, var/lib/tavrix and var/log/tavrix under that root, and otherwise
// all three are the program folder itself.
TEST(FileLayout, OnlyThePackagesProgramFolderKeepsItsFilesInTheSystemFolders) {
    struct Case {
        const char* layoutRoot;
        fs::path programDir;
        bool installed;
        fs::path configDir, stateDir, logDir;
    };
    const Case cases[] = {
        {nullptr, "/usr/lib/tavrix", true, "/etc/tavrix", "/var/lib/tavrix", "/var/log/tavrix"},
        {nullptr, "/usr/lib/tavrix/", true, "/etc/tavrix", "/var/lib/tavrix", "/var/log/tavrix"},
        {nullptr, "/usr/lib/../lib/tavrix", true, "/etc/tavrix", "/var/lib/tavrix", "/var/log/tavrix"},
        // A build tree, a copied folder, a folder that merely ends alike.
        {nullptr, "/home/me/tavrix/build/service", false, "/home/me/tavrix/build/service",
         "/home/me/tavrix/build/service", "/home/me/tavrix/build/service"},
        {nullptr, "/opt/usr/lib/tavrix", false, "/opt/usr/lib/tavrix", "/opt/usr/lib/tavrix", "/opt/usr/lib/tavrix"},
        {nullptr, "/usr/lib/tavrix2", false, "/usr/lib/tavrix2", "/usr/lib/tavrix2", "/usr/lib/tavrix2"},
        // An unpacked package under a layout root.
        {"/tmp/pkg", "/tmp/pkg/usr/lib/tavrix", true, "/tmp/pkg/etc/tavrix", "/tmp/pkg/var/lib/tavrix",
         "/tmp/pkg/var/log/tavrix"},
        {"/tmp/pkg", "/usr/lib/tavrix", false, "/usr/lib/tavrix", "/usr/lib/tavrix", "/usr/lib/tavrix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.programDir.string());
        // With a layout root set, the plain /usr/lib/tavrix no longer counts as installed.
        LayoutRoot root(c.layoutRoot);
        const FileLayout layout = fileLayoutFor(c.programDir);
        EXPECT_EQ(layout.installed, c.installed);
        // The program folder is reported as passed, not in resolved form.
        EXPECT_EQ(layout.programDir, c.programDir);
        EXPECT_EQ(layout.configDir, c.configDir);
        EXPECT_EQ(layout.stateDir, c.stateDir);
        EXPECT_EQ(layout.logDir, c.logDir);
        EXPECT_EQ(layout.iniFile(), c.configDir / "Tavrix.ini");
    }
}

TEST(FileLayout, TheRunningTestIsNotInstalled) {
    LayoutRoot root(nullptr);
    // Uses the folder of the running executable, which holds the test binary config_test, so it is
    // not installed and Tavrix.ini lives beside it.
    const FileLayout layout = currentFileLayout();
    EXPECT_FALSE(layout.installed);
    EXPECT_TRUE(fs::exists(layout.programDir / "config_test")) << layout.programDir;
    EXPECT_EQ(layout.iniFile(), layout.programDir / "Tavrix.ini");
}

}  // namespace
}  // namespace tavrix
