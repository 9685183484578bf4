/*
 * Runs RegistrationStore against a real INI file in a temporary directory named after the process.
 * The tests load numbered database registrations from the Databases section and the server and
 * protocol from the Server section, save them back, and round-trip every field. The fixture sets
 * the cipher key environment variable to the built-in key for each test and restores the earlier
 * state afterwards, so stored passwords encode the same way on any machine. The tests cover range
 * and format rules on read and write, password decoding errors, failed saves, full paths that
 * depend on the protocol, and IDs across reloads. A final test exercises reencodeStoredPasswords
 * on an in-memory IniFile.
 */
#include "config/registration_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/errors.h"
#include "config/password_cipher.h"
#include "config/registration.h"
#include "config/cipher_key.h"
#include "config/registration.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// Builds a work-time interval from two hour-and-minute times. The tests use it both as input to
// setWorkTime and as the value expected from getWorkTime.
TimeInterval window(int fromHour, int fromMinute, int toHour, int toMinute) {
    return {DateTime::fromTime(fromHour, fromMinute), DateTime::fromTime(toHour, toMinute)};
}

// Days whose keys are missing or do not convert read as this window, 10:00 to 19:00.
const TimeInterval kDefaultWindow = window(10, 0, 19, 0);

class RegistrationStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process ID in the directory name keeps separate test processes from sharing one
        // file.
        dir_ = fs::temp_directory_path() / ("tavrix_registrations_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        file_ = dir_ / "Tavrix.ini";
        // Remembers a key that is already set so TearDown can put it back. When the variable is
        // unset, savedKey_ stays empty and TearDown unsets the variable again.
        if (const char* key = std::getenv(kCipherKeyEnvironmentVariable)) savedKey_ = key;
        // Independent of any key file on this machine.
        setKey(std::string(kDefaultCipherKey));
    }
    void TearDown() override {
        fs::remove_all(dir_);
        if (savedKey_)
            setKey(*savedKey_);
        else
            ::unsetenv(kCipherKeyEnvironmentVariable);
    }

    // setenv overwrites any existing value because its third argument is nonzero. The tests rely
    // on this to change the key partway through.
    static void setKey(const std::string& key) { ::setenv(kCipherKeyEnvironmentVariable, key.c_str(), 1); }

    // Writes in binary mode so CRLF line endings in the test text reach the parser unchanged.
    void writeFile(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }

    std::string fileText() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Opens the saved file again on each call. The "<absent>" default tells a missing key apart
    // from an empty value.
    std::string storedValue(const std::string& key) const {
        return IniFile(file_).readString(kDatabasesSection, key, "<absent>");
    }

    fs::path dir_;
    fs::path file_;
    std::optional<std::string> savedKey_;
};

// Matches an action that fails with exactly this message.
auto failsWith(const std::string& message) {
    // Matches only a UserError, or a type derived from it, whose what() text equals the message
    // exactly.
    return testing::ThrowsMessage<UserError>(testing::StrEq(message));
}

}  // namespace

// DBPath_2 is missing, so reading stops after registration 1: DBPath_3 and Junk do not become
// registrations and do not survive the save. The Other section and the Server key Extra are kept.
TEST_F(RegistrationStoreTest, ReadsUntilTheFirstGapAndSavesInTheFileFormat) {
    writeFile(
        "[Other]\r\nA=1\r\n\r\n"
        "[Server]\r\nServer=srv\r\nProtocol=tcp\r\nExtra=keep\r\n\r\n"
        "[Databases]\r\n"
        "DBPath_0=/db/zero.fdb\r\nUser_0=SYSDBA\r\n"
        "WeekDayStart_0_1=08:15\r\nWeekDayEnd_0_1=17:45\r\nWeekDayEnd_0_2=late\r\n"
        "DBPath_1=/db/one.fdb\r\n"
        "DBPath_3=/db/three.fdb\r\nJunk=1\r\n");
    RegistrationStore store(file_);

    ASSERT_EQ(store.count(), 2);
    EXPECT_EQ(store.protocol(), DbProtocol::TCP);
    EXPECT_EQ(store.server(), "srv");
    EXPECT_EQ(store.at(0).login(), "SYSDBA");
    EXPECT_EQ(store.at(1).dbPath(), "/db/one.fdb");
    EXPECT_EQ(getWorkTime(store.at(0), 1), window(8, 15, 17, 45));
    // A day with no keys and a day whose value does not convert both fall back to the default
    // window.
    EXPECT_EQ(getWorkTime(store.at(0), 2), kDefaultWindow);  // "late" does not convert
    for (int day = 0; day < 7; ++day) EXPECT_EQ(getWorkTime(store.at(1), day), kDefaultWindow);

    // Seconds are not saved: 09:30:45 is written as 09:30.
    setWorkTime(store.at(1), 6, {DateTime::fromTime(9, 30, 45), DateTime::fromTime(23, 59)});
    store.saveData();

    // Saving writes LF line endings, writes the protocol name in upper case, and writes DBPath,
    // User, Options and all fourteen weekday keys for every registration, including keys that
    // still hold defaults.
    std::string expected = "[Other]\nA=1\n\n[Server]\nServer=srv\nProtocol=TCP\nExtra=keep\n\n[Databases]\n";
    const char* paths[] = {"/db/zero.fdb", "/db/one.fdb"};
    const char* users[] = {"SYSDBA", ""};
    for (int n = 0; n < 2; ++n) {
        const std::string i = std::to_string(n);
        expected +=
            "DBPath_" + i + "=" + paths[n] + "\nUser_" + i + "=" + users[n] + "\nOptions_" + i + "=\n";
        for (int d = 0; d < 7; ++d) {
            const std::string from = n == 0 && d == 1 ? "08:15" : n == 1 && d == 6 ? "09:30" : "10:00";
            const std::string to = n == 0 && d == 1 ? "17:45" : n == 1 && d == 6 ? "23:59" : "19:00";
            expected += "WeekDayStart_" + i + "_" + std::to_string(d) + "=" + from + "\n";
            expected += "WeekDayEnd_" + i + "_" + std::to_string(d) + "=" + to + "\n";
        }
    }
    // Each section is followed by a blank line, including the last one.
    EXPECT_EQ(fileText(), expected + "\n");
}

// Each pass creates count+1 registrations and removes the first, so the saved entries 0 to count-1
// hold the data of the registrations created as n+1. For count 3, four are made and entry 0
// reloads as /db/1.fdb with password "x".
TEST_F(RegistrationStoreTest, RegistrationsRoundTripThroughTheFile) {
    const std::string passwords[] = {"", "x", "12345678", "p\xC3\xA4ss w=rd;[x]"};
    for (int count : {0, 1, 3}) {
        fs::remove(file_);
        {
            RegistrationStore store(file_);
            store.setSyncItems(true);
            store.setServer("db.example");
            store.setProtocol(DbProtocol::Local);
            for (int n = 0; n < count + 1; ++n) {
                Registration& registration = store.add();
                registration.setDbPath("/db/" + std::to_string(n) + ".fdb");
                registration.setLogin("USER" + std::to_string(n));
                registration.setPassword(passwords[n]);
                for (int day = 0; day < 7; ++day)
                    setWorkTime(registration, day, window(day, 5 * n, 12 + day, 59));
                // Odd n turn on KeepConnected and KeepLogDays, while even n set MaxParallelRuns.
                // This way each option is tested both with a value and with its zero default.
                registration.setKeepConnected(n % 2 == 1);
                registration.setKeepLogDays(n % 2 == 1 ? 30 * n : 0);
                registration.setMaxParallelRuns(n % 2 == 0 ? n : 0);
            }
            store.remove(0);  // saved from 0 in the store's order
            store.saveData();
        }
        RegistrationStore loaded(file_);
        EXPECT_EQ(loaded.protocol(), DbProtocol::Local);
        EXPECT_EQ(loaded.server(), "db.example");
        ASSERT_EQ(loaded.count(), count);
        for (int n = 0; n < count; ++n) {
            const Registration& registration = loaded.at(n);
            EXPECT_EQ(registration.dbPath(), "/db/" + std::to_string(n + 1) + ".fdb");
            EXPECT_EQ(registration.login(), "USER" + std::to_string(n + 1));
            EXPECT_EQ(registration.password(), passwords[n + 1]);
            for (int day = 0; day < 7; ++day)
                EXPECT_EQ(getWorkTime(registration, day), window(day, 5 * (n + 1), 12 + day, 59));
            EXPECT_EQ(registration.keepConnected(), (n + 1) % 2 == 1);
            // The key suffix is the saved index n, but the data belongs to n+1. Values that are
            // zero or false must not be written at all.
            EXPECT_EQ(storedValue("KeepConnected_" + std::to_string(n)), (n + 1) % 2 == 1 ? "1" : "<absent>");
            EXPECT_EQ(registration.keepLogDays(), (n + 1) % 2 == 1 ? 30 * (n + 1) : 0);
            EXPECT_EQ(storedValue("KeepLogDays_" + std::to_string(n)),
                      (n + 1) % 2 == 1 ? std::to_string(30 * (n + 1)) : "<absent>");
            EXPECT_EQ(registration.maxParallelRuns(), (n + 1) % 2 == 0 ? n + 1 : 0);
            EXPECT_EQ(storedValue("MaxParallelRuns_" + std::to_string(n)),
                      (n + 1) % 2 == 0 ? std::to_string(n + 1) : "<absent>");
        }
    }
}

// Only a whole number other than 0 turns the option on. Text, an empty value, or the key of
// another registration reads as off.
TEST_F(RegistrationStoreTest, KeepConnectedIsOnOnlyForANonZeroWholeNumber) {
    const struct {
        const char* line;  // of registration 0; empty: no key
        bool on;
    } cases[] = {{"", false},       {"KeepConnected_0=0\r\n", false},   {"KeepConnected_0=1\r\n", true},
                 {"KeepConnected_0=2\r\n", true},  {"KeepConnected_0=yes\r\n", false},
                 {"KeepConnected_0=\r\n", false},  {"KeepConnected_1=1\r\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        writeFile(std::string("[Databases]\r\nDBPath_0=/db/zero.fdb\r\n") + c.line);
        RegistrationStore store(file_);
        ASSERT_EQ(store.count(), 1);
        EXPECT_EQ(store.at(0).keepConnected(), c.on);
    }
}

// Values above 36500 days or 10000 runs, negative values and values that are not numbers read as 0
// instead of failing the load. The setters throw ConfigError for values outside the same ranges.
TEST_F(RegistrationStoreTest, KeepLogDaysAndMaxParallelRunsReadAsZeroUnlessAWholeNumberInRange) {
    const struct {
        const char* line;  // of registration 0; empty: no key
        int days;
        int runs;
    } cases[] = {{"", 0, 0},
                 {"KeepLogDays_0=0\r\n", 0, 0},
                 {"KeepLogDays_0=90\r\n", 90, 0},
                 {"KeepLogDays_0=36500\r\n", 36500, 0},
                 {"KeepLogDays_0=36501\r\n", 0, 0},
                 {"KeepLogDays_0=-5\r\n", 0, 0},
                 {"KeepLogDays_0=7d\r\n", 0, 0},
                 {"KeepLogDays_1=9\r\n", 0, 0},
                 {"MaxParallelRuns_0=4\r\n", 0, 4},
                 {"MaxParallelRuns_0=10000\r\n", 0, 10000},
                 {"MaxParallelRuns_0=10001\r\n", 0, 0},
                 {"MaxParallelRuns_0=-1\r\n", 0, 0},
                 {"MaxParallelRuns_0=four\r\n", 0, 0},
                 {"MaxParallelRuns_1=4\r\n", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        writeFile(std::string("[Databases]\r\nDBPath_0=/db/zero.fdb\r\n") + c.line);
        RegistrationStore store(file_);
        ASSERT_EQ(store.count(), 1);
        EXPECT_EQ(store.at(0).keepLogDays(), c.days);
        EXPECT_EQ(store.at(0).maxParallelRuns(), c.runs);
    }
    // Reads the file left by the last case, which still holds one registration.
    RegistrationStore store(file_);
    EXPECT_THROW(store.at(0).setKeepLogDays(-1), ConfigError);
    EXPECT_THROW(store.at(0).setKeepLogDays(kMaxKeepLogDays + 1), ConfigError);
    EXPECT_THROW(store.at(0).setMaxParallelRuns(-1), ConfigError);
    EXPECT_THROW(store.at(0).setMaxParallelRuns(kMaxParallelRunsLimit + 1), ConfigError);
}

// Missing or empty keys give dialect 1 and charset NONE. Spaces around the dialect are accepted,
// and charset names are stored in upper case. Any other dialect or charset makes the whole load
// fail with an error that names the key.
TEST_F(RegistrationStoreTest, DialectAndCharsetReadAsTheDefaultWhenAbsentAndRefuseOtherValues) {
    const struct {
        const char* lines;  // of registration 0; empty: no key
        int dialect;        // 0: the registration is refused
        const char* charset;
        const char* refusedKey;  // named by the error
    } cases[] = {{"", 1, "NONE", ""},
                 {"SqlDialect_0=3\r\n", 3, "NONE", ""},
                 {"SqlDialect_0=1\r\n", 1, "NONE", ""},
                 {"SqlDialect_0=\r\n", 1, "NONE", ""},
                 {"SqlDialect_0= 3 \r\n", 3, "NONE", ""},
                 {"Charset_0=UTF8\r\n", 1, "UTF8", ""},
                 {"Charset_0=win1251\r\n", 1, "WIN1251", ""},
                 {"Charset_0=None\r\nSqlDialect_0=3\r\n", 3, "NONE", ""},
                 {"Charset_0=\r\n", 1, "NONE", ""},
                 {"SqlDialect_1=3\r\nCharset_1=UTF8\r\n", 1, "NONE", ""},
                 {"SqlDialect_0=2\r\n", 0, "", "SqlDialect_0"},
                 {"SqlDialect_0=3x\r\n", 0, "", "SqlDialect_0"},
                 {"Charset_0=KOI8R\r\n", 0, "", "Charset_0"},
                 {"Charset_0=UTF-8\r\n", 0, "", "Charset_0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        writeFile(std::string("[Databases]\r\nDBPath_0=/db/zero.fdb\r\n") + c.lines);
        // A dialect of 0 marks a case where constructing the store must throw.
        if (c.dialect == 0) {
            try {
                RegistrationStore store(file_);
                ADD_FAILURE() << "read without an error";
            } catch (const ConfigError& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr(c.refusedKey));
            }
            continue;
        }
        RegistrationStore store(file_);
        ASSERT_EQ(store.count(), 1);
        EXPECT_EQ(store.at(0).sqlDialect(), c.dialect);
        EXPECT_EQ(store.at(0).charset(), c.charset);
    }
}

// Dialect 1 and charset NONE are left out of the file. Any other value is written, and the charset
// "utf8" is written as UTF8.
TEST_F(RegistrationStoreTest, DialectAndCharsetAreSavedOnlyWhenNotTheDefault) {
    {
        RegistrationStore store(file_);
        const struct {
            int dialect;
            const char* charset;
        } settings[] = {{1, "NONE"}, {3, "utf8"}, {1, "WIN1251"}, {3, "NONE"}};
        for (const auto& setting : settings) {
            Registration& registration = store.add();
            registration.setDbPath("/db/x.fdb");
            registration.setSqlDialect(setting.dialect);
            registration.setCharset(setting.charset);
        }
        // The setters check values at once, so a refused value never reaches saveData.
        EXPECT_THROW(store.at(0).setSqlDialect(2), ConfigError);
        EXPECT_THROW(store.at(0).setCharset("KOI8R"), ConfigError);
        EXPECT_EQ(store.at(0).sqlDialect(), 1);  // a refused value changes nothing
        EXPECT_EQ(store.at(0).charset(), "NONE");
        store.saveData();
    }
    EXPECT_EQ(storedValue("SqlDialect_0"), "<absent>");
    EXPECT_EQ(storedValue("Charset_0"), "<absent>");
    EXPECT_EQ(storedValue("SqlDialect_1"), "3");
    EXPECT_EQ(storedValue("Charset_1"), "UTF8");
    EXPECT_EQ(storedValue("SqlDialect_2"), "<absent>");
    EXPECT_EQ(storedValue("Charset_2"), "WIN1251");
    EXPECT_EQ(storedValue("SqlDialect_3"), "3");
    EXPECT_EQ(storedValue("Charset_3"), "<absent>");
    RegistrationStore loaded(file_);
    ASSERT_EQ(loaded.count(), 4);
    EXPECT_EQ(loaded.at(1).sqlDialect(), 3);
    EXPECT_EQ(loaded.at(1).charset(), "UTF8");
    EXPECT_EQ(loaded.at(2).charset(), "WIN1251");
    EXPECT_EQ(loaded.at(3).sqlDialect(), 3);
    EXPECT_EQ(loaded.at(3).charset(), "NONE");
}

// An empty password is saved as an empty Options value. A non-empty one is saved in letter form
// only.
TEST_F(RegistrationStoreTest, StoredPasswordForms) {
    RegistrationStore store(file_);
    store.add().setDbPath("a");
    store.add().setDbPath("b");
    store.at(1).setPassword("x");
    store.saveData();

    EXPECT_EQ(storedValue("Options_0"), "");
    const std::string stored = storedValue("Options_1");
    EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << stored;
    // Decoding drops the 8-character extension again.
    EXPECT_EQ(decodeStoredPassword(stored, kDefaultCipherKey), "x");
}

// Changing the environment variable between two saves changes the stored form, so the key is read
// again on each save. A new store created while that key is set reads the password back.
TEST_F(RegistrationStoreTest, KeyFromTheEnvironmentIsUsedOnBothSides) {
    RegistrationStore store(file_);
    store.add().setDbPath("a");
    store.at(0).setPassword("secret");
    store.saveData();
    const std::string withDefaultKey = storedValue("Options_0");

    setKey(std::string(63, 'k'));
    store.saveData();
    EXPECT_NE(storedValue("Options_0"), withDefaultKey);
    EXPECT_EQ(RegistrationStore(file_).at(0).password(), "secret");
    // Read with another key, the stored form is refused rather than taken
    // for a wrong password.
    setKey(std::string(kDefaultCipherKey));
    // Going back to the built-in key makes the load fail with this exact UserError text.
    EXPECT_THAT([&] { RegistrationStore store(file_); },
                failsWith("The stored password Options_0 cannot be decoded: it does not decode to a stored "
                          "password (it was stored with another key, or it is damaged)"));
}

// Stored forms that the cipher reads but that no password was ever encoded
// to: a letter changed, letters cut off or added, a form too short to hold a
// password. Each is an error naming its key, and every password the encoder
// gives (empty, short, long, any byte) still reads back.
TEST_F(RegistrationStoreTest, StoredFormThatDecodesToGarbageIsAnError) {
    const std::string good = encodeStoredPassword("masterkey", kDefaultCipherKey);
    std::string changed = good;
    // Swapping the middle letter between B and C always produces a different letter.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'B' ? 'C' : 'B';
    // The forms tested are a changed letter, two letters cut off, two letters added, a bare
    // two-letter form, and a valid short form with its first two letters removed. Each must fail
    // in decodeStoredPassword and also when the store loads it.
    for (const std::string& stored : {changed, good.substr(0, good.size() - 2), good + "AB", std::string("AB"),
                                      encodeStoredPassword("x", kDefaultCipherKey).substr(2)}) {
        SCOPED_TRACE(stored);
        EXPECT_THROW(decodeStoredPassword(stored, kDefaultCipherKey), password_cipher::CipherError);
        writeFile("[Databases]\nDBPath_0=a\nOptions_0=" + stored + "\n");
        EXPECT_THAT([&] { RegistrationStore store(file_); },
                    testing::ThrowsMessage<UserError>(
                        testing::StartsWith("The stored password Options_0 cannot be decoded: ")));
    }
    for (const std::string& password :
         {std::string(""), std::string("x"), std::string("12345678"), std::string("pass word/\"quoted\""),
          std::string("\x01\xFF\xD0\xBF\n\0tail", 10), std::string(300, 'p')}) {
        EXPECT_EQ(decodeStoredPassword(encodeStoredPassword(password, kDefaultCipherKey), kDefaultCipherKey),
                  password);
    }
}

TEST_F(RegistrationStoreTest, UndecodablePasswordFailsTheRead) {
    // Registration 0 has no Options key and loads with no error. Options_1 holds a single hex
    // digit.
    writeFile("[Databases]\nDBPath_0=a\nDBPath_1=b\nOptions_1=A\n");
    EXPECT_THAT([&] { RegistrationStore store(file_); },
                failsWith("The stored password Options_1 cannot be decoded: "
                          "Encoded text has an odd number of hexadecimal digits (1)"));
}

// A path made only of spaces counts as empty. The error names ID 1, and the save fails before
// anything is written, so the file is never created.
TEST_F(RegistrationStoreTest, RefusesToSaveAnEmptyPath) {
    RegistrationStore store(file_);
    store.add().setDbPath("/db/a.fdb");
    Registration& blank = store.add();
    blank.setDbPath("  ");
    EXPECT_THAT([&] { store.saveData(); },
                failsWith("The database registration with ID 1 has no database path. "
                          "Enter the path or delete the registration, then save again."));
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(RegistrationStoreTest, FailedSaveKeepsTheDocumentAsInTheFile) {
    writeFile("[Databases]\nDBPath_0=/db/a.fdb\n");
    RegistrationStore store(file_);
    store.at(0).setDbPath("/db/changed.fdb");
    // Replacing the file with a non-empty directory makes the write fail.
    fs::remove(file_);
    fs::create_directory(file_);
    std::ofstream(file_ / "blocker") << "x";

    EXPECT_THROW(store.saveData(), ConfigError);
    // After the failed save, loadData gives the old path back, so the unsaved change was not kept
    // in the document as if it had been written.
    store.loadData();
    EXPECT_EQ(store.at(0).dbPath(), "/db/a.fdb");
}

// An unknown protocol name reads as an invalid protocol but is saved back exactly as written.
TEST_F(RegistrationStoreTest, UnknownProtocolNameIsKeptAsWritten) {
    writeFile("[Server]\nServer=srv\nProtocol=NamedPipe\n[Databases]\nDBPath_0=/db/a.fdb\n");
    RegistrationStore store(file_);
    store.setSyncItems(true);
    EXPECT_FALSE(isValidDbProtocol(store.protocol()));
    store.saveData();
    EXPECT_EQ(IniFile(file_).readString(kServerSection, kProtocolKey, ""), "NamedPipe");
}

// Until setSyncItems(true), a registration keeps its own empty server. After it, existing and new
// registrations take the store's server. The full path follows the protocol: "srv:path" for TCP,
// "\\srv\path" for NetBEUI and the bare path for Local. An invalid protocol leaves the path as it
// was.
TEST_F(RegistrationStoreTest, RegistrationsFollowTheStoresServerAndProtocol) {
    RegistrationStore store(file_);
    store.setServer("srv");
    Registration& before = store.add();
    before.setDbPath("/db/a.fdb");
    EXPECT_EQ(before.fullPath(), ":/db/a.fdb");  // not synchronised yet

    store.setSyncItems(true);
    EXPECT_EQ(before.fullPath(), "srv:/db/a.fdb");
    Registration& after = store.add();
    EXPECT_EQ(after.server(), "srv");

    store.setProtocol(DbProtocol::NetBEUI);
    EXPECT_EQ(before.fullPath(), R"(\\srv\/db/a.fdb)");
    store.setProtocol(DbProtocol::Local);
    EXPECT_EQ(before.fullPath(), "/db/a.fdb");
    store.setProtocol(kInvalidDbProtocol);
    EXPECT_EQ(before.fullPath(), "/db/a.fdb");  // left as it was

    store.setProtocol(DbProtocol::TCP);
    // setFullPath splits the text into the registration's own server and path. changed() then
    // brings the store's server back.
    before.setFullPath("other:/db/b.fdb");
    EXPECT_EQ(before.server(), "other");
    EXPECT_EQ(before.dbPath(), "/db/b.fdb");
    before.changed();
    EXPECT_EQ(before.fullPath(), "srv:/db/b.fdb");
}

TEST_F(RegistrationStoreTest, FailedSplitLeavesTheRegistrationUnchanged) {
    RegistrationStore store(file_);
    Registration& registration = store.add();
    registration.setServer("srv");
    registration.setDbPath("/db/a.fdb");
    // A full path that names a server but no database path cannot be split; it throws and leaves
    // both fields as they were.
    EXPECT_THAT([&] { registration.setFullPath(R"(\\srv)"); },
                failsWith("Database name decomposition error"));
    EXPECT_EQ(registration.fullPath(), "srv:/db/a.fdb");
    EXPECT_EQ(registration.dbPath(), "/db/a.fdb");
}

TEST_F(RegistrationStoreTest, DayIndexOutsideTheWeekIsRefused) {
    RegistrationStore store(file_);
    Registration& registration = store.add();
    // -1 and 7 lie just outside the valid range 0 to 6, and both the getter and the setter check
    // it.
    for (int day : {-1, 7}) {
        EXPECT_THAT([&] { getWorkTime(registration, day); }, failsWith("Day index must be between 0 and 6"));
        EXPECT_THAT([&] { setWorkTime(registration, day, kDefaultWindow); },
                    failsWith("Day index must be between 0 and 6"));
    }
}

TEST_F(RegistrationStoreTest, IdentifiersAreNeverReused) {
    // IDs come from a counter that loadData does not reset. The first load gives IDs 0 and 1, the
    // reload gives 2 and 3, and add gets 4, so findById(0) returns null after the reload.
    writeFile("[Databases]\nDBPath_0=a\nDBPath_1=b\n");
    RegistrationStore store(file_);
    EXPECT_EQ(store.at(1).id(), 1);
    store.loadData();
    EXPECT_EQ(store.at(0).id(), 2);
    EXPECT_EQ(store.findById(3), &store.at(1));
    EXPECT_EQ(store.findById(0), nullptr);
    EXPECT_EQ(store.add().id(), 4);
}

}  // namespace tavrix

namespace tavrix {
namespace {

// A new key file: every stored password is encoded again, once; a password
// that neither key decodes stops the whole change.
TEST(StoredPasswords, AreEncodedAgainWithTheNewKeyOnce) {
    const std::string oldKey(kDefaultCipherKey);
    const std::string newKey(63, 'n');
    IniFile ini;
    ini.writeString(kDatabasesSection, "DBPath_0", "/srv/a.fdb");
    ini.writeString(kDatabasesSection, "Options_0", encodeStoredPassword("first secret", oldKey));
    ini.writeString(kDatabasesSection, "DBPath_1", "/srv/b.fdb");
    ini.writeString(kDatabasesSection, "Options_1", encodeStoredPassword("second", oldKey));
    // A key in another section must survive the change.
    ini.writeString("Mail", "Other", "kept");

    EXPECT_EQ(reencodeStoredPasswords(ini, oldKey, newKey), 2);
    EXPECT_EQ(decodeStoredPassword(ini.readString(kDatabasesSection, "Options_0", ""), newKey), "first secret");
    EXPECT_EQ(decodeStoredPassword(ini.readString(kDatabasesSection, "Options_1", ""), newKey), "second");
    EXPECT_EQ(ini.readString("Mail", "Other", ""), "kept");
    const std::string once = ini.toText();
    EXPECT_EQ(reencodeStoredPasswords(ini, oldKey, newKey), 0);
    // The second call returns 0 and leaves the text exactly as it was.
    EXPECT_EQ(ini.toText(), once);

    ini.writeString(kDatabasesSection, "DBPath_2", "/srv/c.fdb");
    // A third key makes Options_2 unreadable with both keys. The whole call throws, and the
    // snapshot shows that Options_0 and Options_1 were not changed either.
    ini.writeString(kDatabasesSection, "Options_2", encodeStoredPassword("x", std::string(63, 'z')));
    const std::string before = ini.toText();
    EXPECT_THROW(reencodeStoredPasswords(ini, oldKey, newKey), ConfigError);
    EXPECT_EQ(ini.toText(), before);
}

}  // namespace
}  // namespace tavrix
