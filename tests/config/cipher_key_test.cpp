/*
 * Tests how cipherKey() picks the cipher key: the key environment variable when it is set and not
 * empty, else the key file the file variable names, else the built-in key when no default key file
 * exists. ScopedEnvironment sets a variable for one scope and restores the earlier value on
 * destruction, so nested and sequential scopes layer their overrides. The fixture writes key
 * content with a chosen mode into a temporary folder for this process, and failsWith checks that a
 * call throws ConfigError with a message holding the reason.
 */
#include "config/cipher_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/errors.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// 63 characters, the length the refusal message asks for, so it is accepted as a key yet differs
// from both the built-in key and the file key.
const std::string kOtherKey(63, 'x');

// Sets or unsets an environment variable for one test and restores it after.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before setenv can replace the storage that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        // An empty optional unsets the variable, while an empty string sets it to empty; the
        // second test shows cipherKey treats empty like unset.
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Points at the caller's string, which must outlive this object; the tests pass the library's
    // name constants.
    const char* name_;
    std::optional<std::string> old_;
};

class CipherKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process ID in the name keeps concurrent test runs from sharing a folder.
        dir_ = fs::temp_directory_path() / ("tavrix_key1_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every call writes the same file key1 and truncates what an earlier case left, so a loop can
    // reuse one path.
    std::string keyFile(const std::string& content, mode_t mode) {
        const fs::path path = dir_ / "key1";
        // The temporary stream closes at the end of this statement, so the content is flushed
        // before chmod and before cipherKey reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
        return path.string();
    }

    fs::path dir_;
};

// Matches a cipherKey() call that fails with a message holding the text.
auto failsWith(const std::string& text) {
    return testing::ThrowsMessage<ConfigError>(testing::HasSubstr(text));
}

}  // namespace

TEST_F(CipherKeyTest, BuiltInKeyWithoutEnvironmentOrKeyFile) {
    ScopedEnvironment key(kCipherKeyEnvironmentVariable, std::nullopt);
    ScopedEnvironment file(kCipherKeyFileEnvironmentVariable, std::nullopt);
    // With that file present cipherKey would read it, and the built-in key could not be checked.
    if (fs::exists(kDefaultCipherKeyFile))
        GTEST_SKIP() << "this machine has a key file at " << kDefaultCipherKeyFile;
    EXPECT_EQ(cipherKey(), kDefaultCipherKey);
}

TEST_F(CipherKeyTest, EnvironmentVariableComesFirstThenKeyFile) {
    const std::string fileKey(63, 'f');
    ScopedEnvironment file(kCipherKeyFileEnvironmentVariable, keyFile(fileKey + "\n", 0600));
    {
        ScopedEnvironment key(kCipherKeyEnvironmentVariable, kOtherKey);
        EXPECT_EQ(cipherKey(), kOtherKey);
    }
    // The empty variable falls through to the file; the trailing newline written there is not part
    // of the key.
    ScopedEnvironment emptyKey(kCipherKeyEnvironmentVariable, "");
    EXPECT_EQ(cipherKey(), fileKey);
}

TEST_F(CipherKeyTest, UnusableKeysAreRefusedWithTheirReason) {
    ScopedEnvironment key(kCipherKeyEnvironmentVariable, std::nullopt);
    const std::string good(63, 'g');
    const struct {
        std::string content;
        mode_t mode;
        std::string reason;
    } cases[] = {
        {good, 0644, "readable by others (mode 0644)"},
        {good, 0604, "readable by others (mode 0604)"},
        {"short", 0600, "must be 63 printable ASCII characters"},
        {std::string(62, 'g') + " ", 0600, "must be 63 printable ASCII characters"},
        {std::string(4096, 'g'), 0600, "(found 4096 characters)"},
        {std::string(4097, 'g'), 0600, "it is too large to hold a key"},
    };
    // Each case's ScopedEnvironment ends with its iteration, so the file variable is unset again
    // before the next case rewrites key1.
    for (const auto& c : cases) {
        ScopedEnvironment file(kCipherKeyFileEnvironmentVariable, keyFile(c.content, c.mode));
        EXPECT_THAT(cipherKey, failsWith(c.reason));
    }
    ScopedEnvironment missing(kCipherKeyFileEnvironmentVariable, (dir_ / "absent").string());
    EXPECT_THAT(cipherKey, failsWith("No such file"));
    // The key variable is checked before the file, so its error names the variable, although the
    // file variable still points at an absent file.
    ScopedEnvironment badVariable(kCipherKeyEnvironmentVariable, "too short");
    EXPECT_THAT(cipherKey, failsWith("environment variable TAVRIX_KEY1"));
}

// The installed key is root:tavrix 0640: its group (the service's account)
// may read it because root owns it; a group-readable key of anyone else is
// refused, since that owner could have handed it to the group.
TEST_F(CipherKeyTest, AGroupReadableKeyIsTakenOnlyFromRoot) {
    ScopedEnvironment key(kCipherKeyEnvironmentVariable, std::nullopt);
    const std::string good(63, 'g');
    const std::string path = keyFile(good, 0640);
    ScopedEnvironment file(kCipherKeyFileEnvironmentVariable, path);
    // Only root can chown: as root the root-owned 0640 file is accepted, then handed to user ID
    // 65534 so the same mode is refused; as anyone else the file's owner is not root, so it is
    // refused from the start.
    if (::geteuid() == 0) {
        EXPECT_EQ(cipherKey(), good);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    EXPECT_THAT(cipherKey, failsWith("readable by its group (mode 0640)"));
    // Given the path directly, cipherKeyFromFile applies the same owner and mode rule.
    EXPECT_THAT([&] { return cipherKeyFromFile(path); }, failsWith("readable by its group"));
}

}  // namespace tavrix
