/*
 * Turns the options of task add and task set into deferred edits of a TaskRow. The TaskEdits
 * constructor reads and checks every option at once, throwing UsageError before any database is
 * touched, and records each accepted value as a closure in edits_; readRunControl adds the
 * run-control and notice options the same way. applyTo later runs the closures in order on a row,
 * then encodes a newly given e-mail password for the row's final server, port and account, or
 * rebinds a kept one. The word none, in any case, stands for NULL in most nullable columns.
 */
#include "ctl/task_options.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>

#include "common/task_kinds.h"
#include "common/text.h"
#include "config/config_types.h"
#include "config/smtp_password.h"
#include "ctl/moment_input.h"
#include "ctl/password_input.h"
#include "fb/charset_text.h"
#include "fb/error.h"

namespace tavrix::ctl {

namespace {

// The position of each word is both the month's index 0..11 and its bit in the MONTHS mask.
constexpr std::array<const char*, 12> kMonthWords = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};

// Accepts the kind's name in any case or its stored number written in decimal, so both "Weeks" and
// the digits of storedValue(ScheduleKind::Weeks) select the same kind.
int scheduleKindOption(const std::string& text) {
    const std::string word = toLowerAscii(text);
    const std::array<std::pair<const char*, ScheduleKind>, 5> kinds = {{{"event", ScheduleKind::Event},
                                                                        {"interval", ScheduleKind::Interval},
                                                                        {"days", ScheduleKind::Days},
                                                                        {"weeks", ScheduleKind::Weeks},
                                                                        {"months", ScheduleKind::Months}}};
    for (const auto& [name, kind] : kinds)
        if (word == name || word == std::to_string(storedValue(kind))) return storedValue(kind);
    throw UsageError("--schedule must be event, interval, days, weeks or months, not \"" + text + "\"");
}

// As for the schedule: the name in any case or its digit, "file" and "2" giving the same stored
// value.
int taskTypeOption(const std::string& text) {
    const std::string word = toLowerAscii(text);
    if (word == "sql" || word == "0") return storedValue(TaskKind::Sql);
    if (word == "script" || word == "1") return storedValue(TaskKind::Script);
    if (word == "file" || word == "2") return storedValue(TaskKind::File);
    throw UsageError("--type must be sql, script or file, not \"" + text + "\"");
}

// Matches the entry of kWeekDays, its first three letters, or the day's index written as a digit,
// all without regard to case.
int weekDayOption(const std::string& text) {
    const std::string word = toLowerAscii(text);
    for (int day = 0; day < 7; ++day) {
        const std::string name = toLowerAscii(kWeekDays[day]);
        if (word == name || word == name.substr(0, 3) || word == std::to_string(day)) return day;
    }
    throw UsageError("--week-day must be sun, mon, ... sat (or 0 Sunday .. 6 Saturday), not \"" + text +
                     "\"");
}

// word is one piece of the list, trimmed and matched without case; text is the whole option,
// quoted in the error message. The result is 0-based: "3" gives 2.
int monthNumber(const std::string& word, const std::string& text) {
    const std::string lower = toLowerAscii(trimmed(word));
    for (int m = 0; m < 12; ++m)
        if (lower == kMonthWords[m] || lower == std::to_string(m + 1)) return m;
    throw UsageError("--months: \"" + word + "\" is not a month (jan .. dec or 1 .. 12) in \"" + text + "\"");
}

// "all", "jan,apr,jul,oct", "1-3,10": the bits of MONTHS.
int monthsOption(const std::string& text) {
    // 0xFFF sets bits 0..11, one for each month.
    if (toLowerAscii(text) == "all") return 0xFFF;
    int bits = 0;
    std::istringstream list(text);
    // Each comma-separated item is one month or a range. "1-3,10" sets bits 0, 1, 2 and 9: 0x207.
    // A range wraps past December: "nov-feb" walks 10, 11, 0, 1.
    for (std::string item; std::getline(list, item, ',');) {
        const size_t dash = item.find('-');
        const int first = monthNumber(item.substr(0, dash), text);
        const int last = dash == std::string::npos ? first : monthNumber(item.substr(dash + 1), text);
        // m cycles modulo 12 and last lies in 0..11, so the loop ends within twelve steps; first
        // == last sets one bit.
        for (int m = first;; m = (m + 1) % 12) {
            bits |= 1 << m;
            if (m == last) break;
        }
    }
    // An empty item such as in "jan,,feb" already throws in monthNumber, so only an empty text,
    // which yields no item at all, ends here.
    if (bits == 0) throw UsageError("--months names no month");
    return bits;
}

bool isNone(const std::string& text) {
    return toLowerAscii(text) == "none";
}

// A whole number of at least 0, or none: NULL.
std::optional<int32_t> countOption(const std::string& text, const std::string& option) {
    // Anything but none goes to parseInt over 0..INT_MAX, with option naming the option in its
    // messages.
    if (isNone(text)) return std::nullopt;
    return parseInt(text, 0, INT_MAX, option);
}

// A factor of 1 or more (2, 1.5), or none: NULL.
std::optional<double> backoffOption(const std::string& text) {
    if (isNone(text)) return std::nullopt;
    char* end = nullptr;
    // errno is cleared so that an out-of-range strtod result is seen as ERANGE.
    errno = 0;
    const double factor = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // text.empty() is tested first so that end, still null for an empty text, is never read. *end
    // rejects trailing characters as in "2x", isfinite rejects infinity and NaN, and the range is
    // 1..1e6.
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(factor) || factor < 1 || factor > 1e6)
        throw UsageError("--retry-backoff must be a factor of 1 or more (like 2 or 1.5), not \"" + text +
                         "\"");
    return factor;
}

// One of the words, stored as its position; none: NULL.
std::optional<int32_t> wordOption(const std::string& text, const std::string& option,
                                  std::initializer_list<const char*> words) {
    // The value is the word's position in words, and that position written as digits is accepted
    // too: for --misfire, "skip" and "1" both give 1. The error lists the words in order.
    if (isNone(text)) return std::nullopt;
    const std::string word = toLowerAscii(text);
    int32_t value = 0;
    std::string list;
    for (const char* candidate : words) {
        if (word == candidate || word == std::to_string(value)) return value;
        list += (list.empty() ? "" : ", ") + std::string(candidate);
        ++value;
    }
    throw UsageError(option + " must be " + list + " or none, not \"" + text + "\"");
}

// A text, or none: NULL.
std::optional<std::string> textOrNone(const std::string& text) {
    // Only the word none, in any case, gives NULL; any other text, even empty, is kept as given.
    if (isNone(text)) return std::nullopt;
    return text;
}

std::string readCodeFile(const std::string& path, std::istream& in) {
    // "-" reads the given stream to its end; a file is opened in binary mode so its bytes reach
    // the task code without newline translation.
    if (path == "-") return std::string(std::istreambuf_iterator<char>(in), {});
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError("--code-file: cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The e-mail password is stored as WIN1251 bytes, the column's character set.
std::string passwordAsWin1251(const std::string& text) {
    // A UTF-8 text with a character outside WIN1251 becomes a UsageError rather than an fb::Error.
    try {
        return fb::utf8ToWin1251(text);
    } catch (const fb::Error&) {
        throw UsageError("the e-mail password holds a character that WIN1251 cannot hold");
    }
}

}  // namespace

// Options with an empty value name are flags; on/off pairs such as active and inactive are checked
// against each other in TaskEdits.
std::vector<OptionRule> taskOptions() {
    return {
        {"name", "TEXT", "the task's name"},
        {"active", "", "the service runs the task"},
        {"inactive", "", "the service leaves the task alone"},
        {"schedule", "KIND", "event, interval, days, weeks or months"},
        {"first-run", "DATE", "the first day it may run: YYYY-MM-DD, today, tomorrow, +DAYS"},
        {"end-run", "DATE", "the last day it may run, or none (a new task: none)"},
        {"event", "NAME", "the event that starts it (schedule event)"},
        {"interval", "HH:MM", "the time between runs (schedule interval)"},
        {"at", "HH:MM", "the time of day (schedules days, weeks, months)"},
        {"every", "N", "every N days or weeks (schedules days, weeks)"},
        {"week-day", "DAY", "sun, mon, ... sat (schedules weeks, months with --nth)"},
        {"months", "LIST", "all, or months like jan,apr,jul,oct or 1-3 (schedule months)"},
        {"day-of-month", "D", "on day D of the month; -1 the last day, -2 the one before (schedule months)"},
        {"nth", "N", "on the N-th --week-day of the month; -1 the last (schedule months)"},
        {"type", "TYPE", "sql (one statement), script, or file (a script file or FTP link)"},
        {"code", "TEXT", "the task's code: SQL, a script, or for type file the file name or link"},
        {"code-file", "PATH", "read the code from a file, - for standard input"},
        {"backup", "", "back up the database before the run"},
        {"no-backup", "", "no backup before the run"},
        {"script-dir", "PATH", "the folder of script files (type file)"},
        {"done-dir", "PATH", "where script files go once run (type file)"},
        {"email", "", "send an e-mail report of each run"},
        {"no-email", "", "send no e-mail report"},
        {"smtp-server", "HOST", "the mail server"},
        {"smtp-port", "PORT", "its port"},
        {"smtp-account", "NAME", "the account on the mail server"},
        {"smtp-password-stdin", "", "read the account's password from standard input"},
        {"smtp-password-env", "NAME", "read the account's password from the environment variable NAME"},
        {"smtp-password-prompt", "", "ask for the account's password on the terminal"},
        {"from", "ADDRESS", "the sender's address"},
        {"to", "ADDRESSES", "the recipients' addresses"},
        {"subject", "TEXT", "the beginning of the report's subject"},
        {"body", "TEXT", "the beginning of the report's text"},
        // Run control and notices; none stores NULL, the behaviour of a task without them.
        {"max-run-seconds", "SECONDS", "cut a run off after this long (0 or none: no limit)"},
        {"retries", "N", "try a failed run again up to N times (0 or none: never)"},
        {"retry-delay", "SECONDS", "wait this long before a retry (none: 60)"},
        {"retry-backoff", "FACTOR",
         "each further retry waits FACTOR times longer, at most an hour (none: 1)"},
        {"retry-on-timeout", "", "retry a run cut off by its time limit too"},
        {"no-retry-on-timeout", "", "never retry a run cut off by its time limit"},
        {"lock-wait", "SECONDS", "wait up to this long for a locked row (0 or none: fail at once)"},
        {"misfire", "POLICY", "a run whose time passed while it could not start: run (once, late) or skip"},
        {"start-deadline", "MINUTES", "skip a run not started this long after its time (0 or none: never)"},
        {"group", "NAME", "at most one run of the tasks of group NAME at a time (none: no group)"},
        {"after", "ID", "run after task ID ends as --after-when says (none: after no task)"},
        {"after-when", "WHEN", "success, failure or either (none: success)"},
        {"notify", "WHEN",
         "e-mail reports: never, always, failures, or recovery (failures and the first "
         "success after one)"},
        {"notify-after", "N", "report failures from the N-th in a row on (none: 1)"},
        {"warn-after", "SECONDS", "one notice when a run still runs after this long (0 or none: never)"},
        {"webhook", "URL", "post the notices to this http or https address too (none: no webhook)"},
        {"alarm-after", "MINUTES", "an alarm when the last success is older than this (0 or none: never)"},
    };
}

TaskEdits::TaskEdits(const Arguments& arguments, DateTime now, std::istream& in) {
    // An on/off flag pair: 1 for on, 0 for off, empty when neither is given, and a UsageError when
    // both are.
    const auto pair = [&](const char* on, const char* off) -> std::optional<int32_t> {
        if (arguments.has(on) && arguments.has(off))
            throw UsageError(std::string("give --") + on + " or --" + off + ", not both");
        if (arguments.has(on)) return 1;
        if (arguments.has(off)) return 0;
        return std::nullopt;
    };
    const auto text = [&](const char* name) { return arguments.value(name); };
    // Closures are appended in the order of the code below, and applyTo runs them in that order;
    // each captures its value by copy, so it does not read arguments when it runs.
    const auto edit = [this](auto change) { edits_.emplace_back(std::move(change)); };
    if (arguments.has("code") && arguments.has("code-file"))
        throw UsageError("give --code or --code-file, not both");
    if (arguments.has("day-of-month") && arguments.has("nth"))
        throw UsageError("give --day-of-month or --nth, not both");
    const std::optional<SecretSource> smtpPassword = secretSourceOf(arguments, "smtp-password");
    // Standard input can be read only once, so the code and the password cannot both come from it.
    if (smtpPassword && smtpPassword->fromStdin && text("code-file") == "-")
        throw UsageError("--code-file - and --smtp-password-stdin cannot both read standard input");

    if (auto v = text("name")) edit([v](TaskRow& r) { r.name = *v; });
    if (auto v = pair("active", "inactive")) edit([v](TaskRow& r) { r.active = *v; });
    if (auto v = text("schedule")) {
        const int kind = scheduleKindOption(*v);
        // Recorded for setsScheduleKind(), which tells the caller whether this command line chose
        // a schedule kind.
        setsScheduleKind_ = true;
        edit([kind](TaskRow& r) { r.schedule.scheduleKind = kind; });
    }
    if (auto v = text("first-run")) {
        // Relative dates such as today or +DAYS are resolved against the now given to the
        // constructor.
        const DateTime date = parseDateOption(*v, now, "--first-run");
        edit([date](TaskRow& r) { r.schedule.firstRun = date; });
    }
    if (auto v = text("end-run")) {
        std::optional<DateTime> date;
        // none leaves date empty, which stores NULL as the end of the run.
        if (toLowerAscii(*v) != "none") date = parseDateOption(*v, now, "--end-run");
        edit([date](TaskRow& r) { r.schedule.endRun = date; });
    }
    if (auto v = text("event")) edit([v](TaskRow& r) { r.eventName = *v; });
    if (auto v = text("interval")) {
        const DateTime time = parseTimeOption(*v, "--interval");
        edit([time](TaskRow& r) { r.schedule.timeInterval = time; });
    }
    if (auto v = text("at")) {
        const DateTime time = parseTimeOption(*v, "--at");
        edit([time](TaskRow& r) { r.schedule.absoluteTime = time; });
    }
    // --every must be a whole number in 1..100000.
    if (auto v = arguments.intValue("every", 1, 100000))
        edit([v](TaskRow& r) { r.schedule.dateInterval = *v; });
    if (auto v = text("week-day")) {
        const int day = weekDayOption(*v);
        edit([day](TaskRow& r) { r.schedule.weekDay = day; });
    }
    if (auto v = text("months")) {
        const int bits = monthsOption(*v);
        edit([bits](TaskRow& r) { r.schedule.months = bits; });
    }
    // --day-of-month and --nth share the columns dayOrWeek and dayOfMonth: a day gives dayOrWeek
    // 1, an nth weekday gives 0, which is why the two options exclude each other above. 0 is
    // refused; -1 means the last day.
    if (auto v = arguments.intValue("day-of-month", -31, 31)) {
        if (*v == 0) throw UsageError("--day-of-month must not be 0");
        edit([v](TaskRow& r) {
            r.schedule.dayOrWeek = 1;
            r.schedule.dayOfMonth = *v;
        });
    }
    // -4..4 without 0, -1 being the last such weekday of the month.
    if (auto v = arguments.intValue("nth", -4, 4)) {
        if (*v == 0) throw UsageError("--nth must not be 0");
        edit([v](TaskRow& r) {
            r.schedule.dayOrWeek = 0;
            r.schedule.dayOfMonth = *v;
        });
    }
    if (auto v = text("type")) {
        const int type = taskTypeOption(*v);
        edit([type](TaskRow& r) { r.taskType = type; });
    }
    if (auto v = text("code")) edit([v](TaskRow& r) { r.taskCode = *v; });
    if (auto v = text("code-file")) {
        std::string code = readCodeFile(*v, in);
        edit([code](TaskRow& r) { r.taskCode = code; });
    }
    if (auto v = pair("backup", "no-backup")) edit([v](TaskRow& r) { r.backupDb = *v; });
    if (auto v = text("script-dir")) edit([v](TaskRow& r) { r.scriptDir = *v; });
    if (auto v = text("done-dir")) edit([v](TaskRow& r) { r.scriptDoneDir = *v; });
    // --email, --no-email and --notify all write sendEmail, so they cannot be combined.
    if (arguments.has("notify") && (arguments.has("email") || arguments.has("no-email")))
        throw UsageError("give --notify, or --email or --no-email, not both");
    if (auto v = pair("email", "no-email")) edit([v](TaskRow& r) { r.sendEmail = *v; });
    if (auto v = text("notify")) {
        // never, always, failures and recovery store 0..3, so --email (1) matches always and
        // --no-email (0) matches never; none stores NULL.
        const auto when = wordOption(*v, "--notify", {"never", "always", "failures", "recovery"});
        edit([when](TaskRow& r) { r.sendEmail = when; });
    }
    if (auto v = text("smtp-server")) edit([v](TaskRow& r) { r.smtpServer = *v; });
    if (auto v = arguments.intValue("smtp-port", 1, 65535)) edit([v](TaskRow& r) { r.smtpPort = *v; });
    if (auto v = text("smtp-account")) edit([v](TaskRow& r) { r.smtpAccount = *v; });
    // The password is read now, from stdin, the environment or the terminal, and converted to
    // WIN1251. Since WIN1251 has one byte per character, the size compared with
    // kSmtpPasswordMaxLength is a character count.
    if (smtpPassword) {
        const std::string clear = passwordAsWin1251(readSecret(*smtpPassword, "e-mail password", in));
        if (static_cast<int>(clear.size()) > kSmtpPasswordMaxLength)
            throw UsageError("the e-mail password is longer than " + std::to_string(kSmtpPasswordMaxLength) +
                             " characters");
        smtpPassword_ = clear;  // encoded in applyTo, for the server the row ends up with
    }
    if (auto v = text("from")) edit([v](TaskRow& r) { r.ownEmailAddress = *v; });
    if (auto v = text("to")) edit([v](TaskRow& r) { r.emailToAddress = *v; });
    if (auto v = text("subject")) edit([v](TaskRow& r) { r.subjectBeginTemplate = *v; });
    if (auto v = text("body")) edit([v](TaskRow& r) { r.bodyBeginTemplate = *v; });
    // Run and notice options are read last, after every check above has passed.
    readRunControl(arguments);
}

// Each option listed here that is present is read as a count, either none or 0..INT_MAX, and
// stored through its member pointer into the matching column.
void TaskEdits::readRunControl(const Arguments& arguments) {
    const auto edit = [this](auto change) { edits_.emplace_back(std::move(change)); };
    // The whole-number options, each to its column.
    const std::pair<const char*, std::optional<int32_t> TaskRow::*> counts[] = {
        {"max-run-seconds", &TaskRow::maxRunSeconds}, {"retries", &TaskRow::retryCount},
        {"retry-delay", &TaskRow::retryDelay},        {"lock-wait", &TaskRow::lockWaitSeconds},
        {"start-deadline", &TaskRow::startDeadline},  {"notify-after", &TaskRow::notifyAfterFailures},
        {"warn-after", &TaskRow::warnRunSeconds},     {"alarm-after", &TaskRow::alarmAfterMinutes},
    };
    for (const auto& [name, column] : counts)
        if (auto v = arguments.value(name)) {
            const std::optional<int32_t> count = countOption(*v, std::string("--") + name);
            edit([count, column](TaskRow& r) { r.*column = count; });
        }
    if (auto v = arguments.value("retry-backoff")) {
        const std::optional<double> factor = backoffOption(*v);
        edit([factor](TaskRow& r) { r.retryBackoff = factor; });
    }
    if (arguments.has("retry-on-timeout") && arguments.has("no-retry-on-timeout"))
        throw UsageError("give --retry-on-timeout or --no-retry-on-timeout, not both");
    // retryOnTimeout becomes 1 or 0 as a flag; it is left unchanged when neither flag is given.
    if (arguments.has("retry-on-timeout")) edit([](TaskRow& r) { r.retryOnTimeout = 1; });
    if (arguments.has("no-retry-on-timeout")) edit([](TaskRow& r) { r.retryOnTimeout = 0; });
    if (auto v = arguments.value("misfire")) {
        const auto policy = wordOption(*v, "--misfire", {"run", "skip"});
        edit([policy](TaskRow& r) { r.misfirePolicy = policy; });
    }
    if (auto v = arguments.value("group")) {
        const std::optional<std::string> group = textOrNone(*v);
        edit([group](TaskRow& r) { r.exclusiveGroup = group; });
    }
    if (auto v = arguments.value("after")) {
        std::optional<int32_t> id;
        // Any whole number in INT_MIN+1..INT_MAX is accepted as the task id; none stores NULL.
        if (!isNone(*v)) id = parseInt(*v, INT_MIN + 1, INT_MAX, "--after");
        edit([id](TaskRow& r) { r.afterTask = id; });
    }
    if (auto v = arguments.value("after-when")) {
        // success, failure and either are stored as 0, 1 and 2.
        const auto when = wordOption(*v, "--after-when", {"success", "failure", "either"});
        edit([when](TaskRow& r) { r.afterWhen = when; });
    }
    if (auto v = arguments.value("webhook")) {
        const std::optional<std::string> url = textOrNone(*v);
        edit([url](TaskRow& r) { r.webhookUrl = url; });
    }
}

namespace {

// A missing server or account becomes "" and a missing port 0, so rows without them still compare
// as a binding.
SmtpBinding smtpBindingOf(const TaskRow& row) {
    return {row.smtpServer.value_or(""), row.smtpPort.value_or(0), row.smtpAccount.value_or("")};
}

}  // namespace

// A stored e-mail password belongs to the row's server, port and account: a
// new one is encoded for them, and a kept one follows when they change.
void TaskEdits::applyTo(TaskRow& row) const {
    // The binding is taken before the edits and again after them, so a change of server, port or
    // account is seen.
    const SmtpBinding before = smtpBindingOf(row);
    for (const auto& change : edits_) change(row);
    const SmtpBinding after = smtpBindingOf(row);
    // A password given on this command line wins and is encoded for the new binding; otherwise a
    // stored one is carried from the old binding to the new. A row without a password is left
    // without one.
    if (smtpPassword_)
        row.smtpPassword = encodeSmtpPassword(*smtpPassword_, after);
    else if (row.smtpPassword)
        row.smtpPassword = rebindSmtpPassword(*row.smtpPassword, before, after);
}

}  // namespace tavrix::ctl
