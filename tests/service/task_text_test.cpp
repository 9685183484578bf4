// The pieces of Script and File tasks, backups and e-mail reports that need
// no server: links and what messages show of them, backup file names, and
// the text of a report.
#include <gtest/gtest.h>

#include "service/curl_easy.h"
#include "service/db_backup.h"
#include "service/email_report.h"
#include "service/ftp_fetcher.h"
#include "tests/service/task_servers.h"

namespace tavrix {

TEST(TaskLinks, CredentialsAreStrippedFromEveryLinkInAMessage) {
    const struct {
        std::string text, secret, expected;
    } cases[] = {
        {"ftp://user:pw@host/x.sql failed", "", "ftp://host/x.sql failed"},
        {"see ftp://u:p@ss@h:21/d/ and ftps://a@b/", "", "see ftp://h:21/d/ and ftps://b/"},
        {"no link: user:pw@host", "", "no link: user:pw@host"},
        {"ftp://host/a@b.sql", "", "ftp://host/a@b.sql"},
        {"login with Secret failed, Secret", "Secret", "login with *** failed, ***"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactCredentials(c.text, c.secret), c.expected) << c.text;
}

TEST(TaskLinks, AnFtpLinkIsParsedIntoItsPartsAndShownWithoutItsLogin) {
    FtpFetcher full("  ftp://loader:p%40ss@files.example.com:2121/in/today/\r\n");
    EXPECT_EQ(full.link(), "ftp://files.example.com:2121/in/today/");
    EXPECT_EQ(full.host(), "files.example.com");
    EXPECT_EQ(full.port(), 2121);
    EXPECT_EQ(full.user(), "loader");
    EXPECT_EQ(full.path(), "/in/today/");
    EXPECT_TRUE(full.isFolder());

    FtpFetcher bare("ftp.example.com/load.sql");
    EXPECT_EQ(bare.link(), "ftp://ftp.example.com/load.sql");
    EXPECT_EQ(bare.port(), 21);
    EXPECT_FALSE(bare.isFolder());

    for (const std::string link : {"http://u:secret@host/ftp.sql", "file:///etc/ftp/x", "ftp://"}) {
        try {
            FtpFetcher refused(link);
            ADD_FAILURE() << link << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
    }
}

TEST(TaskLinks, ATaskCodeIsALinkWhenItHoldsFtpAndIsNoAbsolutePath) {
    EXPECT_TRUE(isFtpLink("ftp://host/x.sql"));
    EXPECT_TRUE(isFtpLink("  ftp.example.com/x.sql"));
    EXPECT_FALSE(isFtpLink("/srv/ftp/load.sql"));
    EXPECT_FALSE(isFtpLink("/data/load.sql"));
    EXPECT_FALSE(isFtpLink("FTP://HOST/X.SQL")) << "as the task editor tells them apart";
}

TEST(TaskBackup, TheBackupFileIsNamedAfterTheDatabaseAndTheRunsTime) {
    const DateTime time = DateTime::fromParts({2024, 1, 2, 3, 4, 5, 600});
    const struct {
        std::string dbPath, folder, service, database, file;
    } cases[] = {
        {"localhost:/var/db/sales.fdb", "", "localhost:service_mgr", "/var/db/sales.fdb",
         "/var/db/sales_20240102_030405.fbk"},
        {"db1/3051:/var/db/sales.fdb", "/backups/", "db1/3051:service_mgr", "/var/db/sales.fdb",
         "/backups/sales_20240102_030405.fbk"},
        {"/var/db/local.fdb", "/bk", "service_mgr", "/var/db/local.fdb", "/bk/local_20240102_030405.fbk"},
        {"srv:C:\\db\\sales.fdb", "", "srv:service_mgr", "C:\\db\\sales.fdb",
         "C:\\db\\sales_20240102_030405.fbk"},
        {"srv:employee", "/bk", "srv:service_mgr", "employee", "/bk/employee_20240102_030405.fbk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dbPath);
        const BackupPlan plan = planBackup(c.dbPath, c.folder, time);
        EXPECT_EQ(plan.serviceManager, c.service);
        EXPECT_EQ(plan.database, c.database);
        EXPECT_EQ(plan.backupFile, c.file);
    }
    EXPECT_THROW(planBackup("srv:employee", "", time), std::runtime_error)
        << "an alias has no folder of its own";
}

TEST(EmailText, TextsAreUtf8WithAnEncodedSubjectAndHeadersStayOnTheirLine) {
    // WIN1251 text from the database is converted; UTF-8 passes unchanged.
    EXPECT_EQ(toUtf8("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
    EXPECT_EQ(toUtf8("Привет"), "Привет");
    EXPECT_EQ(encodeHeaderWord("Plain subject"), "Plain subject");
    EXPECT_EQ(encodeHeaderWord("Привет").substr(0, 10), "=?UTF-8?B?");

    // Every encoded word of a long subject stays within 75 characters.
    const std::string subject = encodeHeaderWord(std::string(40, 'x') + "Привет" + std::string(60, 'y'));
    size_t from = 0;
    for (size_t end; from < subject.size(); from = end + 3) {
        end = subject.find("\r\n ", from);
        if (end == std::string::npos) end = subject.size();
        EXPECT_LE(end - from, 75u) << subject;
        EXPECT_EQ(subject.substr(from, 10), "=?UTF-8?B?") << subject;
    }

    EmailSettings email;
    email.smtpServer = "mail";
    email.fromAddress = "me@example.com";
    email.toAddresses = "you@example.com";
    email.subjectBeginTemplate = "Report\r\nBcc: spy@example.com";
    ReportRun run;
    run.taskId = 4;
    run.taskName = "Load\nX-Injected: yes";
    const std::string message = buildReportMessage(email, run, DateTime::fromParts({2024, 1, 2}));
    const std::string headers = message.substr(0, message.find("\r\n\r\n") + 2);
    EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("\r\nX-Injected:"), std::string::npos) << headers;
    EXPECT_EQ(tavrix::test::headerOf(message, "Subject"),
              "Report Bcc: spy@example.com Task 4 \"Load X-Injected: yes\": OK");
    // The body is left for the transfer encoding as plain text, each line
    // break of the result a CR LF.
    run.resultText = "first\nsecond\rthird\r\n";
    const std::string body = tavrix::test::bodyOf(buildReportMessage(email, run, DateTime::fromParts({2024, 1, 2})));
    EXPECT_NE(body.find("\r\nResult: first\r\nsecond\r\nthird\r\n\r\nInserted: 0\r\n"), std::string::npos) << body;
}

// Where SMTP_ALLOW_PLAIN lets a password go without TLS.
TEST(EmailText, OnlyThisComputerIsALoopbackHost) {
    for (const char* host : {"localhost", "127.0.0.1", "127.10.20.30", "::1"})
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    for (const char* host : {"", "127.0.0.1.attacker.example", "localhost.attacker.example", "128.0.0.1",
                             "10.0.0.1", "127.0.0.256", "::2", "0.0.0.0", "smtp.example.org"})
        EXPECT_FALSE(isLoopbackHost(host)) << host;
}

TEST(EmailText, ASendNeedsAServerASenderAndARecipient) {
    const struct {
        std::string server, from, to, problem;
    } cases[] = {
        {"mail", "me@example.com", "you@example.com, Them <them@example.com>", ""},
        {" ", "me@example.com", "you@example.com", "no SMTP server is set"},
        {"mail", "", "you@example.com", "the task needs one sender address"},
        {"mail", "me@example.com", " ; ", "no recipient address is set"},
        {"mail", "me@example.com", "you@example.com\r\nRCPT TO:<x@y>",
         "the e-mail address \"you@example.com RCPT TO:<x@y>\" is not valid"},
    };
    for (const auto& c : cases) {
        EmailSettings email;
        email.smtpServer = c.server;
        email.fromAddress = c.from;
        email.toAddresses = c.to;
        EXPECT_EQ(checkEmailSettings(email), c.problem) << c.to;
    }
}

}  // namespace tavrix
