// The fault drill: the service (TavrixSvc, as installed: a process of its own
// with its Tavrix.ini) against a private Firebird server that the drill kills,
// stops, freezes and restarts, on every-minute tasks of the real clock. Each
// scenario watches the minutes it lasts and counts the log rows of every due
// minute; one table sums them up:
//
//   due runs      due minutes watched (event posts for an event task)
//   logged runs   SHD$LOG rows of those minutes
//   lost          due minutes without a row while the database was reachable
//                 (a run cut by the fault and reported in the service log is
//                 counted as reported, not lost)
//   doubled       rows beyond the first of a minute
//   recover       seconds from the server's (or file's) return to the next
//                 logged run; for a stop, seconds from the request to the end
//
// Targets: nothing doubled, nothing lost while the server was reachable,
// recovery within 65 s of the server's return, the healthy database's runs no
// later than usual while another one stalls, a stop within 10 s with the cut
// run logged as failed.
//
// The service's clock set seven minutes ahead of the server's (libfaketime)
// is one more scenario: the due minutes are the server's.
//
// Usage: fault_drill [--quick] [--serial] [--only NAME]
//   --quick   fewer minutes per scenario (about 4 minutes in all; 7 without)
//   --serial  one scenario after another instead of all at once
//   --only    the scenarios whose name contains NAME
// Needs the installed Firebird server program (firebird3.0-server); never
// touches the machine's own server.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/date_time.h"
#include "config/cipher_key.h"
#include "config/registration.h"
#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/support/private_server.h"
#include "tests/support/scheduler_database.h"
#include "tests/support/sql_helpers.h"

extern char** environ;

namespace tavrix {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PrivateServer;
using test::StallingSocket;

constexpr double kSecond = DateTime::kOneSecond;
constexpr double kMinute = DateTime::kOneMinute;
constexpr double kRecoveryTarget = 65;  // s after the server's return
constexpr double kLatenessTarget = 5;   // s after the due minute: "no later than usual"
constexpr double kStopTarget = 10;      // s from the stop request to the end

bool gQuick = false;

DateTime now() {
    return DateTime::fromSystemTime(std::chrono::system_clock::now());
}

double secondsBetween(DateTime from, DateTime to) {
    return (to - from) * 86400.0;
}

DateTime nextMinute(DateTime t) {
    return DateTime(std::ceil(t.days() / kMinute + 1e-9) * kMinute);
}

void sleepUntil(DateTime t) {
    const double left = secondsBetween(now(), t);
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

// --- The service as a process of its own ---

// A folder holding a copy of TavrixSvc and its Tavrix.ini, and the program
// running from it (standard output and error into files there). Killed, if
// still running, when destroyed; it also dies with the thread that started it.
class ServiceProcess {
  public:
    // extraEnvironment: "NAME=value" entries added to the program's environment.
    explicit ServiceProcess(const std::string& ini, std::vector<std::string> extraEnvironment = {})
        : extraEnvironment_(std::move(extraEnvironment)) {
        std::string pattern = (fs::temp_directory_path() / "tavrix-drill-svc-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        home_ = pattern;
        fs::copy_file(TAVRIX_SVC_PATH, home_ / "TavrixSvc");
        std::ofstream(home_ / "Tavrix.ini") << ini;
        start();
    }
    ~ServiceProcess() {
        if (std::getenv("TAVRIX_DRILL_DEBUG"))
            std::fprintf(stderr, "service log:\n%s%s\n", log().c_str(), output().c_str());
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // SIGKILL: the service ends in the middle of whatever it does.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // SIGTERM, as systemd stops it; the seconds until it ended, or nothing
    // (then killed) when it did not within limit.
    std::optional<double> stop(std::chrono::seconds limit) {
        const auto start = std::chrono::steady_clock::now();
        ::kill(pid_, SIGTERM);
        const bool ended = waitFor(
            [&] {
                int status = 0;
                return ::waitpid(pid_, &status, WNOHANG) == pid_;
            },
            limit);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return ended ? std::optional<double>(took) : std::nullopt;
    }

    std::string log() const {
        std::ifstream in(home_ / "TavrixLog.txt");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The last lines of the service log and of its output, for a note.
    std::string tail(size_t lines = 3) const {
        std::vector<std::string> all;
        for (const std::string& text : {log(), output()}) {
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) all.push_back(line);
        }
        std::string result;
        for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
            result += " | " + all[i];
        return result;
    }
    std::string output() const {
        std::ifstream in(home_ / "output.txt");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    size_t logLinesContaining(const std::string& text) const {
        std::istringstream in(log());
        size_t count = 0;
        for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
        return count;
    }

  private:
    void start() {
        const std::string program = (home_ / "TavrixSvc").string();
        const std::string out = (home_ / "output.txt").string();
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG=", 5) != 0) env.push_back(*e);
        env.push_back("LC_ALL=C");
        env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(output, 1);
            ::dup2(output, 2);
            ::close_range(3, ~0U, 0);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(output);
        if (pid_ < 0) throw std::runtime_error("cannot start TavrixSvc");
    }

    fs::path home_;
    std::vector<std::string> extraEnvironment_;
    pid_t pid_ = -1;
};

// Registration n on a full connection string, its window open all day.
std::string registration(int n, const std::string& connectionString, const std::string& user,
                         const std::string& password) {
    const std::string i = std::to_string(n);
    std::string text = "DBPath_" + i + "=" + connectionString + "\nUser_" + i + "=" + user + "\nOptions_" +
                       i + "=" + encodeStoredPassword(password, cipherKey()) + "\n";
    for (int day = 0; day < 7; ++day)
        text += "WeekDayStart_" + i + "_" + std::to_string(day) + "=00:00\nWeekDayEnd_" + i + "_" +
                std::to_string(day) + "=23:59:59\n";
    return text;
}

std::string iniOf(const std::string& registrations) {
    return "[Server]\nServer=\nProtocol=Local\n\n[Databases]\n" + registrations;
}

// --- A scheduler database on a private server ---

struct LogRow {
    int taskId = 0;
    DateTime started;
    int errorFlag = 0;
    std::string result;
};

class DrillDatabase {
  public:
    explicit DrillDatabase(PrivateServer& server, const std::string& name = "drill.fdb") : server_(server) {
        path_ = test::createSchedulerDatabase(server, name);
        reconnect();
        exec("create table T (ID integer not null primary key, X integer)");
        exec("insert into T (ID, X) values (1, 0)");
        exec("create sequence G_STARTED");
    }

    void reconnect() {
        conn_.reset();
        conn_ = server_.connect(path_);
    }
    void exec(const std::string& sql) { test::execSql(*conn_, sql); }
    int64_t scalar(const std::string& sql) { return test::scalarInt(*conn_, sql); }
    const std::string& path() const { return path_; }
    std::string connectionString() const { return server_.connectionString(path_); }
    std::string registrationLines(int n) const {
        return registration(n, connectionString(), server_.user(), server_.password());
    }

    // An every-minute task (first due at the next minute) doing work. The
    // service loads a task between its first and its last run date only.
    // taskType 1: work is a script.
    void addMinuteTask(int id, const std::string& work, int taskType = 0) {
        exec(
            "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN, TIME_INTERVAL, "
            "TASK_TYPE, "
            "TASK_CODE, SEND_EMAIL) values (" +
            std::to_string(id) + ", 'Drill " + std::to_string(id) +
            "', 1, 1, current_date - 1, current_date + 365, '00:01:00', " + std::to_string(taskType) + ", '" +
            work + "', 0)");
    }
    void addEventTask(int id, const std::string& event) {
        exec(
            "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN, EVENT_NAME, "
            "TASK_TYPE, "
            "TASK_CODE, SEND_EMAIL) values (" +
            std::to_string(id) + ", 'Drill event', 0, 1, current_date - 1, current_date + 365, '" + event +
            "', 0, 'update T set X = X + 1 where ID = 1', 0)");
    }
    void post(const std::string& event) { exec("execute block as begin post_event '" + event + "'; end"); }
    bool runStarted() { return scalar("select gen_id(G_STARTED, 0) from RDB$DATABASE") > 0; }

    std::vector<LogRow> rows(int taskId) {
        std::vector<LogRow> rows;
        fb::Transaction tr(*conn_, {"read", "read_committed", "rec_version", "nowait"});
        tr.start();
        fb::Query q(*conn_, tr);
        q.setSql("select ID, TIME_START, ERROR_FLAG, EXEC_RESULT from SHD$LOG where ID = " +
                 std::to_string(taskId) + " order by TIME_START");
        for (q.execute(); !q.eof(); q.next())
            rows.push_back(
                {q.field(0).asInt(), q.field(1).asDateTime(), q.field(2).asInt(), q.field(3).asString()});
        q.close();
        tr.commit();
        return rows;
    }
    size_t rowCount(int taskId) { return rows(taskId).size(); }

  private:
    PrivateServer& server_;
    std::string path_;
    std::unique_ptr<fb::Database> conn_;
};

// A task's work that counts its start in G_STARTED, keeps the server busy
// for `seconds`, then adds one to T.X.
std::string slowWork(int seconds) {
    return "execute block as declare n integer; declare t0 timestamp; begin n = gen_id(G_STARTED, 1); "
           "t0 = cast(''NOW'' as timestamp); while (datediff(second from t0 to cast(''NOW'' as timestamp)) "
           "< " +
           std::to_string(seconds) + ") do n = n + 1; update T set X = X + 1 where ID = 1; end";
}
const char* const kQuickWork = "update T set X = X + 1 where ID = 1";

// --- Counting ---

struct Outcome {
    std::string scenario;
    int due = 0, logged = 0, lost = 0, doubled = 0;
    std::optional<double> recover = std::nullopt;  // seconds
    bool met = false;
    std::string note = "";
};

struct Interval {
    DateTime from, to;
    bool contains(DateTime t) const { return t >= from && t < to; }
};

// The due minutes in (from, to] and the rows of each, a row counting for the
// minute its run started in; minutes whose due moment fell in an excused
// interval (database unreachable) are not counted as lost.
void countMinutes(Outcome& o, const std::vector<LogRow>& rows, DateTime from, DateTime to,
                  const std::vector<Interval>& excused = {}, double* latest = nullptr) {
    for (DateTime m = nextMinute(from + kSecond); m <= to; m = m + kMinute) {
        ++o.due;
        int count = 0;
        for (const LogRow& r : rows) {
            if (r.started >= m && r.started < m + kMinute) {
                ++count;
                if (latest && count == 1) *latest = std::max(*latest, secondsBetween(m, r.started));
            }
        }
        o.logged += count;
        if (count > 1) o.doubled += count - 1;
        const bool isExcused =
            std::any_of(excused.begin(), excused.end(), [&](const Interval& i) { return i.contains(m); });
        if (count == 0 && !isExcused) ++o.lost;
    }
}

std::optional<double> firstRunAfter(const std::vector<LogRow>& rows, DateTime t) {
    for (const LogRow& r : rows)
        if (r.started >= t) return secondsBetween(t, r.started);
    return std::nullopt;
}

std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// How many minutes a scenario watches after its fault.
int minutesAfter() {
    return gQuick ? 1 : 3;
}

// Waits for the first logged run of the task (the service is up and serving).
bool waitForFirstRun(DrillDatabase& db, int taskId) {
    return waitFor([&] { return db.rowCount(taskId) > 0; }, 150s);
}

PrivateServer& started(PrivateServer& server) {
    server.start();
    return server;
}

// What most scenarios start from: a private server with one database whose
// task 1 runs every minute (its SQL: work), served by a TavrixSvc of its own
// from begin. moreTasks adds the scenario's other tasks before the service
// starts.
struct MinuteTaskDrill {
    explicit MinuteTaskDrill(const std::string& work,
                             const std::function<void(DrillDatabase&)>& moreTasks = {}, int taskType = 0)
        : db(started(server)) {
        db.addMinuteTask(1, work, taskType);
        if (moreTasks) moreTasks(db);
        svc.emplace(iniOf(db.registrationLines(0)));
        begin = now();
    }

    // Waits for the task's first logged run, or else for its first run to
    // start; when none comes, says so in the outcome's note.
    bool firstRunLogged(Outcome& o, const std::string& before) {
        return seen(waitForFirstRun(db, 1), o, "no run before " + before);
    }
    bool firstRunStarted(Outcome& o) {
        return seen(waitFor([&] { return db.runStarted(); }, 150s), o, "the run never started");
    }
    bool seenFirst(bool happened, Outcome& o) { return seen(happened, o, "the run never started"); }

    PrivateServer server;
    DrillDatabase db;
    std::optional<ServiceProcess> svc;
    DateTime begin;

  private:
    bool seen(bool happened, Outcome& o, const std::string& otherwise) {
        if (!happened) o.note = otherwise + svc->tail();
        return happened;
    }
};

// Watches the minutes after back (a return, the end of a fault): sleeps
// until margin past the last of them and returns the end of the last minute
// watched.
DateTime watchMinutesAfter(DateTime back, double margin) {
    const DateTime watchedTo = nextMinute(back) + minutesAfter() * kMinute;
    sleepUntil(watchedTo + margin);
    return watchedTo;
}

// The due minutes from begin to watchedTo (excused intervals apart), the
// first run after back, and whether nothing was lost or doubled and the
// recovery came in time.
void judgeRecovery(Outcome& o, const std::vector<LogRow>& rows, DateTime begin, DateTime watchedTo,
                   const std::vector<Interval>& excused, DateTime back) {
    countMinutes(o, rows, begin, watchedTo, excused);
    o.recover = firstRunAfter(rows, back);
    o.met = o.lost == 0 && o.doubled == 0 && o.recover && *o.recover <= kRecoveryTarget;
}

// --- Scenarios ---

Outcome serverKilledDuringARun() {
    Outcome o{"server killed during a run"};
    MinuteTaskDrill d(slowWork(15));
    if (!d.firstRunStarted(o)) return o;
    std::this_thread::sleep_for(3s);
    const DateTime killed = now();
    d.server.kill();
    std::this_thread::sleep_for(10s);
    d.server.start();
    d.db.reconnect();
    const DateTime back = now();
    // The last run takes 15 s: watched until it has been logged.
    const DateTime watchedTo = watchMinutesAfter(back, 35 * kSecond);
    const auto rows = d.db.rows(1);
    // The cut run's minute: reported in the service log, or lost.
    const bool reported = d.svc->logLinesContaining("TBGTask_0-1.") > 0;
    std::vector<Interval> excused = {{killed, back}};
    if (reported) excused.push_back({nextMinute(killed) - kMinute, killed});
    judgeRecovery(o, rows, d.begin, watchedTo, excused, back);
    o.note = std::string("cut run ") + (reported ? "reported in the service log" : "NOT reported") +
             "; work done " + std::to_string(d.db.scalar("select X from T where ID = 1")) + " times for " +
             std::to_string(rows.size()) + " rows";
    return o;
}

// The service killed while a script sleeps after committing its first part,
// and started again at once: the cut run is logged once ("Interrupted"), and
// every logged run did the committed part once (T.X counts them).
Outcome serviceKilledDuringAScript() {
    Outcome o{"service killed during a script"};
    MinuteTaskDrill d("update T set X = X + 1 where ID = 1;\ncommit;\n{$sleep 15000}\n", {}, 1);
    if (!d.seenFirst(waitFor([&] { return d.db.scalar("select X from T where ID = 1") > 0; }, 150s), o))
        return o;
    std::this_thread::sleep_for(3s);
    d.svc->kill();
    d.svc.emplace(iniOf(d.db.registrationLines(0)));
    const DateTime back = now();
    const DateTime watchedTo = watchMinutesAfter(back, 25 * kSecond);
    const auto rows = d.db.rows(1);
    judgeRecovery(o, rows, d.begin, watchedTo, {}, back);
    const int64_t work = d.db.scalar("select X from T where ID = 1");
    const auto interrupted = std::count_if(
        rows.begin(), rows.end(), [](const LogRow& r) { return r.result.rfind("Interrupted:", 0) == 0; });
    // Committed parts beyond one per logged run were done twice.
    o.doubled += static_cast<int>(std::max<int64_t>(0, work - static_cast<int64_t>(rows.size())));
    o.met = o.met && interrupted == 1;
    o.note = std::to_string(interrupted) + " run(s) logged as interrupted; committed part done " +
             std::to_string(work) + " times for " + std::to_string(rows.size()) + " rows";
    return o;
}

std::vector<Outcome> gracefulServerRestart() {
    Outcome o{"graceful server restart"};
    Outcome e{"graceful server restart: event task"};
    MinuteTaskDrill d(kQuickWork, [](DrillDatabase& db) { db.addEventTask(2, "DRILL_EV"); });
    PrivateServer& server = d.server;
    DrillDatabase& db = d.db;
    if (!d.firstRunLogged(o, "the fault")) return {o};
    // The event task before the restart: posted (again every 5 s, as a post
    // made before the subscription has been answered is not delivered) until it runs.
    e.due = 2;
    int postsBefore = 0;
    waitFor(
        [&] {
            db.post("DRILL_EV");
            ++postsBefore;
            return waitFor([&] { return db.rowCount(2) > 0; }, 5s);
        },
        30s);
    const size_t eventRowsBefore = db.rowCount(2);
    const DateTime stopped = now();
    server.stop();
    std::this_thread::sleep_for(5s);
    server.start();
    db.reconnect();
    const DateTime back = now();
    // The event task after the return: one post once the time-driven task has run again.
    waitFor([&] { return firstRunAfter(db.rows(1), back).has_value(); }, 90s);
    db.post("DRILL_EV");
    const DateTime watchedTo = watchMinutesAfter(back, 15 * kSecond);
    judgeRecovery(o, db.rows(1), d.begin, watchedTo, {{stopped, back}}, back);
    const auto eventRows = db.rows(2);
    const int rowsAfter = static_cast<int>(eventRows.size() - eventRowsBefore);
    e.logged = static_cast<int>(eventRows.size());
    e.lost = (eventRowsBefore == 0) + (rowsAfter == 0);
    e.doubled = std::max(0, static_cast<int>(eventRowsBefore) - postsBefore) + std::max(0, rowsAfter - 1);
    e.recover = firstRunAfter(eventRows, back);
    e.met = e.lost == 0 && e.doubled == 0 && e.recover && *e.recover <= kRecoveryTarget;
    e.note = std::to_string(postsBefore) + " post(s) before the stop ran it " +
             std::to_string(eventRowsBefore) +
             " time(s); one post after the time-driven task ran again ran it " + std::to_string(rowsAfter) +
             " time(s)";
    return {o, e};
}

Outcome databaseFileRenamed() {
    Outcome o{"database file renamed away and back"};
    MinuteTaskDrill d(kQuickWork);
    if (!d.firstRunLogged(o, "the fault")) return o;
    const std::string away = d.db.path() + ".away";
    const DateTime renamed = now();
    fs::rename(d.db.path(), away);
    std::this_thread::sleep_for(gQuick ? 65s : 125s);
    fs::rename(away, d.db.path());
    const DateTime back = now();
    const DateTime watchedTo = watchMinutesAfter(back, 15 * kSecond);
    const auto rows = d.db.rows(1);
    const auto whileAway =
        std::count_if(rows.begin(), rows.end(), [&](const LogRow& r) { return r.started >= renamed && r.started < back; });
    judgeRecovery(o, rows, d.begin, watchedTo, {{renamed, back}}, back);
    o.note = std::to_string(whileAway) + " run(s) logged while the file was away (the server keeps the open file); " +
             std::to_string(d.svc->logLinesContaining("Start Error")) + " start error line(s)";
    return o;
}

Outcome stallingRegistration() {
    Outcome o{"stalling registration beside a healthy one"};
    PrivateServer server;
    server.start();
    StallingSocket stall;
    DrillDatabase db(server);
    db.addMinuteTask(1, kQuickWork);
    // The stalling one first, as the issue found it.
    ServiceProcess svc(iniOf(registration(0, stall.connectionString("/stalled.fdb"), server.user(), "x") +
                             db.registrationLines(1)));
    const DateTime begin = now();
    const DateTime end = nextMinute(begin) + (minutesAfter() + 1) * kMinute + 15 * kSecond;
    sleepUntil(end);
    const auto rows = db.rows(1);
    double latest = 0;
    countMinutes(o, rows, begin, end - 15 * kSecond, {}, &latest);
    const std::optional<double> stopped = svc.stop(30s);
    o.recover = stopped;
    o.met = o.lost == 0 && o.doubled == 0 && latest <= kLatenessTarget && stopped && *stopped <= kStopTarget;
    o.note = "healthy runs at most " + fmt(latest) + " s after their minute; stall took " +
             std::to_string(stall.accepted()) + " connection(s); recover = stop took " +
             (stopped ? fmt(*stopped) + " s" : std::string("over 30 s (killed)"));
    return o;
}

Outcome reloadBurst() {
    Outcome o{"1000 SHD_RELOAD posts in a burst"};
    MinuteTaskDrill d(kQuickWork);
    if (!d.firstRunLogged(o, "the burst")) return o;
    // Half way to the next minute, so that the burst's reloads meet the due time.
    sleepUntil(nextMinute(now()) - 20 * kSecond);
    const DateTime burst = now();
    for (int i = 0; i < 1000; ++i) d.db.post("SHD_RELOAD");
    const DateTime burstEnd = now();
    const DateTime watchedTo = watchMinutesAfter(burstEnd, 15 * kSecond);
    double latest = 0;
    countMinutes(o, d.db.rows(1), d.begin, watchedTo, {}, &latest);
    o.met = o.lost == 0 && o.doubled == 0 && latest <= kLatenessTarget;
    o.note = "burst took " + fmt(secondsBetween(burst, burstEnd)) + " s; runs at most " + fmt(latest) +
             " s after their minute; " + std::to_string(d.svc->logLinesContaining("Error")) + " error line(s)";
    return o;
}

Outcome twoServices() {
    Outcome o{"two services on one database"};
    PrivateServer server;
    server.start();
    DrillDatabase db(server);
    db.addMinuteTask(1, kQuickWork);
    const std::string ini = iniOf(db.registrationLines(0));
    ServiceProcess first(ini), second(ini);
    const DateTime begin = now();
    const int slots = gQuick ? 2 : 5;
    const DateTime end = nextMinute(begin) + (slots - 1) * kMinute + 15 * kSecond;
    sleepUntil(end);
    const auto rows = db.rows(1);
    countMinutes(o, rows, begin, end - 15 * kSecond);
    o.met = o.lost == 0 && o.doubled == 0;
    o.note = "work done " + std::to_string(db.scalar("select X from T where ID = 1")) + " times for " +
             std::to_string(rows.size()) + " rows in all" + (o.logged == 0 ? first.tail() : std::string());
    return o;
}

Outcome stopDuringALongRun() {
    Outcome o{"stop request during a long run"};
    MinuteTaskDrill d(slowWork(gQuick ? 30 : 45));
    if (!d.firstRunStarted(o)) return o;
    std::this_thread::sleep_for(3s);
    const std::optional<double> stopped = d.svc->stop(90s);
    o.due = 1;
    const auto rows = d.db.rows(1);
    o.logged = static_cast<int>(rows.size());
    o.lost = rows.empty() ? 1 : 0;
    o.doubled = std::max(0, o.logged - 1);
    o.recover = stopped;
    const bool loggedFailed = !rows.empty() && rows.front().errorFlag != 0;
    o.met = stopped && *stopped <= kStopTarget && loggedFailed;
    o.note =
        "stop took " + (stopped ? fmt(*stopped) + " s" : std::string("over 90 s (killed)")) + "; the run " +
        (rows.empty() ? std::string("left no row")
                      : "was logged " + std::string(loggedFailed ? "as failed" : "OK (it ran to its end)"));
    return o;
}

// A task with a 5 s time limit whose run would take 40 s, on a server frozen
// for 12 s during the first run: the cancel at the limit finds no answer, the
// run's connection is closed 5 s later, and the run is logged on a connection
// of its own once the server answers; every minute's run is cut and logged
// once as timed out, none lost or doubled.
Outcome timeLimitOnAFrozenServer() {
    Outcome o{"time limit, server frozen during a run"};
    MinuteTaskDrill d(slowWork(40), [](DrillDatabase& db) {
        db.exec("update SHD$TASKS set MAX_RUN_SECONDS = 5 where ID = 1");
    });
    if (!d.firstRunStarted(o)) return o;
    std::this_thread::sleep_for(2s);
    d.server.freeze();
    std::this_thread::sleep_for(12s);
    d.server.thaw();
    const DateTime back = now();
    const DateTime watchedTo = watchMinutesAfter(back, 50 * kSecond);
    const auto rows = d.db.rows(1);
    judgeRecovery(o, rows, d.begin, watchedTo, {}, back);
    const long timedOut = std::count_if(rows.begin(), rows.end(), [](const LogRow& r) {
        return r.errorFlag == 1 && r.result.rfind("Timed out after 5 s", 0) == 0;
    });
    // The recovery is the next minute's run, whenever it falls.
    o.met = o.lost == 0 && o.doubled == 0 && timedOut == static_cast<long>(rows.size()) && !rows.empty();
    o.note = std::to_string(timedOut) + " of " + std::to_string(rows.size()) + " rows timed out" +
             (rows.empty() ? d.svc->tail() : std::string());
    return o;
}

// A task whose first attempt of every minute fails and whose retry (15 s
// later) succeeds; the server restarts while the first retry waits. The
// retry, kept in the database, runs once after the server's return: every
// minute has one success, none lost or doubled.
Outcome retryAcrossAServerRestart() {
    Outcome o{"retry across a server restart"};
    MinuteTaskDrill d("update T set X = X + 1 / (case when mod(gen_id(G_TRIES, 1), 2) = 1 then 0 else 1 end) "
                      "where ID = 1",
                      [](DrillDatabase& db) {
                          db.exec("create sequence G_TRIES");
                          db.exec("update SHD$TASKS set RETRY_COUNT = 2, RETRY_DELAY = 15 where ID = 1");
                      });
    if (!d.firstRunLogged(o, "the fault")) return o;
    d.server.stop();
    std::this_thread::sleep_for(3s);
    d.server.start();
    d.db.reconnect();
    const DateTime back = now();
    const DateTime watchedTo = watchMinutesAfter(back, 50 * kSecond);
    const auto rows = d.db.rows(1);
    std::vector<LogRow> successes;
    for (const LogRow& r : rows)
        if (r.errorFlag == 0) successes.push_back(r);
    judgeRecovery(o, successes, d.begin, watchedTo, {}, back);
    o.met = o.lost == 0 && o.doubled == 0 && o.recover && *o.recover <= kRecoveryTarget;
    o.note = std::to_string(successes.size()) + " successes and " + std::to_string(rows.size() - successes.size()) +
             " failed first attempts";
    return o;
}

// An every-minute task with MISFIRE_POLICY 1 whose service is stopped for
// 150 s: the minutes it missed are skipped with one row (ERROR_FLAG 2) that
// counts them, and every other minute runs once.
Outcome missedRunsAcrossAServiceOutage() {
    Outcome o{"missed runs across a service outage"};
    MinuteTaskDrill d(kQuickWork, [](DrillDatabase& db) {
        db.exec("update SHD$TASKS set MISFIRE_POLICY = 1 where ID = 1");
    });
    if (!d.firstRunLogged(o, "the outage")) return o;
    std::this_thread::sleep_for(5s);
    const DateTime stopped = now();
    d.svc->stop(30s);
    sleepUntil(stopped + 150 * kSecond);
    d.svc.emplace(iniOf(d.db.registrationLines(0)));
    const DateTime back = now();
    const DateTime watchedTo = watchMinutesAfter(back, 15 * kSecond);
    const auto rows = d.db.rows(1);
    std::vector<LogRow> runs, skips;
    for (const LogRow& r : rows) (r.errorFlag == 2 ? skips : runs).push_back(r);
    judgeRecovery(o, runs, d.begin, watchedTo, {{stopped, back}}, back);
    // The minutes of the outage, as the skipped row should count them.
    int missed = 0;
    for (DateTime m = nextMinute(stopped); m <= back; m = m + kMinute) ++missed;
    const std::string expected = "Skipped " + std::to_string(missed) + " missed run";
    const bool counted = skips.size() == 1 && skips.front().result.rfind(expected, 0) == 0;
    o.met = o.met && counted;
    o.note = std::to_string(skips.size()) + " skipped row(s)" +
             (skips.empty() ? std::string() : ": " + skips.front().result) + "; " + std::to_string(missed) +
             " minutes missed";
    return o;
}

// The service's clock seven minutes ahead of the server's (libfaketime on the
// service only): the minutes are the server's, each run once, none early.
Outcome clockSkew() {
    Outcome o{"service clock 7 min ahead of the server's"};
    const std::string fakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!fs::exists(fakeTime)) {
        o.note = "libfaketime is not installed (scripts/install-deps)";
        return o;
    }
    PrivateServer server;
    server.start();
    DrillDatabase db(server);
    db.addMinuteTask(1, kQuickWork);
    ServiceProcess svc(iniOf(db.registrationLines(0)),
                       {"LD_PRELOAD=" + fakeTime, "FAKETIME=+7m", "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    const DateTime begin = now();
    const DateTime end = nextMinute(begin) + minutesAfter() * kMinute + 15 * kSecond;
    sleepUntil(end);
    const auto rows = db.rows(1);
    double latest = 0;
    countMinutes(o, rows, begin, end - 15 * kSecond, {}, &latest);
    // A run before the first due minute is one that nobody asked for.
    const int early = static_cast<int>(std::count_if(
        rows.begin(), rows.end(), [&](const LogRow& r) { return r.started < nextMinute(begin + kSecond); }));
    o.doubled += early;
    o.met = o.lost == 0 && o.doubled == 0 && latest <= kLatenessTarget;
    o.note = std::to_string(early) + " run(s) before the first minute; runs at most " + fmt(latest) +
             " s after the server's minute; work done " + std::to_string(db.scalar("select X from T where ID = 1")) +
             " times for " + std::to_string(rows.size()) + " rows";
    return o;
}

void printTable(const std::vector<Outcome>& outcomes) {
    std::printf("\n%-42s | %8s | %11s | %4s | %7s | %10s | %s\n", "scenario", "due runs", "logged runs",
                "lost", "doubled", "recover s", "target");
    std::printf("%s\n", std::string(42 + 8 + 11 + 4 + 7 + 10 + 6 + 6 * 3, '-').c_str());
    for (const Outcome& o : outcomes)
        std::printf("%-42s | %8d | %11d | %4d | %7d | %10s | %s\n", o.scenario.c_str(), o.due, o.logged,
                    o.lost, o.doubled, o.recover ? fmt(*o.recover).c_str() : "-", o.met ? "met" : "missed");
    std::printf("\n");
    for (const Outcome& o : outcomes)
        if (!o.note.empty()) std::printf("  %s: %s\n", o.scenario.c_str(), o.note.c_str());
}

}  // namespace

}  // namespace tavrix

int main(int argc, char** argv) {
    using namespace tavrix;
    bool serial = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            gQuick = true;
        } else if (arg == "--serial") {
            serial = true;
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: fault_drill [--quick] [--serial] [--only NAME]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    using Scenario = std::pair<std::string, std::function<std::vector<Outcome>()>>;
    const std::vector<Scenario> scenarios = {
        {"killed", [] { return std::vector<Outcome>{serverKilledDuringARun()}; }},
        {"crash", [] { return std::vector<Outcome>{serviceKilledDuringAScript()}; }},
        {"restart", [] { return gracefulServerRestart(); }},
        {"renamed", [] { return std::vector<Outcome>{databaseFileRenamed()}; }},
        {"stall", [] { return std::vector<Outcome>{stallingRegistration()}; }},
        {"burst", [] { return std::vector<Outcome>{reloadBurst()}; }},
        {"two", [] { return std::vector<Outcome>{twoServices()}; }},
        {"stop", [] { return std::vector<Outcome>{stopDuringALongRun()}; }},
        {"skew", [] { return std::vector<Outcome>{clockSkew()}; }},
        {"timelimit", [] { return std::vector<Outcome>{timeLimitOnAFrozenServer()}; }},
        {"retry", [] { return std::vector<Outcome>{retryAcrossAServerRestart()}; }},
        {"missed", [] { return std::vector<Outcome>{missedRunsAcrossAServiceOutage()}; }},
    };
    auto guarded = [](const Scenario& s) {
        try {
            return s.second();
        } catch (const std::exception& e) {
            return std::vector<Outcome>{
                {s.first, 0, 0, 0, 0, std::nullopt, false, std::string("failed: ") + e.what()}};
        }
    };
    std::vector<Outcome> outcomes;
    std::vector<std::future<std::vector<Outcome>>> running;
    const auto start = std::chrono::steady_clock::now();
    for (const Scenario& s : scenarios) {
        if (!only.empty() && s.first.find(only) == std::string::npos) continue;
        std::fprintf(stderr, "fault_drill: %s ...\n", s.first.c_str());
        if (serial) {
            for (Outcome& o : guarded(s)) outcomes.push_back(std::move(o));
        } else {
            running.push_back(std::async(std::launch::async, guarded, s));
        }
    }
    for (auto& f : running)
        for (Outcome& o : f.get()) outcomes.push_back(std::move(o));
    printTable(outcomes);
    std::printf("\n%s mode, %.0f s in all\n", gQuick ? "quick" : "full",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
