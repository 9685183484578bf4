#pragma once

#include <atomic>
#include <string>

#include "common/date_time.h"
#include "fb/query.h"
#include "service/task_settings.h"

namespace tavrix {

// What the e-mail report of one run tells.
struct ReportRun {
    int32_t taskId = 0;
    std::string taskName;
    std::string database;  // the connection string
    DateTime timeStart, timeEnd;  // the server's, as in the log row
    std::string resultText;
    int errorFlag = 0;
    fb::RowCounts counts;
    // The word of the outcome line and the subject; empty: "OK" or "ERROR"
    // by errorFlag.
    std::string outcome;
};

struct MailDefaults;

// The settings a task's mail goes out with: the task's own, with the server
// (and its port), TLS and sender it leaves empty taken from [Mail]. The
// account of [Mail] is used only with the server of [Mail], for a task that
// names neither server nor account: a task row never sends it elsewhere.
struct MailRoute {
    EmailSettings email;
    bool accountFromDefaults = false;  // login and password are those of [Mail]
    bool requireTls = false;           // [Mail] TLS=1 for its server
};
MailRoute routeMail(const EmailSettings& task, const MailDefaults& defaults);

// The e-mail report of a run: one plain-text message in UTF-8, sent by SMTP
// with libcurl, which also encodes its body. Texts from the database
// (WIN1251) are converted; texts that already are UTF-8 pass unchanged.
//
// Subject: subjectBeginTemplate, then `Task <ID> "<name>": OK` or `: ERROR`.
// Body: bodyBeginTemplate, a blank line, then the task, database, outcome,
// start and end times, result text and the rows inserted, updated and deleted.

// What keeps the report from being sent ("" when nothing does): a missing
// server, sender or recipient, or a recipient list without any address;
// with the defaults of [Mail] (ServiceSettings) for what the task leaves empty.
std::string checkEmailSettings(const EmailSettings& email);

// The message before its transfer encoding: the header fields Date, From, To,
// Subject (an RFC 2047 encoded word when not plain ASCII) and Message-ID, an
// empty line, then the body as UTF-8 text; CR LF line ends throughout. `now`
// is the local time of the Date header.
std::string buildReportMessage(const EmailSettings& email, const ReportRun& run, DateTime now);

// Sends message (as buildReportMessage makes it), with the defaults of
// [Mail] for what the task leaves empty (routeMail), with its body encoded by
// libcurl's MIME support (a quoted-printable text/plain part in UTF-8, the
// one part of the multipart/mixed message libcurl makes) to every address of
// email.toAddresses (separated by "," or ";"), from email.fromAddress,
// through email.smtpServer and smtpPort (25 when 0; 465 is taken as SMTP
// over TLS from the start), logging in with smtpAccount and the decoded
// smtpPassword when an account is given. The password is decoded only for
// the server, port and account it was entered for (SmtpBinding), and goes
// only over TLS: STARTTLS is then required, unless [Mail] SMTP_ALLOW_PLAIN
// (ServiceSettings) allows the clear for a server on this computer. Without
// an account the connection is switched to TLS when the server offers it.
// The server's certificate must be vouched
// for by the system's authorities or those of SSL_CERT_FILE/SSL_CERT_DIR.
// Throws std::runtime_error with curl's message, which never holds the
// password, or why the stored password is not used. A transfer in progress
// ends when *stopping is set (the notice thread going away).
void sendMail(const EmailSettings& email, const std::string& message,
              const std::atomic<bool>* stopping = nullptr);

// Helpers, exposed for tests.
bool isLoopbackHost(const std::string& host);           // localhost, 127.0.0.0/8, ::1
std::string toUtf8(const std::string& text);            // WIN1251 unless it is valid UTF-8
std::string encodeHeaderWord(const std::string& utf8);  // RFC 2047 when not plain ASCII

}  // namespace tavrix
