// Many registrations, few tasks each: how long the service's first
// working-window pass takes to bring every registration into service
// (connected, tasks loaded, events subscribed, polling), and what it holds
// then (resident memory, threads, attachments), and how long a stop takes.
//
// The registrations share a handful of scratch databases (a database per
// registration would make the set-up take minutes); each registration is
// still a worker of its own with its own attachments, as it would be for
// separate databases. No task is due during the measurement.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_options.h"
#include "bench/process_stats.h"
#include "bench/scratch_database.h"
#include "config/cipher_key.h"
#include "config/ini_file.h"
#include "config/registration.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "schema/schema_installer.h"
#include "service/database_set.h"
#include "service/executor_pool.h"
#include "service/service_log.h"
#include "tests/support/sql_helpers.h"

using namespace tavrix;
using Ms = std::chrono::milliseconds;

namespace {

// What the service must hold to with many registrations.
constexpr double kPassTargetS = 5.0;
// The thread target is compared with the Threads line of /proc/self/status, so it covers every
// thread of this process and not only the set's.
constexpr long kThreadsTarget = 64;
constexpr double kRssTargetMb = 128.0;
constexpr double kStopTargetS = 3.0;

// The label is padded to 52 columns and the measured text to 10, so each row lines up under the
// figures table; the verdict comes from the caller's bool.
void printTarget(const char* what, bool met, const std::string& measured) {
    std::printf("  %-52s %10s  %s\n", what, measured.c_str(), met ? "met" : "MISSED");
}

// snprintf into a 64-byte buffer truncates rather than overflows, which is ample for the short
// formats used here.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// With the defaults, 200 registrations over 10 databases put 20 registrations on each database.
// Every database gets the same number of tasks, so each worker should load exactly that count.
struct Options {
    int registrations = 200;
    int tasks = 5;        // per database
    int databases = 10;  // scratch databases the registrations share
    int poolThreads = static_cast<int>(ExecutorPool::kDefaultThreads);
    std::string script = TAVRIX_SCHEMA_SCRIPT;
};


// Each option except --help takes the next argument as its value. A missing value or an unknown
// option prints to stderr and exits with status 2, and --help exits with 0.
Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::printf(
                "usage: many_registrations [--registrations N] [--tasks N] [--databases N] [--pool-threads N]\n"
                "  N registrations (default 200) over D scratch databases (default 10) of\n"
                "  T time-driven tasks each (default 5), none due, served on the service's\n"
                "  executor pool (default 8 threads); prints the first pass's time, memory,\n"
                "  threads, attachments and the stop's time, and the targets met.\n");
            std::exit(0);
        }
        // A trailing option without a value, such as a lone --tasks, stops here before argv[++i]
        // would read past argc.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value (--help)\n", arg.c_str());
            std::exit(2);
        }
        // Moving i past the value lets the loop's own increment land on the next option.
        const char* value = argv[++i];
        if (arg == "--registrations")
            o.registrations = parseCount(arg, value, 1, 2000);
        else if (arg == "--tasks")
            o.tasks = parseCount(arg, value, 1, 1000);
        else if (arg == "--databases")
            o.databases = parseCount(arg, value, 1, 100);
        else if (arg == "--pool-threads")
            o.poolThreads = parseCount(arg, value, 1, 256);
        else {
            std::fprintf(stderr, "unknown option %s (--help)\n", arg.c_str());
            std::exit(2);
        }
    }
    return o;
}

// Weekly tasks, first run yesterday: next due six days from now.
void insertTasks(fb::Database& db, int count) {
    // All rows go through one prepared statement whose parameters are rebound per row, in one
    // transaction committed once. IDs run 1..count, so every database repeats the same IDs.
    fb::Transaction tr(db);
    tr.start();
    fb::Query q(db, tr);
    q.setSql(
        "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN, DATE_INTERVAL, "
        "ABSOLUTE_TIME, TASK_TYPE, TASK_CODE, SEND_EMAIL) "
        "values (:ID, :NAME, 2, 1, current_date - 1, current_date + 365, 7, '00:00:00', 0, "
        "'select 1 from RDB$DATABASE', 0)");
    for (int id = 1; id <= count; ++id) {
        q.param("ID").setInt(id);
        q.param("NAME").setString("Bench task " + std::to_string(id));
        q.execute();
    }
    tr.commit();
}

// Nothing reaches the file until updateFile. Every registration is written with the same cipher
// key.
void writeIni(const std::filesystem::path& file, const std::vector<std::unique_ptr<ScratchDatabase>>& dbs,
              int registrations) {
    IniFile ini(file);
    ini.writeString("Server", "Server", "localhost");
    ini.writeString("Server", "Protocol", "TCP");
    const std::string key = cipherKey();
    for (int n = 0; n < registrations; ++n) {
        // Registration n uses database n mod the database count: with 10 databases, registrations
        // 0, 10, 20 and so on share the first one.
        const ScratchDatabase& db = *dbs[static_cast<size_t>(n) % dbs.size()];
        StoredRegistration r;
        r.dbPath = db.path();
        r.login = db.credentials().user;
        r.password = db.credentials().password;
        // Each weekday's window runs from midnight to 23:59, so the first pass finds the
        // registrations in working time at nearly any hour.
        for (TimeInterval& day : r.workTime) day = {DateTime(0.0), DateTime::fromTime(23, 59)};
        writeRegistration(ini, n, r, key);
    }
    ini.updateFile();
}

// A worker counts only when it is connected, subscribed and polling and holds exactly the expected
// task count. The loop returns false at the first worker that falls short, and an empty set gives
// true.
bool everyWorkerServes(DatabaseSet& set, int tasks) {
    for (size_t i = 0; i < set.count(); ++i) {
        DatabaseWorker& w = set.databases(i);
        if (!w.connected() || !w.subscribed() || !w.polling() || w.taskCount() != static_cast<size_t>(tasks))
            return false;
    }
    return true;
}

// How many workers lack each part of serving, for a pass that never completes.
void printMissing(DatabaseSet& set, int tasks) {
    // Each counter adds a bool, so a worker short on several points is counted under each, and the
    // totals may exceed the worker count.
    int notConnected = 0, notSubscribed = 0, notPolling = 0, otherTaskCount = 0;
    for (size_t i = 0; i < set.count(); ++i) {
        DatabaseWorker& w = set.databases(i);
        notConnected += !w.connected();
        notSubscribed += !w.subscribed();
        notPolling += !w.polling();
        otherTaskCount += w.taskCount() != static_cast<size_t>(tasks);
    }
    std::fprintf(stderr, "workers not connected %d, not subscribed %d, not polling %d, other task count %d\n",
                 notConnected, notSubscribed, notPolling, otherTaskCount);
}

// One admin attachment per database counts every other attachment that has a remote protocol,
// whichever process holds it. The admin's own attachment is left out and is dropped at the end of
// each iteration.
int64_t attachmentsOf(const std::vector<std::unique_ptr<ScratchDatabase>>& dbs) {
    int64_t total = 0;
    for (const auto& db : dbs) {
        auto admin = db->connect(3);
        total += test::scalarInt(*admin, "select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> "
                                         "current_connection and MON$REMOTE_PROTOCOL is not null");
    }
    return total;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor under the pass: as many bare attaches as the set makes, on as
// many threads as the pool has, each attachment held to the end as the
// workers hold theirs. Logging in (SRP on both sides) is most of an
// attach's cost, and on a machine that also runs the server, most of the pass's.
double bareAttachSeconds(const std::vector<std::unique_ptr<ScratchDatabase>>& dbs, int count, int threads) {
    // held keeps every attachment open until the function returns. The timer is read before that,
    // so detaches are not timed, and the server holds count attachments at once, as under the
    // workers.
    std::vector<std::unique_ptr<fb::Database>> held(static_cast<size_t>(count));
    std::atomic<int> next{0};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> attachers;
    for (int t = 0; t < threads; ++t)
        attachers.emplace_back([&] {
            // next++ hands each index 0..count-1 to exactly one thread, and a thread that draws an
            // index past count stops.
            for (int n = next++; n < count; n = next++) {
                try {
                    // The same n mod size mapping as writeIni spreads the attaches over the
                    // databases as the registrations are spread. A failed attach is printed and
                    // leaves its slot empty, and its time still counts.
                    held[static_cast<size_t>(n)] = dbs[static_cast<size_t>(n) % dbs.size()]->connect(3);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "bare attach %d: %s\n", n, e.what());
                }
            }
        });
    for (auto& t : attachers) t.join();
    return secondsSince(started);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        // The catch handles values that parseCount rejects; missing values and unknown options
        // have already exited inside parseOptions.
        o = parseOptions(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "many_registrations: %s (--help)\n", e.what());
        return 2;
    }
    const Credentials credentials = readCredentials();
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array; on success it
    // holds the new folder's name.
    char folderPattern[] = "/tmp/tavrix-bench-set-XXXXXX";
    if (!mkdtemp(folderPattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folderPattern;
    // Sends the service's log into the scratch folder, which remove_all deletes at the end.
    setLogFileName((folder / "TavrixLog.txt").string());

    std::fprintf(stderr, "set-up: %d databases of %d tasks\n", o.databases, o.tasks);
    std::vector<std::unique_ptr<ScratchDatabase>> dbs;
    // Each database gets the schema and its tasks through an admin attachment that is dropped at
    // the end of the iteration, before the floor and the set are measured.
    for (int i = 0; i < o.databases; ++i) {
        dbs.push_back(std::make_unique<ScratchDatabase>(credentials));
        auto admin = dbs.back()->connect(3);
        SchemaInstaller().runScript(*admin, o.script);
        insertTasks(*admin, o.tasks);
    }
    writeIni(folder / "Tavrix.ini", dbs, o.registrations);

    // The floor runs before the set exists, and its attachments are closed when it returns, so
    // they are not in the set's figures.
    const double floorS = bareAttachSeconds(dbs, o.registrations, o.poolThreads);

    const double rssBefore = statusMb("VmRSS");
    const long threadsBefore = statusCount("Threads");
    // passS stays -1 when the pass times out; the report prints that as "> 30 s", and its target
    // counts as missed.
    double passS = -1;
    double rssServing = -1;
    long threadsServing = -1;
    int64_t attachments = -1;
    double stopS = -1;
    {
        // The set lives only in this block, so its destructor has run before the report and before
        // the databases are dropped.
        DatabaseSet set(DatabaseSet::kPassWaitLimit, static_cast<size_t>(o.poolThreads));
        set.loadData((folder / "Tavrix.ini").string());
        const double cpuBefore = processCpuMs();
        const auto started = std::chrono::steady_clock::now();
        set.start();
        // Polls everyEveryWorkerServes at most every 50 ms for up to 30 s, so the pass time is
        // accurate only to about 50 ms.
        const bool served = waitUntil([&] { return everyWorkerServes(set, o.tasks); }, Ms(30000));
        if (served)
            passS = secondsSince(started);
        else
            printMissing(set, o.tasks);
        const double passCpuMs = processCpuMs() - cpuBefore;
        rssServing = statusMb("VmRSS");
        threadsServing = statusCount("Threads");
        // Taken while every worker still holds its attachments, so the count shows what the
        // service keeps open while serving.
        attachments = attachmentsOf(dbs);
        std::fprintf(stderr, "first pass: %s; client CPU %.0f ms\n", served ? "every worker serves" : "TIMED OUT",
                     passCpuMs);
        // Only stopDatabases is timed; the set's destructor at the end of the block is not.
        const auto stopping = std::chrono::steady_clock::now();
        set.stopDatabases();
        stopS = secondsSince(stopping);
    }

    std::printf("\nMany registrations: %d registrations over %d databases, %d tasks each, none due\n",
                o.registrations, o.databases, o.tasks);
    std::printf("  %ld CPUs; the working-window passes are messages to the workers' strands on %d pool threads\n",
                sysconf(_SC_NPROCESSORS_ONLN), o.poolThreads);
    std::printf("  %-52s %10s\n", "figure", "measured");
    if (passS < 0)
        std::printf("  %-52s %10s\n", "first full pass (every worker serving)", "> 30 s");
    else
        std::printf("  %-52s %8.2f s\n", "first full pass (every worker serving)", passS);
    std::printf("  %-52s %8.2f s\n", "floor: as many bare attaches on as many threads", floorS);
    std::printf("  %-52s %7.1f MB\n", "RSS before the set", rssBefore);
    std::printf("  %-52s %7.1f MB\n", "RSS while every registration is served", rssServing);
    std::printf("  %-52s %10ld\n", "threads before the set", threadsBefore);
    std::printf("  %-52s %10ld\n", "threads while every registration is served", threadsServing);
    std::printf("  %-52s %10lld\n", "attachments of the service", static_cast<long long>(attachments));
    std::printf("  %-52s %8.2f s\n", "stop (every worker freed)", stopS);
    std::printf("\nTargets\n");
    // A negative passS means a timeout, so the pass target is met only for a measured time of 5 s
    // or less.
    printTarget("first full pass <= 5 s", passS >= 0 && passS <= kPassTargetS,
                passS < 0 ? "> 30 s" : formatted("%.2f s", passS));
    printTarget("threads while serving <= 64", threadsServing >= 0 && threadsServing <= kThreadsTarget,
                formatted("%.0f", static_cast<double>(threadsServing)));
    printTarget("RSS while serving <= 128 MB", rssServing >= 0 && rssServing <= kRssTargetMb,
                formatted("%.1f MB", rssServing));
    printTarget("stop <= 3 s", stopS >= 0 && stopS <= kStopTargetS, formatted("%.2f s", stopS));

    // Clearing the vector drops each scratch database and its own folder before the shared ini
    // folder is removed.
    dbs.clear();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing at exit.
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
