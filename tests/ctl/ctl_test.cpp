// tavrixctl as a program: the built binary run against real databases of the
// local server and a temporary Tavrix.ini, one group of commands after the
// other, their main paths and their failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/cipher_key.h"
#include "config/ini_file.h"
#include "config/registration_store.h"
#include "config/smtp_password.h"
#include "fb/database.h"
#include "tests/ctl/ctl_database_fixture.h"
#include "tests/ctl/ctl_process.h"
#include "tests/ctl/json_reader.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"
#include "tests/support/test_folder.h"

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const fs::path kCtl = TAVRIXCTL_PATH;

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Runs one statement against the database through a connection of its own.
void exec(const TempDatabase& db, const std::string& sql) {
    execSql(*db.connect(), sql);
}

// --- The command line, without a database ---

TEST(CtlCommandLine, UsageErrorsExitTwoWithOneLineOnStandardError) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {{"frobnicate"}, "unknown command group \"frobnicate\""},
        {{"--ini", "/nowhere/Tavrix.ini"}, "a command group must follow --ini"},
        {{"--json"}, "a command group must follow --json"},
        {{"db", "frob"}, "unknown command \"db frob\""},
        {{"db", "edit"}, "'db edit' needs N"},
        {{"db", "test", "x"}, "the registration number N must be a whole number"},
        {{"db", "test", "0", "1"}, "unexpected operand \"1\""},
        {{"task", "show", "0"}, "'task show' needs N ID"},
        {{"task", "list", "0", "--bogus"}, "unknown option --bogus"},
        {{"task", "list", "0", "--json=yes"}, "--json takes no value"},
        {{"log", "0", "--since"}, "--since needs a value"},
        {{"log", "0", "--since", "last tuesday"}, "--since must be"},
        {{"log", "prune", "0"}, "'log prune' needs --older-than DAYS"},
        {{"log", "prune", "0", "--older-than", "0"}, "--older-than must be a whole number from 1"},
        {{"agenda", "--hours", "-3"}, "--hours must be a whole number"},
        // A password is never an argument: there is no such option.
        {{"db", "add", "--path", "/x.fdb", "--login", "SYSDBA", "--password", "secret"},
         "unknown option --password"},
        {{"db", "add", "--path", "/x.fdb", "--login", "SYSDBA", "--window", "mon-fri=9-17"},
         "not a time of day"},
        {{"db", "add", "--path", "/x.fdb", "--login", "SYSDBA", "--window", "funday=09:00-17:00"},
         "is not a day"},
        {{"db", "add", "--path", "/x.fdb", "--login", "SYSDBA", "--window", "mon=17:00-09:00"},
         "the end must be after the start"},
        {{"db", "add", "--server", "localhost", "--path", "/x.fdb", "--login", "SYSDBA"},
         "standard input is not a terminal"},
        {{"db", "add", "--server", "h", "--path", "/x", "--login", "u", "--password-env",
          "TAVRIX_TEST_NO_SUCH_VARIABLE"},
         "the password variable TAVRIX_TEST_NO_SUCH_VARIABLE is not set"},
        {{"db", "edit", "0", "--password-stdin", "--password-env", "X"}, "give only one of"},
        {{"task", "add", "0", "--schedule", "hourly"}, "--schedule must be event, interval"},
        {{"task", "add", "0", "--code", "x", "--code-file", "-"}, "give --code or --code-file, not both"},
        {{"task", "add", "0", "--months", "jan,smarch"}, "\"smarch\" is not a month"},
        {{"db", "edit", "0", "--dialect", "2"}, "--dialect: the SQL dialect must be 1 or 3, not \"2\""},
        {{"db", "add", "--path", "/x.fdb", "--login", "SYSDBA", "--charset", "KOI8R"},
         "--charset: the character set must be NONE, UTF8 or WIN1251, not \"KOI8R\""},
    };
    const fs::path ini = fs::temp_directory_path() / "tavrixctl-usage-never-written.ini";
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        // Before the options under test, so that none of them takes it for its value.
        const auto firstOption = std::find_if(words.begin(), words.end(),
                                              [](const std::string& w) { return w.starts_with("--"); });
        if (words.size() > 1) words.insert(firstOption, {"--ini", ini.string()});
        const CtlResult result = runProgram(kCtl, words);
        const std::string line = ::testing::PrintToString(c.words);
        EXPECT_EQ(result.status, 2) << line << "\n" << result.err;
        EXPECT_THAT(result.err, StartsWith("tavrixctl")) << line;
        EXPECT_THAT(result.err, HasSubstr(c.message)) << line;
        EXPECT_EQ(lineCount(result.err), 1) << line << "\n" << result.err;
        EXPECT_EQ(result.out, "") << line;
    }
    EXPECT_FALSE(fs::exists(ini));
}

TEST(CtlCommandLine, HelpOnEveryLevel) {
    const std::vector<std::vector<std::string>> levels = {{"--help"},
                                                          {"db", "--help"},
                                                          {"task", "--help"},
                                                          {"log", "--help"},
                                                          {"service", "--help"},
                                                          {"db", "add", "--help"},
                                                          {"task", "set", "-h"},
                                                          {"task", "run", "--help"},
                                                          {"log", "prune", "--help"},
                                                          {"agenda", "--help"},
                                                          {"service", "pause", "--help"}};
    for (const auto& words : levels) {
        const CtlResult result = runProgram(kCtl, words);
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(words);
        EXPECT_THAT(result.out, StartsWith("Usage: tavrixctl")) << ::testing::PrintToString(words);
    }
    EXPECT_THAT(runProgram(kCtl, {"task", "add", "--help"}).out, HasSubstr("--smtp-password-env NAME"));
    // A group that is a command itself shows its options, and its other commands.
    EXPECT_THAT(runProgram(kCtl, {"agenda", "--help"}).out, HasSubstr("--hours H"));
    const std::string log = runProgram(kCtl, {"log", "--help"}).out;
    EXPECT_THAT(log, HasSubstr("--follow"));
    EXPECT_THAT(log, HasSubstr("log prune N"));
    const std::string top = runProgram(kCtl, {"--help"}).out;
    EXPECT_THAT(top, HasSubstr("--version"));
    EXPECT_THAT(top, HasSubstr("--connect-timeout"));
    EXPECT_THAT(runProgram(kCtl, {"task", "list", "--help"}).out, HasSubstr("--connect-timeout SECONDS"));
    EXPECT_EQ(runProgram(kCtl, {"--version"}).status, 0);
    // Bare words show the help where it is needed, as a usage error.
    EXPECT_EQ(runProgram(kCtl, {}).status, 2);
    EXPECT_EQ(runProgram(kCtl, {"db"}).status, 2);
}

// --- Against a database ---

// A fresh database and a temporary Tavrix.ini; registration 0 is the database.
class CtlDatabaseTest : public CtlDatabaseFixture {};

TEST_F(CtlDatabaseTest, RegistrationsAreAddedEditedTestedAndRemoved) {
    registerDatabase(db_);
    // Owner-only, the password in its cipher form.
    struct stat st {};
    ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(fileText(ini_), Not(HasSubstr("=" + FbCredentials::get().password + "\n")));
    {
        const RegistrationStore store(ini_);
        ASSERT_EQ(store.count(), 1);
        EXPECT_EQ(store.at(0).password(), FbCredentials::get().password);
        EXPECT_EQ(store.at(0).dbPath(), db_.path());
        EXPECT_EQ(store.server(), "localhost");
    }

    ok({"db", "edit", "0", "--window", "mon-fri=08:00-20:00", "--window", "sat,sun=off", "--keep-connected",
        "--keep-log-days", "30", "--max-parallel", "4"});
    // The options every command takes may come before the group too.
    const CtlResult before =
        runProgram(kCtl, {"--ini", ini_.string(), "--json", "--connect-timeout", "5", "db", "list"});
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(JsonReader::parse(before.out).items().size(), 1u) << before.out;
    EXPECT_EQ(runProgram(kCtl, {"--ini=" + ini_.string(), "db", "list", "--bogus"}).status, 2);
    const ctl::JsonValue list = json({"db", "list"});
    ASSERT_EQ(list.items().size(), 1u);
    const ctl::JsonValue& item = list.items()[0];
    EXPECT_EQ(item["n"].asInt(), 0);
    EXPECT_EQ(item["connection"].asString(), db_.connectionString());
    EXPECT_EQ(item["login"].asString(), FbCredentials::get().user);
    EXPECT_TRUE(item["keep_connected"].asBool());
    EXPECT_EQ(item["keep_log_days"].asInt(), 30);
    EXPECT_EQ(item["max_parallel_runs"].asInt(), 4);
    EXPECT_EQ(item["windows_text"].asString(), "Mon-Fri 08:00-20:00, Sat-Sun off");
    EXPECT_EQ(item["windows"]["monday"]["from"].asString(), "08:00");
    EXPECT_FALSE(item["windows"]["sunday"]["open"].asBool());
    EXPECT_THAT(ok({"db", "list"}), HasSubstr("Mon-Fri 08:00-20:00, Sat-Sun off"));

    // Connected, but nothing a service could serve: a failure.
    const CtlResult withoutTables = ctl({"db", "test", "0"});
    EXPECT_EQ(withoutTables.status, 1);
    EXPECT_THAT(withoutTables.out, HasSubstr("connected; no scheduler tables yet"));
    EXPECT_THAT(withoutTables.err, HasSubstr("create them with 'tavrixctl db create-tables 0'"));
    EXPECT_THAT(ok({"db", "create-tables", "0"}), HasSubstr("the scheduler's tables are in place"));
    EXPECT_THAT(ok({"db", "test", "0"}), HasSubstr("connected; scheduler tables in place"));
    // Running the script again upgrades and changes nothing else.
    ok({"db", "create-tables", "0"});

    ok({"db", "remove", "0"});
    EXPECT_TRUE(json({"db", "list"}).items().empty());
    EXPECT_EQ(RegistrationStore(ini_).count(), 0);
}

TEST_F(CtlDatabaseTest, DialectAndCharsetAreSetAndTestedAgainstTheDatabase) {
    registerDatabase(db_);  // a dialect 3 database, default character set NONE
    ctl::JsonValue item = json({"db", "list"}).items()[0];
    EXPECT_EQ(item["sql_dialect"].asInt(), 1);
    EXPECT_EQ(item["charset"].asString(), "NONE");
    TempDatabase utf8(3, "UTF8");
    ok({"db", "add", "--path", utf8.path(), "--login", FbCredentials::get().user, "--password-stdin",
        "--dialect", "3", "--charset", "utf8"},
       FbCredentials::get().password + "\n");
    item = json({"db", "list"}).items()[1];
    EXPECT_EQ(item["sql_dialect"].asInt(), 3);
    EXPECT_EQ(item["charset"].asString(), "UTF8");
    // db test fails on a database without the tables.
    ok({"db", "create-tables", "0"});
    ok({"db", "create-tables", "1"});

    const struct {
        std::vector<std::string> edit;  // of registration n
        int n;
        std::string said;
        std::vector<std::string> warnings;
    } cases[] = {
        {{}, 0, "The database is in SQL dialect 3, default character set NONE; the registration connects in "
                "dialect 1 with NONE.",
         {"the database is in SQL dialect 3, the registration runs its tasks in dialect 1 (tavrixctl db edit 0 "
          "--dialect 3)"}},
        {{"--dialect", "3", "--charset", "WIN1251"}, 0, "connects in dialect 3 with WIN1251.", {}},
        {{}, 1, "The database is in SQL dialect 3, default character set UTF8; the registration connects in "
                "dialect 3 with UTF8.", {}},
        {{"--charset", "NONE", "--dialect", "1"}, 1, "connects in dialect 1 with NONE.",
         {"dialect 1 (tavrixctl db edit 1 --dialect 3)",
          "the database's default character set is UTF8, the registration connects with NONE (tavrixctl db edit 1 "
          "--charset UTF8)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.edit));
        if (!c.edit.empty()) {
            std::vector<std::string> words = {"db", "edit", std::to_string(c.n)};
            words.insert(words.end(), c.edit.begin(), c.edit.end());
            ok(words);
        }
        const CtlResult test = ctl({"db", "test", std::to_string(c.n)});
        EXPECT_EQ(test.status, 0) << test.err;
        EXPECT_THAT(test.out, HasSubstr(c.said));
        EXPECT_EQ(lineCount(test.err), static_cast<int>(c.warnings.size())) << test.err;
        for (const std::string& warning : c.warnings) EXPECT_THAT(test.err, HasSubstr(warning));
    }
    // Writing a task says so too, until the registration fits the database.
    ok({"db", "create-tables", "1"});
    const CtlResult added =
        ctl({"task", "add", "1", "--schedule", "event", "--event", "E", "--code", "update T set D = current_date"});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_THAT(added.err, HasSubstr("warning: the database is in SQL dialect 3, the registration runs its tasks in "
                                     "dialect 1"));
    EXPECT_THAT(added.err, HasSubstr("warning: the database's default character set is UTF8"));
    ok({"db", "edit", "1", "--dialect", "3", "--charset", "UTF8"});
    const CtlResult set = ctl({"task", "set", "1", "1", "--name", "fits"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err, "");
    ok({"db", "edit", "1", "--dialect", "1", "--charset", "NONE"});

    // What was not given stays: the window edit keeps the dialect and the character set.
    ok({"db", "edit", "1", "--window", "sat=off"});
    const RegistrationStore store(ini_);
    EXPECT_EQ(store.at(0).sqlDialect(), 3);
    EXPECT_EQ(store.at(0).charset(), "WIN1251");
    EXPECT_EQ(store.at(1).sqlDialect(), 1);
    EXPECT_EQ(store.at(1).charset(), "NONE");
}

TEST_F(CtlDatabaseTest, FailuresExitOneAndNameWhatFailed) {
    registerDatabase(db_);
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // The database has no scheduler tables yet.
    const Case cases[] = {
        {{"db", "test", "3"}, "no registration 3: " + ini_.string() + " has only registration 0"},
        {{"db", "edit", "1", "--login", "x"}, "no registration 1"},
        {{"task", "list", "0"},
         "database 0 has no scheduler tables yet: create them with 'tavrixctl db create-tables 0'"},
        {{"task", "show", "0", "1"}, "'tavrixctl db create-tables 0'"},
        {{"log", "0"}, "'tavrixctl db create-tables 0'"},
        {{"log", "prune", "0", "--older-than", "5"}, "'tavrixctl db create-tables 0'"},
        {{"task", "run", "0", "1"}, "'tavrixctl db create-tables 0'"},
        {{"db", "create-tables", "0", "--script", (dir_ / "missing.zql").string()}, "missing.zql is missing"},
    };
    for (const Case& c : cases) {
        const CtlResult result = ctl(c.words);
        EXPECT_EQ(result.status, 1) << ::testing::PrintToString(c.words) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.message)) << ::testing::PrintToString(c.words);
        EXPECT_EQ(lineCount(result.err), 1) << result.err;
    }

    // A wrong password: the connection fails, naming the registration.
    const CtlResult edit = ctl({"db", "edit", "0", "--password-env", "TAVRIX_TEST_PASSWORD"}, "",
                               {{"TAVRIX_TEST_PASSWORD", "not-the-password"}});
    ASSERT_EQ(edit.status, 0) << edit.err;
    const CtlResult test = ctl({"db", "test", "0"});
    EXPECT_EQ(test.status, 1);
    EXPECT_THAT(test.err, StartsWith("tavrixctl db test: cannot connect to database 0 (" +
                                     db_.connectionString() + "): "));
    EXPECT_EQ(lineCount(test.err), 1) << test.err;
    EXPECT_THAT(test.err, Not(HasSubstr("not-the-password")));

    // An ini file that is not one.
    std::ofstream(ini_, std::ios::binary) << std::string("\xFF\xFE[\0S\0", 6);
    const CtlResult unreadable = ctl({"db", "list"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_THAT(unreadable.err, HasSubstr(ini_.string()));
}

// At a terminal the password is asked for and not shown while it is typed.
TEST_F(CtlDatabaseTest, PasswordPromptDoesNotEcho) {
    const std::string password = FbCredentials::get().password;
    ASSERT_GE(password.size(), 4u);
    const CtlResult result = runOnTerminal(kCtl,
                                           {"db", "add", "--server", "localhost", "--path", db_.path(),
                                            "--login", FbCredentials::get().user, "--ini", ini_.string()},
                                           "Enter the password: ", password + "\n");
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_THAT(result.out, HasSubstr("Enter the password: "));
    EXPECT_THAT(result.out, HasSubstr("Added registration 0"));
    EXPECT_THAT(result.out, Not(HasSubstr(password)));
    EXPECT_EQ(RegistrationStore(ini_).at(0).password(), password);
}

// --- Tasks ---

class CtlTaskTest : public CtlDatabaseTest {
  protected:
    CtlTaskTest() {
        registerDatabase(db_);
        createTables();
    }
    // Logs a run of the task as the service would.
    void logRun(int taskId, const std::string& started, const std::string& result, int errorFlag) {
        exec(db_,
             "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, "
             "DELETED) values (" +
                 std::to_string(taskId) + ", timestamp '" + started + "', timestamp '" + started +
                 "' + 2e0 / 86400, '" + result + "', " + std::to_string(errorFlag) + ", 1, 2, 3)");
    }
    int addedId(const std::string& output) {
        int id = -1;
        std::sscanf(output.c_str(), "Added task %d", &id);
        return id;
    }
};

TEST_F(CtlTaskTest, AddAndSetWriteEveryColumnTheEditorOffers) {
    const std::string added = ok({"task",
                                  "add",
                                  "0",
                                  "--name",
                                  "Monthly report",
                                  "--schedule",
                                  "months",
                                  "--active",
                                  "--first-run",
                                  "2026-01-01",
                                  "--end-run",
                                  "2030-12-31",
                                  "--months",
                                  "jan,apr-jun",
                                  "--nth",
                                  "-1",
                                  "--week-day",
                                  "fri",
                                  "--at",
                                  "18:30",
                                  "--type",
                                  "script",
                                  "--code-file",
                                  "-",
                                  "--backup",
                                  "--email",
                                  "--smtp-server",
                                  "smtp.example.org",
                                  "--smtp-port",
                                  "587",
                                  "--smtp-account",
                                  "reports",
                                  "--from",
                                  "a@example.org",
                                  "--to",
                                  "b@example.org",
                                  "--subject",
                                  "Report",
                                  "--body",
                                  "Hello",
                                  "--script-dir",
                                  "/srv/in",
                                  "--done-dir",
                                  "/srv/done"},
                                 "update T set X = 1;\ncommit;\n");
    const int id = addedId(added);
    ASSERT_GT(id, 0) << added;
    const ctl::JsonValue shown = json({"task", "show", "0", std::to_string(id)});
    const ctl::JsonValue& c = shown["columns"];
    const std::vector<std::pair<std::string, ctl::JsonValue>> expected = {
        {"NAME", "Monthly report"},
        {"SH_TYPE", 4},
        {"TASK_ACTIVE", 1},
        {"FIRST_RUN", "2026-01-01"},
        {"END_RUN", "2030-12-31"},
        {"MONTHS", 1 | 8 | 16 | 32},
        {"DAY_OR_WEEK", 0},
        {"DAY_OF_MONTH", -1},
        {"WEEK_DAY", 5},
        {"ABSOLUTE_TIME", "18:30:00"},
        {"TASK_TYPE", 1},
        {"TASK_CODE", "update T set X = 1;\ncommit;\n"},
        {"BACKUP_DB", 1},
        {"SEND_EMAIL", 1},
        {"SMTPServer", "smtp.example.org"},
        {"SMTPPort", 587},
        {"SMTPAccount", "reports"},
        {"OwnEmailAddress", "a@example.org"},
        {"EMailToAddress", "b@example.org"},
        {"SubjectBeginTemplate", "Report"},
        {"BodyBeginTemplate", "Hello"},
        {"ScriptDir", "/srv/in"},
        {"ScriptDoneDir", "/srv/done"}};
    for (const auto& [column, value] : expected) EXPECT_EQ(c[column].dump(0), value.dump(0)) << column;
    EXPECT_EQ(shown["schedule"].asString(), "on the last Friday of Jan, Apr, May, Jun at 18:30");
    EXPECT_EQ(shown["kind"].asString(), "Script");

    // The e-mail password comes from a variable and is stored encoded, never shown.
    const CtlResult secret =
        ctl({"task", "set", "0", std::to_string(id), "--smtp-password-env", "TAVRIX_TEST_SMTP", "--interval",
             "00:15", "--schedule", "interval", "--end-run", "none", "--inactive", "--no-email", "--name",
             "Every quarter hour", "--code", "update T set X = 2"},
            "", {{"TAVRIX_TEST_SMTP", "mail-secret"}});
    ASSERT_EQ(secret.status, 0) << secret.err;
    const ctl::JsonValue changed = json({"task", "show", "0", std::to_string(id)});
    EXPECT_EQ(changed["columns"]["SMTPPassword"].asString(), "(set)");
    EXPECT_TRUE(changed["columns"]["END_RUN"].isNull());
    EXPECT_EQ(changed["columns"]["TIME_INTERVAL"].asString(), "00:15:00");
    EXPECT_EQ(changed["columns"]["SEND_EMAIL"].asInt(), 0);
    EXPECT_EQ(changed["columns"]["TASK_CODE"].asString(), "update T set X = 2");
    EXPECT_EQ(changed["columns"]["SMTPServer"].asString(), "smtp.example.org");  // not given: kept
    EXPECT_EQ(changed["schedule"].asString(), "every 15 min");
    EXPECT_FALSE(changed["active"].asBool());
    EXPECT_THAT(ok({"task", "show", "0", std::to_string(id)}), Not(HasSubstr("mail-secret")));
    const auto conn = db_.connect();
    EXPECT_EQ(scalarInt(*conn, "select count(*) from SHD$TASKS where SMTPPassword starting with '~SC2~'"), 1);
    // Stored for the task's server, port and account, and taken along when they change.
    const auto storedPassword = [&] {
        fb::Transaction tr(*conn);
        tr.start();
        fb::Query q(*conn, tr);
        q.setSql("select SMTPPassword from SHD$TASKS where ID = " + std::to_string(id));
        q.execute();
        const std::string value = q.field(0).asString();
        q.close();
        tr.commit();
        return value;
    };
    const ctl::JsonValue& columns = changed["columns"];
    const auto textOf = [](const ctl::JsonValue& v) { return v.isNull() ? std::string() : v.asString(); };
    const SmtpBinding before(textOf(columns["SMTPServer"]),
                             columns["SMTPPort"].isNull() ? 0 : static_cast<int>(columns["SMTPPort"].asInt()),
                             textOf(columns["SMTPAccount"]));
    EXPECT_EQ(decodeSmtpPassword(storedPassword(), before), "mail-secret");
    ok({"task", "set", "0", std::to_string(id), "--smtp-server", "smtp2.example.org", "--smtp-port", "465"});
    EXPECT_EQ(decodeSmtpPassword(storedPassword(), SmtpBinding("smtp2.example.org", 465, before.account)),
              "mail-secret");

    ok({"task", "enable", "0", std::to_string(id)});
    EXPECT_TRUE(json({"task", "show", "0", std::to_string(id)})["active"].asBool());
    ok({"task", "disable", "0", std::to_string(id)});
    EXPECT_FALSE(json({"task", "show", "0", std::to_string(id)})["active"].asBool());
    ok({"task", "delete", "0", std::to_string(id)});
    for (const char* verb : {"show", "set", "enable", "disable", "delete"}) {
        const CtlResult missing = ctl({"task", verb, "0", std::to_string(id)});
        EXPECT_EQ(missing.status, 1) << verb;
        EXPECT_THAT(missing.err, HasSubstr("database 0 has no task " + std::to_string(id))) << verb;
    }
}

TEST_F(CtlTaskTest, ListShowsKindScheduleActiveLastRunResultAndNextRun) {
    const int daily = addedId(ok({"task", "add", "0", "--name", "Daily", "--schedule", "days", "--every", "3",
                                  "--at", "06:00", "--active", "--code", "select 1 from rdb$database"}));
    const int onEvent =
        addedId(ok({"task", "add", "0", "--name", "On event", "--schedule", "event", "--event", "DEMO_EVENT",
                    "--active", "--type", "file", "--code", "/srv/scripts/a.sql"}));
    logRun(daily, "2026-03-01 06:00:00", "OK", 0);
    logRun(onEvent, "2026-03-01 07:00:00", "Table unknown", 1);

    const ctl::JsonValue tasks = json({"task", "list", "0"});
    ASSERT_EQ(tasks.items().size(), 2u);
    const ctl::JsonValue& a = tasks.items()[0];
    EXPECT_EQ(a["id"].asInt(), daily);
    EXPECT_EQ(a["kind"].asString(), "SQL");
    EXPECT_EQ(a["schedule"].asString(), "every 3 days at 06:00");
    EXPECT_TRUE(a["active"].asBool());
    // JSON moments in RFC 3339, with the offset of the server's time.
    EXPECT_THAT(a["last_run"].asString(), MatchesRegex("2026-03-01T06:00:00[+-][0-9]{2}:[0-9]{2}"));
    EXPECT_EQ(a["result"].asString(), "OK");
    EXPECT_FALSE(a["error"].asBool());
    EXPECT_THAT(a["next_run"].asString(), MatchesRegex(".*T06:00:00[+-][0-9]{2}:[0-9]{2}"));
    const ctl::JsonValue& b = tasks.items()[1];
    EXPECT_EQ(b["kind"].asString(), "File");
    EXPECT_EQ(b["schedule"].asString(), "on event DEMO_EVENT");
    EXPECT_TRUE(b["error"].asBool());
    EXPECT_TRUE(b["next_run"].isNull());

    // A task row's text reaches the terminal written out, not as commands.
    exec(db_,
         "update SHD$TASKS set NAME = 'x' || ascii_char(27) || ']0;owned' || ascii_char(7) || "
         "ascii_char(27) || '[2J' where ID = " +
             std::to_string(daily));
    logRun(daily, "2026-03-02 06:00:00", "bad' || ascii_char(27) || '[31m", 1);
    const std::string escaped = ok({"task", "list", "0"});
    EXPECT_EQ(escaped.find('\x1B'), std::string::npos) << escaped;
    EXPECT_THAT(escaped, HasSubstr("x\\x1B]0;owned\\x07\\x1B[2J"));
    EXPECT_THAT(escaped, HasSubstr("bad\\x1B[31m"));
    EXPECT_EQ(ok({"task", "show", "0", std::to_string(daily)}).find('\x1B'), std::string::npos);
    EXPECT_EQ(json({"task", "list", "0"}).items()[0]["name"].asString(), "x\x1B]0;owned\x07\x1B[2J");
    exec(db_, "update SHD$TASKS set NAME = 'Daily' where ID = " + std::to_string(daily));
    exec(db_, "delete from SHD$LOG where ID = " + std::to_string(daily) + " and ERROR_FLAG = 1");

    const std::string text = ok({"task", "list", "0"});
    EXPECT_THAT(text, HasSubstr("ERROR: Table unknown"));
    EXPECT_THAT(text, HasSubstr("never"));
    EXPECT_THAT(text, HasSubstr("every 3 days at 06:00"));

    // An active task that can never run is refused, as the task editor refuses it; inactive, it is kept.
    struct Refusal {
        std::vector<std::string> words;
        std::string message;
    };
    const Refusal refusals[] = {
        {{"task", "add", "0", "--schedule", "months", "--active", "--code", "x"},
         "its schedule has no run to come"},
        {{"task", "add", "0", "--schedule", "days", "--end-run", "2020-01-01", "--active", "--code", "x"},
         "its schedule has no run to come"},
        {{"task", "add", "0", "--schedule", "event", "--active", "--code", "x"}, "names none (--event NAME)"},
        {{"task", "set", "0", std::to_string(daily), "--schedule", "weeks", "--week-day", "9"},
         "--week-day must be"},
        {{"task", "set", "0", std::to_string(daily), "--end-run", "2020-01-01"}, "has no run to come"},
        {{"task", "add", "0", "--schedule", "interval", "--active"}, "has no code (--code or --code-file)"},
        {{"task", "add", "0", "--schedule", "event", "--event", "  ", "--active", "--code", "x"},
         "names none (--event NAME)"},
        {{"task", "set", "0", std::to_string(daily), "--code", " "}, "has no code"},
        // The entries the task editor waits for, active or not.
        {{"task", "add", "0", "--schedule", "days", "--type", "file", "--code", "ftp://files.example/in",
          "--script-dir", "/srv/in"},
         "the task fetches its files by ftp and needs --done-dir"},
        {{"task", "add", "0", "--schedule", "days", "--code", "x", "--email", "--smtp-server", "smtp.example.org"},
         "the task sends an e-mail report and needs --smtp-account, --from and --to"},
    };
    for (const Refusal& r : refusals) {
        const CtlResult refused = ctl(r.words);
        EXPECT_NE(refused.status, 0) << ::testing::PrintToString(r.words);
        EXPECT_THAT(refused.err, HasSubstr(r.message)) << ::testing::PrintToString(r.words);
    }
    EXPECT_EQ(json({"task", "list", "0"}).items().size(), 2u);
    const int halfMade = addedId(ok({"task", "add", "0", "--schedule", "months", "--code", "x"}));
    const CtlResult enable = ctl({"task", "enable", "0", std::to_string(halfMade)});
    EXPECT_EQ(enable.status, 1);
    EXPECT_THAT(enable.err,
                HasSubstr("task " + std::to_string(halfMade) + " is active, but its schedule has no run"));
    EXPECT_FALSE(json({"task", "show", "0", std::to_string(halfMade)})["active"].asBool());

    // Stored as the task editor stores it: an interval under a minute is one minute.
    const int quick = addedId(ok({"task", "add", "0", "--schedule", "interval", "--interval", "00:00", "--code", "x"}));
    EXPECT_EQ(json({"task", "show", "0", std::to_string(quick)})["columns"]["TIME_INTERVAL"].asString(), "00:01:00");
}

// --- The run history ---

TEST_F(CtlTaskTest, LogFiltersByTaskTimeAndErrorsAndPrunes) {
    const int one = addedId(
        ok({"task", "add", "0", "--name", "One", "--schedule", "event", "--event", "E1", "--code", "x"}));
    const int two = addedId(
        ok({"task", "add", "0", "--name", "Two", "--schedule", "event", "--event", "E2", "--code", "x"}));
    logRun(one, "2020-01-01 10:00:00", "OK", 0);
    logRun(two, "2020-01-02 10:00:00", "failed \"quoted\"\nsecond line", 1);
    logRun(one, "2020-01-03 10:00:00", "OK", 0);

    const ctl::JsonValue all = json({"log", "0", "--since", "2019-12-31"});
    ASSERT_EQ(all.items().size(), 3u);
    EXPECT_EQ(all.items()[1]["task_name"].asString(), "Two");
    EXPECT_EQ(all.items()[1]["result"].asString(), "failed \"quoted\"\nsecond line");
    EXPECT_EQ(all.items()[1]["duration_seconds"].dump(0), "2");
    EXPECT_EQ(all.items()[1]["inserted"].asInt(), 1);
    struct Case {
        std::vector<std::string> words;
        size_t rows;
    };
    const Case cases[] = {
        {{"log", "0", "--since", "2019-12-31", "--task", std::to_string(one)}, 2},
        {{"log", "0", "--since", "2019-12-31", "--errors"}, 1},
        {{"log", "0", "--since", "2020-01-02 12:00"}, 1},
        {{"log", "0"}, 0},  // the last day only
    };
    for (const Case& c : cases)
        EXPECT_EQ(json(c.words).items().size(), c.rows) << ::testing::PrintToString(c.words);
    // The text keeps one run a line.
    EXPECT_EQ(lineCount(ok({"log", "0", "--since", "2019-12-31"})), 4);

    logRun(one, "2099-01-01 10:00:00", "OK", 0);  // young enough to stay
    EXPECT_THAT(ok({"log", "prune", "0", "--older-than", "30"}), HasSubstr("deleted 3 runs"));
    EXPECT_EQ(scalarInt(*db_.connect(), "select count(*) from SHD$LOG"), 1);
}

TEST_F(CtlTaskTest, LogFollowPrintsRunsAsTheyAreLogged) {
    const int id = addedId(
        ok({"task", "add", "0", "--name", "Followed", "--schedule", "event", "--event", "E", "--code", "x"}));
    logRun(id, "2020-01-01 10:00:00", "before", 0);
    BackgroundProgram follow(kCtl, {"log", "0", "--follow", "--json", "--ini", ini_.string()});
    // Runs older than the last day stay out; what is logged from now on comes in.
    std::this_thread::sleep_for(milliseconds(1500));
    logRun(id, "2020-01-01 11:00:00", "first", 0);
    logRun(id, "2020-01-01 12:00:00", "second", 1);
    ASSERT_TRUE(eventually([&] { return lineCount(follow.output()) >= 2; }, seconds(10)))
        << follow.errorOutput();
    follow.signal(SIGINT);
    EXPECT_EQ(follow.waitForExit(seconds(5)), 0);
    std::istringstream lines(follow.output());
    std::vector<std::string> results;
    for (std::string line; std::getline(lines, line);)
        results.push_back(JsonReader::parse(line)["result"].asString());
    EXPECT_EQ(results, (std::vector<std::string>{"first", "second"}));

    // The text: a headings line, and the runs in the columns under them.
    BackgroundProgram text(kCtl, {"log", "0", "--follow", "--since", "2019-12-31", "--ini", ini_.string()});
    ASSERT_TRUE(eventually([&] { return lineCount(text.output()) >= 4; }, seconds(10))) << text.errorOutput();
    text.signal(SIGTERM);
    EXPECT_EQ(text.waitForExit(seconds(5)), 0);
    std::istringstream textLines(text.output());
    std::vector<std::string> shown;
    for (std::string line; std::getline(textLines, line);) shown.push_back(line);
    ASSERT_EQ(shown.size(), 4u) << text.output();
    EXPECT_THAT(shown[0], StartsWith("RUN"));
    for (const char* heading : {"STARTED", "TOOK", "TASK", "NAME", "RESULT"}) {
        const size_t column = shown[0].find(heading);
        ASSERT_NE(column, std::string::npos) << heading;
        for (size_t i = 1; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i][column - 1], ' ') << heading << " in\n" << text.output();
            EXPECT_NE(shown[i][column], ' ') << heading << " in\n" << text.output();
        }
    }
}

// --- Time zones ---

// "+09:00": the offset of this machine's zone, which the test server shares.
std::string localOffsetText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int minutes = static_cast<int>(local.tm_gmtoff / 60);
    char text[32];
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                  std::abs(minutes) % 60);
    return text;
}

TEST_F(CtlTaskTest, TimesFollowTheServersClockWhateverTheClientsZone) {
    const int id = addedId(ok({"task", "add", "0", "--name", "Soon", "--schedule", "interval", "--interval",
                               "00:15", "--active", "--code", "x"}));
    exec(db_, "update SHD$LAST set NEXT_TIME = dateadd(5 minute to localtimestamp) where ID = " +
                  std::to_string(id));
    for (const char* minutesAgo : {"10", "180"})
        exec(db_,
             "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, "
             "DELETED) "
             "values (" +
                 std::to_string(id) + ", dateadd(-" + minutesAgo +
                 " minute to localtimestamp), "
                 "dateadd(-" +
                 minutesAgo + " minute to localtimestamp), 'OK', 0, 0, 0, 0)");
    std::string firstWhen;
    for (const char* zone : {"Asia/Tokyo", "America/Los_Angeles", "UTC"}) {
        SCOPED_TRACE(zone);
        const std::map<std::string, std::string> tz = {{"TZ", zone}};
        const CtlResult agenda = ctl({"agenda", "--hours", "1", "--json"}, "", tz);
        ASSERT_EQ(agenda.status, 0) << agenda.err;
        const ctl::JsonValue runs = JsonReader::parse(agenda.out);
        ASSERT_GE(runs.items().size(), 4u);
        for (const ctl::JsonValue& run : runs.items()) EXPECT_FALSE(run["overdue"].asBool()) << run.dump();
        const std::string when = runs.items()[0]["when"].asString();
        EXPECT_THAT(
            when, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}"));
        EXPECT_THAT(when, testing::EndsWith(localOffsetText())) << "the server's offset, not the client's";
        if (firstWhen.empty()) firstWhen = when;
        EXPECT_EQ(when, firstWhen);

        const CtlResult log = ctl({"log", "0", "--since", "1h", "--json"}, "", tz);
        ASSERT_EQ(log.status, 0) << log.err;
        EXPECT_EQ(JsonReader::parse(log.out).items().size(), 1u) << log.out;

        const CtlResult show = ctl({"task", "show", "0", std::to_string(id)}, "", tz);
        EXPECT_THAT(show.out, Not(HasSubstr("overdue"))) << show.out;
    }
}

// --- The agenda ---

TEST_F(CtlTaskTest, AgendaListsDueRunsOfEveryDatabaseInTimeOrder) {
    TempDatabase second;
    registerDatabase(second);
    ok({"db", "create-tables", "1"});
    // A registration that cannot be reached is named, and the others are still listed.
    ok({"db", "add", "--path", (dir_ / "nothing-here.fdb").string(), "--login", "SYSDBA", "--password-stdin"},
       "x\n");
    const int quarterId = addedId(ok({"task", "add", "0", "--name", "Quarter", "--schedule", "interval",
                                      "--interval", "00:15", "--active", "--code", "x"}));
    // Due two hours ago (the service was away): run once at once, the missed moments not caught up.
    exec(db_, "update SHD$LAST set NEXT_TIME = dateadd(-2 hour to localtimestamp) where ID = " +
                  std::to_string(quarterId));
    ok({"task", "add", "1", "--name", "Ten", "--schedule", "interval", "--interval", "00:10", "--active",
        "--code", "x"});
    ok({"task", "add", "1", "--name", "Idle", "--schedule", "interval", "--interval", "00:01", "--code",
        "x"});
    ok({"task", "add", "1", "--name", "Event", "--schedule", "event", "--event", "E", "--active", "--code",
        "x"});

    std::vector<std::string> words = {"agenda", "--hours", "1", "--json", "--ini", ini_.string()};
    const CtlResult result = runProgram(kCtl, words);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("database 2"));
    EXPECT_EQ(lineCount(result.err), 1) << result.err;
    const ctl::JsonValue runs = JsonReader::parse(result.out);
    int quarter = 0, ten = 0, overdue = 0;
    for (size_t i = 0; i < runs.items().size(); ++i) {
        const ctl::JsonValue& run = runs.items()[i];
        if (i > 0) {
            EXPECT_LE(runs.items()[i - 1]["when"].asString(), run["when"].asString());
        }
        const std::string name = run["task_name"].asString();
        EXPECT_TRUE(name == "Quarter" || name == "Ten") << name;  // not the inactive one, not the event task
        (name == "Quarter" ? quarter : ten)++;
        if (run["overdue"].asBool()) ++overdue;
        EXPECT_EQ(run["n"].asInt(), name == "Quarter" ? 0 : 1);
    }
    EXPECT_EQ(overdue, 1);
    EXPECT_GE(quarter, 1 + 4);
    EXPECT_LE(quarter, 1 + 5);
    EXPECT_GE(ten, 6);
    EXPECT_LE(ten, 7);
}

// Nothing read as a default, or as "nothing", without a word.
// [Mail]: set and shown, the password stored encoded and never shown; an
// empty value removes one, what is not given stays.
TEST_F(CtlDatabaseTest, MailDefaultsAreSetShownAndClearedWithoutShowingThePassword) {
    ok({"mail", "set", "--server", "smtp.example.org", "--port", "587", "--tls", "--sender", "tavrix@example.org",
        "--login", "ops", "--password-env", "MAIL_PASSWORD"},
       "", {{"MAIL_PASSWORD", "s3cret-Mail"}});
    const IniFile ini(ini_);
    const std::string stored = ini.readString("Mail", "Password", "");
    EXPECT_NE(stored, "s3cret-Mail");
    EXPECT_EQ(decodeStoredPassword(stored, cipherKey()), "s3cret-Mail");
    EXPECT_THAT(ok({"mail", "show"}), Not(HasSubstr("s3cret")));
    ctl::JsonValue shown = json({"mail", "show"});
    ASSERT_EQ(shown.items().size(), 1u);
    EXPECT_EQ(shown.items()[0]["server"].asString(), "smtp.example.org");
    EXPECT_EQ(shown.items()[0]["port"].asInt(), 587);
    EXPECT_TRUE(shown.items()[0]["tls"].asBool());
    EXPECT_TRUE(shown.items()[0]["password_set"].asBool());

    ok({"mail", "set", "--server", "", "--no-password"});
    shown = json({"mail", "show"});
    EXPECT_TRUE(shown.items()[0]["server"].isNull());
    EXPECT_FALSE(shown.items()[0]["password_set"].asBool());
    EXPECT_EQ(shown.items()[0]["login"].asString(), "ops") << "what is not given stays";
    EXPECT_EQ(ctl({"mail", "set", "--tls", "--no-tls"}).status, 2);
    EXPECT_EQ(ctl({"mail", "set", "--port", "70000"}).status, 2);
}

TEST_F(CtlDatabaseTest, MissingFilesAndUnreadableValuesAreSpokenOf) {
    // A file named with --ini that is not there is a mistake, but for db add, which makes it.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"db", "list"}, {"task", "list", "0"}, {"agenda"}, {"db", "remove", "0"}}) {
        const CtlResult result = ctl(words);
        EXPECT_EQ(result.status, 1) << ::testing::PrintToString(words);
        EXPECT_THAT(result.err, HasSubstr(ini_.string() + " does not exist"))
            << ::testing::PrintToString(words);
        EXPECT_EQ(result.out, "") << ::testing::PrintToString(words);
    }
    EXPECT_FALSE(fs::exists(ini_));
    registerDatabase(db_);

    // Values that cannot be read are taken as their defaults: each is named once.
    std::string text = fileText(ini_);
    const auto replaceValue = [&](const std::string& key, const std::string& value) {
        const size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos) {
            text += key + "=" + value + "\n";
            return;
        }
        const size_t end = text.find('\n', at + 1);
        text.replace(at + 1, end - at - 1, key + "=" + value);
    };
    replaceValue("WeekDayStart_0_1", "banana");
    replaceValue("WeekDayEnd_0_3", "2");  // a file cut short in the middle of a line
    replaceValue("KeepLogDays_0", "many");
    replaceValue("KeepConnected_0", "yes");
    std::ofstream(ini_, std::ios::binary | std::ios::trunc) << text;
    const CtlResult listed = ctl({"db", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    for (const char* key :
         {"WeekDayStart_0_1=banana", "WeekDayEnd_0_3=2", "KeepLogDays_0=many", "KeepConnected_0=yes"}) {
        EXPECT_THAT(listed.err, HasSubstr("warning: " + ini_.string() + ": " + key)) << listed.err;
    }
    EXPECT_EQ(lineCount(listed.err), 4) << listed.err;
    // Once, though the command reads the file more than once.
    const CtlResult tested = ctl({"db", "test", "0"});
    size_t warnings = 0;
    for (size_t at = 0; (at = tested.err.find("warning: " + ini_.string(), at)) != std::string::npos; ++at)
        ++warnings;
    EXPECT_EQ(warnings, 4u) << tested.err;
}

TEST_F(CtlDatabaseTest, ADamagedStoredPasswordLocksOutOnlyItsOwnRegistration) {
    registerDatabase(db_);
    registerDatabase(db_);
    createTables();
    const auto damage = [&](int n) {
        std::string text = fileText(ini_);
        const std::string key = "\nOptions_" + std::to_string(n) + "=";
        const size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << text;
        const size_t end = text.find('\n', at + 1);
        text.replace(at + key.size(), end - at - key.size(), "damaged");
        std::ofstream(ini_, std::ios::binary | std::ios::trunc) << text;
    };
    damage(1);
    const std::string fix = "'tavrixctl db edit 1 --password-prompt'";

    EXPECT_EQ(json({"db", "list"}).items().size(), 2u);
    ok({"task", "list", "0"});
    const CtlResult own = ctl({"task", "list", "1"});
    EXPECT_EQ(own.status, 1);
    EXPECT_THAT(own.err, HasSubstr("Options_1")) << own.err;
    EXPECT_THAT(own.err, HasSubstr(fix));
    const CtlResult agenda = ctl({"agenda"});
    EXPECT_EQ(agenda.status, 1);
    EXPECT_THAT(agenda.err, HasSubstr("database 1"));
    // A change saves every registration, and so needs every password: but for the one it sets.
    const CtlResult keep = ctl({"db", "edit", "0", "--keep-connected"});
    EXPECT_EQ(keep.status, 1);
    EXPECT_THAT(keep.err, HasSubstr(fix));
    ok({"db", "edit", "1", "--password-stdin"}, FbCredentials::get().password + "\n");
    ok({"task", "list", "1"});

    // Both damaged: each is set again on its own; a change of anything else waits for both.
    damage(0);
    damage(1);
    const std::string before = fileText(ini_);
    const CtlResult other = ctl({"db", "edit", "0", "--keep-log-days", "3"});
    EXPECT_EQ(other.status, 1);
    EXPECT_THAT(other.err, HasSubstr("Options_0"));
    EXPECT_EQ(fileText(ini_), before);
    ok({"db", "edit", "1", "--password-stdin"}, FbCredentials::get().password + "\n");
    ok({"task", "list", "1"});
    // A registration that goes takes its password with it.
    ok({"db", "remove", "0"});
    const RegistrationStore store(ini_);
    ASSERT_EQ(store.count(), 1);
    EXPECT_EQ(store.at(0).password(), FbCredentials::get().password);
}

TEST_F(CtlDatabaseTest, AgendaSaysNothingIsDueOnlyOfDatabasesItCouldRead) {
    ok({"db", "add", "--server", "localhost", "--path", (dir_ / "nothing-here.fdb").string(), "--login",
        "SYSDBA", "--password-stdin"},
       "x\n");
    const CtlResult result = ctl({"agenda"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("database 0"));
    EXPECT_THAT(result.out, Not(HasSubstr("No runs due"))) << result.out;
}

TEST_F(CtlTaskTest, AgendaShowsAtMostFiveHundredRunsOfATaskAndSaysSoInJsonToo) {
    ok({"task", "add", "0", "--name", "Minutely", "--schedule", "interval", "--interval", "00:01", "--active",
        "--code", "x"});
    const ctl::JsonValue runs = json({"agenda", "--hours", "12"});
    ASSERT_EQ(runs.items().size(), 500u);
    EXPECT_TRUE(runs.items().front()["runs_cut"].asBool());
    const std::string text = ok({"agenda", "--hours", "12"});
    EXPECT_EQ(lineCount(text), 1 + 500 + 1) << "the headings, the runs and the note";
    EXPECT_THAT(text, HasSubstr("(only the first 500 runs of a task are shown)"));
    EXPECT_FALSE(json({"agenda", "--hours", "1"}).items().front()["runs_cut"].asBool());
}

TEST_F(CtlTaskTest, TaskOptionsFollowTheEditorsRulesAndSayWhatTheyMean) {
    // Without --end-run a task runs on: no last day.
    const int id = addedId(ok({"task", "add", "0", "--schedule", "days", "--at", "06:00", "--code", "x"}));
    EXPECT_TRUE(json({"task", "show", "0", std::to_string(id)})["columns"]["END_RUN"].isNull());

    struct Refusal {
        std::vector<std::string> words;
        std::string message;
    };
    const Refusal refusals[] = {
        {{"task", "add", "0", "--schedule", "months", "--months", "jan", "--nth", "2", "--active", "--code",
          "x"},
         "needs --week-day"},
        {{"task", "set", "0", std::to_string(id), "--schedule", "months", "--months", "jan", "--nth", "-1",
          "--active"},
         "needs --week-day"},
        {{"task", "add", "0", "--schedule", "weeks", "--at", "06:00", "--active", "--code", "x"},
         "needs --week-day"},
        {{"task", "add", "0", "--schedule", "months", "--day-of-month", "3", "--active", "--code", "x"},
         "needs --months"},
        {{"task", "add", "0", "--schedule", "event", "--active", "--code", "x"}, "names none (--event NAME)"},
        {{"task", "add", "0", "--schedule", "days", "--active", "--code", "x", "--email", "--smtp-account",
          "a"},
         "needs --smtp-server, --from and --to"},
        {{"task", "set", "0", std::to_string(id), "--email", "--smtp-server", "mail.example",
          "--smtp-account", "a", "--from", "a@example"},
         "needs --to"},
    };
    for (const Refusal& r : refusals) {
        const CtlResult result = ctl(r.words);
        EXPECT_EQ(result.status, 1) << ::testing::PrintToString(r.words) << "\n" << result.out;
        EXPECT_THAT(result.err, HasSubstr(r.message)) << ::testing::PrintToString(r.words);
    }

    // The password of an ftp link is the database's secret, not the screen's.
    const int file = addedId(
        ok({"task", "add", "0", "--schedule", "days", "--type", "file", "--code",
            "ftp://loader:s3cret@files.example/in", "--script-dir", "/tmp/a", "--done-dir", "/tmp/b"}));
    for (const std::string& shown : {ok({"task", "show", "0", std::to_string(file)}),
                                     ok({"task", "show", "0", std::to_string(file), "--json"}),
                                     ok({"task", "list", "0"}), ok({"task", "list", "0", "--json"})}) {
        EXPECT_THAT(shown, Not(HasSubstr("s3cret"))) << shown;
    }
    EXPECT_THAT(ok({"task", "show", "0", std::to_string(file)}),
                HasSubstr("ftp://loader:***@files.example/in"));

    // A next run that has passed is overdue: the service runs it when it comes back.
    exec(db_, "update SHD$LAST set NEXT_TIME = dateadd(-3 hour to localtimestamp) where ID = " +
                  std::to_string(id));
    EXPECT_THAT(ok({"task", "show", "0", std::to_string(id)}), HasSubstr("(overdue)"));
    EXPECT_TRUE(json({"task", "show", "0", std::to_string(id)})["overdue"].asBool());
}

// The run-control and notice options: each to its column, none back to
// NULL, values out of range and broken chains refused before anything is
// written.
TEST_F(CtlTaskTest, RunControlOptionsSetAndClearTheirColumnsAndChainsStayWhole) {
    const auto add = [&](const std::string& name) {
        return addedId(
            ok({"task", "add", "0", "--name", name, "--schedule", "days", "--at", "02:00", "--code", "x"}));
    };
    const int first = add("first"), second = add("second");
    const std::string id = std::to_string(second);
    ok({"task",
        "set",
        "0",
        id,
        "--max-run-seconds",
        "30",
        "--retries",
        "3",
        "--retry-delay",
        "10",
        "--retry-backoff",
        "2.5",
        "--retry-on-timeout",
        "--lock-wait",
        "7",
        "--misfire",
        "skip",
        "--start-deadline",
        "45",
        "--group",
        "nightly",
        "--after",
        std::to_string(first),
        "--after-when",
        "either",
        "--notify",
        "recovery",
        "--smtp-server",
        "mail.example",
        "--smtp-account",
        "a",
        "--from",
        "a@example",
        "--to",
        "b@example",
        "--notify-after",
        "2",
        "--warn-after",
        "600",
        "--webhook",
        "https://hooks.example/t",
        "--alarm-after",
        "1440"});
    const std::vector<std::pair<std::string, ctl::JsonValue>> expected = {
        {"MAX_RUN_SECONDS", 30},      {"RETRY_COUNT", 3},        {"RETRY_DELAY", 10},
        {"RETRY_BACKOFF", 2.5},       {"RETRY_ON_TIMEOUT", 1},   {"LOCK_WAIT_SECONDS", 7},
        {"MISFIRE_POLICY", 1},        {"START_DEADLINE", 45},    {"EXCLUSIVE_GROUP", "nightly"},
        {"AFTER_TASK", first},        {"AFTER_WHEN", 2},         {"SEND_EMAIL", 3},
        {"NOTIFY_AFTER_FAILURES", 2}, {"WARN_RUN_SECONDS", 600}, {"WEBHOOK_URL", "https://hooks.example/t"},
        {"ALARM_AFTER_MINUTES", 1440}};
    const ctl::JsonValue shown = json({"task", "show", "0", id})["columns"];
    for (const auto& [column, value] : expected) EXPECT_EQ(shown[column].dump(0), value.dump(0)) << column;
    EXPECT_THAT(ok({"task", "show", "0", id}), HasSubstr("RETRY_BACKOFF"));

    // A refusal leaves the task as it was.
    struct Refusal {
        std::vector<std::string> options;
        int status;
        std::string message;
    };
    const Refusal refusals[] = {
        {{"--after", id}, 1, "Task " + id + " cannot run after itself. (--after)"},
        {{"--after", "999"}, 1, "runs after task 999, which does not exist"},
        {{"--retry-backoff", "0.5"}, 2, "--retry-backoff must be a factor of 1 or more"},
        {{"--retries", "-1"}, 2, "--retries must be a whole number from 0"},
        {{"--misfire", "later"}, 2, "--misfire must be run, skip or none"},
        {{"--after-when", "maybe"}, 2, "--after-when must be success, failure, either or none"},
        {{"--notify", "sometimes"}, 2, "--notify must be never, always, failures, recovery or none"},
        {{"--notify", "never", "--email"}, 2, "give --notify, or --email or --no-email, not both"},
        {{"--webhook", "file:///etc/passwd"}, 1, "http:// or https:// address. (--webhook)"},
    };
    for (const Refusal& r : refusals) {
        std::vector<std::string> words = {"task", "set", "0", id};
        words.insert(words.end(), r.options.begin(), r.options.end());
        const CtlResult result = ctl(words);
        EXPECT_EQ(result.status, r.status) << ::testing::PrintToString(r.options) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(r.message)) << ::testing::PrintToString(r.options);
    }
    // A circle through the task's follower, named.
    const CtlResult circle = ctl({"task", "set", "0", std::to_string(first), "--after", id});
    EXPECT_EQ(circle.status, 1);
    EXPECT_THAT(circle.err, HasSubstr("Task " + std::to_string(first) + " runs after task " + id +
                                      ", which runs after task " + std::to_string(first)));
    EXPECT_EQ(json({"task", "show", "0", id})["columns"].dump(0), shown.dump(0));

    // none clears each back to NULL, the behaviour of a task without them.
    ok({"task",
        "set",
        "0",
        id,
        "--max-run-seconds",
        "none",
        "--retries",
        "none",
        "--retry-delay",
        "none",
        "--retry-backoff",
        "none",
        "--lock-wait",
        "none",
        "--misfire",
        "none",
        "--start-deadline",
        "none",
        "--group",
        "none",
        "--after",
        "none",
        "--after-when",
        "none",
        "--notify",
        "none",
        "--notify-after",
        "none",
        "--warn-after",
        "none",
        "--webhook",
        "none",
        "--alarm-after",
        "none"});
    const ctl::JsonValue cleared = json({"task", "show", "0", id})["columns"];
    for (const auto& [column, value] : expected)
        if (column != "RETRY_ON_TIMEOUT") {
            EXPECT_TRUE(cleared[column].isNull()) << column;
        }

    // A failed run's pending retry is on the agenda, for an event task too.
    ok({"task", "set", "0", id, "--schedule", "event", "--event", "E", "--active"});
    exec(db_,
         "update SHD$LAST set RETRY_AT = dateadd(5 minute to localtimestamp), RETRY_ATTEMPT = 2 where ID = " +
             id);
    const ctl::JsonValue agenda = json({"agenda", "--hours", "1"});
    ASSERT_EQ(agenda.items().size(), 1u) << agenda.dump();
    EXPECT_EQ(agenda.items()[0]["task_id"].asInt(), second);
    EXPECT_TRUE(agenda.items()[0]["retry"].asBool());
    EXPECT_EQ(agenda.items()[0]["retry_attempt"].asInt(), 2);
    EXPECT_THAT(ok({"agenda", "--hours", "1"}), HasSubstr("retry, attempt 2"));
}

TEST_F(CtlDatabaseTest, AddingAnActiveTaskWithoutTablesSaysHowToMakeThem) {
    registerDatabase(db_);
    const CtlResult result =
        ctl({"task", "add", "0", "--schedule", "days", "--at", "06:00", "--active", "--code", "x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("create them with 'tavrixctl db create-tables 0'")) << result.err;
}

}  // namespace
}  // namespace tavrix::test
