// Notices without a database: the webhook's JSON and its post, the [Mail],
// [Notify] and [Metrics] settings and where a task's mail goes, and the
// metrics as they are served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/errors.h"
#include "config/ini_file.h"
#include "service/email_report.h"
#include "fb/database.h"
#include "service/metrics.h"
#include "service/run_notices.h"
#include "service/service_settings.h"
#include "service/webhook.h"
#include "tests/service/http_sink.h"
#include "tests/service/service_test_support.h"
#include "tests/service/task_servers.h"

namespace tavrix {

using ::testing::HasSubstr;
using ::testing::Not;
using test::HttpSink;
using test::TempLogFile;
using test::httpGet;

TEST(WebhookTest, PayloadEscapesTextsConvertsThemAndCutsTheResult) {
    NoticeEvent event;
    event.taskId = 7;
    event.taskName = "\xcd\xee\xf7\xfc";  // "Ночь" in WIN1251
    event.database = "db:/a \"b\"\\c";
    event.outcome = "ERROR";
    event.timeStart = DateTime(DateTime::fromDate(2026, 1, 2).days() + DateTime::fromTime(3, 4, 5).days());
    event.attempt = {2, false};
    event.errorFlag = 1;
    // Control characters plus 5000 x's, well past the 4096-byte cut.
    event.resultText = "line\r\n\ttab\x01" + std::string(5000, 'x');
    const std::string json = webhookPayload(event);
    // Quotes and the backslash are escaped, and the WIN1251 name comes out in UTF-8.
    EXPECT_THAT(json, HasSubstr("\"task_id\":7,\"task\":\"Ночь\",\"database\":\"db:/a \\\"b\\\"\\\\c\""));
    EXPECT_THAT(json, HasSubstr("\"outcome\":\"ERROR\",\"started\":\"2026-01-02T03:04:05.000\",\"ended\":null"));
    EXPECT_THAT(json, HasSubstr("\"attempt\":2,\"final\":false,\"error\":1"));
    EXPECT_THAT(json, HasSubstr("\"result\":\"line\\r\\n\\ttab\\u0001xxx"));
    const size_t result = json.find("\"result\":\"");
    // The value holds no quote of its own, so the first '"' after it ends it. result + 10 skips
    // the 10 characters of "\"result\":\"".
    const size_t end = json.find('"', result + 10);
    // 4096 bytes of text, escapes spelled out: 4096 + 3 + 5 extra characters.
    EXPECT_EQ(end - (result + 10), 4096u + 3 + 5);
    // A cut never splits a character.
    event.resultText = std::string(4095, 'x') + "ж";
    // The last character would straddle the cut, so it is dropped whole, and the next field
    // follows straight after the x's.
    EXPECT_THAT(webhookPayload(event), HasSubstr(std::string(4095, 'x') + "\",\"inserted\""));
}

TEST(WebhookTest, PostsJsonAndSaysWhatFailedWithoutCredentials) {
    HttpSink sink;
    // Never set, so postWebhook is not asked to stop early.
    std::atomic<bool> stopping{false};
    postWebhook(sink.url(), "{\"a\":1}", stopping);
    // The post can return when the answer arrives, before the sink records the body.
    ASSERT_TRUE(sink.waitFor(1, std::chrono::seconds(5)));
    EXPECT_EQ(sink.bodies().front(), "{\"a\":1}");

    HttpSink silent(false);
    // Credentials in the address, the path or the query are not told.
    std::string url = silent.url() + "/T0/s3cr3tPath?token=t0ken";
    url.insert(7, "user:secret@");
    try {
        // A one-second time-out makes the silent sink fail fast.
        postWebhook(url, "{}", stopping, std::chrono::seconds(1));
        FAIL() << "a sink that never answers was taken as answering";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("posting to http://127.0.0.1:"));
        for (const char* secret : {"secret", "s3cr3tPath", "t0ken"}) EXPECT_THAT(e.what(), Not(HasSubstr(secret)));
    }
    // Only HTTP(S) addresses are posted to; other schemes throw.
    for (const char* refused : {"file:///etc/passwd", "ftp://127.0.0.1/x"})
        EXPECT_THROW(postWebhook(refused, "{}", stopping), std::runtime_error) << refused;
}

TEST(NoticeSettingsTest, MailNotifyAndMetricsSectionsAreRead) {
    const IniFile ini = IniFile::fromText(
        "[Mail]\nServer=smtp.example.com\nPort=587\nTLS=1\nSender=tavrix@example.com\nLogin=ops\nPassword=ABC\n"
        "[Notify]\nWebhookUrl=https://hooks.example.com/x\n[Metrics]\nListen=127.0.0.1:9464\n");
    const ServiceSettings settings = ServiceSettings::read(ini, "/tmp");
    EXPECT_EQ(settings.mail.server, "smtp.example.com");
    EXPECT_EQ(settings.mail.port, 587);
    EXPECT_TRUE(settings.mail.requireTls);
    EXPECT_EQ(settings.mail.sender, "tavrix@example.com");
    EXPECT_EQ(settings.mail.login, "ops");
    // The password is kept in its stored form, not decoded.
    EXPECT_EQ(settings.mail.storedPassword, "ABC");
    EXPECT_EQ(settings.webhookUrl, "https://hooks.example.com/x");
    EXPECT_EQ(settings.metricsListen, "127.0.0.1:9464");
    // An empty file gives the defaults.
    const ServiceSettings none = ServiceSettings::read(IniFile(), "/tmp");
    EXPECT_EQ(none.metricsListen, "");  // off unless set
    EXPECT_EQ(none.mail.server, "");
    // Unreadable values keep the service going, with the safe reading.
    const TempLogFile log;
    // Not a number, negative, above 65535, and trailing junk: each reads as port 0 with one log
    // line, 4 in all.
    for (const char* port : {"x", "-1", "65536", "25x"})
        EXPECT_EQ(ServiceSettings::read(IniFile::fromText(std::string("[Mail]\nPort=") + port + "\n"), "/tmp").mail.port, 0)
            << port;
    // An unreadable TLS value reads as requiring TLS.
    EXPECT_TRUE(ServiceSettings::read(IniFile::fromText("[Mail]\nTLS=maybe\n"), "/tmp").mail.requireTls);
    EXPECT_EQ(log.linesContaining("in section [Mail] is not a port").size(), 4u) << log.contents();
    EXPECT_EQ(log.linesContaining("TLS=maybe is neither 1 nor 0; TLS is required").size(), 1u) << log.contents();
}

TEST(NoticeSettingsTest, MailDefaultsFillOnlyWhatTheTaskLeavesEmpty) {
    const MailDefaults defaults{.server = "relay", .port = 587, .requireTls = true, .sender = "svc@x",
                                .login = "ops", .storedPassword = "ABC"};
    struct Case {
        const char* server;
        const char* account;
        const char* from;
        const char* wantServer;
        int wantPort;
        const char* wantAccount;
        bool fromDefaults, requireTls;
        const char* wantFrom;
    } cases[] = {
        // Nothing of its own: all from [Mail].
        {"", "", "", "relay", 587, "ops", true, true, "svc@x"},
        // Its own account on [Mail]'s server: the task's password, [Mail]'s server.
        {"", "me", "me@x", "relay", 587, "me", false, true, "me@x"},
        // Its own server: [Mail]'s account never goes there.
        {"evil.example", "", "", "evil.example", 25, "", false, false, "svc@x"},
        {"mine", "me", "me@x", "mine", 25, "me", false, false, "me@x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + "/" + c.account);
        EmailSettings task;
        task.smtpServer = c.server;
        task.smtpPort = 25;
        task.smtpAccount = c.account;
        // A task password exists only with a task account.
        task.smtpPassword = *c.account ? "stored" : "";
        task.fromAddress = c.from;
        // route.accountFromDefaults tells whether [Mail]'s login will be used.
        const MailRoute route = routeMail(task, defaults);
        EXPECT_EQ(route.email.smtpServer, c.wantServer);
        EXPECT_EQ(route.email.smtpPort, c.wantPort);
        EXPECT_EQ(route.email.smtpAccount, c.wantAccount);
        EXPECT_EQ(route.accountFromDefaults, c.fromDefaults);
        EXPECT_EQ(route.requireTls, c.requireTls);
        EXPECT_EQ(route.email.fromAddress, c.wantFrom);
        if (c.fromDefaults) {
            EXPECT_EQ(route.email.smtpPassword, "");  // the task's never goes with [Mail]'s login
        }
    }
}

namespace {

// promtool's verdict on an exposition: "" when it passes, "skip" without promtool.
std::string promtoolProblems(const std::string& exposition) {
    // "skip" when promtool is not on the PATH.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return "skip";
    const std::string file = testing::TempDir() + "tavrix-metrics.txt";
    std::ofstream(file) << exposition;
    const std::string out = file + ".out";
    const int rc = std::system(("promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
    std::ifstream in(out);
    std::string problems((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failure with no output still gives a non-empty text, so "" only ever means it passed.
    return rc == 0 ? "" : problems.empty() ? "promtool failed" : problems;
}

}  // namespace

TEST(MetricsTest, ServedExpositionPassesPromtoolAndHealthTellsWhatIsNotServed) {
    // The instance is process-wide, so this test uses its own database labels.
    ServiceMetrics& metrics = ServiceMetrics::instance();
    const DateTime start = DateTime(DateTime::fromDate(2026, 3, 4).days() + DateTime::fromTime(5, 6, 7).days());
    metrics.setServiceUp(true);
    metrics.runStarted("db:/a.fdb", 1, start);
    metrics.runEnded("db:/a.fdb", 1, RunOutcome::Failed, start, start + 2 * DateTime::kOneSecond);
    // One failed and one successful end: each outcome counts once, and both count in the duration.
    metrics.runEnded("db:/a.fdb", 1, RunOutcome::Succeeded, start, start + 3 * DateTime::kOneSecond);
    metrics.retried("db:/a.fdb", 1);
    metrics.skipped("db:/a.fdb", 1);
    metrics.databaseServed(0, "db:/a.fdb");
    // Database 0 served and database 1 outside its window give connected 1 and 0.
    metrics.databaseOutsideWindow(1, "db:/b.fdb");

    MetricsServer server("127.0.0.1:0");
    // The server reports the port it actually bound.
    ASSERT_GT(server.port(), 0);
    const test::HttpAnswer scraped = httpGet(server.port(), "/metrics");
    ASSERT_EQ(scraped.status, 200);
    for (const char* line : {"tavrix_task_runs_total{database=\"db:/a.fdb\",outcome=\"error\",task=\"1\"} 1",
                             "tavrix_task_runs_total{database=\"db:/a.fdb\",outcome=\"ok\",task=\"1\"} 1",
                             "tavrix_task_failures_total{database=\"db:/a.fdb\",outcome=\"error\",task=\"1\"} 1",
                             "tavrix_task_run_duration_seconds_count{database=\"db:/a.fdb\",task=\"1\"} 2",
                             "tavrix_task_retries_total{database=\"db:/a.fdb\",task=\"1\"} 1",
                             "tavrix_task_skipped_runs_total{database=\"db:/a.fdb\",task=\"1\"} 1",
                             "tavrix_database_connected{database=\"db:/a.fdb\"} 1",
                             "tavrix_database_connected{database=\"db:/b.fdb\"} 0", "tavrix_service_up 1",
                             "tavrix_service_paused 0"})
        EXPECT_THAT(scraped.body, HasSubstr(line));
    const std::string problems = promtoolProblems(scraped.body);
    if (problems == "skip")
        std::printf("promtool is not installed: the exposition was not checked by it\n");
    else
        EXPECT_EQ(problems, "") << scraped.body;

    // A database outside its window is not looked at; one inside that is not served is.
    EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
    metrics.databaseNotServed(0, "db:/a.fdb", "connection refused");
    const test::HttpAnswer sick = httpGet(server.port(), "/health");
    // A database inside its window that is not served makes health 503, with the reason in the
    // body.
    EXPECT_EQ(sick.status, 503);
    EXPECT_THAT(sick.body, HasSubstr("Database_0 (db:/a.fdb) is not served: connection refused"));
    metrics.databaseServed(0, "db:/a.fdb");
    EXPECT_EQ(httpGet(server.port(), "/health").status, 200);
    metrics.databaseGone(0);
    metrics.databaseGone(1);
}

TEST(MetricsTest, AnAttemptAfterTheFirstIsARetryAndASkippedRunIsNoRun) {
    TaskSettings task;
    task.dbPath = "db:/retries.fdb";
    task.taskId = 3;
    fb::Database unused;  // a task without e-mail reads no history
    const DateTime start = DateTime::fromDate(2026, 5, 6);
    // Attempt 1 fails and is not final, then attempt 2 succeeds. The second attempt counts as one
    // retry.
    RunNotices::runEnded(task, {.outcome = RunOutcome::Failed, .timeStart = start, .timeEnd = start, .attempt = {1, false}},
                         unused, "test");
    RunNotices::runEnded(task, {.outcome = RunOutcome::Succeeded, .timeStart = start, .timeEnd = start, .attempt = {2, true}},
                         unused, "test");
    // The skipped run counts as skipped and adds no duration sample, so the duration count stays
    // 2.
    RunNotices::runEnded(task, {.outcome = RunOutcome::Skipped, .timeStart = start, .timeEnd = start}, unused, "test");
    MetricsServer server("127.0.0.1:0");
    const std::string body = httpGet(server.port(), "/metrics").body;
    const std::string labels = "{database=\"db:/retries.fdb\",task=\"3\"} ";
    EXPECT_THAT(body, HasSubstr("tavrix_task_retries_total" + labels + "1"));
    EXPECT_THAT(body, HasSubstr("tavrix_task_skipped_runs_total" + labels + "1"));
    EXPECT_THAT(body, HasSubstr("tavrix_task_run_duration_seconds_count" + labels + "2"));
}

}  // namespace tavrix
