// Script and File tasks against a real database: scripts with the schema
// parser, script files on disk and behind FTP links (a real vsftpd on
// loopback), and the database backup that a File task may ask for.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "service/ftp_fetcher.h"
#include "service/service_settings.h"
#include "service/task_runner.h"
#include "tests/service/service_db_fixture.h"
#include "tests/service/task_servers.h"

namespace tavrix {

namespace fs = std::filesystem;
using tavrix::test::FtpServer;
using tavrix::test::LogRow;
using tavrix::test::ServiceDbTest;
using tavrix::test::TempDir;

namespace {

class TaskTypesTest : public ServiceDbTest {
  protected:
    TaskSettings params(TaskKind kind, const std::string& code) {
        return taskParams(++lastId_, ScheduleKind::Days, code, kind);
    }

    // One run of a task with these settings; its one log row.
    LogRow run(const TaskSettings& p) {
        addTask({.id = p.taskId, .taskType = storedValue(p.taskKind), .taskCode = p.taskCode});
        return runTaskOnce(p);
    }

    // The IDs in T, in order: "1,2" as set up.
    std::string ids() {
        std::string all;
        for (int id = 1; id < 200; ++id)
            if (scalarInt("select count(*) from T where ID = " + std::to_string(id)) > 0)
                all += (all.empty() ? "" : ",") + std::to_string(id);
        return all;
    }
    void resetT() {
        exec("delete from T where ID > 2");
        exec("update T set X = ID * 10");
    }

    static void writeFile(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string compressed(const std::string& text) {
        uLongf size = compressBound(text.size());
        std::string out(size, '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                  text.size(), 9);
        out.resize(size);
        return out;
    }
    static std::vector<std::string> namesIn(const fs::path& dir) {
        std::vector<std::string> names;
        if (fs::exists(dir))
            for (const auto& entry : fs::directory_iterator(dir))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    int lastId_ = 0;
};

struct ScriptCase {
    const char* what;
    std::string script;
    int errorFlag;
    std::string textStart;
    std::vector<std::string> textHas;
    int inserted, updated, deleted;
    std::string idsAfter;
};

const ScriptCase kScripts[] = {
    {"counts add up over the statements; work after the last commit is kept",
     "insert into T values (3, 30);\ninsert into T values (4, 40);\n"
     "update T set X = 0 where ID <= 2;\ndelete from T where ID = 4;\ncommit;\n"
     "-- a comment\ninsert into T values (5, 50); /* and another */",
     0,
     "OK",
     {},
     3,
     2,
     1,
     "1,2,3,5"},
    {"a terminator change around a PSQL block",
     "set term ^ ;\nexecute block as begin insert into T values (6, 60); end^\nset term ; ^\n",
     0,
     "OK",
     {},
     1,
     0,
     0,
     "1,2,6"},
    {"the first failing statement ends the run and rolls back what is not committed",
     "insert into T values (3, 30);\ncommit;\ninsert into T values (4, 40);\n"
     "insert into T values (1, 0);\ninsert into T values (5, 50);",
     1,
     "violation of PRIMARY or UNIQUE KEY",
     {},
     1,
     0,
     0,
     "1,2,3"},
    {"{$errors off}: failing statements are counted in the result and the script goes on",
     "{$errors off}\ninsert into T values (1, 0);\ninsert into T values (7, 70);\n"
     "insert into NO_SUCH_TABLE values (1);\ninsert into T values (8, 80);",
     0,
     "OK, 2 failed statement(s) ignored:",
     {"\nstatement 1: violation of PRIMARY", "\nstatement 3: "},
     2,
     0,
     0,
     "1,2,7,8"},
    {"conditional blocks",
     "{$ifexists table T}\ninsert into T values (9, 90);\n{$else}\ninsert into T values (10, "
     "100);\n{$endif}\n"
     "{$ifnotexists table T}\ninsert into T values (11, 110);\n{$endif}\n",
     0,
     "OK",
     {},
     1,
     0,
     0,
     "1,2,9"},
    {"a ROLLBACK statement drops the work before it",
     "insert into T values (3, 30);\nrollback;\ninsert into T values (4, 40);",
     0,
     "OK",
     {},
     1,
     0,
     0,
     "1,2,4"},
    {"a last statement without its terminator fails the run after the committed work",
     "insert into T values (3, 30);\ncommit;\ninsert into T values (4, 40);\n"
     "update T set X = 0 where ID = 1\n-- forgot the terminator\n",
     1,
     "The last statement has no terminator \";\": update T set X = 0 where ID = 1",
     {},
     1,
     0,
     0,
     "1,2,3"},
    {"so does one after a terminator change, even with {$errors off}",
     "{$errors off}\nset term ^ ;\nexecute block as begin insert into T values (6, 60); end^\n"
     "execute block as begin delete from T; end",
     1,
     "The last statement has no terminator \"^\": execute block as begin delete from T; end",
     {},
     0,
     0,
     0,
     "1,2"},
    {"and a directive left open",
     "insert into T values (3, 30);\n{$sleep 10",
     1,
     "The last directive has no closing \"}\": {$sleep 10",
     {},
     0,
     0,
     0,
     "1,2"},
    {"a script the parser refuses runs nothing",
     "insert into T values (3, 30);\n123;",
     1,
     "Unknown symbol",
     {},
     0,
     0,
     0,
     "1,2"},
};

}  // namespace

TEST_F(TaskTypesTest, ScriptTasksRunStatementByStatement) {
    for (const ScriptCase& c : kScripts) {
        SCOPED_TRACE(c.what);
        resetT();
        const LogRow row = run(params(TaskKind::Script, c.script));
        EXPECT_EQ(row.errorFlag, c.errorFlag);
        EXPECT_EQ(row.execResult.substr(0, c.textStart.size()), c.textStart) << row.execResult;
        for (const std::string& part : c.textHas)
            EXPECT_NE(row.execResult.find(part), std::string::npos) << row.execResult;
        EXPECT_EQ(row.inserted, c.inserted);
        EXPECT_EQ(row.updated, c.updated);
        EXPECT_EQ(row.deleted, c.deleted);
        EXPECT_EQ(ids(), c.idsAfter);
    }
    EXPECT_EQ(log.contents(), "");
}

TEST_F(TaskTypesTest, FileTasksRunALocalScriptFile) {
    TempDir dir;
    const std::string script = "insert into T values (3, 30);\nupdate T set X = 1 where ID = 1;\n";
    writeFile(dir.path() / "plain.sql", script);
    writeFile(dir.path() / "packed.zql", compressed(script));
    struct Case {
        const char* what;
        std::string code;
        int errorFlag;
        std::string text;
    } cases[] = {
        {"a plain file, named with blanks and a line break around it",
         "  " + (dir.path() / "plain.sql").string() + "\r\n", 0, "OK"},
        {"a compressed file", (dir.path() / "packed.zql").string(), 0, "OK"},
        {"a missing file", (dir.path() / "missing.sql").string(), 1,
         "Script file " + (dir.path() / "missing.sql").string() + " not found"},
        {"a folder", dir.str(), 1, "Script file " + dir.str() + " is a folder, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetT();
        const LogRow row = run(params(TaskKind::File, c.code));
        EXPECT_EQ(row.errorFlag, c.errorFlag);
        EXPECT_EQ(row.execResult, c.text);
        EXPECT_EQ(row.inserted, c.errorFlag ? 0 : 1);
        EXPECT_EQ(row.updated, c.errorFlag ? 0 : 1);
        EXPECT_EQ(ids(), c.errorFlag ? "1,2" : "1,2,3");
    }
}

TEST_F(TaskTypesTest, ABackupFollowsTheWorkOfAFileTaskAndItsFailureFailsTheRun) {
    TempDir dir;
    writeFile(dir.path() / "load.sql", "insert into T values (3, 30);\n");
    TaskSettings p = params(TaskKind::File, (dir.path() / "load.sql").string());
    p.backupDatabase = 1;
    const fs::path backups = dir.path() / "backups";
    if (!test::makeBackupFolder(backups)) GTEST_SKIP() << "no account firebird";
    p.folders.scriptDir = backups.string();  // one that the server may write, and nobody else
    const LogRow row = run(p);
    EXPECT_EQ(row.errorFlag, 0) << row.execResult;
    EXPECT_EQ(row.execResult, "OK");
    EXPECT_EQ(row.inserted, 1);

    // Named after the database and the run's start.
    const DateTime::Parts t = row.timeStart.parts();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d_%02d%02d%02d.fbk", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    const fs::path backup = backups / (fs::path(db.path()).stem().string() + stamp);
    ASSERT_TRUE(fs::exists(backup)) << backup;
    EXPECT_GT(fs::file_size(backup), 1000u);
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::others_all, fs::perms::none);

    resetT();
    TaskSettings failing = params(TaskKind::File, (dir.path() / "load.sql").string());
    failing.backupDatabase = 1;
    failing.folders.scriptDir = "/nonexistent-tavrix-folder";
    const LogRow failed = run(failing);
    EXPECT_EQ(failed.errorFlag, 1);
    EXPECT_EQ(failed.execResult.find("Backup of " + db.connectionString() + " failed: "), 0u)
        << failed.execResult;
    EXPECT_NE(failed.execResult.find("/nonexistent-tavrix-folder/"), std::string::npos) << failed.execResult;
    EXPECT_EQ(ids(), "1,2,3") << "the script's work was committed before the backup";
}

// Links whose password holds what a URL does not allow there: the user
// information runs to the last "@", and no message shows any of it.
TEST(FtpLinks, TheUserInformationRunsToTheLastAtAndIsNeverShown) {
    const struct {
        std::string link, shown, user, password;
    } cases[] = {
        {"ftp://loader:Zq9/Xw7 Secret@host/exports/", "ftp://host/exports/", "loader", "Zq9/Xw7 Secret"},
        {"ftp://u:p@ss@files.example.com:2121/in/", "ftp://files.example.com:2121/in/", "u", "p@ss"},
        {"ftp://u:it's\"q'@host/x.sql", "ftp://host/x.sql", "u", "it's\"q'"},
        {"ftp://u%3Ax:a%2Fb%20c%40@host/x.sql", "ftp://host/x.sql", "u:x", "a/b c@"},
        {"ftp://u:a:b c@host/", "ftp://host/", "u", "a:b c"},
        {"ftps://u:x://y@host/d/", "ftps://host/d/", "u", "x://y"},
        {" loader:a/b c@ftp.example.com/x.sql ", "ftp://ftp.example.com/x.sql", "loader", "a/b c"},
        {"ftp://only.user@host/x.sql", "ftp://host/x.sql", "only.user", ""},
        {"ftp://u:@host/x.sql", "ftp://host/x.sql", "u", ""},
        {"ftp://host/a%40b.sql", "ftp://host/a%40b.sql", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const FtpFetcher fetcher(c.link);
        EXPECT_EQ(fetcher.link(), c.shown);
        EXPECT_EQ(fetcher.user(), c.user);
        EXPECT_EQ(fetcher.password(), c.password);
    }
    EXPECT_EQ(FtpFetcher("ftp://host/a%40b.sql").path(), "/a@b.sql");

    const struct {
        std::string link, textStart;
    } refused[] = {
        {"ftp://u:Zq9/Xw7 Secret@", "Not a valid FTP link: ftp://"},
        {"ftp://u:Zq9/Xw7 Secret@host name/x.sql", "Not a valid FTP link: ftp://host name/x.sql"},
        {"http://u:Zq9/Xw7 Secret@host/ftp.sql",
         "Not an FTP link (only ftp:// and ftps:// are fetched): http://host/ftp.sql"},
        {"ftp://u:Zq9%00Secret@host/x.sql",
         "Not a valid FTP link (a NUL byte in its user or password): ftp://host/x.sql"},
        // CR LF would end the command and start one of the link writer's.
        {"ftp://u:pw%0D%0ADELE x.sql@host/x.sql",
         "Not a valid FTP link (a control character in its user or password): ftp://host/x.sql"},
        {"ftp://u%0ASITE EXEC id:pw@host/x.sql",
         "Not a valid FTP link (a control character in its user or password): ftp://host/x.sql"},
        {"ftp://u:pw\r\nDELE x@host/x.sql",
         "Not a valid FTP link (a control character in its user or password): ftp://host/x.sql"},
        {"ftp://u:a:b\tc@host/",
         "Not a valid FTP link (a control character in its user or password): ftp://host/"},
        {"ftp://u:p\x7Fw@host/x.sql",
         "Not a valid FTP link (a control character in its user or password): ftp://host/x.sql"},
        {"ftp://host/in/x.sql%0D%0ADELE%20y.sql",
         "Not a valid FTP link (a control character in its server or path): "
         "ftp://host/in/x.sql%0D%0ADELE%20y.sql"},
        {"ftp://host/in/x\tz.sql",
         "Not a valid FTP link (a control character in its server or path): ftp://host/in/x%09z.sql"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.link);
        try {
            FtpFetcher fetcher(c.link);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.textStart);
        }
    }
}

class FtpTaskTest : public TaskTypesTest {
  protected:
    void SetUp() override {
        if (!ftp.available()) GTEST_SKIP() << ftp.whyNot();
        exec("create sequence G_ORDER");
    }
    // A script that records its turn: T gets ID 100 + turn and X = mark.
    static std::string marking(int mark) {
        return "insert into T values (100 + gen_id(G_ORDER, 1), " + std::to_string(mark) + ");\n";
    }
    TaskSettings linkTask(const std::string& link) {
        TaskSettings p = params(TaskKind::File, link);
        p.folders.scriptDir = (work.path() / "fetched").string();
        p.folders.scriptDoneDir = (work.path() / "done").string();
        return p;
    }
    std::string marksInTurn() {
        std::string marks;
        for (int id = 101; id < 110; ++id) {
            const int64_t x = scalarInt("select X from T where ID = " + std::to_string(id));
            if (x >= 0) marks += std::to_string(x);
        }
        return marks;
    }

    FtpServer ftp;
    TempDir work;
};

TEST_F(FtpTaskTest, EveryFileOfALinkedFolderIsFetchedRunInTurnAndMovedToTheDoneFolder) {
    ftp.putFile("in/b.sql", marking(2));
    ftp.putFile("in/a.sql", marking(1) + "update T set X = X where ID <= 2;\n");
    ftp.putFile("in/c.sql", marking(3));
    ftp.putFile("in/sub/x.sql", marking(9));  // a subfolder is not a file of the folder
    TaskSettings p = linkTask(ftp.url("in/"));
    p.folders.linkFilesOrder = RemoteFileOrder::ByName;
    const LogRow row = run(p);
    EXPECT_EQ(row.errorFlag, 0);
    EXPECT_EQ(row.execResult, "OK");
    EXPECT_EQ(row.inserted, 3);
    EXPECT_EQ(row.updated, 2);
    EXPECT_EQ(marksInTurn(), "123");
    EXPECT_EQ(namesIn(work.path() / "done"), (std::vector<std::string>{"a.sql", "b.sql", "c.sql"}));
    EXPECT_EQ(namesIn(work.path() / "fetched"), std::vector<std::string>{});
}

TEST_F(FtpTaskTest, ALinkedFileKeepsItsPasswordOutOfEveryMessageAndAnEarlierDoneFileIsKept) {
    ftp.putFile("one.sql", "insert into T values (3, 30);\n");
    const std::string secret = "Zq9/Xw7 Secret";  // what a URL does not allow unencoded
    const std::string withLogin = "ftp://anonymous:" + secret + "@127.0.0.1:" + std::to_string(ftp.port());
    for (int turn = 0; turn < 2; ++turn) {
        resetT();
        const LogRow row = run(linkTask(withLogin + "/one.sql"));
        EXPECT_EQ(row.execResult, "OK");
        EXPECT_EQ(ids(), "1,2,3");
    }
    const auto done = namesIn(work.path() / "done");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(std::regex_match(done[0], std::regex(R"(one-\d{8}-\d{6}\.sql)"))) << done[0];
    EXPECT_EQ(done[1], "one.sql");

    const LogRow missing = run(linkTask(withLogin + "/missing.sql"));
    EXPECT_EQ(missing.errorFlag, 1);
    EXPECT_EQ(missing.execResult.find("FTP transfer of " + ftp.url("missing.sql") + " failed: "), 0u)
        << missing.execResult;
    EXPECT_EQ(missing.execResult.find(secret), std::string::npos);
    EXPECT_EQ(missing.execResult.find("anonymous:"), std::string::npos);
    EXPECT_EQ(log.contents().find(secret), std::string::npos);
}

TEST_F(FtpTaskTest, AFailedTransferRunsNothingAndLeavesNothingBehind) {
    ftp.putFile("part/a.sql", marking(1));
    ftp.putFile("part/b.sql", marking(2));
    fs::permissions(ftp.root() / "part/b.sql", fs::perms(0600));  // the server refuses it to anonymous users
    const int closedPort = tavrix::test::freeLoopbackPort();
    struct Case {
        const char* what;
        std::string link;
        std::string textStart;
    } cases[] = {
        {"the second file of a folder cannot be fetched", ftp.url("part/"),
         "FTP transfer of " + ftp.url("part/b.sql")},
        {"no server listens", "ftp://127.0.0.1:" + std::to_string(closedPort) + "/x.sql", "FTP transfer of "},
        {"not an FTP link", "http://127.0.0.1/ftp/x.sql", "Not an FTP link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetT();
        const LogRow row = run(linkTask(c.link));
        EXPECT_EQ(row.errorFlag, 1);
        EXPECT_EQ(row.execResult.substr(0, c.textStart.size()), c.textStart) << row.execResult;
        EXPECT_GT(row.execResult.size(), c.textStart.size() + 10) << "with curl's message";
        EXPECT_EQ(ids(), "1,2");
        EXPECT_EQ(namesIn(work.path() / "fetched"), std::vector<std::string>{});
        EXPECT_EQ(namesIn(work.path() / "done"), std::vector<std::string>{});
    }
}

// What a link brings is bounded before it comes: a file larger than
// MaxScriptSize by the server's own account, or a folder of more files than
// MaxFetchFiles, fails the run with nothing fetched.
TEST_F(FtpTaskTest, AFileOverTheSizeLimitOrAFolderOfTooManyFilesIsRefusedBeforeAnythingIsFetched) {
    ServiceSettings bounded = *ServiceSettings::current();
    bounded.maxScriptSize = 1 << 20;
    bounded.maxFetchFiles = 100;
    const ScopedServiceSettings settings(std::move(bounded));
    ftp.putFile("big/a.sql", marking(1));
    ftp.putFile("big/huge.sql", "");
    fs::resize_file(ftp.root() / "big/huge.sql", std::uintmax_t{300} << 20);  // sparse: 300 MB by SIZE
    for (int n = 0; n < 101; ++n) ftp.putFile("many/f" + std::to_string(1000 + n) + ".sql", marking(1));
    const struct {
        const char* what;
        std::string link, textStart;
    } cases[] = {
        {"a linked file", ftp.url("big/huge.sql"),
         "The FTP file " + ftp.url("big/huge.sql") + " is larger than the script size limit of 1 MB"},
        {"a file of a linked folder", ftp.url("big/"),
         "The FTP file " + ftp.url("big/huge.sql") + " is larger than the script size limit of 1 MB"},
        {"a folder of 101 files", ftp.url("many/"),
         "The FTP folder " + ftp.url("many/") + " holds more than 100 files (101 names listed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetT();
        const LogRow row = run(linkTask(c.link));
        EXPECT_EQ(row.errorFlag, 1);
        EXPECT_EQ(row.execResult.substr(0, c.textStart.size()), c.textStart) << row.execResult;
        EXPECT_EQ(ids(), "1,2");
        EXPECT_EQ(namesIn(work.path() / "fetched"), std::vector<std::string>{});
    }
}

TEST_F(FtpTaskTest, TheFirstFailingFileEndsTheRunAndStaysWithTheFilesAfterIt) {
    ftp.putFile("in/a.sql", marking(1));
    ftp.putFile("in/b.sql", marking(2) + "insert into T values (1, 0);\n");
    ftp.putFile("in/c.sql", marking(3));
    TaskSettings p = linkTask(ftp.url("in/"));
    p.folders.linkFilesOrder = RemoteFileOrder::ByName;
    const LogRow row = run(p);
    EXPECT_EQ(row.errorFlag, 1);
    EXPECT_EQ(row.execResult.find("b.sql: violation of PRIMARY or UNIQUE KEY"), 0u) << row.execResult;
    EXPECT_EQ(row.inserted, 1) << "a.sql's work stays";
    EXPECT_EQ(marksInTurn(), "1");
    EXPECT_EQ(namesIn(work.path() / "done"), std::vector<std::string>{"a.sql"});
    EXPECT_EQ(namesIn(work.path() / "fetched"), (std::vector<std::string>{"b.sql", "c.sql"}));
}

}  // namespace tavrix
