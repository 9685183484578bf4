// E-mail reports after task runs, sent to aiosmtpd's SMTP server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>

#include "config/cipher_key.h"
#include "config/password_cipher.h"
#include "config/smtp_password.h"
#include "service/service_settings.h"
#include "service/task_runner.h"
#include "tests/service/service_db_fixture.h"
#include "tests/service/task_servers.h"

namespace tavrix {

using tavrix::test::headerOf;
using tavrix::test::LogRow;
using tavrix::test::ServiceDbTest;
using tavrix::test::SmtpRecorder;
using tavrix::test::TestCertificate;
using ::testing::ElementsAre;

namespace {

// The plain password; the tests check at the end that it never appears in the service log.
const char* const kPassword = "Pa55-w0rd!";

// OpenSSL's SSL_CERT_FILE for the lifetime of the object: the service then
// trusts the test's certificate.
class TrustedCertificate {
  public:
    // Keeps the previous SSL_CERT_FILE value, if there was one, before pointing the variable at
    // the test certificate.
    explicit TrustedCertificate(const TestCertificate& certificate) {
        if (const char* old = getenv("SSL_CERT_FILE")) old_ = old;
        setenv("SSL_CERT_FILE", certificate.certificate().c_str(), 1);
    }
    // Restores the old value, or removes the variable when there was none, so later tests see the
    // environment as it was.
    ~TrustedCertificate() {
        if (old_)
            setenv("SSL_CERT_FILE", old_->c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
    }
    // Copying is deleted because two copies would each restore the variable on destruction.
    TrustedCertificate(const TrustedCertificate&) = delete;
    TrustedCertificate& operator=(const TrustedCertificate&) = delete;

  private:
    std::optional<std::string> old_;
};

class EmailReportTest : public ServiceDbTest {
  protected:
    // The base fixture is set up first; GTEST_SKIP in SetUp skips the test body when no
    // certificate could be made.
    void SetUp() override {
        ServiceDbTest::SetUp();
        if (!certificate.available()) GTEST_SKIP() << "openssl cannot make a certificate";
    }

    TaskSettings reportingTask(int id, const std::string& sql, int smtpPort) {
        TaskSettings p = taskParams(id, ScheduleKind::Days, sql);
        p.taskName = "Nightly update";
        p.email.sendReport = 1;
        p.email.smtpServer = "127.0.0.1";
        p.email.smtpPort = smtpPort;
        p.email.smtpAccount = "reports";
        p.email.smtpPassword = encodeSmtpPassword(kPassword, SmtpBinding("127.0.0.1", smtpPort, "reports"));
        p.email.fromAddress = "tavrix@example.com";
        p.email.toAddresses = "ops@example.com; Boss <boss@example.com>";
        p.email.subjectBeginTemplate = "[Tavrix]";
        p.email.bodyBeginTemplate = "Nightly report";
        addTask({.id = id, .taskCode = sql, .sendEmail = 1, .smtpPort = smtpPort});
        return p;
    }

    // A server with STARTTLS and the task's account.
    SmtpRecorder::Options secureServer() const {
        // A recorder that offers STARTTLS with the test certificate and accepts only this account
        // and password.
        return {.tls = &certificate, .login = "reports", .password = kPassword};
    }

    // A copy of the current settings with plain SMTP allowed, meant to be put in effect through
    // ScopedServiceSettings.
    static ServiceSettings allowingPlainSmtp() {
        ServiceSettings settings = *ServiceSettings::current();
        settings.allowPlainSmtp = true;
        return settings;
    }

    TestCertificate certificate;
};

}  // namespace

TEST_F(EmailReportTest, OneMessagePerRunNamesTheTaskItsOutcomeTimesResultAndCounts) {
    const TrustedCertificate trusted(certificate);
    SmtpRecorder smtp(secureServer());
    // A long line, "=", blanks at a line end and Cyrillic text in the body
    // come through the transfer encoding unchanged.
    const std::string longTemplate = "Отчёт a=b \r\n" + std::string(200, 'x');
    struct Case {
        const char* sql;
        std::string taskName, bodyTemplate, outcome, result;
    } cases[] = {
        {"update T set X = X + 1", "Nightly update", "Nightly report", "OK", "Result: OK\r\n"},
        {"insert into T values (1, 0)", "Ночная загрузка", longTemplate, "ERROR",
         "Result: violation of PRIMARY or UNIQUE KEY"},
    };
    // Task IDs run 1, 2 and the recorder keeps every message, so after case n exactly n messages
    // must have arrived.
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        ++id;
        TaskSettings p = reportingTask(id, c.sql, smtp.port());
        p.taskName = c.taskName;
        p.email.bodyBeginTemplate = c.bodyTemplate;
        const LogRow row = runTaskOnce(p);
        const auto messages = smtp.messages();
        ASSERT_EQ(messages.size(), static_cast<size_t>(id));
        const SmtpRecorder::Message& message = messages.back();
        EXPECT_EQ(message.from, "tavrix@example.com");
        EXPECT_THAT(message.to, ElementsAre("ops@example.com", "boss@example.com"));
        EXPECT_EQ(headerOf(message.raw, "From"), "<tavrix@example.com>");
        EXPECT_EQ(headerOf(message.raw, "To"), "<ops@example.com>, <boss@example.com>");
        EXPECT_TRUE(message.tls);
        // For the first case this is "[Tavrix] Task 1 \"Nightly update\": OK".
        EXPECT_EQ(message.subject,
                  "[Tavrix] Task " + std::to_string(id) + " \"" + c.taskName + "\": " + c.outcome);
        // A match at position 0 means the body starts with the template, a blank line and the task
        // line.
        EXPECT_EQ(message.body.find(c.bodyTemplate + "\r\n\r\nTask: " + std::to_string(id) + " \"" +
                                    c.taskName + "\"\r\n"),
                  0u)
            << message.body;
        // These parts may come anywhere in the body; the times must match the log row's start and
        // end in ISO form.
        for (const std::string& part :
             {"Outcome: " + c.outcome + "\r\n", "Started: " + row.timeStart.toIsoString() + "\r\n",
              "Ended: " + row.timeEnd.toIsoString() + "\r\n", c.result,
              "Inserted: " + std::to_string(row.inserted) + "\r\n",
              "Updated: " + std::to_string(row.updated) + "\r\n", std::string("Deleted: 0\r\n")})
            EXPECT_NE(message.body.find(part), std::string::npos) << part << "\n" << message.body;
        // Every line of the body as sent stays within the 76 characters of quoted-printable.
        size_t from = message.raw.find("\r\n\r\n");
        ASSERT_NE(from, std::string::npos);
        // The scan starts at the blank line after the headers and measures each CRLF-terminated
        // line of the encoded body.
        for (size_t end; (end = message.raw.find("\r\n", from)) != std::string::npos; from = end + 2)
            EXPECT_LE(end - from, 76u) << message.raw.substr(from, end - from);
        EXPECT_NE(message.raw.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos)
            << message.raw;
    }
    // The account logs in once a run, over TLS, with the decoded password.
    EXPECT_THAT(smtp.logins(), ElementsAre(std::string("PLAIN reports ") + kPassword + " accepted",
                                           std::string("PLAIN reports ") + kPassword + " accepted"));
    // A successful send logs nothing at all.
    EXPECT_EQ(log.contents(), "");
}

TEST_F(EmailReportTest, TheAccountLogsInWithTheMechanismTheServerOffersWithOrWithoutTls) {
    const TrustedCertificate trusted(certificate);
    const struct {
        const char* mechanism;
        bool tls;
    } cases[] = {{"LOGIN", true}, {"PLAIN", true}, {"LOGIN", false}, {"PLAIN", false}};
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mechanism) + (c.tls ? " after STARTTLS" : " without TLS"));
        ++id;
        SmtpRecorder::Options options = secureServer();
        options.mechanism = c.mechanism;
        // Without a certificate the recorder offers no STARTTLS, and the login goes over the plain
        // connection.
        if (!c.tls) options.tls = nullptr;
        // A password goes without TLS only to a local relay that Tavrix.ini allows.
        std::optional<ScopedServiceSettings> plainAllowed;
        // The optional keeps the permissive settings in effect only for the plain cases, and only
        // until the end of this iteration.
        if (!c.tls) plainAllowed.emplace(allowingPlainSmtp());
        SmtpRecorder smtp(options);
        const LogRow row = runTaskOnce(reportingTask(id, "update T set X = X + 1", smtp.port()));
        EXPECT_EQ(row.execResult, "OK");
        // The account logs in with exactly the one mechanism the recorder offers.
        EXPECT_THAT(smtp.logins(), ElementsAre(std::string(c.mechanism) + " reports " + kPassword + " accepted"));
        const auto messages = smtp.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].tls, c.tls);
    }
    EXPECT_EQ(log.contents(), "");
}

TEST_F(EmailReportTest, AFailedSendIsALineInTheServiceLogAndLeavesTheLogRowAlone) {
    // A loopback port with no listener, for the cases that start no recorder.
    const int nobody = tavrix::test::freeLoopbackPort();
    struct Case {
        const char* what;
        std::optional<SmtpRecorder::Options> server;  // none: the port of nobody
        bool trusted;
        std::string smtpServer, failure;  // failure: curl's message, "" when nothing is tried
        std::vector<std::string> logins;
    } cases[] = {
        {"STARTTLS offered with a certificate nobody vouches for", secureServer(), false, "127.0.0.1",
         "SSL certificate problem: self-signed certificate", {}},
        {"the login is refused",
         SmtpRecorder::Options{.tls = &certificate, .login = "reports", .password = "another"}, true,
         "127.0.0.1", "Login denied", {std::string("PLAIN reports ") + kPassword + " refused"}},
        {"a recipient is refused",
         SmtpRecorder::Options{.tls = &certificate, .login = "reports", .password = kPassword,
                               .refusedRecipient = "boss@example.com"},
         true, "127.0.0.1", "RCPT failed: 550", {std::string("PLAIN reports ") + kPassword + " accepted"}},
        {"nobody listens", std::nullopt, true, "127.0.0.1", "Failed to connect to 127.0.0.1", {}},
        {"no server set", std::nullopt, true, "", "", {}},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        std::optional<SmtpRecorder> smtp;
        // Only cases with server options start a recorder; the others point the task at the port
        // of nobody.
        if (c.server) smtp.emplace(*c.server);
        std::optional<TrustedCertificate> trusted;
        // Without TrustedCertificate the recorder's self-signed certificate fails verification,
        // which is the first case.
        if (c.trusted) trusted.emplace(certificate);
        const int port = smtp ? smtp->port() : nobody;
        TaskSettings p = reportingTask(id, "update T set X = X + 1", port);
        p.email.smtpServer = c.smtpServer;
        const LogRow row = runTaskOnce(p);
        // A failed send does not change the run: the row stays OK with no error flag, the update's
        // count, and a single log row.
        EXPECT_EQ(row.execResult, "OK");
        EXPECT_EQ(row.errorFlag, 0);
        EXPECT_EQ(row.updated, 2);
        EXPECT_EQ(logRows(id).size(), 1u);
        const std::string reason =
            c.failure.empty() ? "no SMTP server is set"
                              : "sending through smtp://127.0.0.1:" + std::to_string(port) + " failed: " + c.failure;
        const auto lines =
            log.linesContaining("TBGTask_0-" + std::to_string(id) + ". E-mail report not sent: " + reason);
        EXPECT_EQ(lines.size(), 1u) << log.contents();
        if (smtp) {
            // A refused login and a refused recipient both show one login attempt; a failed TLS
            // handshake shows none.
            EXPECT_EQ(smtp->logins(), c.logins);
            EXPECT_TRUE(smtp->messages().empty());
        }
    }
    // The password stays out of the log even when the server refuses it.
    EXPECT_EQ(log.contents().find(kPassword), std::string::npos);
}

// Whoever writes task rows may copy a stored password into a task of their
// own: it is not sent to a server it was not entered for, nor without TLS.
TEST_F(EmailReportTest, AStoredPasswordReachesOnlyItsOwnServerAndOnlyOverTls) {
    const TrustedCertificate trusted(certificate);
    SmtpRecorder::Options plainServer = secureServer();
    plainServer.tls = nullptr;
    // Same options as secureServer: the recorder notes any login attempt, and none is expected.
    const SmtpRecorder::Options anyLogin = secureServer();  // it notes every login attempt; none must come
    struct Case {
        const char* what;
        SmtpRecorder::Options server;
        // The stored value, given the port of the row's server.
        std::function<std::string(int port)> stored;
        std::string reason;
    } cases[] = {
        {"a password of another task's server, copied", anyLogin,
         [](int) { return encodeSmtpPassword(kPassword, SmtpBinding("smtp.example.org", 587, "reports")); },
         "the stored SMTP password was not entered for this SMTP server, port and account"},
        {"a password of the same server on another port", anyLogin,
         [](int port) {
             // Same host and account, but the binding names the next port up.
             return encodeSmtpPassword(kPassword, SmtpBinding("127.0.0.1", port + 1, "reports"));
         },
         "the stored SMTP password was not entered for this SMTP server, port and account"},
        {"a password of another account", anyLogin,
         [](int port) { return encodeSmtpPassword(kPassword, SmtpBinding("127.0.0.1", port, "admin")); },
         "the stored SMTP password was not entered for this SMTP server, port and account"},
        {"the old form, tied to no server", anyLogin,
         [](int) {
             // The older form is a marker followed by the cipher text, with no server bound to it.
             return std::string(kUnboundSmtpPasswordMarker) +
                    password_cipher::encrypt(kPassword, cipherKey(), true);
         },
         "the stored SMTP password is of an older form that is not tied to its server"},
        {"a server without TLS", plainServer,
         [](int port) { return encodeSmtpPassword(kPassword, SmtpBinding("127.0.0.1", port, "reports")); },
         "the SMTP password is sent only over TLS"},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        SmtpRecorder smtp(c.server);
        TaskSettings p = reportingTask(id, "update T set X = X + 1", smtp.port());
        p.email.smtpPassword = c.stored(smtp.port());
        const LogRow row = runTaskOnce(p);
        EXPECT_EQ(row.execResult, "OK");
        // Each stored value is rejected before any login is tried, so the recorder sees neither a
        // login nor a message.
        EXPECT_TRUE(smtp.logins().empty()) << ::testing::PrintToString(smtp.logins());
        EXPECT_TRUE(smtp.messages().empty());
        const auto lines =
            log.linesContaining("TBGTask_0-" + std::to_string(id) + ". E-mail report not sent: ");
        ASSERT_EQ(lines.size(), 1u) << log.contents();
        // Every rejection is one log line carrying its own reason.
        EXPECT_THAT(lines[0], ::testing::HasSubstr(c.reason));
    }
    EXPECT_EQ(log.contents().find(kPassword), std::string::npos);
}

TEST_F(EmailReportTest, ReportsOfTasksThatEndTogetherAreSentOneAtATime) {
    const TrustedCertificate trusted(certificate);
    SmtpRecorder::Options options = secureServer();
    // A 300 ms delay makes the three sends overlap in time unless the sender serializes them.
    options.delayMs = 300;
    SmtpRecorder slow(options);
    std::vector<std::unique_ptr<TaskRunner>> tasks;
    for (int id = 1; id <= 3; ++id) {
        tasks.push_back(std::make_unique<TaskRunner>());
        tasks.back()->setSettings(reportingTask(id, "update T set X = X where ID = -1", slow.port()));
    }
    // All three runs start before any is waited on, so their reports are ready at about the same
    // time.
    for (auto& task : tasks) task->start();
    EXPECT_TRUE(eventually([&] {
        for (auto& task : tasks)
            if (!task->idle()) return false;
        return true;
    }));
    EXPECT_EQ(slow.messages().size(), 3u);
    // At most one SMTP session was open at any moment, so the reports went out one after another.
    EXPECT_EQ(slow.maxOpenSessions(), 1);
    EXPECT_EQ(log.contents(), "");
}

}  // namespace tavrix
