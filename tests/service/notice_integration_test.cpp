// Notices of real runs: e-mail to aiosmtpd and webhooks to a local sink by
// the policy, a still-running notice, [Mail] defaults, a sink that never
// answers, and the metrics scraped while runs happen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "config/cipher_key.h"
#include "config/registration.h"
#include "service/dead_run_alarm.h"
#include "service/metrics.h"
#include "service/notice_queue.h"
#include "service/run_notices.h"
#include "service/webhook.h"
#include "service/service_settings.h"
#include "service/task_runner.h"
#include "tests/service/http_sink.h"
#include "tests/service/service_db_fixture.h"
#include "tests/service/task_servers.h"

namespace tavrix {

using test::HttpSink;
using test::ServiceDbTest;
using test::SmtpRecorder;
using ::testing::HasSubstr;

namespace {

// Succeeds on every run. The tests pick between it and kFailSql to script whether a run succeeds
// or fails.
const char* const kOkSql = "update T set X = X + 1";
const char* const kFailSql = "insert into T values (1, 0)";  // the key is taken

// Each test gets its own SmtpRecorder and HttpSink. Tasks share them, so mails and posts are told
// apart by task id in the subject or in the JSON.
class NoticeRunsTest : public ServiceDbTest {
  protected:
    // A task whose notices go to smtp and sink under the policy.
    TaskSettings noticedTask(int id, int sendEmail, int notifyAfter) {
        addTask({.id = id, .sendEmail = sendEmail});
        TaskSettings p = taskParams(id);
        p.taskName = "Noticed";
        p.email.sendReport = sendEmail;
        p.email.smtpServer = "127.0.0.1";
        // Mail goes to the recorder's own port, so every mail the policy allows is seen by smtp.
        p.email.smtpPort = smtp.port();
        p.email.fromAddress = "tavrix@example.com";
        p.email.toAddresses = "ops@example.com";
        p.notices.notifyAfterFailures = notifyAfter;
        // Webhook notices go to this fixture's sink alongside the mail, so both channels can be
        // compared for the same task.
        p.notices.webhookUrl = sink.url();
        return p;
    }

    // One run of the task, however often it has run before.
    void runAgain(TaskSettings p, const std::string& sql) {
        const std::optional<DateTime> stored = nextTime(p.taskId);
        // A stored next time in the future is moved to one second before now, so the runner treats
        // the task as due. Otherwise a second run in a sequence would wait for its schedule.
        if (stored && *stored > clock.now()) setNextTime(p.taskId, clock.now() - DateTime::kOneSecond);
        // A task without a stored next time starts from DateTime(0.0).
        p.nextTime = nextTime(p.taskId).value_or(DateTime(0.0));
        p.taskCode = sql;
        TaskRunner runner;
        runner.setSettings(p);
        runner.start();
        // The runner is destroyed at the end of scope, so it must be idle first.
        ASSERT_TRUE(eventually([&] { return runner.idle(); }));
    }

    size_t mailsOf(int id) {
        size_t count = 0;
        for (const SmtpRecorder::Message& m : smtp.messages())
            if (m.subject.find("Task " + std::to_string(id) + " ") != std::string::npos) ++count;
        return count;
    }
    std::vector<std::string> postsOf(int id) {
        // Posts are sent by the notice queue's thread, so it must drain before the sink is read.
        // An idle queue means every post has had its answer.
        EXPECT_TRUE(NoticeQueue::instance().waitIdle(std::chrono::seconds(30)));
        std::vector<std::string> posts;
        for (const std::string& body : sink.bodies())
            if (body.find("\"task_id\":" + std::to_string(id) + ",") != std::string::npos) posts.push_back(body);
        return posts;
    }

    SmtpRecorder smtp;
    HttpSink sink;
};

}  // namespace

TEST_F(NoticeRunsTest, OutcomeSequencesAgainstThePolicyGiveTheMessagesByMailAndWebhook) {
    struct Case {
        const char* steps;  // O a success, F a failure
        int sendEmail, n;
        // The expected number of messages for the task, the same for mail and for webhook posts.
        size_t messages;
    } cases[] = {
        {"OO", 2, 1, 0}, {"FO", 3, 1, 2}, {"FO", 2, 1, 1}, {"FFFF", 2, 3, 2}, {"FFFO", 3, 3, 2}, {"OF", 1, 1, 2},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.steps) + " under " + std::to_string(c.sendEmail) + ", n=" + std::to_string(c.n));
        // Each case gets a fresh task, ids 1 to 6 in the order of cases, so earlier runs never
        // count as its history.
        const TaskSettings p = noticedTask(++id, c.sendEmail, c.n);
        for (const char* step = c.steps; *step; ++step) runAgain(p, *step == 'O' ? kOkSql : kFailSql);
        EXPECT_EQ(mailsOf(id), c.messages);
        const std::vector<std::string> posts = postsOf(id);
        EXPECT_EQ(posts.size(), c.messages);
        // Only the second case (task 2) has its payloads checked: the error post carries the key
        // violation, and the recovery post is the final first attempt.
        if (std::string(c.steps) == "FO" && c.sendEmail == 3 && posts.size() == 2) {
            EXPECT_THAT(posts[0], HasSubstr("\"outcome\":\"ERROR\""));
            EXPECT_THAT(posts[0], HasSubstr("violation of PRIMARY or UNIQUE KEY"));
            EXPECT_THAT(posts[1], HasSubstr("\"outcome\":\"RECOVERED\""));
            EXPECT_THAT(posts[1], HasSubstr("\"attempt\":1,\"final\":true"));
        }
    }
    std::vector<std::string> subjects;
    for (const SmtpRecorder::Message& m : smtp.messages()) subjects.push_back(m.subject);
    // Task 2 is "FO" under mode 3, whose success after a failure is told as RECOVERED. Task 6 is
    // "OF" under mode 1, whose success is reported as OK.
    EXPECT_THAT(subjects, ::testing::Contains("Task 2 \"Noticed\": RECOVERED"));
    EXPECT_THAT(subjects, ::testing::Contains("Task 6 \"Noticed\": OK"));
}

// "Failures in a row" counts runs: a run tried again is one run, the
// attempts before the current one are not runs before it, and rows of
// skipped runs count neither way.
TEST_F(NoticeRunsTest, FailuresInARowCountRunsNotAttemptsAndPassOverSkippedRows) {
    // flag is written to ERROR_FLAG. The skipped-run case uses 2.
    struct Row {
        int flag;
        int attempt;  // 0: NULL
    };
    const struct {
        const char* what;
        std::vector<Row> rows;  // oldest first
        int currentAttempt;
        int limit;
        int failures;
    } cases[] = {
        {"two failed runs after a success", {{0, 1}, {1, 1}, {1, 1}}, 1, 5, 2},
        {"one run that failed three attempts", {{0, 1}, {1, 1}, {1, 2}, {1, 3}}, 1, 5, 1},
        {"a retry that succeeded ends the row", {{1, 1}, {1, 1}, {0, 2}}, 1, 5, 0},
        {"skipped runs between failures", {{1, 1}, {2, 0}, {1, 1}}, 1, 5, 2},
        {"this run's own attempts left out", {{1, 1}, {1, 1}, {1, 2}}, 3, 5, 1},
        {"rows of old tables", {{1, 0}, {1, 0}}, 1, 5, 2},
        {"no more than the limit", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 1, 2, 2},
    };
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        addTask({.id = id});
        // Rows start an hour back, one minute apart, oldest first. at ends one minute after the
        // newest row and serves as the current run's start.
        DateTime at = clock.now() - DateTime::kOneMinute * 60;
        for (const Row& row : c.rows) {
            exec("insert into SHD$LOG (ID, TIME_START, TIME_END, ERROR_FLAG, ATTEMPT) values (" +
                 std::to_string(id) + ", '" + at.toIsoString() + "', '" + at.toIsoString() + "', " +
                 std::to_string(row.flag) + ", " + (row.attempt ? std::to_string(row.attempt) : "null") + ")");
            at = at + DateTime::kOneMinute;
        }
        // With rows F/1, F/1, F/2 and current attempt 3, the last two rows are this run's own
        // earlier attempts. Only the first row counts, giving 1. In the limit case, four failed
        // runs read with limit 2 give 2.
        EXPECT_EQ(RunNotices::failuresBefore(*conn, id, at, c.limit, c.currentAttempt, 2), c.failures);
    }
}

TEST_F(NoticeRunsTest, ARunLongerThanItsWarningIsToldOnceWhileItRuns) {
    TaskSettings p = noticedTask(1, 2, 1);
    // A warning after two seconds of running, well inside the run's five.
    p.notices.warnRunSeconds = 2;
    // Five seconds of the virtual clock.
    std::thread gate = openGateLater(std::chrono::milliseconds(static_cast<int>(5000 / kSpeed)));
    // The SQL waits for the gate, so the run lasts past its warning.
    runAgain(p, waitForGateSql());
    gate.join();
    const std::vector<std::string> posts = postsOf(1);  // the notice thread is idle after it
    // One mail and one post, although the run was checked throughout its five seconds. Its success
    // under mode 2 tells nothing of its own.
    EXPECT_EQ(mailsOf(1), 1u);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_THAT(posts[0], HasSubstr("\"outcome\":\"RUNNING\""));
    EXPECT_THAT(posts[0], HasSubstr("\"ended\":null"));
    EXPECT_THAT(posts[0], HasSubstr("still running after 2 s"));
    EXPECT_THAT(smtp.messages().at(0).body, HasSubstr("still running after 2 s"));

    // A run shorter than its warning says nothing.
    runAgain(p, kOkSql);
    // Still the one post from the long run.
    EXPECT_EQ(postsOf(1).size(), 1u);
}

TEST_F(NoticeRunsTest, ASinkThatNeverAnswersDoesNotDelayTheNextRun) {
    TaskSettings p = noticedTask(1, 1, 1);
    {
        // Never accepts, so a post to it can end only by its time-out. It is destroyed at the end
        // of the block, after both runs.
        HttpSink silent(false);
        p.notices.webhookUrl = silent.url();
        // With no recipients, nothing is mailed and the webhook is the only channel.
        p.email.toAddresses = "";  // the webhook is its only way: no e-mail, no complaint
        const auto before = std::chrono::steady_clock::now();
        runAgain(p, kOkSql);
        runAgain(p, kOkSql);
        // The first post waits for its time-out meanwhile.
        EXPECT_LT(std::chrono::steady_clock::now() - before, kWebhookTimeout);
        EXPECT_EQ(logRows(1).size(), 2u);
    }
    EXPECT_EQ(mailsOf(1), 0u);
    // An empty recipient list is not logged as a failed report.
    EXPECT_THAT(log.contents(), ::testing::Not(HasSubstr("E-mail report not sent")));
}

TEST_F(NoticeRunsTest, ATaskWithoutServerOrAccountMailsThroughTheMailDefaults) {
    // A relay that accepts only this login and password.
    SmtpRecorder relay(SmtpRecorder::Options{.login = "ops", .password = "relay-Pa55"});
    ServiceSettings settings = *ServiceSettings::current();
    settings.allowPlainSmtp = true;  // a loopback relay without TLS
    // The password is stored encoded with the service's cipher key, as a settings file would hold
    // it.
    settings.mail = {.server = "127.0.0.1", .port = relay.port(), .requireTls = false, .sender = "svc@example.com",
                     .login = "ops", .storedPassword = encodeStoredPassword("relay-Pa55", cipherKey())};
    // The settings apply only for this test's scope.
    const ScopedServiceSettings scoped(settings);
    TaskSettings p = noticedTask(1, 1, 1);
    // With no server, port, sender or webhook of its own, the task can only reach the relay
    // through [Mail].
    p.email.smtpServer = "";
    p.email.smtpPort = 0;
    p.email.fromAddress = "";
    p.notices.webhookUrl = "";
    runAgain(p, kOkSql);
    const auto messages = relay.messages();
    ASSERT_EQ(messages.size(), 1u) << log.contents();
    EXPECT_EQ(messages[0].from, "svc@example.com");
    // The relay saw the [Mail] login and accepted it.
    EXPECT_THAT(relay.logins(), ::testing::ElementsAre(::testing::EndsWith("ops relay-Pa55 accepted")));
}

TEST_F(NoticeRunsTest, AnOverdueTaskAlarmsOnceUntilItRunsAndItsMetricFollows) {
    // Port 0 lets the server pick a free port.
    MetricsServer server("127.0.0.1:0");
    TaskSettings p = noticedTask(1, 2, 1);
    p.notices.alarmAfterMinutes = 5;
    // The last run ended ten minutes ago, twice the five-minute alarm.
    exec("insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG) values "
         "(1, dateadd(-11 minute to localtimestamp), dateadd(-10 minute to localtimestamp), 'OK', 0)");
    const DateTime now = *scalarDateTime("select localtimestamp from rdb$database");
    // The trailing space puts the sample's value right after the name.
    const std::string overdue =
        "tavrix_task_overdue{database=\"" + db.connectionString() + "\",task=\"1\"} ";
    const auto metric = [&] { return test::httpGet(server.port(), "/metrics").body; };

    // Three checks on the same overdue state give a single alarm.
    for (int check = 0; check < 3; ++check) DeadRunAlarm::instance().check(*conn, {p}, now, "Database_0");
    std::vector<std::string> posts = postsOf(1);  // the notice thread is idle after it
    EXPECT_EQ(mailsOf(1), 1u);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_THAT(posts[0], HasSubstr("\"outcome\":\"OVERDUE\""));
    EXPECT_THAT(posts[0], HasSubstr("longer than 5 min"));
    EXPECT_THAT(metric(), HasSubstr(overdue + "1"));

    // It runs: no longer overdue, and no alarm while its success is recent.
    runAgain(p, kOkSql);
    // The run clears the overdue metric.
    EXPECT_THAT(metric(), HasSubstr(overdue + "0"));
    const DateTime ran = *scalarDateTime("select localtimestamp from rdb$database");
    // Checked right after the run, inside five minutes of its success: no new alarm.
    DeadRunAlarm::instance().check(*conn, {p}, ran, "Database_0");
    EXPECT_EQ(postsOf(1).size(), 1u);
    // Its next spell alarms again.
    DeadRunAlarm::instance().check(*conn, {p}, ran + 6 * DateTime::kOneMinute, "Database_0");
    EXPECT_EQ(postsOf(1).size(), 2u);
    EXPECT_EQ(mailsOf(1), 2u);
}

namespace {

// The value of the sample named exactly so in an exposition; -1 when absent.
double sample(const std::string& exposition, const std::string& name) {
    // The leading newline anchors the match to a line start, so a longer name ending the same way
    // does not match. The "+ 2" skips that newline and the space before the value.
    const size_t at = exposition.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::strtod(exposition.c_str() + at + name.size() + 2, nullptr);
}

// Writes the exposition to a temp file, runs promtool on it, and returns its output in problems.
// Passing means exit code 0.
bool promtoolPasses(const std::string& exposition, std::string* problems) {
    const std::string file = testing::TempDir() + "tavrix-scrape.txt";
    std::ofstream(file) << exposition;
    const std::string out = file + ".out";
    const int rc = std::system(("promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
    std::ifstream in(out);
    problems->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return rc == 0;
}

}  // namespace

TEST_F(NoticeRunsTest, MetricsScrapedWhileRunsHappenPassPromtoolAndCountWhatTheLogHolds) {
    // Without promtool only its check is skipped; the counts below are still compared.
    const bool havePromtool = std::system("command -v promtool >/dev/null 2>&1") == 0;
    if (!havePromtool) std::printf("promtool is not installed (Debian package prometheus): its check is skipped\n");
    MetricsServer server("127.0.0.1:0");
    // sendEmail 0: runs are logged but no mail is sent.
    const TaskSettings first = noticedTask(1, 0, 1), second = noticedTask(2, 0, 1);
    // Task 1 alternates ok and failing runs (even k succeeds), giving 2 of each; task 2 succeeds 4
    // times. Scrapes run concurrently on this thread.
    std::thread runs([&] {
        for (int k = 0; k < 4; ++k) {
            runAgain(first, k % 2 ? kFailSql : kOkSql);
            runAgain(second, kOkSql);
        }
    });
    // Three scrapes 100 ms apart, taken while the runs go on, each checked for format only.
    for (int scrape = 0; scrape < 3; ++scrape) {
        const test::HttpAnswer answer = test::httpGet(server.port(), "/metrics");
        EXPECT_EQ(answer.status, 200);
        std::string problems;
        if (havePromtool) {
            EXPECT_TRUE(promtoolPasses(answer.body, &problems)) << problems << answer.body;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After the join every run is logged, so the final scrape can match SHD$LOG exactly.
    runs.join();
    const std::string body = test::httpGet(server.port(), "/metrics").body;
    std::string problems;
    if (havePromtool) {
        EXPECT_TRUE(promtoolPasses(body, &problems)) << problems << body;
    }
    const std::string database = db.connectionString();
    for (const int id : {1, 2}) {
        SCOPED_TRACE(id);
        const std::string labels = "database=\"" + database + "\",";
        const std::string task = "task=\"" + std::to_string(id) + "\"";
        const std::string where = " from SHD$LOG where ID = " + std::to_string(id);
        const double ok = sample(body, "tavrix_task_runs_total{" + labels + "outcome=\"ok\"," + task + "}");
        // Task 2 has no failed run, so its error sample may be absent, giving -1.
        const double failed = sample(body, "tavrix_task_runs_total{" + labels + "outcome=\"error\"," + task + "}");
        // max maps an absent sample's -1 to 0, so it matches a count of zero.
        EXPECT_EQ(std::max(ok, 0.0), static_cast<double>(scalarInt("select count(*)" + where + " and ERROR_FLAG = 0")));
        EXPECT_EQ(std::max(failed, 0.0), static_cast<double>(scalarInt("select count(*)" + where + " and ERROR_FLAG <> 0")));
        EXPECT_EQ(sample(body, "tavrix_task_run_duration_seconds_count{" + labels + task + "}"),
                  static_cast<double>(scalarInt("select count(*)" + where)));
        // The value must be a real Unix time, not zero or a small offset.
        EXPECT_GT(sample(body, "tavrix_task_last_success_timestamp_seconds{" + labels + task + "}"), 1.7e9);
    }
}

}  // namespace tavrix
