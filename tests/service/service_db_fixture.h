#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fb/database.h"
#include "service/service_settings.h"
#include "service/task_settings.h"
#include "tests/service/service_test_support.h"
#include "tests/service/virtual_clock.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"

namespace tavrix::test {

// One row of SHD$LOG.
struct LogRow {
    int id = 0;
    DateTime timeStart, timeEnd;
    std::string execResult;
    int errorFlag = 0;
    int inserted = 0, updated = 0, deleted = 0;
};

// A fresh database with the scheduler schema, a test table T (ID, X) with
// two rows, a table GATE that slow tasks wait for (counting
// themselves in the sequence G_GATE_ENTERED), and a counter of
// connections (generator G_CONNECTS, counted by an ON CONNECT trigger). The
// workers run on the fixture's executor pool; the service's clock is virtual, starting at
// the real local time (the server's NEXT_TIME is compared with it) and
// running kSpeed times faster.
class ServiceDbTest : public ::testing::Test, protected ExecutorPoolFixture {
  protected:
    static constexpr double kSpeed = 20;

    ServiceDbTest() : ServiceDbTest(3, "") {}
    // The database in another dialect or with a default character set
    // (empty: NONE).
    ServiceDbTest(int dialect, const std::string& defaultCharset);
    ~ServiceDbTest() override;

    // Runs one statement (DDL too) in a transaction of its own and commits.
    void exec(const std::string& sql);
    // The first column of the first row; -1 (scalarInt) or nothing when
    // there is no row or (scalarDateTime) it is NULL.
    int64_t scalarInt(const std::string& sql);
    std::optional<DateTime> scalarDateTime(const std::string& sql);

    void addTask(const TaskRow& task);
    // Sets SHD$LAST.NEXT_TIME directly (NULL when empty).
    void setNextTime(int taskId, std::optional<DateTime> next);
    std::optional<DateTime> nextTime(int taskId);
    std::vector<LogRow> logRows(int taskId);
    // Runs the task once through a runner of its own, holding the task's
    // stored due time as a load would (set to now first when it lies
    // ahead), and returns the one log row the run must leave.
    LogRow runTaskOnce(TaskSettings p);
    int64_t connectionCount() { return scalarInt("select gen_id(G_CONNECTS, 0) from rdb$database"); }

    // A slow task: keeps running until the gate is opened (at most about ten seconds).
    static std::string waitForGateSql();
    // True once a statement of waitForGateSql() has begun to wait.
    bool gateEntered();
    void openGate();
    // Opens the gate after delay, on a thread and a connection of its own:
    // for a test whose own thread is held up by the gated run meanwhile. The
    // caller joins the thread.
    std::thread openGateLater(std::chrono::milliseconds delay);

    // Connection settings of the test database; every day's window open all day.
    TaskSettings dbParams(int registrationNumber = 0) const;
    // A runner's settings for a task of the test database, with its stored
    // due time (0 when NULL or not stored) as a load reads it; a stored due
    // time still to come is set to now first, so that a start runs the task.
    TaskSettings taskParams(int taskId, ScheduleKind schedule = ScheduleKind::Days,
                            const std::string& taskCode = "update T set X = X + 1",
                            TaskKind kind = TaskKind::Sql, const std::string& eventName = "");

    // Polls (pumping) until done() holds or the real timeout passes.
    bool eventually(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntil(done, timeout);
    }
    // Lets a virtual duration pass on the clock while pumping.
    void pumpVirtual(std::chrono::milliseconds duration);

    TempLogFile log;
    TempDatabase db;
    std::unique_ptr<fb::Database> conn;
    VirtualClock clock;

  private:
    ScopedClock scopedClock_;
    // The tests' script files and folders, and the database's folder, lie in
    // the system's temporary folder: that is the file root of these tests.
    ScopedServiceSettings fileRoots_{
        {FileRoots({std::filesystem::temp_directory_path()}), kDefaultScriptSizeLimit}};
};

}  // namespace tavrix::test
