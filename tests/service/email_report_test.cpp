// E-mail reports after task runs, sent to a recording SMTP server on loopback.
#include <gtest/gtest.h>

#include "config/smtp_password.h"
#include "service/task_runner.h"
#include "tests/service/service_db_fixture.h"
#include "tests/service/task_servers.h"

namespace tavrix {

using tavrix::test::bodyOf;
using tavrix::test::decodeQuotedPrintable;
using tavrix::test::headerOf;
using tavrix::test::LogRow;
using tavrix::test::ServiceDbTest;
using tavrix::test::SmtpRecorder;

namespace {

const char* const kPassword = "Pa55-w0rd!";

class EmailReportTest : public ServiceDbTest {
  protected:
    TaskSettings reportingTask(int id, const std::string& sql, int smtpPort) {
        TaskSettings p = taskParams(id, ScheduleKind::Days, sql);
        p.taskName = "Nightly update";
        p.email.sendReport = 1;
        p.email.smtpServer = "127.0.0.1";
        p.email.smtpPort = smtpPort;
        p.email.smtpAccount = "reports";
        p.email.smtpPassword = encodeSmtpPassword(kPassword);
        p.email.fromAddress = "tavrix@example.com";
        p.email.toAddresses = "ops@example.com; Boss <boss@example.com>";
        p.email.subjectBeginTemplate = "[Tavrix]";
        p.email.bodyBeginTemplate = "Nightly report";
        addTask({.id = id, .taskCode = sql, .sendEmail = 1, .smtpPort = smtpPort});
        return p;
    }
};

}  // namespace

TEST_F(EmailReportTest, OneMessagePerRunNamesTheTaskItsOutcomeTimesResultAndCounts) {
    SmtpRecorder smtp;
    struct Case {
        const char* sql;
        std::string outcome, result;
    } cases[] = {
        {"update T set X = X + 1", "OK", "Result: OK\r\n"},
        {"insert into T values (1, 0)", "ERROR", "Result: violation of PRIMARY or UNIQUE KEY"},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        ++id;
        const LogRow row = runTaskOnce(reportingTask(id, c.sql, smtp.port()));
        const auto messages = smtp.messages();
        ASSERT_EQ(messages.size(), static_cast<size_t>(id));
        const std::string& message = messages.back();
        EXPECT_EQ(headerOf(message, "Subject"),
                  "[Tavrix] Task " + std::to_string(id) + " \"Nightly update\": " + c.outcome);
        EXPECT_EQ(headerOf(message, "From"), "<tavrix@example.com>");
        EXPECT_EQ(headerOf(message, "To"), "<ops@example.com>, <boss@example.com>");
        const std::string body = decodeQuotedPrintable(bodyOf(message));
        EXPECT_EQ(body.find("Nightly report\r\n"), 0u) << body;
        for (const std::string& part :
             {"Outcome: " + c.outcome + "\r\n", "Started: " + row.timeStart.toIsoString() + "\r\n",
              "Ended: " + row.timeEnd.toIsoString() + "\r\n", c.result,
              "Inserted: " + std::to_string(row.inserted) + "\r\n",
              "Updated: " + std::to_string(row.updated) + "\r\n", std::string("Deleted: 0\r\n")})
            EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    }
    const auto commands = smtp.commands();
    auto has = [&](const std::string& command) {
        return std::find(commands.begin(), commands.end(), command) != commands.end();
    };
    // The account logs in with the decoded password.
    EXPECT_TRUE(has(std::string("AUTH PLAIN |reports|") + kPassword));
    EXPECT_TRUE(has("MAIL FROM:<tavrix@example.com>"));
    EXPECT_TRUE(has("RCPT TO:<ops@example.com>"));
    EXPECT_TRUE(has("RCPT TO:<boss@example.com>"));
    EXPECT_EQ(log.contents(), "");
}

TEST_F(EmailReportTest, AFailedSendIsALineInTheServiceLogAndLeavesTheLogRowAlone) {
    SmtpRecorder brokenTls({.offerStartTls = true});
    const int nobody = tavrix::test::freeLoopbackPort();
    struct Case {
        const char* what;
        int port;
        std::string server;
        std::string reason;
    } cases[] = {
        {"STARTTLS offered, then the handshake fails", brokenTls.port(), "127.0.0.1",
         "sending through smtp://127.0.0.1:"},
        {"nobody listens", nobody, "127.0.0.1", "sending through smtp://127.0.0.1:"},
        {"no server set", 25, "", "no SMTP server is set"},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        TaskSettings p = reportingTask(id, "update T set X = X + 1", c.port);
        p.email.smtpServer = c.server;
        const LogRow row = runTaskOnce(p);
        EXPECT_EQ(row.execResult, "OK");
        EXPECT_EQ(row.errorFlag, 0);
        EXPECT_EQ(row.updated, 2);
        const auto lines =
            log.linesContaining("TBGTask_0-" + std::to_string(id) + ". E-mail report not sent: " + c.reason);
        EXPECT_EQ(lines.size(), 1u) << log.contents();
    }
    // TLS was asked for, and nothing secret went out before it failed.
    const auto commands = brokenTls.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "STARTTLS"), commands.end());
    for (const std::string& command : commands) EXPECT_EQ(command.find("AUTH"), std::string::npos) << command;
    EXPECT_TRUE(brokenTls.messages().empty());
    EXPECT_EQ(log.contents().find(kPassword), std::string::npos);
}

TEST_F(EmailReportTest, ReportsOfTasksThatEndTogetherAreSentOneAtATime) {
    SmtpRecorder slow({.delayMs = 300});
    std::vector<std::unique_ptr<TaskRunner>> tasks;
    for (int id = 1; id <= 3; ++id) {
        tasks.push_back(std::make_unique<TaskRunner>());
        tasks.back()->setSettings(reportingTask(id, "update T set X = X where ID = -1", slow.port()));
    }
    for (auto& task : tasks) task->start();
    EXPECT_TRUE(eventually([&] {
        for (auto& task : tasks)
            if (!task->idle()) return false;
        return true;
    }));
    EXPECT_EQ(slow.messages().size(), 3u);
    EXPECT_EQ(slow.maxOpenSessions(), 1);
    EXPECT_EQ(log.contents(), "");
}

}  // namespace tavrix
