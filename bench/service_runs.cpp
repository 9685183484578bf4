// Measures the database worker under load. A fresh database on the local
// server gets the scheduler schema and N time-driven SQL tasks, all due at the
// same moment; one DatabaseWorker (real clock, waking at the due time, at most
// a second apart) runs them, with a connection per run and with connections
// kept (KeepConnected), and the figures are printed beside the floor: the same
// run protocol carried out directly on one thread, attach and detach
// included, and the same runs on connections opened beforehand. Then one task
// due at random moments, and the idle cost of many tasks loaded.
//
// Usage: service_runs --help

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/date_time.h"
#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "schema/schema_installer.h"
#include "bench/bench_options.h"
#include "bench/process_stats.h"
#include "bench/scratch_database.h"
#include "service/executor_pool.h"
#include "service/metrics.h"
#include "service/notice_queue.h"
#include "service/service_log.h"
#include "service/database_worker.h"
#include "service/run_slots.h"
#include "service/service_settings.h"
#include "service/task_settings.h"
#include "tasks/scheduler_tables.h"
#include "tests/support/sql_helpers.h"
#ifdef TAVRIX_BENCH_PRIVATE_SERVER
#include "tests/support/private_server.h"
#include "tests/support/scheduler_database.h"
#include "tests/service/http_sink.h"
#endif

namespace tavrix {

namespace {

using Ms = std::chrono::milliseconds;
constexpr double kMsPerDay = 86400000.0;
// The floor is measured in rounds and the median round reported, so that a
// burst of other work on the machine does not decide it.
constexpr int kFloorRounds = 5;

// ---- options ---------------------------------------------------------------

struct Options {
    int tasks = 500;        // run at once by the worker
    int loaded = 2000;      // loaded, not run, for the memory figure
    int floorRuns = 200;    // runs of each floor measurement
    int pollPhaseMs = 500;  // where the first poll after the due moment falls
    int rounds = 3;         // service rounds, all tasks due at once in each
    int lone = 30;          // due moments of the lone task
    std::string script = TAVRIX_SCHEMA_SCRIPT;
    bool burst = false;        // only the burst on a private server
    bool notices = false;      // only the cost of metrics and webhooks
    std::optional<int> bound;  // MaxParallelRuns for the burst; unset: the service's
};

const char* const kUsage =
    "usage: service_runs [--tasks N] [--rounds N] [--loaded N] [--floor-runs N] [--poll-phase MS]\n"
    "                    [--lone N] [--script PATH]\n"
    "  --tasks N        time-driven SQL tasks due at the same moment (default 500)\n"
    "  --rounds N       times the worker runs them all, each time from a fresh load, with a\n"
    "                   connection per run and again with connections kept (default 3)\n"
    "  --loaded N       tasks loaded, not run, for the memory figure (default 2000)\n"
    "  --floor-runs N   runs of each floor measurement, in five rounds (default 200)\n"
    "  --poll-phase MS  the first poll of the worker after the due moment falls about MS later,\n"
    "                   0..900 (default 500, the mean wait of a task due at a random moment\n"
    "                   when the worker polled once a second; it now wakes at the due time)\n"
    "  --lone N         due moments of one task alone, 0.7 to 1.7 s apart (default 30)\n"
    "  --script PATH    the schema script (default: the one of the source tree)\n"
    "\n"
    "       service_runs --burst [--tasks N] [--max-parallel-runs N]\n"
    "  --burst          only this: N time-driven SQL tasks (default 3000) due at one moment in\n"
    "                   one database worker, on a private Firebird server; prints the threads'\n"
    "                   high-water, Start Error lines, runs logged once and the makespan\n"
    "                   beside the bound of runs at once (about 2 min for 3000)\n"
    "  --max-parallel-runs N  the bound for the burst (default: [Server] MaxParallelRuns=)\n"
    "\n"
    "       service_runs --notices [--tasks N] [--rounds N]\n"
    "  --notices        only this: the service's CPU per run of N tasks due at once, plain and\n"
    "                   with /metrics served and every run posting a webhook to a local sink\n";

constexpr int kBurstTasks = 3000;

Options parseOptions(int argc, char** argv) {
    Options o;
    bool tasksGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (option == "--notices") {
            o.notices = true;
            continue;
        }
        if (option == "--burst") {
            o.burst = true;
            if (!tasksGiven) o.tasks = kBurstTasks;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument("unknown option or missing value: " + option);
        const std::string value = argv[++i];
        if (option == "--tasks") {
            o.tasks = parseCount(option, value, 1, 100000);
            tasksGiven = true;
        } else if (option == "--max-parallel-runs")
            o.bound = parseCount(option, value, 1, 100000);
        else if (option == "--rounds")
            o.rounds = parseCount(option, value, 1, 20);
        else if (option == "--loaded")
            o.loaded = parseCount(option, value, 0, 100000);
        else if (option == "--floor-runs")
            o.floorRuns = parseCount(option, value, kFloorRounds, 100000);
        else if (option == "--lone")
            o.lone = parseCount(option, value, 0, 1000);
        else if (option == "--poll-phase")
            o.pollPhaseMs = parseCount(option, value, 0, 900);
        else if (option == "--script")
            o.script = value;
        else
            throw std::invalid_argument("unknown option: " + option);
    }
    return o;
}

// ---- process figures -------------------------------------------------------

std::string readFirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The server process that serves the scratch database: the one that holds
// its file open (readable as root), else the first process named "firebird".
class ServerProcess {
  public:
    static ServerProcess find(const std::string& dbFile) {
        std::vector<int> named;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            const int pid = std::stoi(name);
            if (readFirstLine("/proc/" + name + "/comm") != "firebird") continue;
            named.push_back(pid);
            std::error_code ec;
            for (std::filesystem::directory_iterator fd("/proc/" + name + "/fd", ec), end; !ec && fd != end;
                 fd.increment(ec)) {
                std::error_code linkError;
                if (std::filesystem::read_symlink(fd->path(), linkError) == dbFile)
                    return ServerProcess(pid, "holds the database file");
            }
        }
        if (named.empty()) return ServerProcess(-1, "not found");
        std::sort(named.begin(), named.end());
        return ServerProcess(named.front(), "first process named firebird");
    }

    bool found() const { return pid_ > 0; }
    int pid() const { return pid_; }
    const std::string& how() const { return how_; }

    // utime + stime of the whole process; NaN when unreadable.
    double cpuMs() const {
        if (!found()) return NAN;
        const std::string stat = readFirstLine("/proc/" + std::to_string(pid_) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return NAN;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // Fields after the command name start with the state (field 3); utime is 14, stime 15.
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index == 14) utime = std::stod(field);
            if (index == 15) stime = std::stod(field);
        }
        return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

  private:
    ServerProcess(int pid, std::string how) : pid_(pid), how_(std::move(how)) {}
    int pid_;
    std::string how_;
};

// CPU of this process and of the server, and wall time, over one stretch.
class CostMeter {
  public:
    explicit CostMeter(const ServerProcess& server)
        : server_(server),
          wall_(std::chrono::steady_clock::now()),
          cpu_(processCpuMs()),
          serverCpu_(server.cpuMs()) {}
    double wallMs() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count();
    }
    double cpuMs() const { return processCpuMs() - cpu_; }
    double serverCpuMs() const { return server_.cpuMs() - serverCpu_; }

  private:
    const ServerProcess& server_;
    std::chrono::steady_clock::time_point wall_;
    double cpu_;
    double serverCpu_;
};

// ---- time and statistics ---------------------------------------------------

// The system clock, passed through unchanged, noting the first reading at or
// after a watched moment: the worker reads the clock for every runner of a
// poll, so that reading is the poll that first finds the tasks due.
class WatchingClock final : public Clock {
  public:
    DateTime now() override {
        const DateTime time = SystemClock::instance().now();
        const double watched = watched_.load();
        double unseen = 0;
        if (watched > 0 && time.days() >= watched) firstSeen_.compare_exchange_strong(unseen, time.days());
        return time;
    }
    void sleepFor(std::chrono::milliseconds duration) override { SystemClock::instance().sleepFor(duration); }

    void watch(DateTime moment) {
        firstSeen_.store(0);
        watched_.store(moment.days());
    }
    // 0 until the watched moment has been read.
    DateTime firstSeen() const { return DateTime(firstSeen_.load()); }

  private:
    std::atomic<double> watched_{0};
    std::atomic<double> firstSeen_{0};
};

DateTime localNow() {
    return DateTime::fromSystemTime(std::chrono::system_clock::now());
}

double msBetween(DateTime from, DateTime to) {
    return (to - from) * kMsPerDay;
}

void sleepUntil(DateTime moment) {
    const double wait = msBetween(localNow(), moment);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(std::llround(wait * 1000)));
}

struct Spread {
    double min = NAN, p50 = NAN, p99 = NAN, max = NAN;
};

// Nearest-rank percentiles.
Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const auto rank = [&](double p) {
        const size_t r = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
        return values[std::clamp<size_t>(r, 1, values.size()) - 1];
    };
    s.min = values.front();
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = values.back();
    return s;
}

// Least-squares slope of y over its index.
double slopeOverIndex(const std::vector<double>& y) {
    const double n = static_cast<double>(y.size());
    if (y.size() < 2) return NAN;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < y.size(); ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += y[i];
        sxx += x * x;
        sxy += x * y[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// ---- the scratch database's content ----------------------------------------

using test::execSql;
using test::scalarInt;

std::string taskSql(int row) {
    return "update BENCH_ROWS set X = X + 1 where ID = " + std::to_string(row);
}

// Rows 0..lastRow of the small table the tasks update, one row per task.
void createWorkTable(fb::Database& db, int lastRow) {
    execSql(db, "create table BENCH_ROWS (ID integer not null primary key, X integer)");
    execSql(db, "execute block as declare i integer = 0; begin while (i <= " + std::to_string(lastRow) +
                    ") do begin insert into BENCH_ROWS (ID, X) values (:i, 0); i = i + 1; end end");
}

// Tasks firstId..lastId: every seven days from yesterday at 00:00, so that a
// logged run is next due days later; task k updates row k.
void insertTasks(fb::Database& db, int firstId, int lastId, int active) {
    fb::Transaction tr(db);
    tr.start();
    fb::Query q(db, tr);
    q.setSql(
        "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN, DATE_INTERVAL, "
        "ABSOLUTE_TIME, TASK_TYPE, TASK_CODE, SEND_EMAIL) "
        "values (:ID, :NAME, 2, :ACTIVE, current_date - 1, current_date + 365, 7, '00:00:00', 0, :CODE, 0)");
    for (int id = firstId; id <= lastId; ++id) {
        q.param("ID").setInt(id);
        q.param("NAME").setString("Bench task " + std::to_string(id));
        q.param("ACTIVE").setInt(active);
        q.param("CODE").setString(taskSql(id));
        q.execute();
    }
    tr.commit();
}

// A run logged while BENCH_NEXT holds a moment is next due at that moment
// (after the schema's own trigger has set its next due time): the runner
// reads it right after its run, so that the same runners run again when the
// benchmark wants, on the connections they keep.
void createNextDueOverride(fb::Database& db) {
    execSql(db, "create table BENCH_NEXT (DUE timestamp)");
    execSql(db, "insert into BENCH_NEXT (DUE) values (null)");
    execSql(db,
            "create trigger BENCH_NEXT_AI for SHD$LOG active after insert position 10 as "
            "declare due timestamp; begin "
            "select first 1 DUE from BENCH_NEXT into :due; "
            "if (due is not null) then update SHD$LAST set NEXT_TIME = :due where ID = new.ID; end");
}

void setNextDueOverride(fb::Database& db, std::optional<DateTime> due) {
    fb::Transaction tr(db);
    tr.start();
    fb::Query q(db, tr);
    q.setSql("update BENCH_NEXT set DUE = :DUE");
    if (due)
        q.param("DUE").setDateTime(*due);
    else
        q.param("DUE").setNull();
    q.execute();
    tr.commit();
}

void setNextTime(fb::Database& db, int firstId, int lastId, DateTime due) {
    fb::Transaction tr(db);
    tr.start();
    fb::Query q(db, tr);
    q.setSql("update SHD$LAST set NEXT_TIME = :DUE where ID between :FIRST and :LAST");
    q.param("DUE").setDateTime(due);
    q.param("FIRST").setInt(firstId);
    q.param("LAST").setInt(lastId);
    q.execute();
    tr.commit();
}

struct LoggedRun {
    int id = 0;
    DateTime timeStart, timeEnd;
    int errorFlag = 0;
};

// The runs of tasks firstId..lastId that started at or after since.
std::vector<LoggedRun> loggedRuns(fb::Database& db, int firstId, int lastId, DateTime since) {
    fb::Transaction tr(db, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql(
        "select ID, TIME_START, TIME_END, ERROR_FLAG from SHD$LOG "
        "where ID between :FIRST and :LAST and TIME_START >= :SINCE order by ID, N");
    q.param("FIRST").setInt(firstId);
    q.param("LAST").setInt(lastId);
    q.param("SINCE").setDateTime(since);
    std::vector<LoggedRun> runs;
    for (q.execute(); !q.eof(); q.next())
        runs.push_back(
            {q.field(0).asInt(), q.field(1).asDateTime(), q.field(2).asDateTime(), q.field(3).asInt()});
    q.close();
    tr.commit();
    return runs;
}

// ---- the floor: the run protocol on one thread -----------------------------

// The statements and transactions of one task run, as the task runner has them.
const char* const kLockSql = "select  shl.last_time\nfrom shd$last shl\nwhere shl.id = :id\nwith lock";
const char* const kLogSql =
    "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, DELETED)\n"
    "values (:ID, :TIME_START, :TIME_END, :EXEC_RESULT, :ERROR_FLAG, :INSERTED, :UPDATED, :DELETED)";

DateTime serverTime(fb::Database& db, fb::Transaction& tro) {
    fb::Query q(db, tro);
    q.setAutoStartTransaction(true);
    q.setSql(kServerTimeSql);
    q.execute();
    const DateTime time = q.field(0).asDateTime();
    q.close();
    return time;
}

// One run of task taskId on a connected dialect-1 connection: lock the task's
// SHD$LAST row, server time, the task's SQL, commit, server time, release the
// lock, log row, commit, read NEXT_TIME, commit; statements prepared each run.
// afterLock, when given, is called as soon as the lock is held.
void runProtocolOnce(fb::Database& db, int taskId, const std::function<void()>& afterLock = {}) {
    fb::Transaction tro(db, {"read", "nowait", "read_committed"});
    fb::Transaction trw(db, {"write", "nowait", "read_committed", "rec_version"});
    fb::Transaction trLock(db, {"write", "nowait", "read_committed", "rec_version"});

    fb::Query lock(db, trLock);
    lock.setAutoStartTransaction(true);
    lock.setSql(kLockSql);
    lock.param("id").setInt(taskId);
    lock.execute();
    if (afterLock) afterLock();
    const DateTime start = serverTime(db, tro);

    fb::RowCounts counts;
    {
        fb::Query work(db, trw);
        work.setAutoStartTransaction(true);
        work.setSql(taskSql(taskId));
        work.execute();
        counts = work.rowCounts();
        work.close();
        trw.commit();
    }
    const DateTime end = serverTime(db, tro);
    trLock.commit();
    lock.close();
    {
        fb::Query log(db, trw);
        log.setAutoStartTransaction(true);
        log.setSql(kLogSql);
        log.param("ID").setInt(taskId);
        log.param("TIME_START").setDateTime(start);
        log.param("TIME_END").setDateTime(end);
        log.param("EXEC_RESULT").setString("OK");
        log.param("ERROR_FLAG").setInt(0);
        log.param("INSERTED").setInt(counts.inserted);
        log.param("UPDATED").setInt(counts.updated);
        log.param("DELETED").setInt(counts.deleted);
        log.execute();
        trw.commit();
    }
    {
        fb::Query next(db, trw);
        next.setAutoStartTransaction(true);
        next.setSql("select NEXT_TIME from SHD$LAST where ID=" + std::to_string(taskId));
        next.execute();
        (void)next.field(0).asDateTime();
        next.close();
        trw.commit();
    }
    if (tro.active()) tro.commit();
}

struct Cost {
    double wallMs = 0, cpuMs = 0, serverCpuMs = 0;
};

// What the server burns on its own, other clients included, in ms per second.
double gBackgroundServerCpuPerS = 0;

// Samples the server's CPU while this process leaves it alone.
double idleServerCpuPerS(const ServerProcess& server) {
    const CostMeter idle(server);
    std::this_thread::sleep_for(Ms(2000));
    return idle.serverCpuMs() / (idle.wallMs() / 1000.0);
}

Cost costPerRun(const CostMeter& meter, int runs) {
    const double wall = meter.wallMs();
    const double server = meter.serverCpuMs() - gBackgroundServerCpuPerS * wall / 1000.0;
    return {wall / runs, meter.cpuMs() / runs, server / runs};
}

Cost medianCost(std::vector<Cost> rounds) {
    const auto median = [&](double Cost::*field) {
        std::vector<double> v;
        for (const Cost& c : rounds) v.push_back(c.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {median(&Cost::wallMs), median(&Cost::cpuMs), median(&Cost::serverCpuMs)};
}

std::unique_ptr<fb::Database> serviceConnection(const ScratchDatabase& scratch) {
    auto db = std::make_unique<fb::Database>();
    db->setDatabaseName(scratch.connectionString());
    db->setUser(scratch.credentials().user);
    db->setPassword(scratch.credentials().password);
    db->setSqlDialect(1);  // as the service connects
    return db;
}

// Cost of one run of task taskId, each on a connection of its own when
// attachEachRun: the median of rounds rounds of runsPerRound runs.
Cost measureFloor(const ScratchDatabase& scratch, const ServerProcess& server, int taskId, int rounds,
                  int runsPerRound, bool attachEachRun) {
    auto db = serviceConnection(scratch);
    if (!attachEachRun) db->connect();
    std::vector<Cost> costs;
    for (int round = 0; round < rounds; ++round) {
        const CostMeter meter(server);
        for (int i = 0; i < runsPerRound; ++i) {
            if (attachEachRun) db->connect();
            runProtocolOnce(*db, taskId);
            if (attachEachRun) db->disconnect();
        }
        costs.push_back(costPerRun(meter, runsPerRound));
    }
    return medianCost(costs);
}

// ---- the service -----------------------------------------------------------

TaskSettings workerParams(const ScratchDatabase& scratch, bool keepConnected = false) {
    TaskSettings p;
    p.keepConnected = keepConnected;
    p.dbPath = scratch.connectionString();
    p.dbLogin = scratch.credentials().user;
    p.dbPass = scratch.credentials().password;
    p.registrationNumber = 1;
    for (TimeInterval& day : p.weekTime) day = {DateTime(0.0), DateTime(1.0)};  // open all day
    return p;
}

// Every runner has run since due: it is idle and its next due time lies days ahead.
bool allRunsDone(DatabaseWorker& worker, DateTime due) {
    for (size_t i = 0, n = worker.taskCount(); i < n; ++i)
        if (worker.taskRunning(i) || worker.taskNextStartTime(i) < due + 1.0) return false;
    return true;
}

// One round of the service: every task due at one moment, run by one worker.
struct ServiceRound {
    bool keepConnected = false;
    bool warmUpInTime = true;  // kept: every connection was open before the measured moment
    size_t loaded = 0;
    double loadWallMs = 0;
    bool completed = false;
    double pollWaitMs = NAN;  // due to the first poll that found the tasks due
    size_t logRows = 0;
    int tasksLoggedOnce = 0;
    int failed = 0;
    Spread lateness;
    double latenessPerTaskMs = NAN;
    double runsPerSecond = NAN;
    double lastEndMs = NAN;
    Cost perRun;
    double peakRssMb = NAN;
};

struct ServiceSetup {
    ExecutorPool& pool;
    WatchingClock& clock;
    const ScratchDatabase& scratch;
    const ServerProcess& server;
    fb::Database& admin;
    int tasks;
    int pollPhaseMs;
    double loadMs;  // what a load takes, from a load beforehand
};

// Wall time of one load of the tasks, none of them due.
double measureLoadMs(ExecutorPool& pool, const ScratchDatabase& scratch) {
    DatabaseWorker worker(pool);
    worker.setDbParams(workerParams(scratch));
    const auto start = std::chrono::steady_clock::now();
    worker.checkWorkingWindow();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Moments that the database stores alike: it keeps 1/10000 s.
bool sameMoment(DateTime a, DateTime b) {
    return std::abs(msBetween(a, b)) < 1;
}

// Every runner is idle and due next at due.
bool allDueAt(DatabaseWorker& worker, DateTime due) {
    for (size_t i = 0, n = worker.taskCount(); i < n; ++i)
        if (worker.taskRunning(i) || !sameMoment(worker.taskNextStartTime(i), due)) return false;
    return true;
}

// With keepConnected every task first runs at a warm-up moment, which opens
// the runners' connections and makes each due next at the measured moment,
// warmUpMs later.
ServiceRound runAllAtOnce(const ServiceSetup& s, bool keepConnected = false, double warmUpMs = 0) {
    // Starting the load four seconds less pollPhase, less the load's own
    // time, before the due moment puts the moment pollPhase after a whole
    // second of the worker's polling, where a once-a-second poll would have
    // found it.
    const DateTime loadAt = localNow() + 0.5 * DateTime::kOneSecond;
    const DateTime firstDue = loadAt + (4000.0 - s.pollPhaseMs + s.loadMs) / kMsPerDay;
    const DateTime due = keepConnected ? firstDue + warmUpMs / kMsPerDay : firstDue;
    setNextTime(s.admin, 1, s.tasks, firstDue);
    if (keepConnected) setNextDueOverride(s.admin, due);
    s.clock.watch(due);

    ServiceRound round;
    round.keepConnected = keepConnected;
    resetPeakRss();
    {
        DatabaseWorker worker(s.pool);
        worker.setDbParams(workerParams(s.scratch, keepConnected));
        sleepUntil(loadAt);
        const auto loadStart = std::chrono::steady_clock::now();
        worker.checkWorkingWindow();  // connects, loads, starts polling
        round.loadWallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count();
        round.loaded = worker.taskCount();
        if (!worker.polling())
            throw std::runtime_error("the worker did not start polling; see the service log");
        if (keepConnected) {
            waitUntil([&] { return allDueAt(worker, due); }, Ms(120000));
            round.warmUpInTime = localNow() < due;
            setNextDueOverride(s.admin, std::nullopt);
        }

        const CostMeter meter(s.server);
        round.completed = waitUntil([&] { return allRunsDone(worker, due); }, Ms(120000));
        NoticeQueue::instance().waitIdle(Ms(120000));  // the runs' webhooks, when they post any
        round.perRun = costPerRun(meter, s.tasks);
        round.peakRssMb = statusMb("VmHWM");
    }  // the worker stops its runners and disconnects here
    if (s.clock.firstSeen().days() > 0) round.pollWaitMs = msBetween(due, s.clock.firstSeen());

    // TIME_START is the server's time read by the runner right after it took the lock.
    const std::vector<LoggedRun> runs = loggedRuns(s.admin, 1, s.tasks, keepConnected ? due : loadAt);
    std::map<int, int> runsPerTask;
    std::vector<double> lateness;  // in load order (by ID)
    DateTime lastEnd = due;
    for (const LoggedRun& r : runs) {
        if (++runsPerTask[r.id] == 1) lateness.push_back(msBetween(due, r.timeStart));
        round.failed += r.errorFlag != 0;
        lastEnd = std::max(lastEnd, r.timeEnd);
    }
    round.logRows = runs.size();
    round.tasksLoggedOnce = static_cast<int>(
        std::count_if(runsPerTask.begin(), runsPerTask.end(), [](const auto& e) { return e.second == 1; }));
    round.lateness = spreadOf(lateness);
    round.latenessPerTaskMs = slopeOverIndex(lateness);
    round.lastEndMs = msBetween(due, lastEnd);
    round.runsPerSecond = static_cast<double>(runs.size()) / (round.lastEndMs / 1000.0);
    return round;
}

// ---- one task due at random moments ----------------------------------------

struct LoneTask {
    int samples = 0;
    int logged = 0;  // runs that were logged, one per due moment when all went well
    Spread lateness;
};

// Task 1 alone is due at samples moments, 0.7 to 1.7 s apart at random, in
// one worker that holds all the tasks; each run is next due at the next
// moment through BENCH_NEXT.
LoneTask runLoneTask(const ServiceSetup& s, int samples) {
    LoneTask lone;
    lone.samples = samples;
    if (samples == 0) return lone;
    std::mt19937 random(20261213);
    std::uniform_real_distribution<double> gapMs(700, 1700);
    std::vector<DateTime> dues;
    DateTime next = localNow() + (1500.0 + s.loadMs) / kMsPerDay;
    for (int i = 0; i < samples; ++i, next = next + gapMs(random) / kMsPerDay) dues.push_back(next);

    setNextTime(s.admin, 1, s.tasks, localNow() + 1.0);  // none of the others due
    setNextTime(s.admin, 1, 1, dues[0]);
    const auto overrideFor = [&](size_t i) {
        setNextDueOverride(s.admin, i < dues.size() ? std::optional(dues[i]) : std::nullopt);
    };
    overrideFor(1);
    {
        DatabaseWorker worker(s.pool);
        worker.setDbParams(workerParams(s.scratch));
        worker.checkWorkingWindow();
        for (size_t i = 0; i < dues.size(); ++i) {
            // The run of moment i is over once task 1 is due at moment i + 1
            // (or, after the last, days later).
            const bool done = waitUntil([&] {
                    return !worker.taskRunning(0) &&
                           (i + 1 < dues.size() ? sameMoment(worker.taskNextStartTime(0), dues[i + 1])
                                                : worker.taskNextStartTime(0) > dues[i] + 0.5);
                },
                Ms(10000));
            if (!done) break;
            overrideFor(i + 2);
        }
    }
    setNextDueOverride(s.admin, std::nullopt);
    const std::vector<LoggedRun> runs = loggedRuns(s.admin, 1, 1, dues[0]);
    std::vector<double> lateness;
    for (size_t i = 0; i < runs.size() && i < dues.size(); ++i)
        lateness.push_back(msBetween(dues[i], runs[i].timeStart));
    lone.logged = static_cast<int>(runs.size());
    lone.lateness = spreadOf(lateness);
    return lone;
}

// ---- reference: the same runs on connections opened beforehand -------------

struct OpenConnectionsBurst {
    int threads = 0;
    bool locksFirst = false;
    Spread lockAfterStartMs;  // release to the lock held
    double allDoneMs = 0;
    Cost perRun;
    int failed = 0;
};

// Tasks 1..tasks run by threads threads, each with a connection opened
// beforehand and taking the next task in turn, all released together: how
// soon every task holds its lock when no run attaches and nothing polls.
// With locksFirst (one thread per task) no run goes past its lock before
// every task holds its own.
OpenConnectionsBurst runOnOpenConnections(const ScratchDatabase& scratch, const ServerProcess& server,
                                          int tasks, int threads, bool locksFirst) {
    if (locksFirst) threads = tasks;
    std::vector<std::unique_ptr<fb::Database>> connections;
    for (int i = 0; i < threads; ++i) {
        connections.push_back(serviceConnection(scratch));
        connections.back()->connect();
    }
    std::vector<double> lockedAfterMs(static_cast<size_t>(tasks), NAN);
    std::atomic<int> nextTask{0};
    std::atomic<int> failed{0};
    std::mutex startMutex;
    std::condition_variable startSignal;
    bool released = false;
    std::chrono::steady_clock::time_point start;
    std::latch allLocked(locksFirst ? tasks : 0);

    const auto runTasksInTurn = [&](fb::Database& db) {
        {
            std::unique_lock lock(startMutex);
            startSignal.wait(lock, [&] { return released; });
        }
        for (int task = nextTask++; task < tasks; task = nextTask++) {
            bool locked = false;
            try {
                runProtocolOnce(db, task + 1, [&] {
                    lockedAfterMs[static_cast<size_t>(task)] =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                            .count();
                    locked = true;
                    if (locksFirst) allLocked.arrive_and_wait();
                });
            } catch (const std::exception&) {
                ++failed;
                if (locksFirst && !locked) allLocked.count_down();  // nobody waits for a lock that failed
            }
        }
    };
    std::vector<std::thread> workers;
    for (auto& db : connections) workers.emplace_back(runTasksInTurn, std::ref(*db));

    OpenConnectionsBurst burst;
    burst.threads = threads;
    burst.locksFirst = locksFirst;
    {
        const CostMeter meter(server);
        {
            std::lock_guard lock(startMutex);
            start = std::chrono::steady_clock::now();
            released = true;
        }
        startSignal.notify_all();
        for (std::thread& t : workers) t.join();
        burst.allDoneMs = meter.wallMs();
        burst.perRun = costPerRun(meter, tasks);
    }
    std::vector<double> locked;
    for (double ms : lockedAfterMs)
        if (!std::isnan(ms)) locked.push_back(ms);
    burst.lockAfterStartMs = spreadOf(locked);
    burst.failed = failed.load();
    return burst;
}

// ---- memory with many tasks loaded -----------------------------------------

struct LoadedPhase {
    size_t loaded = 0;
    double rssBeforeMb = 0, rssLoadedMb = 0, rssPollingMb = 0, peakMb = 0;
    double idleCpuPercent = NAN;  // of one core, while nothing is due
    long threads = -1;            // of the whole process, while idle
};

LoadedPhase loadOnly(ExecutorPool& pool, const ScratchDatabase& scratch) {
    LoadedPhase phase;
    resetPeakRss();
    phase.rssBeforeMb = statusMb("VmRSS");
    DatabaseWorker worker(pool);
    worker.setDbParams(workerParams(scratch));
    worker.checkWorkingWindow();
    phase.loaded = worker.taskCount();
    phase.rssLoadedMb = statusMb("VmRSS");
    letTimePass(Ms(2500));  // two polls over every runner
    {
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = processCpuMs();
        letTimePass(Ms(5000));
        const double wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();
        phase.idleCpuPercent = 100.0 * (processCpuMs() - cpuStart) / wallMs;
    }
    phase.threads = statusCount("Threads");
    phase.rssPollingMb = statusMb("VmRSS");
    phase.peakMb = statusMb("VmHWM");
    return phase;
}

// ---- many event-driven tasks -----------------------------------------------

struct EventPhase {
    size_t loaded = 0;
    int64_t attachments = -1;  // of this process, the benchmark's own left out
    long threads = -1;
    long openFiles = -1;
    double rssMb = NAN;
    bool eventRan = false;  // an event posted afterwards ran its task
};

long openFileCount() {
    long count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator fd("/proc/self/fd", ec), end; !ec && fd != end; fd.increment(ec))
        ++count;
    return count;
}

// Every loaded task turned event-driven, each on an event of its own, and
// loaded by one worker: what the worker holds while nothing happens.
EventPhase loadEventTasks(ExecutorPool& pool, const ScratchDatabase& scratch, fb::Database& admin,
                          int lastId) {
    execSql(admin, "update SHD$TASKS set SH_TYPE = 0, EVENT_NAME = 'BENCH_EV_' || ID where ID between 1 and " +
                       std::to_string(lastId));
    setNextTime(admin, 1, lastId, localNow() + 1.0);
    EventPhase phase;
    DatabaseWorker worker(pool);
    worker.setDbParams(workerParams(scratch));
    worker.checkWorkingWindow();
    phase.loaded = worker.taskCount();
    letTimePass(Ms(2500));
    phase.attachments = scalarInt(admin,
                                  "select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection "
                                  "and MON$REMOTE_PID = " +
                                      std::to_string(::getpid()));
    phase.threads = statusCount("Threads");
    phase.openFiles = openFileCount();
    phase.rssMb = statusMb("VmRSS");
    const DateTime posted = localNow() - DateTime::kOneSecond;
    execSql(admin, "execute block as begin post_event 'BENCH_EV_" + std::to_string(lastId) + "'; end");
    phase.eventRan = waitUntil([&] { return !loggedRuns(admin, lastId, lastId, posted).empty(); }, Ms(20000));
    return phase;
}

// ---- printing --------------------------------------------------------------

std::string fixed(double value, int decimals = 1) {
    if (std::isnan(value)) return "n/a";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? NAN : values[values.size() / 2];
}

void target(const std::string& what, const std::string& measured, bool met) {
    std::printf("  %-48s %-26s %s\n", what.c_str(), measured.c_str(), met ? "met" : "MISSED");
}

std::vector<std::string> fileLines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void printFloor(const char* what, const Cost& c) {
    std::printf("  %-44s %9s %14s %14s\n", what, fixed(c.wallMs, 2).c_str(), fixed(c.cpuMs, 2).c_str(),
                fixed(c.serverCpuMs, 2).c_str());
}

void printRounds(const std::vector<ServiceRound>& rounds) {
    std::printf("  %-5s %6s %6s | %-28s %6s | %6s %7s | %8s %8s | %6s\n", "round", "loaded", "polled",
                "start lateness ms", "ms per", "all", "runs", "service", "server", "peak");
    std::printf("  %-5s %6s %6s | %6s %6s %6s %6s   %6s | %6s %7s | %8s %8s | %6s\n", "", "", "ms", "min",
                "p50", "p99", "max", "task", "ms", "per s", "CPU ms", "CPU ms", "RSS MB");
    for (size_t i = 0; i < rounds.size(); ++i) {
        const ServiceRound& r = rounds[i];
        std::printf("  %-5zu %6zu %6s | %6s %6s %6s %6s   %6s | %6s %7s | %8s %8s | %6s\n", i + 1, r.loaded,
                    fixed(r.pollWaitMs, 0).c_str(), fixed(r.lateness.min, 0).c_str(),
                    fixed(r.lateness.p50, 0).c_str(), fixed(r.lateness.p99, 0).c_str(),
                    fixed(r.lateness.max, 0).c_str(), fixed(r.latenessPerTaskMs, 2).c_str(),
                    fixed(r.lastEndMs, 0).c_str(), fixed(r.runsPerSecond, 1).c_str(),
                    fixed(r.perRun.cpuMs, 2).c_str(), fixed(r.perRun.serverCpuMs, 2).c_str(),
                    fixed(r.peakRssMb, 1).c_str());
    }
}

template <typename Field>
double medianOf(const std::vector<ServiceRound>& rounds, Field field) {
    std::vector<double> values;
    for (const ServiceRound& r : rounds) values.push_back(field(r));
    return median(values);
}

// ---- a burst on a private server --------------------------------------------

#ifdef TAVRIX_BENCH_PRIVATE_SERVER

// The most threads and the largest resident size of this process while it
// lives, sampled every 5 ms.
class ThreadSampler {
  public:
    ThreadSampler() : thread_([this] { sample(); }) {}
    ~ThreadSampler() {
        stop_ = true;
        thread_.join();
    }
    long mostThreads() const { return mostThreads_.load(); }

  private:
    void sample() {
        while (!stop_) {
            const long threads = statusCount("Threads");
            if (threads > mostThreads_) mostThreads_ = threads;
            std::this_thread::sleep_for(Ms(5));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> mostThreads_{0};
    std::thread thread_;
};

struct BurstFigures {
    int tasks = 0;
    int bound = 0;
    bool completed = false;  // every runner ran and is due days later, within the time limit
    double loadMs = NAN;
    long mostThreads = -1;
    double peakRssMb = NAN;
    double serverCpuMs = NAN;
    size_t startErrors = 0;
    std::string firstStartError;
    size_t logRows = 0;
    int loggedOnce = 0, loggedMore = 0, neverLogged = 0, failed = 0;
    double makespanMs = NAN;  // the due moment to the end of the last logged run
    Spread lateness;
};

// The figures of the burst from the log rows of tasks 1..tasks since since.
void countLoggedRuns(fb::Database& admin, BurstFigures& f, DateTime due, DateTime since) {
    const std::vector<LoggedRun> runs = loggedRuns(admin, 1, f.tasks, since);
    std::map<int, int> runsPerTask;
    std::vector<double> lateness;
    DateTime lastEnd = due;
    for (const LoggedRun& r : runs) {
        if (++runsPerTask[r.id] == 1) lateness.push_back(msBetween(due, r.timeStart));
        f.failed += r.errorFlag != 0;
        lastEnd = std::max(lastEnd, r.timeEnd);
    }
    f.logRows = runs.size();
    for (const auto& [id, count] : runsPerTask) (count == 1 ? f.loggedOnce : f.loggedMore) += 1;
    f.neverLogged = f.tasks - static_cast<int>(runsPerTask.size());
    f.lateness = spreadOf(lateness);
    if (!runs.empty()) f.makespanMs = msBetween(due, lastEnd);
}

// N tasks due at one moment in one worker, on a server of their own, so that
// the burst neither disturbs nor is disturbed by other clients of the
// machine's server.
BurstFigures measureBurst(const Options& o, int bound) {
    test::PrivateServer server;
    server.start();
    const std::string path = test::createSchedulerDatabase(server, "burst.fdb");
    const std::string serviceLog = server.databaseDir().string() + "/TavrixLog.txt";
    setLogFileName(serviceLog);
    auto admin = server.connect(path);
    createWorkTable(*admin, o.tasks);
    insertTasks(*admin, 1, o.tasks, 1);
    const ServerProcess serverProcess = ServerProcess::find(path);

    BurstFigures f;
    f.tasks = o.tasks;
    f.bound = bound;
    const DateTime loadAt = localNow();
    const DateTime due = loadAt + 8 * DateTime::kOneSecond;  // after the load of a few thousand tasks
    setNextTime(*admin, 1, o.tasks, due);

    ExecutorPool pool;
    RunSlots slots(bound);  // as the service's database set applies it
    TaskSettings params;
    params.dbPath = server.connectionString(path);
    params.dbLogin = server.user();
    params.dbPass = server.password();
    params.registrationNumber = 1;
    for (TimeInterval& day : params.weekTime) day = {DateTime(0.0), DateTime(1.0)};  // open all day
    resetPeakRss();
    {
        const ThreadSampler sampler;
        DatabaseWorker worker(pool);
        worker.setDbParams(params);
        worker.setRunSlots(&slots);
        const auto loadStart = std::chrono::steady_clock::now();
        worker.checkWorkingWindow();
        f.loadMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count();
        if (!worker.polling())
            throw std::runtime_error("the worker did not start polling; see " + serviceLog);
        std::fprintf(stderr, "burst: %zu tasks loaded in %.1f s, due %.1f s after the load began\n",
                     worker.taskCount(), f.loadMs / 1000, msBetween(loadAt, due) / 1000);
        const CostMeter meter(serverProcess);
        // A run that could not start is due again a minute later: the limit leaves room for that.
        f.completed = waitUntil([&] { return allRunsDone(worker, due); }, Ms(150000));
        f.serverCpuMs = meter.serverCpuMs();
        f.mostThreads = sampler.mostThreads();
        f.peakRssMb = statusMb("VmHWM");
    }  // the worker stops its runners and disconnects here
    for (const std::string& line : fileLines(serviceLog))
        if (line.find(" Start Error: ") != std::string::npos && f.startErrors++ == 0)
            f.firstStartError = line;
    countLoggedRuns(*admin, f, due, loadAt);
    setLogFileName("");
    return f;
}

int printBurst(const BurstFigures& f) {
    std::printf("\nBurst: %d time-driven SQL tasks due at one moment, one database worker, private server\n",
                f.tasks);
    std::printf("  bound of runs at once (MaxParallelRuns) %d; %d CPUs\n", f.bound,
                static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    std::printf("  load %s ms; %s\n", fixed(f.loadMs, 0).c_str(),
                f.completed ? "every task ran and is due days later" : "NOT every task ran within 150 s");
    std::printf("  threads high-water %ld; peak RSS %s MB; server CPU %s s\n", f.mostThreads,
                fixed(f.peakRssMb).c_str(), fixed(f.serverCpuMs / 1000, 1).c_str());
    std::printf("  Start Error lines %zu%s%s\n", f.startErrors, f.startErrors ? ", the first: " : "",
                f.firstStartError.c_str());
    std::printf("  log rows %zu: tasks logged once %d, more than once %d, never %d; failed runs %d\n",
                f.logRows, f.loggedOnce, f.loggedMore, f.neverLogged, f.failed);
    std::printf("  start lateness ms: min %s, p50 %s, p99 %s, max %s\n", fixed(f.lateness.min, 0).c_str(),
                fixed(f.lateness.p50, 0).c_str(), fixed(f.lateness.p99, 0).c_str(),
                fixed(f.lateness.max, 0).c_str());
    std::printf("  makespan (due to the end of the last run) %s s\n", fixed(f.makespanMs / 1000, 1).c_str());
    std::printf("\nTargets\n");
    target("no Start Error", std::to_string(f.startErrors), f.startErrors == 0);
    target("threads <= bound + 16", std::to_string(f.mostThreads) + " <= " + std::to_string(f.bound + 16),
           f.mostThreads >= 0 && f.mostThreads <= f.bound + 16);
    target("every run logged once", std::to_string(f.loggedOnce) + " of " + std::to_string(f.tasks),
           f.completed && f.loggedOnce == f.tasks && f.loggedMore == 0);
    std::fflush(stdout);
    return 0;
}

int runBurst(const Options& o) {
    ServiceSettings settings = *ServiceSettings::current();
    if (o.bound) settings.maxParallelRuns = *o.bound;
    const ScopedServiceSettings inPlace(settings);
    std::fprintf(stderr, "burst: %d tasks on a private server, bound %d\n", o.tasks,
                 settings.maxParallelRuns);
    return printBurst(measureBurst(o, settings.maxParallelRuns));
}

#else

int runBurst(const Options&) {
    std::fputs("service_runs: --burst needs the private server of the tests (TAVRIX_BUILD_TESTS=ON)\n",
               stderr);
    return 2;
}

#endif

#ifdef TAVRIX_BENCH_PRIVATE_SERVER

// The service's CPU per run without notices, and with metrics served and
// every run posting a webhook (SEND_EMAIL 1, no recipients) to a local sink.
int runNotices(const Options& o) {
    const ScratchDatabase scratch(readCredentials());
    setLogFileName(scratch.dir() + "/TavrixLog.txt");
    auto admin = scratch.connect(3);
    const ServerProcess server = ServerProcess::find(scratch.path());
    SchemaInstaller().runScript(*admin, o.script);
    createWorkTable(*admin, o.tasks);
    createNextDueOverride(*admin);
    insertTasks(*admin, 1, o.tasks, 1);
    gBackgroundServerCpuPerS = idleServerCpuPerS(server);
    WatchingClock clock;
    const ScopedClock clockInPlace(clock);
    ExecutorPool pool;
    const ServiceSetup setup{pool,   clock,   scratch,       server,
                             *admin, o.tasks, o.pollPhaseMs, measureLoadMs(pool, scratch)};
    std::vector<Cost> plain, noticed;
    size_t posts = 0;
    for (int i = 0; i < o.rounds; ++i) {
        std::fprintf(stderr, "round %d: %d tasks plain, then with metrics and webhooks\n", i + 1, o.tasks);
        plain.push_back(runAllAtOnce(setup).perRun);
        execSql(*admin, "update SHD$TASKS set SEND_EMAIL = 1");
        {
            test::HttpSink sink;
            ServiceSettings settings = *ServiceSettings::current();
            settings.webhookUrl = sink.url();
            const ScopedServiceSettings scoped(settings);
            const MetricsServer metrics("127.0.0.1:0");
            noticed.push_back(runAllAtOnce(setup).perRun);
            posts += sink.bodies().size();
            test::httpGet(metrics.port(), "/metrics");
        }
        execSql(*admin, "update SHD$TASKS set SEND_EMAIL = 0");
    }
    const Cost without = medianCost(plain), with = medianCost(noticed);
    std::printf("service CPU per run, %d tasks due at once, medians of %d rounds\n", o.tasks, o.rounds);
    std::printf("  without notices:              %.2f ms\n", without.cpuMs);
    std::printf("  metrics and webhook on:       %.2f ms (%zu posts received)\n", with.cpuMs, posts);
    target("service CPU per run with metrics and webhook <= 1.2 x without", fixed(with.cpuMs / without.cpuMs, 2) + " x",
           with.cpuMs <= 1.2 * without.cpuMs);
    return 0;
}

#else

int runNotices(const Options&) {
    std::fprintf(stderr, "--notices needs the test support: configure with -DTAVRIX_BUILD_TESTS=ON\n");
    return 2;
}

#endif

int run(const Options& o) {
    if (o.burst) return runBurst(o);
    if (o.notices) return runNotices(o);
    const ScratchDatabase scratch(readCredentials());
    const std::string serviceLog = scratch.dir() + "/TavrixLog.txt";
    setLogFileName(serviceLog);
    auto admin = scratch.connect(3);
    const ServerProcess server = ServerProcess::find(scratch.path());

    const int floorTaskId = std::max(o.tasks, o.loaded) + 1;  // inactive: never loaded by the worker
    {
        const auto started = std::chrono::steady_clock::now();
        SchemaInstaller().runScript(*admin, o.script);
        createWorkTable(*admin, floorTaskId);
        createNextDueOverride(*admin);
        insertTasks(*admin, 1, o.tasks, 1);
        insertTasks(*admin, floorTaskId, floorTaskId, 0);
        std::fprintf(stderr, "set-up: schema and %d tasks in %.1f s\n", o.tasks,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    const int64_t forcedWrites = scalarInt(*admin, "select MON$FORCED_WRITES from MON$DATABASE");
    const bool ownPeaks = resetPeakRss();
    gBackgroundServerCpuPerS = idleServerCpuPerS(server);

    std::fprintf(stderr, "floor: %d rounds of %d runs, with and without attach\n", kFloorRounds,
                 o.floorRuns / kFloorRounds);
    const int perRound = std::max(1, o.floorRuns / kFloorRounds);
    measureFloor(scratch, server, floorTaskId, 1, 5, true);  // warms up the client library and the server
    const Cost floorAttach = measureFloor(scratch, server, floorTaskId, kFloorRounds, perRound, true);
    const Cost floorOpen = measureFloor(scratch, server, floorTaskId, kFloorRounds, perRound, false);

    WatchingClock clock;
    const ScopedClock clockInPlace(clock);
    ExecutorPool pool;
    const ServiceSetup setup{pool,   clock,   scratch,       server,
                             *admin, o.tasks, o.pollPhaseMs, measureLoadMs(pool, scratch)};
    std::vector<ServiceRound> rounds;
    for (int i = 0; i < o.rounds; ++i) {
        std::fprintf(stderr, "service round %d: %d tasks due in about 4 s\n", i + 1, o.tasks);
        rounds.push_back(runAllAtOnce(setup));
    }
    // Kept connections: a warm-up run opens them; the measured moment comes
    // well after the warm-up runs are over (twice the longest round above).
    double longestRoundMs = 0;
    for (const ServiceRound& r : rounds)
        if (!std::isnan(r.lastEndMs)) longestRoundMs = std::max(longestRoundMs, r.lastEndMs);
    const double warmUpMs = 3000 + 2 * longestRoundMs;
    std::vector<ServiceRound> keptRounds;
    for (int i = 0; i < o.rounds; ++i) {
        std::fprintf(stderr, "kept round %d: %d tasks due in about 4 s, then again %.0f s later\n", i + 1,
                     o.tasks, warmUpMs / 1000);
        keptRounds.push_back(runAllAtOnce(setup, true, warmUpMs));
    }
    std::fprintf(stderr, "lone task: %d due moments\n", o.lone);
    const LoneTask lone = runLoneTask(setup, o.lone);

    // All runs in flight at once; a pool with two runs in flight per core;
    // all at once with every lock taken before any run goes on.
    const int poolThreads = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<OpenConnectionsBurst> bursts;
    for (const auto& [threads, locksFirst] :
         {std::pair{o.tasks, false}, std::pair{std::min(poolThreads, o.tasks), false},
          std::pair{o.tasks, true}}) {
        std::fprintf(stderr, "reference: %d runs on %d connections opened beforehand%s\n", o.tasks, threads,
                     locksFirst ? ", locks first" : "");
        bursts.push_back(runOnOpenConnections(scratch, server, o.tasks, threads, locksFirst));
    }

    LoadedPhase loaded;
    if (o.loaded > 0) {
        if (o.loaded > o.tasks) insertTasks(*admin, o.tasks + 1, o.loaded, 1);
        std::fprintf(stderr, "memory: %d tasks loaded\n", std::max(o.loaded, o.tasks));
        loaded = loadOnly(pool, scratch);
    }
    EventPhase events;
    const int eventTasks = std::max(o.loaded, o.tasks);
    if (o.loaded > 0) {
        std::fprintf(stderr, "events: %d event-driven tasks loaded\n", eventTasks);
        events = loadEventTasks(pool, scratch, *admin, eventTasks);
    }
    const std::vector<std::string> logLines = fileLines(serviceLog);
    const double idleAfter = idleServerCpuPerS(server);
    admin.reset();

    std::printf("\nService benchmark: %d time-driven SQL tasks due at one moment, one database worker\n",
                o.tasks);
    std::printf("  %d CPUs; server pid %d (%s); forced writes %s; poll %lld ms; real clock\n",
                static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), server.pid(), server.how().c_str(),
                forcedWrites == 1 ? "on" : "off",
                static_cast<long long>(DatabaseWorker::kPollInterval.count()));
    std::printf(
        "  idle server CPU (other clients included) %s ms/s, subtracted from server figures;\n"
        "  %s ms/s at the end\n\n",
        fixed(gBackgroundServerCpuPerS, 2).c_str(), fixed(idleAfter, 2).c_str());

    std::printf("Floor: one thread, median of %d rounds of %d runs, statements prepared each run\n",
                kFloorRounds, perRound);
    std::printf("  %-44s %9s %14s %14s\n", "per run", "wall ms", "client CPU ms", "server CPU ms");
    printFloor("attach + run protocol + detach", floorAttach);
    printFloor("run protocol on an open attachment", floorOpen);

    std::printf("\nService: %d rounds; first poll after due planned %d ms after it; per-run figures\n",
                o.rounds, o.pollPhaseMs);
    printRounds(rounds);
    for (size_t i = 0; i < rounds.size(); ++i) {
        const ServiceRound& r = rounds[i];
        if (!r.completed || r.failed || r.tasksLoggedOnce != o.tasks ||
            r.loaded != static_cast<size_t>(o.tasks))
            std::printf("  round %zu: loaded %zu, log rows %zu, tasks logged once %d, failed %d%s\n", i + 1,
                        r.loaded, r.logRows, r.tasksLoggedOnce, r.failed,
                        r.completed ? "" : ", runners still busy after 120 s");
    }
    std::printf("  every round: %s\n", std::all_of(rounds.begin(), rounds.end(),
                                                   [&](const ServiceRound& r) {
                                                       return r.completed && r.failed == 0 &&
                                                              r.tasksLoggedOnce == o.tasks;
                                                   })
                                           ? "each task logged exactly once, no failed run"
                                           : "SEE ABOVE");
    std::printf("  lateness = SHD$LOG.TIME_START (server time read right after the lock) - due time\n");

    std::printf("\nService with KeepConnected: %d rounds; each task ran once %.1f s before, opening the\n"
                "connection that its runner keeps; figures of the second moment\n",
                o.rounds, warmUpMs / 1000);
    printRounds(keptRounds);
    for (size_t i = 0; i < keptRounds.size(); ++i) {
        const ServiceRound& r = keptRounds[i];
        if (!r.completed || r.failed || r.tasksLoggedOnce != o.tasks || !r.warmUpInTime)
            std::printf("  round %zu: log rows %zu, tasks logged once %d, failed %d%s%s\n", i + 1, r.logRows,
                        r.tasksLoggedOnce, r.failed, r.completed ? "" : ", runners still busy after 120 s",
                        r.warmUpInTime ? "" : ", warm-up not over in time");
    }

    if (o.lone > 0)
        std::printf("\nLone task: %d due moments 0.7 to 1.7 s apart, %d runs logged; start lateness ms\n"
                    "  min %s, p50 %s, p99 %s, max %s\n",
                    lone.samples, lone.logged, fixed(lone.lateness.min, 1).c_str(),
                    fixed(lone.lateness.p50, 1).c_str(), fixed(lone.lateness.p99, 1).c_str(),
                    fixed(lone.lateness.max, 1).c_str());

    std::printf(
        "\nReference: the same %d runs on connections opened beforehand, threads taking tasks in turn,\n"
        "all released at once (no polling, no attach per run)\n",
        o.tasks);
    std::printf("  %-20s | %-27s | %8s | %8s %8s | %s\n", "threads", "lock held after release ms", "all done",
                "client", "server", "failed");
    std::printf("  %-20s | %6s %6s %6s %6s | %8s | %8s %8s |\n", "", "min", "p50", "p99", "max", "ms",
                "CPU ms", "CPU ms");
    for (const OpenConnectionsBurst& b : bursts)
        std::printf("  %-20s | %6s %6s %6s %6s | %8s | %8s %8s | %d\n",
                    (std::to_string(b.threads) + (b.locksFirst ? ", locks first" : "")).c_str(),
                    fixed(b.lockAfterStartMs.min, 0).c_str(), fixed(b.lockAfterStartMs.p50, 0).c_str(),
                    fixed(b.lockAfterStartMs.p99, 0).c_str(), fixed(b.lockAfterStartMs.max, 0).c_str(),
                    fixed(b.allDoneMs, 0).c_str(), fixed(b.perRun.cpuMs, 2).c_str(),
                    fixed(b.perRun.serverCpuMs, 2).c_str(), b.failed);

    if (o.loaded > 0) {
        std::printf("\nMemory with %zu tasks loaded and polled (one database worker, no run due)\n",
                    loaded.loaded);
        std::printf("  RSS MB: before load %s, loaded %s, after two polls %s; peak %s%s\n",
                    fixed(loaded.rssBeforeMb).c_str(), fixed(loaded.rssLoadedMb).c_str(),
                    fixed(loaded.rssPollingMb).c_str(), fixed(loaded.peakMb).c_str(),
                    ownPeaks ? "" : " (peak of the whole process)");
        std::printf("  idle, none due, over 5 s: CPU %s %% of one core; %ld threads in the process\n",
                    fixed(loaded.idleCpuPercent, 2).c_str(), loaded.threads);
        std::printf("\nEvent-driven: %zu tasks loaded, one event each, nothing posted\n", events.loaded);
        std::printf("  attachments %lld, threads %ld, open files %ld, RSS %s MB; an event posted then %s\n",
                    static_cast<long long>(events.attachments), events.threads, events.openFiles,
                    fixed(events.rssMb).c_str(), events.eventRan ? "ran its task" : "DID NOT run its task");
    }
    std::printf("\nService log: %zu lines\n", logLines.size());
    for (size_t i = 0; i < logLines.size() && i < 5; ++i) std::printf("    %s\n", logLines[i].c_str());

    const double p99 = medianOf(rounds, [](const ServiceRound& r) { return r.lateness.p99; });
    const double cpu = medianOf(rounds, [](const ServiceRound& r) { return r.perRun.cpuMs; });
    const bool completed =
        std::all_of(rounds.begin(), rounds.end(), [](const ServiceRound& r) { return r.completed; });
    const double cpuLimit = 1.5 * floorAttach.cpuMs;
    const double keptP99 = medianOf(keptRounds, [](const ServiceRound& r) { return r.lateness.p99; });
    const bool keptCompleted = std::all_of(keptRounds.begin(), keptRounds.end(), [&](const ServiceRound& r) {
        return r.completed && r.failed == 0 && r.tasksLoggedOnce == o.tasks;
    });
    // The reference: every run in flight at once, one connection each, as the worker runs them.
    const double referenceP99 = bursts.front().lockAfterStartMs.p99;
    std::printf("\nTargets (medians over the rounds)\n");
    target("p99, KeepConnected=0, <= 2.5 x reference p99",
           fixed(p99, 0) + " <= " + fixed(2.5 * referenceP99, 0) + " ms", p99 <= 2.5 * referenceP99 && completed);
    target("p99, KeepConnected=1, <= 1.3 x reference p99",
           fixed(keptP99, 0) + " <= " + fixed(1.3 * referenceP99, 0) + " ms",
           keptP99 <= 1.3 * referenceP99 && keptCompleted);
    if (o.lone > 0) {
        const bool allLogged = lone.logged == lone.samples;
        target("lone task lateness p50 <= 50 ms", fixed(lone.lateness.p50, 1) + " ms",
               lone.lateness.p50 <= 50 && allLogged);
        target("lone task lateness p99 <= 150 ms", fixed(lone.lateness.p99, 1) + " ms",
               lone.lateness.p99 <= 150 && allLogged);
    }
    target("service CPU per run <= 1.5 x floor client CPU",
           fixed(cpu, 2) + " <= " + fixed(cpuLimit, 2) + " ms", cpu <= cpuLimit);
    if (o.loaded > 0) {
        const double rss = std::max(loaded.peakMb, loaded.rssPollingMb);
        target("RSS < 64 MB with " + std::to_string(loaded.loaded) + " loaded tasks", fixed(rss) + " MB",
               rss < 64);
        target("idle CPU <= 1 % of a core, " + std::to_string(loaded.loaded) + " loaded",
               fixed(loaded.idleCpuPercent, 2) + " %", loaded.idleCpuPercent <= 1.0);
        const std::string eventCount = std::to_string(events.loaded) + " event-driven";
        target("<= 4 attachments, " + eventCount, std::to_string(events.attachments),
               events.attachments >= 0 && events.attachments <= 4 && events.eventRan);
        target("<= 16 threads, " + eventCount, std::to_string(events.threads),
               events.threads > 0 && events.threads <= 16);
        target("RSS < 64 MB, " + eventCount, fixed(events.rssMb) + " MB", events.rssMb < 64);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    try {
        const Options options = parseOptions(argc, argv);
        return run(options);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "service_runs: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "service_runs: %s\n", e.what());
        return 1;
    }
}
