/*
 * Builds and sends a run's e-mail report over SMTP through libcurl. routeMail fills what a task
 * leaves empty from the [Mail] defaults, and checkEmailSettings refuses a route without a server,
 * exactly one sender or any recipient. buildReportMessage assembles CR LF header lines and a body
 * from database texts converted to UTF-8. sendMail repeats the check and decodes the stored
 * password only for the binding it was entered for. It then splits the built message back into
 * header fields and body and hands both to libcurl, which picks TLS by tlsPolicy and encodes the
 * body; every failure surfaces as std::runtime_error.
 */
#include "service/email_report.h"

#include <iconv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "common/text.h"
#include "config/cipher_key.h"
#include "config/password_cipher.h"
#include "config/registration.h"
#include "config/smtp_password.h"
#include "service/curl_easy.h"
#include "service/service_settings.h"

namespace tavrix {

namespace {

// Passed as CURLOPT_TIMEOUT, which limits the whole transfer, connect included, so a silent server
// ends the send with an error after two minutes.
constexpr long kSendTimeoutSeconds = 120;
constexpr int kDefaultSmtpPort = 25;
// smtpUrl picks the smtps scheme for this port, so TLS starts at connect rather than through
// STARTTLS.
constexpr int kImplicitTlsPort = 465;
// Bytes of text per encoded word, so that a word stays within 75 characters.
constexpr size_t kHeaderWordBytes = 45;

// A header value must stay on its line: line breaks and tabs become blanks.
std::string oneLine(const std::string& text) {
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Example: "a\r\nb\tc" becomes "a b c", with one blank for the CR LF pair rather than two.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one break
        line += c == '\r' || c == '\n' || c == '\t' ? ' ' : c;
    }
    return line;
}

// Returns the length of the sequence starting at `at` (which must be inside the text), or 0 when
// the lead byte cannot start one, the text ends early, or a following byte is not of the form
// 10xxxxxx.
size_t utf8SequenceLength(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0 && lead >= 0xC2)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    // For example, a lone 0xD0 as the last byte gives 0 here, so isUtf8 rejects the text and
    // toUtf8 treats it as WIN1251.
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    return length;
}

// Empty text counts as valid UTF-8, so toUtf8 returns it unchanged.
bool isUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Base64 with '=' padding and no line breaks; each three input bytes become four digits.
std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    // Example: "Ma" leaves two bytes after the loop, v is 0x4D6100, its digits are 19, 22 and 4,
    // and the result is "TWE=".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// The addresses of a list separated by "," or ";"; "Name <a@b>" gives a@b.
// An address with blanks, line breaks or angle brackets left is refused.
std::vector<std::string> splitAddresses(const std::string& list, std::string* problem) {
    std::vector<std::string> addresses;
    size_t from = 0;
    // Each pass takes the text up to the next separator; empty entries from ",," or a trailing
    // separator are skipped, so an empty list gives an empty result.
    while (from <= list.size()) {
        size_t end = list.find_first_of(",;", from);
        if (end == std::string::npos) end = list.size();
        const std::string entry = trimmed(list.substr(from, end - from));
        from = end + 1;
        // Control characters are checked on the whole entry before the display name is dropped, so
        // a line break in the name refuses the address too.
        bool plain = true;
        for (unsigned char c : entry)
            if (c < ' ' || c == 0x7F) plain = false;
        std::string address = entry;
        const size_t open = address.rfind('<');
        // "Ann <a@b>" gives "a@b"; the last '<' is used, so a '<' inside the name does not matter.
        if (plain && open != std::string::npos && address.back() == '>')
            address = trimmed(address.substr(open + 1, address.size() - open - 2));
        if (entry.empty()) continue;
        for (unsigned char c : address)
            if (c <= ' ' || c == '<' || c == '>' || c == 0x7F) plain = false;
        // The first bad entry ends the scan with an empty result and sets problem, so callers must
        // test problem, not emptiness alone.
        if (!plain || address.find('@') == std::string::npos) {
            if (problem) *problem = "the e-mail address \"" + oneLine(entry) + "\" is not valid";
            return {};
        }
        addresses.push_back(address);
    }
    return addresses;
}

// The day and month names come from fixed English tables whatever the process locale is, and the
// time is written as UTC with a +0000 zone.
std::string rfc5322Date(DateTime now) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(now.toSystemTime());
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// The seconds, process id, task id and a process-wide atomic counter together keep two ids apart,
// even for one task within one second.
std::string messageId(const ReportRun& run) {
    static std::atomic<unsigned> counter{0};
    char host[256] = "localhost";
    // gethostname may leave a truncated name without its terminator, so the last byte is set to
    // NUL below.
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';
    // An angle bracket or blank would end or split the id, so each becomes '-'.
    for (char* c = host; *c; ++c)
        if (*c == '>' || *c == '<' || *c == ' ') *c = '-';
    return "<tavrix." + std::to_string(std::time(nullptr)) + "." + std::to_string(getpid()) + "." +
           std::to_string(run.taskId) + "." + std::to_string(++counter) + "@" + host + ">";
}

std::string smtpUrl(const EmailSettings& email) {
    const std::string server = trimmed(email.smtpServer);
    if (server.find("://") != std::string::npos) return server;
    const int port = email.smtpPort > 0 ? email.smtpPort : kDefaultSmtpPort;
    return std::string(port == kImplicitTlsPort ? "smtps://" : "smtp://") + server + ":" +
           std::to_string(port);
}

// Every line break of a text (CR LF, a lone CR or LF) as CR LF, the line end
// of a message.
std::string withCrLf(const std::string& text) {
    // Example: "a\nb\r\nc\rd" becomes "a\r\nb\r\nc\r\nd".
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// A message as buildReportMessage makes it: its header fields (a folded one
// stays one, with its CR LF inside) and its body.
struct MessageParts {
    std::vector<std::string> headers;
    std::string body;
};

// Example: "Subject: X\r\n Y\r\nTo: <a@b>\r\n\r\nhi" gives the headers "Subject: X\r\n Y" and "To:
// <a@b>" and the body "hi".
MessageParts splitMessage(const std::string& message) {
    MessageParts parts;
    size_t from = 0;
    while (from < message.size()) {
        size_t end = message.find("\r\n", from);
        // A CR LF followed by a blank or tab is a fold, so the search goes on past it and the
        // field keeps both of its lines.
        while (end != std::string::npos && end + 2 < message.size() &&
               (message[end + 2] == ' ' || message[end + 2] == '\t'))
            end = message.find("\r\n", end + 2);
        if (end == std::string::npos) end = message.size();
        if (end == from) {  // the empty line before the body
            from += 2;
            break;
        }
        parts.headers.push_back(message.substr(from, end - from));
        from = end + 2;
    }
    // A message without the empty line leaves every line as a header and the body empty.
    if (from < message.size()) parts.body = message.substr(from);
    return parts;
}

// The host of an SMTP URL, without brackets, lower case; "" when the URL
// cannot be read.
std::string hostOf(const std::string& url) {
    // The host is read with libcurl's own URL parser, so it matches the host libcurl will connect
    // to.
    CURLU* handle = curl_url();
    if (!handle) return "";
    std::string host;
    char* value = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &value, 0) == CURLUE_OK && value) {
        host = value;
        curl_free(value);
    }
    curl_url_cleanup(handle);
    // Example: "[::1]" becomes "::1", the form isLoopbackHost compares against.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return toLowerAscii(host);
}

// How the connection must be protected: a password goes only over TLS, and in
// the clear only to a relay on this computer that the administrator allowed.
long tlsPolicy(const std::string& url, bool sendsPassword, bool requireTls) {
    if (!sendsPassword) return requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY;
    if (ServiceSettings::current()->allowPlainSmtp && isLoopbackHost(hostOf(url))) return CURLUSESSL_TRY;
    return CURLUSESSL_ALL;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted decimal, and nothing after it.
    unsigned parts[4];
    char extra = 0;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &extra) ==
               4 &&
           parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
}

std::string toUtf8(const std::string& text) {
    // Valid UTF-8, plain ASCII included, is returned unchanged; any other text is converted as
    // WIN1251.
    if (isUtf8(text)) return text;
    iconv_t cd = iconv_open("UTF-8", "WINDOWS-1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::string ascii = text;  // no converter: keep what is readable
        for (char& c : ascii)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        return ascii;
    }
    std::string out;
    // Three bytes per input byte is enough for any WIN1251 character in UTF-8; should it not be,
    // E2BIG only flushes the buffer and the loop calls iconv again.
    std::vector<char> buffer(text.size() * 3 + 16);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        // iconv advances in and shrinks inLeft; what it wrote is appended before the error is
        // examined, so converted text is never lost.
        const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), outPtr - buffer.data());
        // A byte that cannot be mapped becomes '?' and is skipped; any error other than a full
        // buffer ends the conversion, keeping what was done.
        if (rc == static_cast<size_t>(-1) && errno == EILSEQ) {
            out += '?';  // the one byte WIN1251 leaves undefined
            ++in;
            --inLeft;
        } else if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            break;
        }
    }
    iconv_close(cd);
    return out;
}

std::string encodeHeaderWord(const std::string& utf8) {
    // Plain means printable ASCII with no "=?", which a reader could otherwise take for the start
    // of an encoded word.
    bool plain = utf8.find("=?") == std::string::npos;
    for (unsigned char c : utf8)
        if (c < 0x20 || c > 0x7E) plain = false;
    if (plain) return utf8;
    std::string encoded;
    size_t at = 0;
    while (at < utf8.size()) {
        size_t end = at;
        // Whole UTF-8 sequences are added while they fit, so no character is split between words,
        // and a byte that starts no valid sequence counts as one. Two-byte Cyrillic letters fit 22
        // to a word (44 bytes), and the 23rd starts the next word.
        while (end < utf8.size()) {
            const size_t length = std::max<size_t>(1, utf8SequenceLength(utf8, end));
            if (end + length - at > kHeaderWordBytes) break;
            end += length;
        }
        if (end == at) end = at + 1;
        // Words are joined by CR LF and a blank, which is a header fold that splitMessage keeps as
        // one field.
        if (!encoded.empty()) encoded += "\r\n ";
        encoded += "=?UTF-8?B?" + base64(utf8.substr(at, end - at)) + "?=";
        at = end;
    }
    return encoded;
}

MailRoute routeMail(const EmailSettings& task, const MailDefaults& defaults) {
    MailRoute route{task};
    EmailSettings& email = route.email;
    if (trimmed(email.fromAddress).empty()) email.fromAddress = defaults.sender;
    // A task naming its own server keeps its own port, account and password, with requireTls
    // false; only the sender can then come from the defaults.
    if (!trimmed(task.smtpServer).empty()) return route;
    email.smtpServer = defaults.server;
    email.smtpPort = defaults.port;
    route.requireTls = defaults.requireTls;
    // The [Mail] account is used only when the task names neither server nor account; the task's
    // password is cleared so sendMail decodes the [Mail] one instead.
    if (trimmed(task.smtpAccount).empty() && !defaults.login.empty()) {
        email.smtpAccount = defaults.login;
        email.smtpPassword.clear();
        route.accountFromDefaults = true;
    }
    return route;
}

std::string checkEmailSettings(const EmailSettings& task) {
    // Routing first, as sendMail does, means a server or sender left to [Mail] counts as set.
    const EmailSettings email = routeMail(task, ServiceSettings::current()->mail).email;
    if (trimmed(email.smtpServer).empty()) return "no SMTP server is set";
    std::string problem;
    const std::vector<std::string> from = splitAddresses(email.fromAddress, &problem);
    if (!problem.empty()) return problem;
    // A sender list such as "a@b; c@d" gives two addresses and is refused, and an empty one gives
    // none.
    if (from.size() != 1) return "the task needs one sender address";
    const std::vector<std::string> to = splitAddresses(email.toAddresses, &problem);
    if (!problem.empty()) return problem;
    if (to.empty()) return "no recipient address is set";
    return "";
}

std::string buildReportMessage(const EmailSettings& email, const ReportRun& run, DateTime now) {
    // An explicit run.outcome wins; otherwise a nonzero errorFlag gives "ERROR" and zero gives
    // "OK".
    const std::string outcome = !run.outcome.empty() ? run.outcome : run.errorFlag ? "ERROR" : "OK";
    const std::string taskName = toUtf8(oneLine(run.taskName));
    std::string subject = toUtf8(oneLine(email.subjectBeginTemplate));
    // Example: template "[report]", task 7 named Load and outcome OK give the subject `[report]
    // Task 7 "Load": OK`.
    if (!subject.empty() && subject.back() != ' ') subject += ' ';
    subject += "Task " + std::to_string(run.taskId) + " \"" + taskName + "\": " + outcome;

    std::string body = toUtf8(email.bodyBeginTemplate);
    body += "\r\n\r\n";
    body += "Task: " + std::to_string(run.taskId) + " \"" + taskName + "\"\r\n";
    body += "Database: " + toUtf8(oneLine(run.database)) + "\r\n";
    body += "Outcome: " + outcome + "\r\n";
    body += "Started: " + run.timeStart.toIsoString() + "\r\n";
    // A timeEnd whose day count is 0 is taken as not set, and its line is left out.
    if (run.timeEnd.days() != 0) body += "Ended: " + run.timeEnd.toIsoString() + "\r\n";  // 0: still running
    body += "Result: " + toUtf8(run.resultText) + "\r\n";
    body += "Inserted: " + std::to_string(run.counts.inserted) + "\r\n";
    body += "Updated: " + std::to_string(run.counts.updated) + "\r\n";
    body += "Deleted: " + std::to_string(run.counts.deleted) + "\r\n";
    // Normalising after assembly also turns bare CR or LF in the templates and result text into CR
    // LF.
    body = withCrLf(body);

    std::string to;
    // With no problem pointer, a bad list gives an empty To field; bad lists are reported by
    // checkEmailSettings instead.
    for (const std::string& address : splitAddresses(email.toAddresses, nullptr))
        to += (to.empty() ? "" : ", ") + ("<" + address + ">");
    const std::vector<std::string> from = splitAddresses(email.fromAddress, nullptr);

    std::string message;
    message += "Date: " + rfc5322Date(now) + "\r\n";
    message += "From: <" + (from.empty() ? std::string() : from.front()) + ">\r\n";
    message += "To: " + to + "\r\n";
    // Only Subject can carry free text; From and To hold bare addresses in angle brackets.
    message += "Subject: " + encodeHeaderWord(subject) + "\r\n";
    message += "Message-ID: " + messageId(run) + "\r\n";
    message += "\r\n";
    message += body;
    return message;
}

namespace {

// The clear password of [Mail], decoded only to be sent.
std::string defaultsPassword(const MailDefaults& defaults) {
    // A CipherError means the stored value itself cannot be decoded; any other exception is
    // reported as failing to get the key, and both become runtime_error texts for the
    // administrator.
    try {
        return decodeStoredPassword(defaults.storedPassword, cipherKey());
    } catch (const password_cipher::CipherError&) {
        throw std::runtime_error(std::string("the password of section [") + std::string(kMailSection) +
                                 "] of Tavrix.ini cannot be read; store it again");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the key of stored passwords cannot be had: ") + e.what());
    }
}

}  // namespace

namespace {

int abortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl abort the transfer, and the final rc check turns that into
    // runtime_error.
    return static_cast<const std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

}  // namespace

void sendMail(const EmailSettings& task, const std::string& message, const std::atomic<bool>* stopping) {
    // Repeating the check means no call reaches libcurl without a server, sender or recipient; the
    // front() on the sender list below relies on it.
    const std::string problem = checkEmailSettings(task);
    if (!problem.empty()) throw std::runtime_error(problem);
    const std::shared_ptr<const ServiceSettings> settings = ServiceSettings::current();
    const MailRoute route = routeMail(task, settings->mail);
    const EmailSettings& email = route.email;
    const std::string account = trimmed(email.smtpAccount);
    std::string password;
    if (route.accountFromDefaults) {
        password = defaultsPassword(settings->mail);
    } else if (!account.empty()) {
        // Only for the server, port and account it was entered for: nothing
        // is sent when it belongs to another.
        try {
            // The task's own server, port and account are bound here, not the routed ones, so a
            // password only goes where it was entered for.
            password = decodeSmtpPassword(task.smtpPassword,
                                          SmtpBinding(task.smtpServer, task.smtpPort, task.smtpAccount));
        } catch (const SmtpPasswordError& e) {
            throw std::runtime_error(e.what());
        } catch (const password_cipher::CipherError&) {
            throw std::runtime_error(
                "the stored SMTP password cannot be read; enter it again in the task editor");
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("the key of stored passwords cannot be had: ") + e.what());
        }
    }

    CurlEasy curl;
    curl.reset("smtp,smtps");
    CURL* h = curl.get();
    const std::string url = smtpUrl(email);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Whether a password will be sent is decided by the account alone, the same test that sets the
    // login below.
    curl_easy_setopt(h, CURLOPT_USE_SSL, tlsPolicy(url, !account.empty(), route.requireTls));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kSendTimeoutSeconds);
    if (stopping) {
        // libcurl calls the progress callback only when NOPROGRESS is 0.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stopping));
    }
    if (!account.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, account.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }
    // MAIL FROM and RCPT TO take each address inside angle brackets.
    const std::string from = "<" + splitAddresses(email.fromAddress, nullptr).front() + ">";
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    CurlList recipients;
    for (const std::string& address : splitAddresses(email.toAddresses, nullptr))
        recipients.append("<" + address + ">");
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    // libcurl writes the header fields, adds the MIME ones and encodes the
    // body as a quoted-printable text part.
    const MessageParts parts = splitMessage(message);
    CurlList headers;
    for (const std::string& header : parts.headers) headers.append(header);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // recipients, headers and mime stay alive until tryPerform returns, because libcurl keeps only
    // pointers to them.
    CurlMime mime(h);
    mime.addPart(parts.body, "text/plain; charset=UTF-8", "quoted-printable");
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    const CURLcode rc = curl.tryPerform();
    // This code means the server did not offer TLS while it was required; the message says how to
    // allow clear text to a relay on this computer.
    if (rc == CURLE_USE_SSL_FAILED)
        throw std::runtime_error(redactCredentials(
            "sending through " + url + " failed: " + curl.lastError() +
                " (the SMTP password is sent only over TLS; without it only to a relay on this computer, "
                "with " +
                std::string(kAllowPlainSmtpKey) + "=1 in section [" + std::string(kMailSection) +
                "] of Tavrix.ini)",
            password));
    // Every other failure, including an abort through stopping, carries curl's message.
    if (rc != CURLE_OK)
        throw std::runtime_error(
            redactCredentials("sending through " + url + " failed: " + curl.lastError(), password));
}

}  // namespace tavrix
