// tavrixctl task: the tasks of a registered database, through the shared
// task SQL (tasks/task_repository.h), and running one now through the
// service that serves the database (tasks/run_requests.h).
#include <chrono>
#include <iostream>

#include "common/errors.h"
#include "common/task_kinds.h"
#include "config/ini_file.h"
#include "config/mail_defaults.h"
#include "config/time_of_day.h"
#include "ctl/command.h"
#include "ctl/interrupt.h"
#include "ctl/output.h"
#include "ctl/registrations.h"
#include "ctl/run_rows.h"
#include "ctl/schedule_words.h"
#include "ctl/server_time.h"
#include "ctl/task_options.h"
#include "tasks/run_log.h"
#include "tasks/run_requests.h"
#include "tasks/schedule_preview.h"
#include "tasks/task_repository.h"
#include "tasks/task_rules.h"

namespace tavrix::ctl {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kUpcomingRuns = 5;
constexpr size_t kResultWidth = 60;
constexpr milliseconds kRequestPoll{200};

// This machine's time: for the dates of the command line ("today"), read before a connection is
// there. What is compared with stored moments uses the server's time (readServerTime).
DateTime now() {
    return DateTime::fromSystemTime(std::chrono::system_clock::now());
}

JsonValue momentOrNull(const std::optional<DateTime>& moment, const MomentFormat& moments) {
    return moment ? JsonValue(moments(*moment)) : JsonValue();
}

// NEXT_TIME; null for NEVER, which the text shows as "never".
JsonValue nextRunJson(const std::optional<DateTime>& next, const MomentFormat& moments) {
    if (!next || *next >= neverRunTime()) return JsonValue();
    return moments(*next);
}

// The server's clock and how its moments are written out, for the connection's database.
struct ServerMoments {
    ServerTime time;
    MomentFormat format;
};
ServerMoments serverMoments(const Context& context, fb::Database& db) {
    const ServerTime time = readServerTime(db);
    return {time, MomentFormat(context.json, time.utcOffsetMinutes)};
}

std::string shortResult(const JsonValue& row) {
    std::string text = row["result"].asString();
    if (row["error"].isBool() && row["error"].asBool()) text = "ERROR: " + text;
    // Characters, not bytes: cut only before a UTF-8 lead byte.
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++count > kResultWidth) return text.substr(0, i) + "...";
    }
    return text;
}

JsonValue taskSummary(const TaskEntry& entry, const MomentFormat& moments) {
    const TaskRow& task = entry.task;
    JsonValue row = JsonValue::object();
    row.set("id", task.id);
    row.set("name", task.name.value_or(""));
    row.set("kind", taskKindName(task.taskType));
    row.set("schedule_kind", scheduleKindName(task.schedule.scheduleKind));
    row.set("schedule", scheduleInWords(task.schedule, task.eventName));
    row.set("active", task.active.value_or(0) == 1);
    row.set("last_run", momentOrNull(entry.state.lastTime, moments));
    row.set("error", entry.state.errorFlag ? JsonValue(*entry.state.errorFlag != 0) : JsonValue());
    row.set("result", entry.state.lastResult ? JsonValue(*entry.state.lastResult) : JsonValue());
    row.set("next_run", nextRunJson(entry.state.nextTime, moments));
    return row;
}

template <typename Work>
auto withTasks(Context& context, const Arguments& arguments, Work&& work) {
    const int n = registrationOperand(arguments);
    const auto store = openRegistrations(context.iniFile);
    const auto db = connectRegistration(*store, n, context.iniFile);
    return onSchedulerTables(n, [&] { return work(n, *db); });
}

TaskEntry loadTask(TaskRepository& tasks, int n, int id) {
    std::optional<TaskEntry> entry = tasks.load(id);
    if (!entry) throw UserError("database " + std::to_string(n) + " has no task " + std::to_string(id));
    return *entry;
}

int listTasks(Context& context, const Arguments& arguments) {
    return withTasks(context, arguments, [&](int, fb::Database& db) {
        const ServerMoments server = serverMoments(context, db);
        Listing listing({{"id", "ID"},
                         {"name", "NAME"},
                         {"kind", "KIND"},
                         {"schedule", "SCHEDULE"},
                         {"active", "ACTIVE"},
                         {"last_run", "LAST RUN"},
                         {"result", "RESULT", "-", shortResult},
                         {"next_run", "NEXT RUN", "never"}});
        for (const TaskEntry& entry : TaskRepository(db).list())
            listing.addRow() = taskSummary(entry, server.format);
        if (!context.json && listing.empty()) {
            context.out << "No tasks.\n";
            return kExitSuccess;
        }
        listing.print(context.out, context.json);
        return kExitSuccess;
    });
}

// A File task's code with the password of each link (scheme://user:password@host) as "***".
std::string withLinkPasswordsMasked(std::string code) {
    for (size_t scheme = code.find("://"); scheme != std::string::npos;
         scheme = code.find("://", scheme + 3)) {
        const size_t start = scheme + 3;
        const size_t end = code.find_first_of("/ \t\r\n", start);
        const size_t at = code.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at == std::string::npos || at < start) continue;
        const size_t colon = code.find(':', start);
        if (colon == std::string::npos || colon > at) continue;
        code.replace(colon + 1, at - colon - 1, "***");
    }
    return code;
}

// A column's value as the record shows it; the e-mail password only as set
// or not, the password of a File task's link masked.
JsonValue columnJson(const TaskRow& row, size_t column, const MomentFormat& moments) {
    const TaskColumn& info = taskColumns()[column];
    if (equalsIgnoreCase(info.name, "SMTPPassword"))
        return row.smtpPassword && !row.smtpPassword->empty() ? JsonValue("(set)") : JsonValue();
    if (equalsIgnoreCase(info.name, "TASK_CODE") && row.taskCode &&
        row.taskType == storedValue(TaskKind::File))
        return withLinkPasswordsMasked(*row.taskCode);
    const TaskValue value = taskValue(row, column);
    if (std::holds_alternative<std::monostate>(value)) return JsonValue();
    if (const auto* number = std::get_if<int64_t>(&value)) return JsonValue(*number);
    if (const auto* text = std::get_if<std::string>(&value)) return JsonValue(*text);
    if (const auto* real = std::get_if<double>(&value)) return JsonValue(*real);
    const DateTime moment = std::get<DateTime>(value);
    if (info.type == TaskColumnType::Date) return momentText(moment).substr(0, 10);
    if (info.type == TaskColumnType::Time) return momentText(moment).substr(11);
    return moments(moment);
}

int showTask(Context& context, const Arguments& arguments) {
    const int id = taskOperand(arguments);
    return withTasks(context, arguments, [&](int n, fb::Database& db) {
        TaskRepository tasks(db);
        const TaskEntry entry = loadTask(tasks, n, id);
        const ServerMoments server = serverMoments(context, db);
        JsonValue record = taskSummary(entry, server.format);
        JsonValue upcoming = JsonValue::array();
        if (entry.state.nextTime && *entry.state.nextTime < neverRunTime()) {
            upcoming.push(server.format(*entry.state.nextTime));
            for (DateTime moment :
                 nextRunTimes(db, entry.task.schedule, *entry.state.nextTime + DateTime::kOneSecond,
                              kUpcomingRuns - 1))
                upcoming.push(server.format(moment));
        }
        std::string upcomingText;
        for (const JsonValue& moment : upcoming.items())
            upcomingText += (upcomingText.empty() ? "" : ", ") + moment.asString();
        record.set("upcoming",
                   context.json ? upcoming : JsonValue(upcomingText.empty() ? "none" : upcomingText));
        JsonValue columns = JsonValue::object();
        for (size_t c = 0; c < taskColumns().size(); ++c)
            columns.set(taskColumns()[c].name, columnJson(entry.task, c, server.format));
        // A next run that has passed: the service runs it as soon as it serves the database.
        const bool overdue = entry.state.nextTime && *entry.state.nextTime < neverRunTime() &&
                             *entry.state.nextTime < server.time.now;
        if (context.json) {
            record.set("overdue", overdue);
            record.set("columns", std::move(columns));
        } else {
            record.set("next_run", record["next_run"].isNull() ? JsonValue("never")
                                   : overdue ? JsonValue(record["next_run"].asString() + " (overdue)")
                                             : record["next_run"]);
            for (const auto& [name, value] : columns.members()) record.set(name, value);
        }
        printRecord(context.out, record, context.json);
        return kExitSuccess;
    });
}

// "a", "a and b", "a, b and c".
std::string listInWords(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// The entries the save rule waits for, as the options that fill them: the
// folders of an ftp transfer, and the e-mail account. A stored password is
// never typed twice, so its repetition is never missing.
struct EntryOption {
    EntryField field;
    const char* option;
    bool folder;
};
constexpr EntryOption kEntryOptions[] = {
    {EntryField::ScriptDir, "--script-dir", true},
    {EntryField::DoneDir, "--done-dir", true},
    {EntryField::SmtpServer, "--smtp-server", false},
    {EntryField::SmtpAccount, "--smtp-account", false},
    {EntryField::Sender, "--from", false},
    {EntryField::Recipient, "--to", false},
};

void checkEntries(const std::string& which, const TaskRow& task, const MailDefaultsGiven& mail) {
    std::vector<std::string> folders, email;
    TaskEntries entries = storedEntries(task);
    entries.serverByDefault = mail.server;
    entries.senderByDefault = mail.sender;
    for (EntryField missing : missingEntries(entries))
        for (const EntryOption& entry : kEntryOptions)
            if (entry.field == missing) (entry.folder ? folders : email).push_back(entry.option);
    if (!folders.empty())
        throw UserError(which + " fetches its files by ftp and needs " + listInWords(folders));
    if (!email.empty()) throw UserError(which + " sends an e-mail report and needs " + listInWords(email));
}

// The option that sets each run-control and notice column.
constexpr std::pair<TaskField, const char*> kRunControlOptions[] = {
    {TaskField::SendEmail, "--notify"},
    {TaskField::MaxRunSeconds, "--max-run-seconds"},
    {TaskField::RetryCount, "--retries"},
    {TaskField::RetryDelay, "--retry-delay"},
    {TaskField::RetryBackoff, "--retry-backoff"},
    {TaskField::RetryOnTimeout, "--retry-on-timeout"},
    {TaskField::LockWait, "--lock-wait"},
    {TaskField::MisfirePolicy, "--misfire"},
    {TaskField::StartDeadline, "--start-deadline"},
    {TaskField::AfterTask, "--after"},
    {TaskField::AfterWhen, "--after-when"},
    {TaskField::NotifyAfterFailures, "--notify-after"},
    {TaskField::WarnRunSeconds, "--warn-after"},
    {TaskField::WebhookUrl, "--webhook"},
    {TaskField::AlarmAfterMinutes, "--alarm-after"},
};

void throwRunControlProblem(const std::string& which, const TaskProblem& problem) {
    for (const auto& [field, option] : kRunControlOptions)
        if (field == problem.field) throw UserError(which + ": " + problem.message + " (" + option + ")");
    throw UserError(which + ": " + problem.message);
}

// Run control in range; and a task that runs after another: that one
// exists, and the chain neither comes back to the task nor grows too long.
void checkRunControl(fb::Database& db, const std::string& which, const TaskRow& task) {
    if (const std::vector<TaskProblem> problems = runControlProblems(task); !problems.empty())
        throwRunControlProblem(which, problems.front());
    if (!task.afterTask) return;
    TaskChains chains;
    for (const TaskEntry& entry : TaskRepository(db).list(TaskRepository::LastResult::Skip))
        chains[entry.task.id] = entry.task.afterTask;
    if (const std::vector<TaskProblem> problems = chainProblems(task, chains); !problems.empty())
        throw UserError(problems.front().message + " (--after)");
}

// A task is saved as the task editor saves it (tasks/task_rules.h): with the
// entries its options call for, and, when active, with a schedule that can
// run: the database would count it as never due, and saving it would only
// hide the mistake. The schedule is then counted by the database itself,
// which also knows run days that have passed.
void checkCanSave(Context& context, fb::Database& db, const TaskRow& task) {
    const std::string which = task.id ? "task " + std::to_string(task.id) : std::string("the task");
    checkEntries(which, task, mailDefaultsGiven(IniFile(context.iniFile)));
    checkRunControl(db, which, task);
    const std::string noRun = which + " is active, but its schedule has no run to come";
    const std::string noRunToCome = noRun + ": check --schedule and its options, or save it --inactive";
    const std::vector<TaskProblem> problems = scheduleProblems(task);
    if (!problems.empty()) {
        switch (problems.front().field) {
            case TaskField::EventName:
                throw UserError(which + " is active and waits for an event, but names none (--event NAME)");
            case TaskField::Code:
                throw UserError(which + " is active, but has no code (--code or --code-file)");
            case TaskField::WeekDay:
                throw UserError(noRun + ": it needs --week-day (sun, mon, ... sat)");
            case TaskField::Months:
                throw UserError(noRun + ": it needs --months (e.g. jan,apr or all)");
            case TaskField::DayOfMonth:
                throw UserError(noRun + ": it needs --day-of-month or --nth");
            case TaskField::LastRun:
                throw UserError(noRun + ": its --end-run is before its --first-run");
            default:
                throw UserError(noRunToCome);
        }
    }
    if (task.active.value_or(0) != 1 || !isTimeDriven(scheduleKindOf(*task.schedule.scheduleKind))) return;
    if (nextRunTimes(db, task.schedule, readServerTime(db).now, 1).empty()) throw UserError(noRunToCome);
}

// Tasks run as the registration connects: a database made for another
// dialect or character set is worth a word when its tasks are written.
void warnAboutConnection(Context& context, int n, fb::Database& db) {
    const auto store = openRegistrations(context.iniFile);
    for (const std::string& warning : traitWarnings(store->at(n), databaseTraits(db)))
        context.err << "warning: " << warning << "\n";
}

int addTask(Context& context, const Arguments& arguments) {
    const TaskEdits edits(arguments, now(), context.in);
    if (!edits.setsScheduleKind()) throw UsageError("'task add' needs --schedule");
    return withTasks(context, arguments, [&](int n, fb::Database& db) {
        // The first day is the server's today: it counts the schedule in its own time.
        TaskRow row = newTaskRow(readServerTime(db).now);
        // A task typed at a terminal runs until it is told otherwise (--end-run DATE).
        row.schedule.endRun.reset();
        row.taskType = storedValue(TaskKind::Sql);
        row.backupDb = 0;
        row.sendEmail = 0;
        edits.applyTo(row);
        normaliseSchedule(row.schedule);
        TaskRepository tasks(db);
        // A chain is checked with the ID the task will have.
        if (row.afterTask) row.id = tasks.newTaskId();
        checkCanSave(context, db, row);
        tasks.insert(row);
        context.out << "Added task " << row.id << " to database " << n << ".\n";
        warnAboutConnection(context, n, db);
        return kExitSuccess;
    });
}

int setTask(Context& context, const Arguments& arguments) {
    const int id = taskOperand(arguments);
    const TaskEdits edits(arguments, now(), context.in);
    return withTasks(context, arguments, [&](int n, fb::Database& db) {
        TaskRepository tasks(db);
        const TaskEntry original = loadTask(tasks, n, id);
        TaskRow changed = original.task;
        edits.applyTo(changed);
        normaliseSchedule(changed.schedule);
        checkCanSave(context, db, changed);
        if (!tasks.update(original.task, changed))
            throw UserError("database " + std::to_string(n) + " has no task " + std::to_string(id) +
                            " any more");
        context.out << (changed == original.task ? "Task " + std::to_string(id) + " is unchanged.\n"
                                                 : "Changed task " + std::to_string(id) + ".\n");
        warnAboutConnection(context, n, db);
        return kExitSuccess;
    });
}

int setActive(Context& context, const Arguments& arguments, bool active) {
    const int id = taskOperand(arguments);
    return withTasks(context, arguments, [&](int n, fb::Database& db) {
        TaskRepository tasks(db);
        if (active) {
            TaskRow task = loadTask(tasks, n, id).task;
            task.active = 1;
            checkCanSave(context, db, task);
        }
        if (!tasks.setActive(id, active))
            throw UserError("database " + std::to_string(n) + " has no task " + std::to_string(id));
        context.out << "Task " << id << (active ? " is active.\n" : " is inactive.\n");
        return kExitSuccess;
    });
}

int deleteTask(Context& context, const Arguments& arguments) {
    const int id = taskOperand(arguments);
    return withTasks(context, arguments, [&](int n, fb::Database& db) {
        if (!TaskRepository(db).remove(id))
            throw UserError("database " + std::to_string(n) + " has no task " + std::to_string(id));
        context.out << "Deleted task " << id << " and its logged runs.\n";
        return kExitSuccess;
    });
}

// Polls the request until it leaves `from` or the time is up; the state last read. With runningTask,
// the time counts only while that task is not running: a request made during a run is taken when the
// run ends.
RunRequestState waitWhile(fb::Database& db, int64_t request, RunRequestState from,
                          std::optional<milliseconds> limit, std::optional<int> runningTask = std::nullopt) {
    auto deadline = limit ? steady_clock::now() + *limit : steady_clock::time_point::max();
    for (;;) {
        const RunRequestState state = runRequestState(db, request);
        if (state != from) return state;
        if (runningTask && limit && taskRunInProgress(db, *runningTask))
            deadline = steady_clock::now() + *limit;
        if (steady_clock::now() >= deadline) return state;
        if (Interrupts::sleepFor(kRequestPoll)) return state;
    }
}

// Ctrl-C or SIGTERM while the request waits: withdrawn, it cannot run later
// when nobody waits for it any more. One a service has taken runs to its end.
int leaveOnInterrupt(Context& context, fb::Database& db, int64_t request, int id) {
    const std::string head = "tavrixctl task run: interrupted";
    if (runRequestState(db, request) == RunRequestState::Waiting && cancelRunRequest(db, request)) {
        context.err << head << "; the request to run task " << id << " is withdrawn\n";
    } else {
        context.err << head << "; a service has taken the request to run task " << id
                    << ", which runs to its end (request " << request << ")\n";
    }
    return Interrupts::exitStatus();
}

int runTask(Context& context, const Arguments& arguments) {
    const int id = taskOperand(arguments);
    const milliseconds takeLimit(1000LL * arguments.intValue("timeout", 1, 3600).value_or(10));
    const bool wait = arguments.has("wait");
    return withTasks(context, arguments, [&](int n, fb::Database& db) {
        const int64_t lastBefore = lastRunNumber(db);
        if (Interrupts::interrupted()) return Interrupts::exitStatus();
        const int64_t request = requestRunNow(db, id);
        RunRequestState state = waitWhile(db, request, RunRequestState::Waiting, takeLimit, id);
        if (Interrupts::interrupted()) return leaveOnInterrupt(context, db, request, id);
        // Withdrawn, the request cannot run later, when a service comes back
        // and nobody waits for it any more. A service that takes it meanwhile
        // wins: then it runs, and this command follows it.
        if (state == RunRequestState::Waiting && cancelRunRequest(db, request))
            throw UserError(
                "no service has taken the request: is TavrixSvc running and is the database in its "
                "working window?");
        if (state == RunRequestState::Waiting) state = runRequestState(db, request);
        if (!wait) {
            const bool done = state == RunRequestState::Done;
            if (context.json) {
                JsonValue taken = JsonValue::object();
                taken.set("task_id", id);
                taken.set("request", request);
                taken.set("state", done ? "done" : "running");
                context.out << taken.dump() << "\n";
            } else {
                context.out << "Task " << id << " of database " << n << (done ? " has run" : " is running")
                            << " (request " << request << ").\n";
            }
            return kExitSuccess;
        }
        waitWhile(db, request, RunRequestState::Running, std::nullopt);
        if (Interrupts::interrupted()) return leaveOnInterrupt(context, db, request, id);
        RunLogFilter filter;
        filter.taskId = id;
        filter.numberAbove = lastBefore;
        const std::vector<RunLogEntry> runs = readRunLog(db, filter);
        if (runs.empty())
            throw UserError("the run of task " + std::to_string(id) + " left no row in the run log");
        // The last run of the task since the request: the one it asked for.
        const JsonValue row = runRow(runs.back(), serverMoments(context, db).format);
        if (context.json) {
            context.out << row.dump() << "\n";
        } else {
            Listing one = runListing();
            one.addRow() = row;
            one.print(context.out, false);
        }
        return runs.back().error() ? kExitFailure : kExitSuccess;
    });
}

}  // namespace

std::vector<Command> taskCommands() {
    const std::vector<OptionRule> options = taskOptions();
    return {
        {"task list",
         "N",
         "the tasks of registration N's database with their schedules and runs",
         {},
         true,
         listTasks},
        {"task show", "N ID", "every column of task ID, its last run and its next runs", {}, true, showTask},
        {"task add", "N", "add a task (inactive unless --active; needs --schedule)", options, false, addTask},
        {"task set", "N ID", "change task ID; what is not given stays", options, false, setTask},
        {"task enable",
         "N ID",
         "make task ID active",
         {},
         false,
         [](Context& c, const Arguments& a) { return setActive(c, a, true); }},
        {"task disable",
         "N ID",
         "make task ID inactive",
         {},
         false,
         [](Context& c, const Arguments& a) { return setActive(c, a, false); }},
        {"task delete", "N ID", "delete task ID and its logged runs", {}, false, deleteTask},
        {"task run",
         "N ID",
         "have the service that serves the database run task ID now, whatever its schedule",
         {{"timeout", "SECONDS", "how long to wait for a service to take the request (default 10)"},
          {"wait", "", "wait until the run is logged, print it, and exit 1 when it failed"}},
         true,
         runTask},
    };
}

}  // namespace tavrix::ctl
