// File tasks whose names point outside the file roots, run against a real
// database: each is a failed run that names the roots, having read and
// created nothing outside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "service/service_settings.h"
#include "service/task_runner.h"
#include "tests/service/service_db_fixture.h"
#include "tests/service/task_servers.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using test::LogRow;
using test::TempDir;

class FileTaskRootsTest : public test::ServiceDbTest {
  protected:
    FileTaskRootsTest() {
        fs::create_directories(root);
        fs::create_directories(outside);
        std::ofstream(outside / "secret.sql", std::ios::binary) << "SECRET-LINE is not SQL;\n";
        fs::create_symlink(outside / "secret.sql", root / "link.sql");
    }

    // Adds the task row to the database with the same id, kind and code the run uses, then runs it
    // once and returns its log row.
    LogRow run(TaskSettings p) {
        addTask({.id = p.taskId, .taskType = storedValue(p.taskKind), .taskCode = p.taskCode});
        return runTaskOnce(std::move(p));
    }
    TaskSettings fileTask(const std::string& code) {
        // lastId_ is incremented first, so the task ids within one test are 1, 2, 3 and so on, and
        // never repeat.
        return taskParams(++lastId_, ScheduleKind::Days, code, TaskKind::File);
    }
    // A refused run must be flagged as an error, name the root in its result, leak no SECRET text,
    // and leave T at a row count of 2, showing that no script statement ran.
    void expectRefused(const LogRow& row) {
        EXPECT_EQ(row.errorFlag, 1);
        EXPECT_NE(row.execResult.find("lies outside the folders that tasks may use: " + root.string()),
                  std::string::npos)
            << row.execResult;
        EXPECT_EQ(row.execResult.find("SECRET"), std::string::npos) << row.execResult;
        EXPECT_EQ(scalarInt("select count(*) from T"), 2);
    }

    TempDir dir;
    fs::path root = fs::weakly_canonical(dir.path()) / "files";
    fs::path outside = fs::weakly_canonical(dir.path()) / "outside";
    // The script size limit here is 1 << 20, that is 1048576 bytes.
    ScopedServiceSettings settings{{FileRoots({root}), 1 << 20}};
    int lastId_ = 0;
};

TEST_F(FileTaskRootsTest, AScriptFileOutsideTheRootsFailsTheRunUnread) {
    // Five names: a system file, the outside file directly, through "..", relatively, and through
    // the link inside the root.
    for (const std::string& code : {std::string("/etc/shadow"), (outside / "secret.sql").string(),
                                    (root / ".." / "outside" / "secret.sql").string(), std::string("../outside/secret.sql"),
                                    (root / "link.sql").string()}) {
        SCOPED_TRACE(code);
        expectRefused(run(fileTask(code)));
    }
}

TEST_F(FileTaskRootsTest, FoldersOfFetchedFilesOutsideTheRootsAreNeverCreated) {
    const fs::path target = outside / "cron.d";
    // The outside folder is tried once as the fetch folder, with the done folder inside, and once
    // as the done folder, with the fetch folder inside. Both must be refused.
    for (auto [scriptDir, doneDir] : {std::pair{target, root / "done"}, std::pair{root / "in", target}}) {
        SCOPED_TRACE(scriptDir.string() + " " + doneDir.string());
        // Refused before any connection (nothing listens on port 9), the done
        // folder too, before a fetched file's work could be committed.
        TaskSettings p = fileTask("ftp://127.0.0.1:9/in/");
        p.folders.scriptDir = scriptDir.string();
        p.folders.scriptDoneDir = doneDir.string();
        const LogRow row = run(p);
        expectRefused(row);
        // Neither order may create the outside folder.
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(FileTaskRootsTest, ABackupIntoAFolderOutsideTheRootsFailsTheRun) {
    // The script lies inside the root, so only the backup folder can be the cause of the refusal.
    std::ofstream(root / "load.sql") << "insert into T values (3, 30);\n";
    TaskSettings p = fileTask((root / "load.sql").string());
    p.backupDatabase = 1;
    // With backupDatabase set, scriptDir is the folder the backup is written to.
    p.folders.scriptDir = outside.string();
    const LogRow row = run(p);
    EXPECT_EQ(row.errorFlag, 1);
    // The result must begin with the backup failure and name a backup file directly under the
    // outside folder, followed by the roots message.
    EXPECT_EQ(row.execResult.find("Backup of " + db.connectionString() + " failed: The backup file " +
                                  outside.string() + "/"),
              0u)
        << row.execResult;
    EXPECT_NE(row.execResult.find("lies outside the folders that tasks may use: " + root.string()),
              std::string::npos);
    // No .fbk file may have appeared in the outside folder.
    for (const auto& entry : fs::directory_iterator(outside))
        EXPECT_NE(entry.path().extension(), ".fbk") << entry.path();
}

// The server writes a backup by its name, as the Firebird account: into a
// folder that others may write, or where a link waits at the backup's
// predictable name, nothing is written; otherwise the newest KeepBackups
// backups of the database stay.
TEST_F(FileTaskRootsTest, ABackupGoesOnlyWhereNobodyElseWritesNeverThroughALinkAndKeepsTheNewest) {
    std::ofstream(root / "load.sql") << "update T set X = X + 1;\n";
    // Mode 755 on the temporary folder lets other accounts, such as the Firebird server's,
    // traverse down to the backup folder.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path backups = root / "backups";
    // makeBackupFolder returns false when there is no firebird account, and the test is skipped
    // then.
    if (!test::makeBackupFolder(backups)) GTEST_SKIP() << "no account firebird";
    // The database file's stem begins every backup name of this database.
    const std::string stem = fs::path(db.path()).stem().string();
    const auto backupFiles = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(backups))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto backUp = [&] {
        TaskSettings p = fileTask((root / "load.sql").string());
        p.backupDatabase = 1;
        p.folders.scriptDir = backups.string();
        return run(p);
    };

    // Links at every name of the next minute.
    const std::time_t now = std::time(nullptr);
    // For every second from 5 before now to 59 after, a link named stem_YYYYMMDD_HHMMSS.fbk in
    // local time points to one outside file. That makes 65 links, so any name the backup could
    // take in that span is already a link.
    for (std::time_t t = now - 5; t < now + 60; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "_%Y%m%d_%H%M%S.fbk", &local);
        // The target does not exist, so a backup written through any of these links would create
        // it.
        fs::create_symlink(outside / "overwritten.fbk", backups / (stem + stamp));
    }
    LogRow row = backUp();
    EXPECT_EQ(row.errorFlag, 1);
    EXPECT_NE(row.execResult.find("symbolic link"), std::string::npos) << row.execResult;
    EXPECT_FALSE(fs::exists(outside / "overwritten.fbk"));
    // The links are removed so that the next case starts from an empty folder.
    for (const std::string& name : backupFiles()) fs::remove(backups / name);

    // perms::all (0777) lets others write to the folder, which must make the backup refuse it.
    fs::permissions(backups, fs::perms::all);
    row = backUp();
    EXPECT_EQ(row.errorFlag, 1);
    EXPECT_NE(row.execResult.find("may be written by others than this service, root and the Firebird server"),
              std::string::npos)
        << row.execResult;
    EXPECT_TRUE(backupFiles().empty());
    // Restores a folder that the backup accepts.
    ASSERT_TRUE(test::makeBackupFolder(backups));

    // A copy of the current settings with keepBackups set to 2, in force until keep goes out of
    // scope.
    ServiceSettings keepingTwo = *ServiceSettings::current();
    keepingTwo.keepBackups = 2;
    const ScopedServiceSettings keep(std::move(keepingTwo));
    // Three dated backups of this database, one of another database, and one name without a
    // timestamp.
    for (const std::string& name : std::vector<std::string>{
             stem + "_20200101_000000.fbk", stem + "_20210101_000000.fbk", stem + "_20220101_000000.fbk",
             "other_20200101_000000.fbk", stem + "_notes.fbk"})
        std::ofstream(backups / name) << "old";
    // With two kept, the new backup and the newest old one (2022) stay, and 2020 and 2021 are
    // removed. The other database's file and the undated name are left alone, which gives 4 names.
    row = backUp();
    ASSERT_EQ(row.errorFlag, 0) << row.execResult;
    const std::vector<std::string> kept = backupFiles();
    ASSERT_EQ(kept.size(), 4u) << ::testing::PrintToString(kept);
    EXPECT_EQ(kept[0], "other_20200101_000000.fbk");
    EXPECT_EQ(kept[1], stem + "_20220101_000000.fbk");
    EXPECT_EQ(kept[3], stem + "_notes.fbk");
    // kept[2] is the new backup: over 1000 bytes, unlike the 3-byte "old" files.
    EXPECT_GT(fs::file_size(backups / kept[2]), 1000u);
    // The new backup grants no access to others.
    EXPECT_EQ(fs::status(backups / kept[2]).permissions() & fs::perms::others_all, fs::perms::none);
}

}  // namespace
}  // namespace tavrix
