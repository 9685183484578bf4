// Two writers of one Tavrix.ini (the manager and tavrixctl, or two managers),
// each reading the file, changing it and saving it, interleaved.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "common/errors.h"
#include "config/cipher_key.h"
#include "config/file_lock.h"
#include "config/registration_store.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

using Change = std::function<void(RegistrationStore&)>;

// The login is always SYSDBA, so summaries differ only where a case changes them; the reference
// points into the store's list.
Registration& addRegistration(RegistrationStore& store, const std::string& path, const std::string& password) {
    Registration& registration = store.add();
    registration.setDbPath(path);
    registration.setLogin("SYSDBA");
    registration.setPassword(password);
    return registration;
}

// Registrations are found by path because merges and removals shift indices; a missing path throws
// and fails the case.
Registration& byPath(RegistrationStore& store, const std::string& path) {
    for (int i = 0; i < store.count(); ++i)
        if (store.at(i).dbPath() == path) return store.at(i);
    throw std::runtime_error("no registration " + path);
}

// "path:login:password" of every registration in file order, and the server.
std::string summary(RegistrationStore& store) {
    // The server comes first, then "|", and each registration is followed by a blank, so a store
    // without registrations reads "srv|".
    std::string text = store.server() + "|";
    for (int i = 0; i < store.count(); ++i)
        text += store.at(i).dbPath() + ":" + store.at(i).login() + ":" + store.at(i).password() + " ";
    return text;
}

class ConcurrentWritersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavrix_writers_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        file_ = dir_ / "Tavrix.ini";
        // The caller's key is saved before the default key is forced, so passwords encode alike on
        // any machine; TearDown restores it.
        if (const char* key = std::getenv(kCipherKeyEnvironmentVariable)) savedKey_ = key;
        ::setenv(kCipherKeyEnvironmentVariable, std::string(kDefaultCipherKey).c_str(), 1);
        // Every test starts from /db/a.fdb and /db/b.fdb on server "srv".
        writeTwoRegistrations();
    }
    void TearDown() override {
        fs::remove_all(dir_);
        if (savedKey_)
            ::setenv(kCipherKeyEnvironmentVariable, savedKey_->c_str(), 1);
        else
            ::unsetenv(kCipherKeyEnvironmentVariable);
    }

    // /db/a.fdb and /db/b.fdb on server "srv".
    void writeTwoRegistrations() {
        // Removing the file first keeps a case from merging into what the previous case left.
        fs::remove(file_);
        RegistrationStore store(file_);
        store.setSyncItems(true);
        store.setServer("srv");
        addRegistration(store, "/db/a.fdb", "pa");
        addRegistration(store, "/db/b.fdb", "pb");
        store.saveData();
    }

    // A writer that has read the two registrations, while another writer
    // reads them too, changes them and saves first.
    std::unique_ptr<RegistrationStore> readThenChangedElsewhere(const Change& change) {
        writeTwoRegistrations();
        // This store reads the file before the other writer saves, so its later save meets a file
        // that differs from what it read.
        auto first = std::make_unique<RegistrationStore>(file_);
        first->setSyncItems(true);
        RegistrationStore second(file_);
        second.setSyncItems(true);
        // The other writer's change is saved at once, so the file now holds it.
        change(second);
        second.saveData();
        return first;
    }

    std::string fileText() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
    fs::path file_;
    std::optional<std::string> savedKey_;
};

}  // namespace

// The first writer reads, the second reads, changes and saves, then the first
// changes and saves: what the second saved must survive unless it clashes.
TEST_F(ConcurrentWritersTest, SecondSaveMergesWhatDoesNotClash) {
    const Change nothing = [](RegistrationStore&) {};
    const Change addC = [](RegistrationStore& s) { addRegistration(s, "/db/c.fdb", "pc"); };
    const Change addD = [](RegistrationStore& s) { addRegistration(s, "/db/d.fdb", "pd"); };
    const Change removeA = [](RegistrationStore& s) { s.remove(byPath(s, "/db/a.fdb").index()); };
    const Change removeB = [](RegistrationStore& s) { s.remove(byPath(s, "/db/b.fdb").index()); };
    const Change loginA = [](RegistrationStore& s) { byPath(s, "/db/a.fdb").setLogin("ALICE"); };
    const Change passwordB = [](RegistrationStore& s) { byPath(s, "/db/b.fdb").setPassword("new"); };
    const Change serverX = [](RegistrationStore& s) { s.setServer("x"); };
    struct Case {
        const char* name;
        Change first;   // read first, saved last
        Change second;  // read and saved between
        std::string expected;
        // How many entries saveData returns; in the table it is 0 where nothing from the other
        // writer had to be taken in or both made the same change.
        size_t notes;
    };
    const Case cases[] = {
        {"added there, changed here", loginA, addC,
         "srv|/db/a.fdb:ALICE:pa /db/b.fdb:SYSDBA:pb /db/c.fdb:SYSDBA:pc ", 1},
        {"added on both sides", addD, addC,
         "srv|/db/a.fdb:SYSDBA:pa /db/b.fdb:SYSDBA:pb /db/c.fdb:SYSDBA:pc /db/d.fdb:SYSDBA:pd ", 1},
        {"removed there, added here", addD, removeA, "srv|/db/b.fdb:SYSDBA:pb /db/d.fdb:SYSDBA:pd ", 1},
        {"removed there, removed here", removeA, removeA, "srv|/db/b.fdb:SYSDBA:pb ", 0},
        {"removed on either side", removeB, removeA, "srv|", 1},
        // A registration changed there reads as one removed and one added.
        {"different registrations changed", loginA, passwordB, "srv|/db/a.fdb:ALICE:pa /db/b.fdb:SYSDBA:new ", 2},
        {"server changed there", addD, serverX,
         "x|/db/a.fdb:SYSDBA:pa /db/b.fdb:SYSDBA:pb /db/d.fdb:SYSDBA:pd ", 1},
        {"same server on both sides", serverX, serverX, "x|/db/a.fdb:SYSDBA:pa /db/b.fdb:SYSDBA:pb ", 0},
        {"nothing changed there", loginA, nothing, "srv|/db/a.fdb:ALICE:pa /db/b.fdb:SYSDBA:pb ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // c.second is the writer "there", which saves first; c.first is the writer "here", whose
        // save comes last.
        const auto firstStore = readThenChangedElsewhere(c.second);
        RegistrationStore& first = *firstStore;
        c.first(first);
        // The merged result is checked in memory here and, through a fresh store, on disk below.
        EXPECT_EQ(first.saveData().size(), c.notes);
        EXPECT_EQ(summary(first), c.expected);
        // A new store reads the file, showing the merge was written and not only held in memory.
        RegistrationStore reread(file_);
        EXPECT_EQ(summary(reread), c.expected);
    }
}

TEST_F(ConcurrentWritersTest, ClashIsRefusedSayingWhatChangedAndNothingIsWritten) {
    const Change loginA = [](RegistrationStore& s) { byPath(s, "/db/a.fdb").setLogin("ALICE"); };
    const Change otherLoginA = [](RegistrationStore& s) { byPath(s, "/db/a.fdb").setLogin("BOB"); };
    const Change removeA = [](RegistrationStore& s) { s.remove(byPath(s, "/db/a.fdb").index()); };
    const Change serverX = [](RegistrationStore& s) { s.setServer("x"); };
    const Change serverY = [](RegistrationStore& s) { s.setServer("y"); };
    struct Case {
        const char* name;
        Change first;
        Change second;
        std::string said;
    };
    const Case cases[] = {
        {"changed on both sides", loginA, otherLoginA,
         "The registration 0 (/db/a.fdb, user SYSDBA) was changed or removed there and changed here."},
        {"removed there, changed here", loginA, removeA,
         "The registration 0 (/db/a.fdb, user SYSDBA) was changed or removed there and changed here."},
        {"server changed on both sides", serverY, serverX,
         "The server name was changed to \"x\" there and to \"y\" here."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto firstStore = readThenChangedElsewhere(c.second);
        RegistrationStore& first = *firstStore;
        // The file as the other writer left it, to show that the refused save writes nothing.
        const std::string saved = fileText();
        c.first(first);
        // Taken before the attempt, to show that the refused save leaves this store's own changes
        // in memory.
        const std::string before = summary(first);
        try {
            first.saveData();
            // Reached only when saveData returns instead of throwing SaveConflictError.
            ADD_FAILURE() << "saved over a clashing change";
        } catch (const SaveConflictError& error) {
            EXPECT_THAT(error.what(), testing::HasSubstr(c.said));
            EXPECT_THAT(error.what(), testing::HasSubstr("Nothing was saved."));
        }
        EXPECT_EQ(fileText(), saved);
        EXPECT_EQ(summary(first), before);

        // Read again, the store saves over the file as it now is.
        first.reload();
        addRegistration(first, "/db/e.fdb", "pe");
        EXPECT_NO_THROW(first.saveData());
    }
}

// After a merge the file as merged counts as read: the next save merges
// only what changed after it.
TEST_F(ConcurrentWritersTest, MergedFileIsTheBaseOfTheNextSave) {
    // The manager reads once; in each round another writer adds a registration and saves, then the
    // manager changes a.fdb's login and saves.
    RegistrationStore manager(file_);
    manager.setSyncItems(true);
    for (const char* path : {"/db/c.fdb", "/db/d.fdb"}) {
        RegistrationStore ctl(file_);
        ctl.setSyncItems(true);
        addRegistration(ctl, path, "p");
        ctl.saveData();
        // path[4] is the letter after "/db/", so the login becomes "Uc" in the first round and
        // "Ud" in the second.
        byPath(manager, "/db/a.fdb").setLogin(std::string("U") + path[4]);
        // One note each round shows that only the registration added since the manager's last save
        // is merged, not c.fdb again.
        EXPECT_EQ(manager.saveData().size(), 1u);
    }
    // The login from the last round, with c.fdb and d.fdb in the order they were added.
    EXPECT_EQ(summary(manager), "srv|/db/a.fdb:Ud:pa /db/b.fdb:SYSDBA:pb /db/c.fdb:SYSDBA:p /db/d.fdb:SYSDBA:p ");
}

TEST_F(ConcurrentWritersTest, SectionsWrittenMeanwhileByOthersAreKept) {
    RegistrationStore manager(file_);
    {
        // Appended after the manager read the file, so the manager never saw the Mail section.
        std::ofstream(file_, std::ios::app) << "[Mail]\nHost=mail.example\n";
    }
    byPath(manager, "/db/a.fdb").setLogin("ALICE");
    manager.saveData();
    // The section the manager never read survives its save.
    EXPECT_EQ(IniFile(file_).readString("Mail", "Host", ""), "mail.example");
    EXPECT_EQ(RegistrationStore(file_).at(0).login(), "ALICE");
}

TEST_F(ConcurrentWritersTest, WriterWaitsForTheLockAndGivesUpWithAMessage) {
    RegistrationStore manager(file_);
    // Limits how long saveData waits for another holder of the lock before it throws.
    manager.setLockWait(std::chrono::milliseconds(60));
    byPath(manager, "/db/a.fdb").setLogin("ALICE");
    const std::string saved = fileText();
    {
        // Holds the lock for this scope; a zero wait suffices because nobody else holds it yet.
        const FileLock other(lockFileNameOf(file_), std::chrono::milliseconds(0));
        EXPECT_THAT([&] { manager.saveData(); },
                    testing::ThrowsMessage<ConfigError>(testing::HasSubstr("holds the lock")));
        EXPECT_EQ(fileText(), saved);
        // A second lock on the same name fails at once while this one is held.
        EXPECT_THROW(FileLock(lockFileNameOf(file_), std::chrono::milliseconds(0)), ConfigError);
    }
    // Once the other lock is released at the end of the scope, the same change saves.
    EXPECT_NO_THROW(manager.saveData());
    EXPECT_EQ(RegistrationStore(file_).at(0).login(), "ALICE");
}

}  // namespace tavrix
