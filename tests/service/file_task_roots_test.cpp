// File tasks whose names point outside the file roots, run against a real
// database: each is a failed run that names the roots, having read and
// created nothing outside them.
#include <gtest/gtest.h>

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

    LogRow run(TaskSettings p) {
        addTask({.id = p.taskId, .taskType = storedValue(p.taskKind), .taskCode = p.taskCode});
        return runTaskOnce(std::move(p));
    }
    TaskSettings fileTask(const std::string& code) {
        return taskParams(++lastId_, ScheduleKind::Days, code, TaskKind::File);
    }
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
    ScopedServiceSettings settings{{FileRoots({root}), 1 << 20}};
    int lastId_ = 0;
};

TEST_F(FileTaskRootsTest, AScriptFileOutsideTheRootsFailsTheRunUnread) {
    for (const std::string& code : {std::string("/etc/shadow"), (outside / "secret.sql").string(),
                                    (root / ".." / "outside" / "secret.sql").string(), std::string("../outside/secret.sql"),
                                    (root / "link.sql").string()}) {
        SCOPED_TRACE(code);
        expectRefused(run(fileTask(code)));
    }
}

TEST_F(FileTaskRootsTest, FoldersOfFetchedFilesOutsideTheRootsAreNeverCreated) {
    const fs::path target = outside / "cron.d";
    for (auto [scriptDir, doneDir] : {std::pair{target, root / "done"}, std::pair{root / "in", target}}) {
        SCOPED_TRACE(scriptDir.string() + " " + doneDir.string());
        // Refused before any connection (nothing listens on port 9), the done
        // folder too, before a fetched file's work could be committed.
        TaskSettings p = fileTask("ftp://127.0.0.1:9/in/");
        p.folders.scriptDir = scriptDir.string();
        p.folders.scriptDoneDir = doneDir.string();
        const LogRow row = run(p);
        expectRefused(row);
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(FileTaskRootsTest, ABackupIntoAFolderOutsideTheRootsFailsTheRun) {
    std::ofstream(root / "load.sql") << "insert into T values (3, 30);\n";
    TaskSettings p = fileTask((root / "load.sql").string());
    p.backupDatabase = 1;
    p.folders.scriptDir = outside.string();
    const LogRow row = run(p);
    EXPECT_EQ(row.errorFlag, 1);
    EXPECT_EQ(row.execResult.find("Backup of " + db.connectionString() + " failed: The backup file " +
                                  outside.string() + "/"),
              0u)
        << row.execResult;
    EXPECT_NE(row.execResult.find("lies outside the folders that tasks may use: " + root.string()),
              std::string::npos);
    for (const auto& entry : fs::directory_iterator(outside))
        EXPECT_NE(entry.path().extension(), ".fbk") << entry.path();
}

}  // namespace
}  // namespace tavrix
