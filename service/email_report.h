#pragma once

#include <string>

#include "common/date_time.h"
#include "fb/query.h"
#include "service/shd_params.h"

// What the e-mail report of one run tells.
struct TReportRun {
    int32_t TaskID = 0;
    std::string TaskName;
    std::string DBPath;
    DateTime TimeStart, TimeEnd;  // the server's, as in the log row
    std::string ResultText;
    int ErrorFlag = 0;
    fb::RowCounts Counts;
};

// The e-mail report of a run: one plain-text message in UTF-8, sent by SMTP
// with libcurl. Texts from the database (WIN1251) are converted; texts that
// already are UTF-8 pass unchanged.
//
// Subject: SubjectBeginTemplate, then `Task <ID> "<name>": OK` or `: ERROR`.
// Body: BodyBeginTemplate, a blank line, then the task, database, outcome,
// start and end times, result text and the rows inserted, updated and deleted.

// What keeps the report from being sent ("" when nothing does): a missing
// server, sender or recipient, or a recipient list without any address.
std::string CheckEmailParams(const TEMailRec& email);

// The whole message, headers and body, with CR LF line ends. `now` is the
// local time of the Date header.
std::string BuildReportMessage(const TEMailRec& email, const TReportRun& run, DateTime now);

// Sends message to every address of email.EMailToAddress (separated by ","
// or ";"), from email.OwnEmailAddress, through email.SMTPServer and
// SMTPPort (25 when 0; 465 is taken as SMTP over TLS from the start),
// logging in with SMTPAccount and the decoded SMTPPassword when an account is
// given. The connection is switched to TLS when the server offers STARTTLS.
// Throws std::runtime_error with curl's message, which never holds the
// password.
void SendMailSMTP(const TEMailRec& email, const std::string& message);

// Helpers, exposed for tests.
std::string ToUtf8(const std::string& text);            // WIN1251 unless it is valid UTF-8
std::string EncodeHeaderWord(const std::string& utf8);  // RFC 2047 when not plain ASCII
std::string EncodeQuotedPrintable(const std::string& utf8);
