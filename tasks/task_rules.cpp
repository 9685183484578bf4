/*
 * Checks a task before it is saved. scheduleProblems looks for what would keep an active task's
 * schedule from ever running, runControlProblems looks for run-control and notice values out of
 * range, and chainProblems follows the AFTER_TASK links for self-reference, a missing predecessor,
 * loops and excess depth. missingEntries checks the typed entries besides the schedule, and
 * canSave combines it with the first two checks; chains are checked on their own because they need
 * the other tasks. normaliseSchedule moves a schedule to the values the database counts with. The
 * functions keep no state, and problems come out in the order of the checks.
 */
#include "tasks/task_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <set>

#include "common/date_time.h"
#include "common/task_kinds.h"

namespace tavrix {

namespace {

// Also true for an empty text, so a NULL read through value_or("") counts as blank.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A NULL day fails, as does any value outside 0 to 6.
bool isWeekDay(const std::optional<int32_t>& day) {
    return day && *day >= 0 && *day <= 6;
}

// A NULL SH_TYPE never matches a kind.
bool hasKind(const TaskSchedule& schedule, ScheduleKind kind) {
    return schedule.scheduleKind && *schedule.scheduleKind == storedValue(kind);
}

}  // namespace

std::vector<TaskProblem> scheduleProblems(const TaskRow& task) {
    std::vector<TaskProblem> problems;
    // Only TASK_ACTIVE exactly 1 is checked; NULL and every other value return no problems.
    if (task.active.value_or(0) != 1) return problems;
    const auto add = [&problems](TaskField field, const char* message) {
        problems.push_back({field, message});
    };
    const TaskSchedule& s = task.schedule;
    // Every stored value from Event's to Months' inclusive counts as a known kind; NULL does not.
    const bool known = s.scheduleKind && *s.scheduleKind >= storedValue(ScheduleKind::Event) &&
                       *s.scheduleKind <= storedValue(ScheduleKind::Months);
    if (!known) add(TaskField::ScheduleKind, "Choose the task type.");
    // Only whole days compare, truncated by the casts: a First Run of 45000.75 and a Last Run of
    // 45000.25 both give 45000, so no problem is raised. Event tasks, unknown kinds and a NULL on
    // either side skip this check.
    if (known && !hasKind(s, ScheduleKind::Event) && s.firstRun && s.endRun &&
        static_cast<int64_t>(s.firstRun->days()) > static_cast<int64_t>(s.endRun->days()))
        add(TaskField::LastRun, "Last Run is before First Run.");
    if (hasKind(s, ScheduleKind::Event) && isBlank(task.eventName.value_or("")))
        add(TaskField::EventName, "Name the event that starts the task.");
    // A NULL DAY_OR_WEEK is day-of-month mode, so only an explicit 0 asks for a week day.
    const bool dayOfWeekMode = s.dayOrWeek && *s.dayOrWeek == 0;
    if ((hasKind(s, ScheduleKind::Weeks) || (hasKind(s, ScheduleKind::Months) && dayOfWeekMode)) &&
        !isWeekDay(s.weekDay))
        add(TaskField::WeekDay, "Choose the week day.");
    if (hasKind(s, ScheduleKind::Months)) {
        // Only bits 0 to 11 count, so MONTHS = 4096 (bit 12 alone) names no month; a NULL counts
        // as 0.
        if ((s.months.value_or(0) & 4095) == 0) add(TaskField::Months, "Choose at least one month.");
        // A NULL DAY_OF_MONTH counts as 0 and is reported.
        if (s.dayOfMonth.value_or(0) == 0)
            add(TaskField::DayOfMonth, "There is no day 0: count from 1, or from -1 at the end.");
    }
    // Checked for every active task, whatever its kind.
    if (isBlank(task.taskCode.value_or(""))) add(TaskField::Code, "The task has no code.");
    return problems;
}

namespace {

bool startsWithIgnoringCase(const std::string& text, const char* prefix) {
    const std::string p(prefix);
    // The size check comes first, so std::equal never reads past the end of the text.
    return text.size() >= p.size() && std::equal(p.begin(), p.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string taskName(int32_t id) {
    return id == kNewTaskId ? "the new task" : "task " + std::to_string(id);
}

// Capitalises only the first byte, for messages that begin with a taskName.
std::string capitalised(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

std::vector<TaskProblem> runControlProblems(const TaskRow& task) {
    std::vector<TaskProblem> problems;
    const auto atLeast = [&problems](const std::optional<int32_t>& value, int32_t least, TaskField field,
                                     const char* message) {
        // A NULL passes each range check, because every lambda tests for a value before comparing.
        if (value && *value < least) problems.push_back({field, message});
    };
    const auto within = [&problems](const std::optional<int32_t>& value, int32_t least, int32_t most,
                                    TaskField field, const char* message) {
        if (value && (*value < least || *value > most)) problems.push_back({field, message});
    };
    using F = TaskField;
    within(task.sendEmail, 0, 3, F::SendEmail,
           "Reporting is 0 never, 1 every run, 2 failures only or 3 failures and the recovery.");
    atLeast(task.maxRunSeconds, 0, F::MaxRunSeconds, "The time limit cannot be negative.");
    atLeast(task.retryCount, 0, F::RetryCount, "The number of retries cannot be negative.");
    atLeast(task.retryDelay, 0, F::RetryDelay, "The retry delay cannot be negative.");
    // Written as !(x >= 1.0) so that a NaN fails as well as any value below 1.
    if (task.retryBackoff && !(*task.retryBackoff >= 1.0))
        problems.push_back({F::RetryBackoff, "The retry backoff is a factor of 1 or more."});
    within(task.retryOnTimeout, 0, 1, F::RetryOnTimeout, "Retry on time-out is 0 no or 1 yes.");
    atLeast(task.lockWaitSeconds, 0, F::LockWait, "The lock wait cannot be negative.");
    within(task.misfirePolicy, 0, 1, F::MisfirePolicy,
           "Missed runs are 0 (run once, late) or 1 (skip to the next time).");
    atLeast(task.startDeadline, 0, F::StartDeadline, "The start deadline cannot be negative.");
    within(task.afterWhen, 0, 2, F::AfterWhen, "When is 0 on success, 1 on failure or 2 either way.");
    atLeast(task.notifyAfterFailures, 0, F::NotifyAfterFailures,
            "The failures before a notice cannot be negative.");
    atLeast(task.warnRunSeconds, 0, F::WarnRunSeconds, "The warning time cannot be negative.");
    const std::string webhook = task.webhookUrl.value_or("");
    if (!isBlank(webhook) && !startsWithIgnoringCase(webhook, "http://") &&
        !startsWithIgnoringCase(webhook, "https://"))
        problems.push_back({F::WebhookUrl, "The webhook is an http:// or https:// address."});
    atLeast(task.alarmAfterMinutes, 0, F::AlarmAfterMinutes, "The alarm time cannot be negative.");
    return problems;
}

namespace {

// Follows AFTER_TASK from the task; the tasks passed, the task itself first.
// Stops at a task without a predecessor, at one that does not exist (not
// listed), or at the first task met twice, which is listed again last.
std::vector<int32_t> predecessors(int32_t id, const TaskChains& chains) {
    // Example: with chains {5: 3, 3: 7, 7: NULL}, starting from 5 the path is 5, 3, 7 and the walk
    // stops at 7, which has no predecessor. With {5: 3, 3: 5} the path is 5, 3, 5.
    std::vector<int32_t> path{id};
    std::set<int32_t> seen{id};
    for (auto at = chains.find(id); at != chains.end() && at->second; at = chains.find(path.back())) {
        const int32_t before = *at->second;
        // A predecessor with no entry in chains ends the path without being listed, so the last
        // task listed is treated as the first of its chain.
        if (chains.find(before) == chains.end()) break;
        path.push_back(before);
        // The repeated task has already been pushed, so it ends the path. This is how callers
        // detect a loop.
        if (!seen.insert(before).second) break;
    }
    return path;
}

// "task 5 runs after task 3, which runs after task 7"
std::string chainInWords(const std::vector<int32_t>& path) {
    // The path is never empty, because predecessors always starts it with the task.
    std::string text = taskName(path.front());
    for (size_t i = 1; i < path.size(); ++i)
        text += (i == 1 ? " runs after " : ", which runs after ") + taskName(path[i]);
    return text;
}

// The task deepest behind `id` among its followers, and how many links behind.
std::pair<int32_t, int> deepestFollower(int32_t id, const TaskChains& chains) {
    // Breadth-first walk over followers, which are the entries whose AFTER_TASK is the current
    // task. Every queued task scans the whole map once. seen stops loops. Because the comparison
    // is strict, the first task reached at the greatest depth wins, and a task with no followers
    // returns itself and 0.
    std::pair<int32_t, int> deepest{id, 0};
    std::set<int32_t> seen{id};
    std::deque<std::pair<int32_t, int>> queue{{id, 0}};
    while (!queue.empty()) {
        const auto [at, links] = queue.front();
        queue.pop_front();
        if (links > deepest.second) deepest = {at, links};
        for (const auto& [follower, before] : chains)
            if (before == at && seen.insert(follower).second) queue.emplace_back(follower, links + 1);
    }
    return deepest;
}

}  // namespace

std::vector<TaskProblem> chainProblems(const TaskRow& task, const TaskChains& chains) {
    // A task without AFTER_TASK has no chain problem.
    if (!task.afterTask) return {};
    const std::string which = taskName(task.id);
    if (*task.afterTask == task.id)
        return {{TaskField::AfterTask, capitalised(which) + " cannot run after itself."}};
    // The predecessor must be a key of chains. An entry whose value is NULL still counts as an
    // existing task.
    if (chains.find(*task.afterTask) == chains.end())
        return {{TaskField::AfterTask, capitalised(which) + " runs after " + taskName(*task.afterTask) +
                                           ", which does not exist."}};
    // Works on a copy in which the task's own link is the one given. A new task is added under
    // kNewTaskId.
    TaskChains links = chains;
    links[task.id] = task.afterTask;
    const std::vector<int32_t> path = predecessors(task.id, links);
    // A loop through the task itself. Example: task 5 after 3 with chains {3: 5} gives the path 5,
    // 3, 5.
    if (path.size() > 1 && path.back() == task.id)
        return {{TaskField::AfterTask,
                 capitalised(chainInWords(path)) + ": a chain may not come back to a task."}};
    // A loop among the task's predecessors that does not include the task. Example: 5 after 3 with
    // {3: 7, 7: 3} gives 5, 3, 7, 3; the last 3 appears twice, so the chain has no first task.
    if (std::count(path.begin(), path.end(), path.back()) > 1)
        return {{TaskField::AfterTask, capitalised(chainInWords(path)) + ": that chain comes back to " +
                                           taskName(path.back()) + " and never starts."}};
    // With no loop, path.back() is the chain's first task. Example: path 5, 3, 7 gives behindFirst
    // 2; a follower two links behind 5 gives behindTask 2, so that follower stands 4 behind 7.
    // That is within kMaxChainDepth of 16, while a total of 17 is reported.
    const int behindFirst = static_cast<int>(path.size()) - 1;
    const auto [deepest, behindTask] = deepestFollower(task.id, links);
    if (behindFirst + behindTask > kMaxChainDepth)
        return {{TaskField::AfterTask, "In the chain that starts with " + taskName(path.back()) + ", " +
                                           taskName(deepest) + " would stand " +
                                           std::to_string(behindFirst + behindTask) +
                                           " tasks behind it; a chain may hold at most " +
                                           std::to_string(kMaxChainDepth) + " behind its first task."}};
    return {};
}

bool normaliseSchedule(TaskSchedule& schedule) {
    bool changed = false;
    const double interval = schedule.timeInterval ? schedule.timeInterval->days() : 0.0;
    // The interval in days times 86,400,000 gives milliseconds. Thirty seconds (about 0.000347
    // days) is 30000 ms, below 60000, so it becomes one minute. A NULL interval counts as 0 and is
    // also set.
    if (hasKind(schedule, ScheduleKind::Interval) && std::llround(interval * 86400000.0) < 60000) {
        schedule.timeInterval = DateTime(DateTime::kOneMinute);
        changed = true;
    }
    // Applies only in week-day mode (DAY_OR_WEEK 0; NULL is day mode). 7 becomes 4 and -6 becomes
    // -4; values from -4 to 4, 0 included, are left alone.
    if (hasKind(schedule, ScheduleKind::Months) && schedule.dayOrWeek && *schedule.dayOrWeek == 0 &&
        schedule.dayOfMonth && (*schedule.dayOfMonth > 4 || *schedule.dayOfMonth < -4)) {
        schedule.dayOfMonth = std::clamp(*schedule.dayOfMonth, -4, 4);
        changed = true;
    }
    return changed;
}

TaskEntries storedEntries(const TaskRow& task) {
    TaskEntries entries;
    // The password fields and both byDefault flags keep their defaults (empty and false); the
    // caller fills them in.
    entries.taskKind = task.taskType;
    entries.code = task.taskCode.value_or("");
    entries.scriptDir = task.scriptDir.value_or("");
    entries.doneDir = task.scriptDoneDir.value_or("");
    // Any nonzero SEND_EMAIL turns the report on, an out-of-range one included; runControlProblems
    // reports the range.
    entries.sendEmail = task.sendEmail.value_or(0) != 0;
    entries.smtpServer = task.smtpServer.value_or("");
    entries.smtpAccount = task.smtpAccount.value_or("");
    entries.sender = task.ownEmailAddress.value_or("");
    entries.recipient = task.emailToAddress.value_or("");
    return entries;
}

bool transfersByFtp(const TaskEntries& task) {
    // A case-sensitive substring test anywhere in the code: "sftp_get" matches and "FTP" does not.
    return task.taskKind && *task.taskKind == storedValue(TaskKind::File) &&
           task.code.find("ftp") != std::string::npos;
}

std::vector<EntryField> missingEntries(const TaskEntries& task) {
    std::vector<EntryField> missing;
    if (transfersByFtp(task)) {
        if (task.scriptDir.empty()) missing.push_back(EntryField::ScriptDir);
        if (task.doneDir.empty()) missing.push_back(EntryField::DoneDir);
    }
    if (task.sendEmail) {
        // A task that names no server mails through [Mail]'s, with its login.
        const bool defaultServer = task.smtpServer.empty() && task.serverByDefault;
        if (task.smtpServer.empty() && !defaultServer) missing.push_back(EntryField::SmtpServer);
        if (task.smtpAccount.empty() && !defaultServer) missing.push_back(EntryField::SmtpAccount);
        // The two typed passwords must be equal. Both empty also passes, as for a stored row from
        // storedEntries.
        if (task.password != task.repeatedPassword) missing.push_back(EntryField::SmtpPassword);
        if (task.sender.empty() && !task.senderByDefault) missing.push_back(EntryField::Sender);
        if (task.recipient.empty()) missing.push_back(EntryField::Recipient);
    }
    return missing;
}

bool canSave(const TaskEntries& entries, const TaskRow& task) {
    // Chain checks are not part of this rule. The && stops at the first failing check.
    return missingEntries(entries).empty() && scheduleProblems(task).empty() &&
           runControlProblems(task).empty();
}

bool isNeverDue(double days) {
    // Any day count in year 9999 or later counts, not only 9999-12-31: both 2958465 and 2958100
    // return true.
    return DateTime(days).parts().year >= 9999;
}

}  // namespace tavrix
