/*
 * Tests TDatabaseCollection, which reads registrations from the Databases section of Tavrix.ini
 * and server and protocol from the Server section, then writes them back. The fixture pins the key
 * environment variable to DefaultKey1 so stored passwords encode and decode alike on any machine,
 * and restores the caller's value after. Helpers write and read the raw file, read one stored
 * value, and turn a thrown EMyException into its message so errors can be compared exactly. The
 * tests cover the file format, password storage, failed saves, server and protocol sync to items,
 * and how identifiers are handed out.
 */
#include "config/database_collection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "config/exceptions.h"
#include "config/key1.h"
#include "config/registration.h"

namespace fs = std::filesystem;

namespace {

// A work-time window from two clock times of hours and minutes.
TTimeInterval Window(int fromHour, int fromMinute, int toHour, int toMinute) {
    return {DateTime::fromTime(fromHour, fromMinute), DateTime::fromTime(toHour, toMinute)};
}

// GetWorkTime gives this window for a day whose times are missing or do not convert, as the first
// test traces.
const TTimeInterval kDefaultWindow = Window(10, 0, 19, 0);

class DatabaseCollectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavrix_dbc_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        file_ = dir_ / "Tavrix.ini";
        if (const char* key = std::getenv(Key1EnvironmentVariable)) savedKey_ = key;
        // Independent of any key file on this machine.
        SetKey(std::string(DefaultKey1));
    }
    void TearDown() override {
        fs::remove_all(dir_);
        if (savedKey_)
            SetKey(*savedKey_);
        else
            ::unsetenv(Key1EnvironmentVariable);
    }

    static void SetKey(const std::string& key) { ::setenv(Key1EnvironmentVariable, key.c_str(), 1); }

    void WriteFile(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }

    std::string FileText() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string StoredValue(const std::string& key) const {
        // "<absent>" tells a missing key apart from an empty one.
        return IniFile(file_).ReadString(DatabasesSection, key, "<absent>");
    }

    fs::path dir_;
    fs::path file_;
    std::optional<std::string> savedKey_;
};

// Only EMyException is caught; any other exception propagates and fails the test.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EMyException& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// Reading stops at the first gap: DBPath_0 and DBPath_1 are read, DBPath_3 is not because DBPath_2
// is missing.
TEST_F(DatabaseCollectionTest, ReadsUntilTheFirstGapAndSavesInTheFileFormat) {
    WriteFile(
        "[Other]\r\nA=1\r\n\r\n"
        "[Server]\r\nServer=srv\r\nProtocol=tcp\r\nExtra=keep\r\n\r\n"
        "[Databases]\r\n"
        "DBPath_0=/db/zero.fdb\r\nUser_0=SYSDBA\r\n"
        "WeekDayStart_0_1=08:15\r\nWeekDayEnd_0_1=17:45\r\nWeekDayEnd_0_2=late\r\n"
        "DBPath_1=/db/one.fdb\r\n"
        "DBPath_3=/db/three.fdb\r\nJunk=1\r\n");
    TDatabaseCollection collection(file_);

    ASSERT_EQ(collection.Count(), 2);
    // "tcp" in the file reads as TCP.
    EXPECT_EQ(collection.Protocol(), DBProtocol::TCP);
    EXPECT_EQ(collection.Server(), "srv");
    EXPECT_EQ(collection.Items(0).Login(), "SYSDBA");
    EXPECT_EQ(collection.Items(1).DBPath(), "/db/one.fdb");
    EXPECT_EQ(GetWorkTime(collection.Items(0), 1), Window(8, 15, 17, 45));
    EXPECT_EQ(GetWorkTime(collection.Items(0), 2), kDefaultWindow);  // "late" does not convert
    for (int day = 0; day < 7; ++day) EXPECT_EQ(GetWorkTime(collection.Items(1), day), kDefaultWindow);

    // The 45 seconds do not survive the save: the file gets "09:30".
    SetWorkTime(collection.Items(1), 6, {DateTime::fromTime(9, 30, 45), DateTime::fromTime(23, 59)});
    collection.SaveData();

    // The save writes LF line ends, keeps the other sections and the unknown Server key, writes
    // the protocol as "TCP", and rewrites Databases whole, so Junk and DBPath_3 are gone.
    std::string expected = "[Other]\nA=1\n\n[Server]\nServer=srv\nProtocol=TCP\nExtra=keep\n\n[Databases]\n";
    const char* paths[] = {"/db/zero.fdb", "/db/one.fdb"};
    const char* users[] = {"SYSDBA", ""};
    for (int n = 0; n < 2; ++n) {
        const std::string i = std::to_string(n);
        // Each registration gets DBPath, User and Options, with an empty Options for no password,
        // then start and end for each of the seven days.
        expected +=
            "DBPath_" + i + "=" + paths[n] + "\nUser_" + i + "=" + users[n] + "\nOptions_" + i + "=\n";
        for (int d = 0; d < 7; ++d) {
            // Only item 0 day 1 and item 1 day 6 differ from the default 10:00 to 19:00.
            const std::string from = n == 0 && d == 1 ? "08:15" : n == 1 && d == 6 ? "09:30" : "10:00";
            const std::string to = n == 0 && d == 1 ? "17:45" : n == 1 && d == 6 ? "23:59" : "19:00";
            expected += "WeekDayStart_" + i + "_" + std::to_string(d) + "=" + from + "\n";
            expected += "WeekDayEnd_" + i + "_" + std::to_string(d) + "=" + to + "\n";
        }
    }
    // The extra newline is the empty line that ends the section.
    EXPECT_EQ(FileText(), expected + "\n");
}

TEST_F(DatabaseCollectionTest, RegistrationsRoundTripThroughTheFile) {
    // Empty, non-ASCII and "=", ";", "[" or blank-holding passwords show the stored form keeps
    // them out of the file syntax.
    const std::string passwords[] = {"", "x", "12345678", "p\xC3\xA4ss w=rd;[x]"};
    // count + 1 items are added and the first deleted, so a count of 0 saves no registrations at
    // all.
    for (int count : {0, 1, 3}) {
        fs::remove(file_);
        {
            TDatabaseCollection collection(file_);
            collection.SetSyncItems(true);
            collection.SetServer("db.example");
            collection.SetProtocol(DBProtocol::Local);
            for (int n = 0; n < count + 1; ++n) {
                TDatabaseItem& item = collection.Add();
                item.SetDBPath("/db/" + std::to_string(n) + ".fdb");
                item.SetLogin("USER" + std::to_string(n));
                item.SetPassword(passwords[n]);
                // Windows differ by day and item: item 2 on day 3 is 03:10 to 15:59.
                for (int day = 0; day < 7; ++day) SetWorkTime(item, day, Window(day, 5 * n, 12 + day, 59));
            }
            // The rest are saved from index 0 on, so loaded item n is added item n + 1.
            collection.Delete(0);  // saved from 0 in collection order
            collection.SaveData();
        }
        // The writing collection is destroyed at the end of the block above, before this one reads
        // the file.
        TDatabaseCollection loaded(file_);
        EXPECT_EQ(loaded.Protocol(), DBProtocol::Local);
        EXPECT_EQ(loaded.Server(), "db.example");
        ASSERT_EQ(loaded.Count(), count);
        for (int n = 0; n < count; ++n) {
            const TDatabaseItem& item = loaded.Items(n);
            EXPECT_EQ(item.DBPath(), "/db/" + std::to_string(n + 1) + ".fdb");
            EXPECT_EQ(item.Login(), "USER" + std::to_string(n + 1));
            EXPECT_EQ(item.Password(), passwords[n + 1]);
            for (int day = 0; day < 7; ++day)
                EXPECT_EQ(GetWorkTime(item, day), Window(day, 5 * (n + 1), 12 + day, 59));
        }
    }
}

TEST_F(DatabaseCollectionTest, StoredPasswordForms) {
    TDatabaseCollection collection(file_);
    collection.Add().SetDBPath("a");
    collection.Add().SetDBPath("b");
    collection.Items(1).SetPassword("x");
    collection.SaveData();

    EXPECT_EQ(StoredValue("Options_0"), "");
    const std::string stored = StoredValue("Options_1");
    // The stored password holds only capital letters.
    EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << stored;
    EXPECT_EQ(DecodeStoredPassword(stored, DefaultKey1), "x");  // with its 8-character extension dropped
}

TEST_F(DatabaseCollectionTest, KeyFromTheEnvironmentIsUsedOnBothSides) {
    TDatabaseCollection collection(file_);
    collection.Add().SetDBPath("a");
    collection.Items(0).SetPassword("secret");
    collection.SaveData();
    const std::string withDefaultKey = StoredValue("Options_0");

    // The key is read from the environment at each save, so the stored value changes, and a read
    // with the same key gives the password back.
    SetKey(std::string(63, 'k'));
    collection.SaveData();
    EXPECT_NE(StoredValue("Options_0"), withDefaultKey);
    EXPECT_EQ(TDatabaseCollection(file_).Items(0).Password(), "secret");
    SetKey(std::string(DefaultKey1));
    // With the other key the stored value still decodes, but to different text, not an error.
    EXPECT_NE(TDatabaseCollection(file_).Items(0).Password(), "secret");
}

TEST_F(DatabaseCollectionTest, UndecodablePasswordFailsTheRead) {
    // Options_1 holds one letter; the whole construction fails, naming the key and the decoding
    // reason.
    WriteFile("[Databases]\nDBPath_0=a\nDBPath_1=b\nOptions_1=A\n");
    EXPECT_EQ(ErrorOf([&] { TDatabaseCollection collection(file_); }),
              "The stored password Options_1 cannot be decoded: "
              "Encoded text has an odd number of hexadecimal digits (1)");
}

TEST_F(DatabaseCollectionTest, RefusesToSaveAnEmptyPath) {
    TDatabaseCollection collection(file_);
    collection.Add().SetDBPath("/db/a.fdb");
    TDatabaseItem& blank = collection.Add();
    // A path of blanks counts as none; the second item has ID 1, and nothing is written, so the
    // file stays absent.
    blank.SetDBPath("  ");
    EXPECT_EQ(ErrorOf([&] { collection.SaveData(); }),
              "The database registration with ID 1 has no database path. "
              "Enter the path or delete the registration, then save again.");
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(DatabaseCollectionTest, FailedSaveKeepsTheDocumentAsInTheFile) {
    WriteFile("[Databases]\nDBPath_0=/db/a.fdb\n");
    TDatabaseCollection collection(file_);
    collection.Items(0).SetDBPath("/db/changed.fdb");
    // A non-empty directory where the file goes makes the save fail.
    fs::remove(file_);
    fs::create_directory(file_);
    std::ofstream(file_ / "blocker") << "x";

    EXPECT_THROW(collection.SaveData(), EOperationError);
    // After the failed save LoadData yields the path as last read, so the failed save did not put
    // the change into the document.
    collection.LoadData();
    EXPECT_EQ(collection.Items(0).DBPath(), "/db/a.fdb");
}

TEST_F(DatabaseCollectionTest, UnknownProtocolNameIsKeptAsWritten) {
    WriteFile("[Server]\nServer=srv\nProtocol=NamedPipe\n[Databases]\nDBPath_0=/db/a.fdb\n");
    TDatabaseCollection collection(file_);
    collection.SetSyncItems(true);
    // The unknown name reads as an invalid protocol, yet the save writes the name back unchanged.
    EXPECT_FALSE(IsValidDBProtocol(collection.Protocol()));
    collection.SaveData();
    EXPECT_EQ(IniFile(file_).ReadString(ServerSection, ProtocolKey, ""), "NamedPipe");
}

TEST_F(DatabaseCollectionTest, ItemsFollowTheCollectionsServerAndProtocol) {
    TDatabaseCollection collection(file_);
    collection.SetServer("srv");
    TDatabaseItem& before = collection.Add();
    before.SetDBPath("/db/a.fdb");
    // Without sync the item has no server, so its full path is the TCP form with an empty server.
    EXPECT_EQ(before.FullPath(), ":/db/a.fdb");  // not synchronised yet

    // Turning sync on gives existing items and those added later the collection's server.
    collection.SetSyncItems(true);
    EXPECT_EQ(before.FullPath(), "srv:/db/a.fdb");
    TDatabaseItem& after = collection.Add();
    EXPECT_EQ(after.Server(), "srv");

    collection.SetProtocol(DBProtocol::NetBEUI);
    // The NetBEUI prefix is joined to a Unix path as it is.
    EXPECT_EQ(before.FullPath(), R"(\\srv\/db/a.fdb)");
    collection.SetProtocol(DBProtocol::Local);
    EXPECT_EQ(before.FullPath(), "/db/a.fdb");
    collection.SetProtocol(InvalidDBProtocol);
    // An invalid protocol leaves the items' full paths alone.
    EXPECT_EQ(before.FullPath(), "/db/a.fdb");  // left as it was

    collection.SetProtocol(DBProtocol::TCP);
    // SetFullPath splits into the item's own server and path; Changed then brings back the
    // collection's server "srv".
    before.SetFullPath("other:/db/b.fdb");
    EXPECT_EQ(before.Server(), "other");
    EXPECT_EQ(before.DBPath(), "/db/b.fdb");
    before.Changed();
    EXPECT_EQ(before.FullPath(), "srv:/db/b.fdb");
}

TEST_F(DatabaseCollectionTest, FailedSplitLeavesTheItemUnchanged) {
    TDatabaseCollection collection(file_);
    TDatabaseItem& item = collection.Add();
    item.SetServer("srv");
    item.SetDBPath("/db/a.fdb");
    // The split fails before any field is set, so server and path stay as they were.
    EXPECT_EQ(ErrorOf([&] { item.SetFullPath(R"(\\srv)"); }), "Database name decomposition error");
    EXPECT_EQ(item.FullPath(), "srv:/db/a.fdb");
    EXPECT_EQ(item.DBPath(), "/db/a.fdb");
}

TEST_F(DatabaseCollectionTest, DayIndexOutsideTheWeekIsRefused) {
    TDatabaseCollection collection(file_);
    TDatabaseItem& item = collection.Add();
    // The values just outside 0 to 6 on each side.
    for (int day : {-1, 7}) {
        EXPECT_EQ(ErrorOf([&] { GetWorkTime(item, day); }), "Day index must be between 0 and 6");
        EXPECT_EQ(ErrorOf([&] { SetWorkTime(item, day, kDefaultWindow); }),
                  "Day index must be between 0 and 6");
    }
}

TEST_F(DatabaseCollectionTest, IdentifiersAreNeverReused) {
    // The first read gives IDs 0 and 1, LoadData gives new IDs 2 and 3, Add gives 4, and the old
    // ID 0 is no longer found.
    WriteFile("[Databases]\nDBPath_0=a\nDBPath_1=b\n");
    TDatabaseCollection collection(file_);
    EXPECT_EQ(collection.Items(1).ID(), 1);
    collection.LoadData();
    EXPECT_EQ(collection.Items(0).ID(), 2);
    EXPECT_EQ(collection.FindItemID(3), &collection.Items(1));
    EXPECT_EQ(collection.FindItemID(0), nullptr);
    EXPECT_EQ(collection.Add().ID(), 4);
}
