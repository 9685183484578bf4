/*
 * Gives each fault test a private server with a scheduler database, a work table T, a gate table
 * and sequence, and the virtual-clock tables with their trigger, then stores the clock's origin
 * and speed in VIRTUAL_CLOCK. The server-side trigger and the test-side virtualTimeOf read real
 * time as virtual time from that same origin and speed, so due times set by the test and run
 * starts logged by the server compare directly. The remaining helpers add tasks, put them on
 * virtual minutes, read and set their NEXT_TIME, count their log rows per due time and wait for
 * the service.
 */
#include "tests/fault/fault_fixture.h"

#include <cmath>

#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/support/scheduler_database.h"
#include "tests/support/sql_helpers.h"

namespace tavrix::test {

namespace {

DateTime realLocalNow() {
    return DateTime::fromSystemTime(std::chrono::system_clock::now());
}

// The run of a virtual-minutes task moves its NEXT_TIME to the first due
// time after the server's time read as virtual time, as the schedule of an
// every-minute task moves it to the first minute after the server's time.
const char* const kVirtualMinutesTrigger =
    "create trigger NEXT_VIRTUAL_MINUTE for SHD$LAST active before update position 100 as "
    "declare vnow timestamp; "
    "begin "
    "  if (new.LAST_TIME is distinct from old.LAST_TIME and "
    "      exists (select 1 from VIRTUAL_MINUTES where TASK_ID = new.ID)) then "
    "  begin "
    "    select dateadd(cast(datediff(millisecond from ORIGIN to current_timestamp) * SPEED as bigint) "
    "                   millisecond to ORIGIN) from VIRTUAL_CLOCK into :vnow; "
    "    new.NEXT_TIME = coalesce((select min(DUE) from VIRTUAL_MINUTES where TASK_ID = new.ID and DUE > "
    ":vnow), "
    "                             timestamp '9999-12-31 00:00:00'); "
    "  end "
    "end";

}  // namespace

// The clock starts from the real time here and is set again once the set-up has finished.
FaultTest::FaultTest() : clock(realLocalNow(), kSpeed), scopedClock_(clock) {
    server.start();
    path = createSchedulerDatabase(server, "scheduler.fdb");
    conn = server.connect(path);
    exec("create table T (ID integer not null primary key, X integer)");
    exec("insert into T (ID, X) values (1, 0)");
    exec("create table GATE (GATE_OPEN integer)");
    exec("insert into GATE (GATE_OPEN) values (0)");
    exec("create sequence G_GATE_ENTERED");
    exec("create table VIRTUAL_CLOCK (ORIGIN timestamp, SPEED double precision)");
    exec(
        "create table VIRTUAL_MINUTES (TASK_ID integer not null, DUE timestamp not null, primary key "
        "(TASK_ID, DUE))");
    exec(kVirtualMinutesTrigger);
    // The set-up took real time, and the clock ran fast meanwhile.
    origin_ = realLocalNow();
    clock.setNow(origin_);
    // This row carries the same origin_ and kSpeed that virtualTimeOf uses, so the trigger's
    // virtual time matches the test's.
    fb::Transaction tr(*conn);
    tr.start();
    fb::Query q(*conn, tr);
    q.setSql("insert into VIRTUAL_CLOCK (ORIGIN, SPEED) values (:ORIGIN, :SPEED)");
    q.param("ORIGIN").setDateTime(origin_);
    q.param("SPEED").setDouble(kSpeed);
    q.execute();
    tr.commit();
}

FaultTest::~FaultTest() {
    conn.reset();
}

void FaultTest::reconnect() {
    conn.reset();
    conn = server.connect(path);
}

void FaultTest::exec(const std::string& sql) {
    execSql(*conn, sql);
}

int64_t FaultTest::scalarInt(const std::string& sql) {
    return test::scalarInt(*conn, sql);
}

void FaultTest::addTask(const FaultTask& task) {
    insertTask(*conn, {.id = task.id,
                       .shType = task.shType,
                       .taskType = task.taskType,
                       .taskCode = task.taskCode,
                       .eventName = task.eventName,
                       .smtpPort = std::nullopt});
}

void FaultTest::setNextTime(int taskId, std::optional<DateTime> next) {
    test::setStoredNextTime(*conn, taskId, next);
}

std::optional<DateTime> FaultTest::nextTime(int taskId) {
    return test::storedNextTime(*conn, taskId);
}

std::vector<DateTime> FaultTest::useVirtualMinutes(int taskId, int count) {
    std::vector<DateTime> dueTimes;
    // The first due time is one virtual minute after the clock's current virtual time; each later
    // one adds a further minute.
    const DateTime first = clock.now() + DateTime::kOneMinute;
    fb::Transaction tr(*conn);
    tr.start();
    fb::Query q(*conn, tr);
    q.setSql("insert into VIRTUAL_MINUTES (TASK_ID, DUE) values (:ID, :DUE)");
    for (int k = 0; k < count; ++k) {
        // Whole milliseconds, as the server keeps them.
        const DateTime due(std::round((first.days() + k * DateTime::kOneMinute) * 86400000.0) / 86400000.0);
        q.param("ID").setInt(taskId);
        q.param("DUE").setDateTime(due);
        q.execute();
        dueTimes.push_back(due);
    }
    tr.commit();
    // Only the first due time is set by the test; after each logged run the trigger moves
    // NEXT_TIME on. front() requires count to be at least one.
    setNextTime(taskId, dueTimes.front());
    return dueTimes;
}

DateTime FaultTest::virtualTimeOf(DateTime real) const {
    // Elapsed real time is scaled by kSpeed from the origin. For example, 3 real seconds after
    // origin_ map to origin_ plus 60 virtual seconds.
    return DateTime(origin_.days() + (real.days() - origin_.days()) * kSpeed);
}

FaultTest::SlotCounts FaultTest::rowsPerDueTime(int taskId, const std::vector<DateTime>& dueTimes) {
    SlotCounts counts;
    counts.perDueTime.assign(dueTimes.size(), 0);
    // The read-only read-committed transaction sees the log rows the service has already
    // committed.
    fb::Transaction tr(*conn, {"read", "read_committed", "rec_version", "nowait"});
    tr.start();
    fb::Query q(*conn, tr);
    q.setSql("select TIME_START from SHD$LOG where ID = " + std::to_string(taskId));
    for (q.execute(); !q.eof(); q.next()) {
        // A run starts on the server a moment after it was due on the service's clock.
        const DateTime started = virtualTimeOf(q.field(0).asDateTime());
        // After the loop, slot is the number of due times at or before the start. With dues 10:01,
        // 10:02 and 10:03, a start at 10:02:05 gives slot 2 and counts in perDueTime[1]; a start
        // before 10:01 gives slot 0 and counts as early.
        size_t slot = dueTimes.size();
        while (slot > 0 && started < dueTimes[slot - 1]) --slot;
        if (slot == 0)
            ++counts.early;
        else
            ++counts.perDueTime[slot - 1];
    }
    q.close();
    tr.commit();
    return counts;
}

size_t FaultTest::logRowCount(int taskId) {
    return static_cast<size_t>(
        scalarInt("select count(*) from SHD$LOG where ID = " + std::to_string(taskId)));
}

bool FaultTest::runThrough(int taskId, const std::vector<DateTime>& dueTimes,
                           std::chrono::milliseconds timeout) {
    // Thirty virtual seconds after the last due time is 1.5 real seconds at kSpeed 20.
    const DateTime settled = dueTimes.back() + 30 * DateTime::kOneSecond;
    return eventually([&] { return clock.now() >= settled && logRowCount(taskId) >= dueTimes.size(); },
                      timeout);
}

TaskSettings FaultTest::dbParams(int registrationNumber) const {
    TaskSettings p;
    p.dbPath = connectionString();
    p.dbLogin = server.user();
    p.dbPass = server.password();
    p.registrationNumber = registrationNumber;
    // A window from day 0.0 to day 1.0 spans the whole day for every weekday.
    for (TimeInterval& day : p.weekTime) day = {DateTime(0.0), DateTime(1.0)};
    return p;
}

std::string FaultTest::gatedWorkSql() {
    // The block spins until GATE_OPEN is 1 or 20 server seconds pass, reusing n as its loop
    // counter. The update of T runs in either case.
    return "execute block as declare n integer; declare t0 timestamp; begin "
           "n = gen_id(G_GATE_ENTERED, 1); t0 = cast('NOW' as timestamp); "
           "while (not exists (select 1 from GATE where GATE_OPEN = 1) and "
           "datediff(second from t0 to cast('NOW' as timestamp)) < 20) do n = n + 1; "
           "update T set X = X + 1 where ID = 1; end";
}

}  // namespace tavrix::test
