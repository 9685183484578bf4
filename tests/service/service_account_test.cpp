// The service account that /install makes sure of, and the files it gives
// that account; with a stand-in useradd and passwd file, so no real account
// is ever created.
#include "service/service_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "config/cipher_key.h"
#include "config/file_layout.h"
#include "platform/system_error.h"
#include "tests/service/task_servers.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::TempDir;

// Sets environment variables for its lifetime.
class ScopedEnvironment {
  public:
    // Only the first set of a name saves anything, so setting a name twice still keeps the value
    // it had before this object existed; an unset variable is saved as nullopt.
    void set(const std::string& name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Each saved name gets its first value back, or is removed when it had none, however many
    // times set() changed it meanwhile.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    // Name to its value before the first set(); nullopt means the variable was not set.
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat reports a symlink itself rather than its target, which the key-link test relies on; on
// failure the test fails but a zeroed struct is still returned.
struct stat statOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Points the account code at the fake useradd and at a passwd file in a temporary folder, and has
// the fake log each call's arguments as one line of useradd.log.
class ServiceAccountTest : public ::testing::Test {
  protected:
    ServiceAccountTest() {
        env.set(kUseraddVariable, TAVRIX_SOURCE_DIR "/tests/service/fake_useradd");
        env.set(kPasswdFileVariable, passwd.string());
        env.set("TAVRIX_FAKE_USERADD_LOG", calls.string());
        // Only root is listed, so the tavrix account is missing until the fake useradd adds it.
        std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/bash\n";
    }
    // The log exists only once useradd has run, so an empty string means no call.
    std::string callsMade() const { return fs::exists(calls) ? readText(calls) : ""; }

    // dir comes before passwd and calls because their initializers use dir.path(), and members are
    // built in declaration order.
    TempDir dir;
    fs::path passwd = dir.path() / "passwd";
    fs::path calls = dir.path() / "useradd.log";
    ScopedEnvironment env;
};

TEST_F(ServiceAccountTest, AMissingAccountIsCreatedOnceAsASystemAccountWithoutLogin) {
    EXPECT_EQ(findServiceAccount(), std::nullopt);
    const ServiceAccount created = ensureServiceAccount();
    EXPECT_EQ(created.name, "tavrix");
    EXPECT_EQ(created.uid, ::getuid());
    // The whole log must be exactly one call with these arguments.
    EXPECT_EQ(callsMade(),
              "--system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
              "--comment Tavrix Service tavrix\n");
    // Found the next time: not created again.
    EXPECT_EQ(ensureServiceAccount().uid, created.uid);
    const std::string made = callsMade();
    // Exactly one line in the log shows that the second ensureServiceAccount found the account and
    // did not run useradd again.
    EXPECT_EQ(std::count(made.begin(), made.end(), '\n'), 1) << made;
}

TEST_F(ServiceAccountTest, AnAccountThatCannotBeCreatedIsNamedWithTheReason) {
    struct Case {
        const char* what;
        std::string useradd;
        std::string message;
    } cases[] = {
        {"useradd refuses (not root)", TAVRIX_SOURCE_DIR "/tests/service/fake_useradd",
         "(" TAVRIX_SOURCE_DIR "/tests/service/fake_useradd: useradd: cannot lock /etc/passwd; try again later.)"},
        {"useradd ends well, but creates nothing", "/bin/true", "(/bin/true ended well, but there is no such account)"},
        {"no useradd", "/nonexistent/useradd", "(/nonexistent/useradd cannot be run: "},
    };
    // A passwd file inside a folder that does not exist is never found, so useradd ending well
    // still leaves no account.
    env.set(kPasswdFileVariable, (dir.path() / "no-such-folder" / "passwd").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case replaces the useradd program; the saved value stays the one from before the
        // fixture.
        env.set(kUseraddVariable, c.useradd);
        try {
            ensureServiceAccount();
            // Reached only when ensureServiceAccount returns instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const SystemError& e) {
            // Every cause shares this start of the message; the case's own text names the reason.
            EXPECT_THAT(e.what(), HasSubstr("The service account tavrix does not exist and could not be created "));
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// As root the files are given to another account (nobody) so that the
// change shows; otherwise to the caller's own, and only the modes show.
TEST_F(ServiceAccountTest, TheAccountReadsTavrixIniAndKeyAndGetsItsFilesFolderButNotTheProgramFolder) {
    const bool root = ::geteuid() == 0;
    // As root the files go to uid and gid 65534; otherwise the caller's own ids are used.
    const ServiceAccount account{"tavrix", root ? 65534u : ::getuid(), root ? 65534u : ::getgid()};
    const fs::path program = dir.path() / "program";
    const fs::path outside = dir.path() / "outside.txt";
    fs::create_directories(program);
    ::chmod(program.c_str(), 0755);
    for (const char* name : {"TavrixSvc", "Tavrix.ini", "TavrixLog.txt"}) std::ofstream(program / name) << "x";
    ::chmod((program / "Tavrix.ini").c_str(), 0604);
    std::ofstream(outside) << "x";
    ::chmod(outside.c_str(), 0600);
    const fs::path key = dir.path() / "key1";
    fs::create_symlink(outside, key);  // a link in place of the key is not followed
    env.set(kCipherKeyFileEnvironmentVariable, key.string());

    grantServiceFiles(account, fileLayoutFor(program));

    const struct stat folder = statOf(program);
    // The program folder keeps its mode and the effective group: it is not given to the account.
    EXPECT_EQ(folder.st_mode & 07777, 0755u) << std::oct << (folder.st_mode & 07777);
    EXPECT_EQ(folder.st_gid, ::getegid());
    const struct stat ini = statOf(program / "Tavrix.ini");
    // Others lose read access, and the account's group gains it.
    EXPECT_EQ(ini.st_mode & 07777, 0640u);
    EXPECT_EQ(ini.st_gid, account.gid);
    // The link's target keeps its mode, because the link is not followed.
    EXPECT_EQ(statOf(outside).st_mode & 07777, 0600u);
    // The log beside the program stays with the effective user.
    EXPECT_EQ(statOf(program / "TavrixLog.txt").st_uid, ::geteuid());
    const struct stat files = statOf(program / "files");
    EXPECT_TRUE(S_ISDIR(files.st_mode));
    // The files folder is created with mode 0750 and owned by the account.
    EXPECT_EQ(files.st_mode & 0777, 0750u);
    EXPECT_EQ(files.st_uid, account.uid);
    if (root) {
        // As root the target would show a changed group; gid 0 shows it was left alone.
        EXPECT_EQ(statOf(outside).st_gid, 0u);
    }

    // A key file that is a plain file is shared with the group as Tavrix.ini is.
    fs::remove(key);
    // A plain key file of the full key length, first readable only by its owner.
    std::ofstream(key) << std::string(kCipherKeyLength, 'k');
    ::chmod(key.c_str(), 0600);
    // Again: nothing fails, and a files folder that exists is left as it is.
    ::chmod((program / "files").c_str(), 0700);
    grantServiceFiles(account, fileLayoutFor(program));
    EXPECT_EQ(statOf(program / "files").st_mode & 0777, 0700u);
    // The key file gets the same 0640 mode and group as Tavrix.ini.
    EXPECT_EQ(statOf(key).st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(key).st_gid, account.gid);
}

// Installed, the account's folders are the state and log folders; nothing
// lands beside the program.
TEST_F(ServiceAccountTest, InstalledTheStateAndLogFoldersAreTheAccounts) {
    const ServiceAccount account{"tavrix", ::geteuid() == 0 ? 65534u : ::getuid(),
                                 ::geteuid() == 0 ? 65534u : ::getgid()};
    // With the layout root at the temporary folder, a program under usr/lib/tavrix makes
    // fileLayoutFor return an installed layout, which the assert checks.
    env.set(kLayoutRootVariable, dir.path().string());
    env.set(kCipherKeyFileEnvironmentVariable, (dir.path() / "no-key").string());
    const fs::path program = dir.path() / "usr/lib/tavrix";
    fs::create_directories(program);
    // Only the parents are made here; grantServiceFiles must create the tavrix folders under them.
    fs::create_directories(dir.path() / "var/lib");
    fs::create_directories(dir.path() / "var/log");
    const FileLayout layout = fileLayoutFor(program);
    ASSERT_TRUE(layout.installed);

    grantServiceFiles(account, layout);

    for (const fs::path& folder : {dir.path() / "var/lib/tavrix", dir.path() / "var/log/tavrix",
                                   dir.path() / "var/lib/tavrix/files"}) {
        EXPECT_EQ(statOf(folder).st_uid, account.uid) << folder;
        EXPECT_EQ(statOf(folder).st_mode & 0777, 0750u) << folder;
    }
    // The installed layout puts the files folder under var/lib/tavrix instead.
    EXPECT_FALSE(fs::exists(program / "files"));
}

}  // namespace
}  // namespace tavrix
