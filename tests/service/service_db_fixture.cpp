/*
 * Sets up each ServiceDbTest. The constructor makes a fresh database, runs the scheduler schema
 * script on it, adds the test table T, the GATE table, two sequences and a connect trigger, then
 * moves the virtual clock back to the real time. The helpers all go through the fixture's
 * connection conn, except openGateLater, which opens its own connection on its own thread.
 * taskParams and runTaskOnce both pull a stored due time that still lies ahead back to one second
 * before clock.now(), so that a start runs the task at once. runTaskOnce then waits for its runner
 * to go idle and expects exactly one SHD$LOG row.
 */
#include "tests/service/service_db_fixture.h"

#include <stdlib.h>

#include <cstdlib>

#include "fb/query.h"
#include "fb/transaction.h"
#include "schema/schema_installer.h"
#include "service/task_runner.h"
#include "tests/support/sql_helpers.h"

namespace tavrix::test {

namespace {

// The schema script is taken from the source tree named at build time.
const char* const kScript = TAVRIX_SOURCE_DIR "/schema/Script.Zql";
const char* const kOpenGateSql = "update GATE set GATE_OPEN = 1";

DateTime realLocalNow() {
    return DateTime::fromSystemTime(std::chrono::system_clock::now());
}

// Asynchronous writes make the schema script's many commits cheap: a test
// database is thrown away anyway. Without gfix the tests only run slower.
void writeAsynchronously(const TempDatabase& db) {
    // An overwrite flag of 0 keeps any ISC_USER and ISC_PASSWORD already set; gfix reads its
    // credentials from them.
    const FbCredentials& c = FbCredentials::get();
    setenv("ISC_USER", c.user.c_str(), 0);
    setenv("ISC_PASSWORD", c.password.c_str(), 0);
    const std::string command = "gfix -write async '" + db.connectionString() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        // Slower, not wrong.
    }
}

}  // namespace

// Members are built in header order, so db exists before conn connects to it, and clock exists
// before scopedClock_ installs it.
ServiceDbTest::ServiceDbTest(int dialect, const std::string& defaultCharset)
    : db(dialect, defaultCharset), conn(db.connect()), clock(realLocalNow(), kSpeed), scopedClock_(clock) {
    writeAsynchronously(db);
    SchemaInstaller().runScript(*conn, kScript);
    exec("create table T (ID integer not null primary key, X integer)");
    exec("create table GATE (GATE_OPEN integer)");
    exec("create sequence G_GATE_ENTERED");
    exec("create sequence G_CONNECTS");
    exec(
        "create trigger COUNT_CONNECTS on connect as declare n bigint; begin n = gen_id(G_CONNECTS, 1); end");
    exec("insert into T (ID, X) values (1, 10)");
    exec("insert into T (ID, X) values (2, 20)");
    exec("insert into GATE (GATE_OPEN) values (0)");
    clock.setNow(realLocalNow());  // the set-up took real time, and the clock ran fast meanwhile
}

ServiceDbTest::~ServiceDbTest() {
    // Closes the test's attachment before any other member is destroyed.
    conn.reset();
}

void ServiceDbTest::exec(const std::string& sql) {
    execSql(*conn, sql);
}

int64_t ServiceDbTest::scalarInt(const std::string& sql) {
    return test::scalarInt(*conn, sql);
}

std::optional<DateTime> ServiceDbTest::scalarDateTime(const std::string& sql) {
    return test::scalarDateTime(*conn, sql);
}

void ServiceDbTest::addTask(const TaskRow& task) {
    insertTask(*conn, task);
}

void ServiceDbTest::setNextTime(int taskId, std::optional<DateTime> next) {
    test::setStoredNextTime(*conn, taskId, next);
}

std::optional<DateTime> ServiceDbTest::nextTime(int taskId) {
    return test::storedNextTime(*conn, taskId);
}

std::vector<LogRow> ServiceDbTest::logRows(int taskId) {
    // A read-only, read-committed transaction with nowait, so a lock conflict fails at once
    // instead of waiting.
    fb::Transaction tr(*conn, {"read", "read_committed", "rec_version", "nowait"});
    tr.start();
    fb::Query q(*conn, tr);
    // Rows come back in N order, so rows.back() is the one written last.
    q.setSql(
        "select ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, DELETED from SHD$LOG "
        "where ID = " +
        std::to_string(taskId) + " order by N");
    std::vector<LogRow> rows;
    for (q.execute(); !q.eof(); q.next()) {
        LogRow r;
        r.id = q.field("ID").asInt();
        r.timeStart = q.field("TIME_START").asDateTime();
        r.timeEnd = q.field("TIME_END").asDateTime();
        r.execResult = q.field("EXEC_RESULT").asString();
        r.errorFlag = q.field("ERROR_FLAG").asInt();
        r.inserted = q.field("INSERTED").asInt();
        r.updated = q.field("UPDATED").asInt();
        r.deleted = q.field("DELETED").asInt();
        rows.push_back(r);
    }
    q.close();
    tr.commit();
    return rows;
}

void ServiceDbTest::openGate() {
    exec(kOpenGateSql);
}

// The lambda captures this, so the caller must join the thread before the fixture is destroyed;
// the separate connection leaves conn to the test's thread.
std::thread ServiceDbTest::openGateLater(std::chrono::milliseconds delay) {
    return std::thread([this, delay] {
        const std::unique_ptr<fb::Database> other = db.connect();
        std::this_thread::sleep_for(delay);
        execSql(*other, kOpenGateSql);
    });
}

// The statement counts itself in G_GATE_ENTERED first: a sequence moves
// outside transactions, so a test sees the wait begin without asking the
// monitoring tables, whose snapshot can itself wait for the busy attachment.
std::string ServiceDbTest::waitForGateSql() {
    // The loop spins until GATE_OPEN = 1 or 20 seconds have passed since t0; n = n + 1 only gives
    // the loop a body.
    return "execute block as declare n integer; declare t0 timestamp; begin "
           "n = gen_id(G_GATE_ENTERED, 1); t0 = cast('NOW' as timestamp); "
           "while (not exists (select 1 from GATE where GATE_OPEN = 1) and "
           "datediff(second from t0 to cast('NOW' as timestamp)) < 20) do n = n + 1; end";
}

bool ServiceDbTest::gateEntered() {
    // A step of 0 reads the sequence without moving it.
    return scalarInt("select gen_id(G_GATE_ENTERED, 0) from RDB$DATABASE") > 0;
}

TaskSettings ServiceDbTest::dbParams(int registrationNumber) const {
    TaskSettings p;
    p.dbPath = db.connectionString();
    p.dbLogin = FbCredentials::get().user;
    p.dbPass = FbCredentials::get().password;
    p.registrationNumber = registrationNumber;
    // Each day's window runs from 0.0 to 1.0 days, so a whole day.
    for (TimeInterval& day : p.weekTime) day = {DateTime(0.0), DateTime(1.0)};
    return p;
}

TaskSettings ServiceDbTest::taskParams(int taskId, ScheduleKind schedule, const std::string& taskCode,
                                       TaskKind kind, const std::string& eventName) {
    TaskSettings p = dbParams();
    // Due now by the server's time, so that a start runs it: a due time
    // still to come would leave the run waiting for it.
    const std::optional<DateTime> stored = nextTime(taskId);
    // Example: stored 12:00:10 with the clock at 12:00:00 becomes 11:59:59; a stored time already
    // past, or NULL, is left as it is.
    if (stored && *stored > clock.now()) setNextTime(taskId, clock.now() - DateTime::kOneSecond);
    p.nextTime = nextTime(taskId).value_or(DateTime(0.0));
    // Unlike dbParams, the weekly windows are left empty.
    p.weekTime = {};
    p.taskId = taskId;
    p.scheduleKind = schedule;
    p.taskKind = kind;
    p.taskCode = taskCode;
    p.eventName = eventName;
    return p;
}

void ServiceDbTest::pumpVirtual(std::chrono::milliseconds duration) {
    // Milliseconds to days: 1000 ms adds 1/86400 day; at kSpeed 20 that passes in about 50 ms of
    // real time.
    const DateTime end = clock.now() + duration.count() / 86400000.0;
    waitUntil([&] { return clock.now() >= end; });
}

// p is a copy, so the due time set here does not reach the caller's settings.
LogRow ServiceDbTest::runTaskOnce(TaskSettings p) {
    // Due now by the server's time, as the worker would start it.
    const std::optional<DateTime> stored = nextTime(p.taskId);
    if (stored && *stored > clock.now()) setNextTime(p.taskId, clock.now() - DateTime::kOneSecond);
    p.nextTime = nextTime(p.taskId).value_or(DateTime(0.0));
    TaskRunner task;
    task.setSettings(p);
    task.start();
    // eventually pumps for up to 20 real seconds; a timeout only fails the expectation, and the
    // rows are read anyway.
    EXPECT_TRUE(eventually([&] { return task.idle(); }));
    const auto rows = logRows(p.taskId);
    EXPECT_EQ(rows.size(), 1u);
    // A default LogRow when the run left no row, so that callers can still read fields.
    return rows.empty() ? LogRow{} : rows.back();
}

}  // namespace tavrix::test
