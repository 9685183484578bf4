#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "fb/database.h"
#include "service/task_settings.h"
#include "tests/service/service_test_support.h"
#include "tests/service/virtual_clock.h"
#include "tests/support/private_server.h"

namespace tavrix::test {

// A task row of the fault tests; unset numbers are NULL.
struct FaultTask {
    int id = 1;
    std::optional<int> shType = 2;  // days: NEXT_TIME set by the test (virtual minutes)
    std::string taskCode = "update T set X = X + 1 where ID = 1";
    std::string eventName = "";
    int taskType = 0;
};

// The service against a scheduler database on a private Firebird server that
// the test may kill, stop and restart. The test thread is the service's main
// thread; the service's clock is virtual, kSpeed times faster than real time.
//
// Virtual minutes: the server's own clock is real, so a time-driven task
// whose schedule it counts could not keep pace with the virtual clock. A task
// put on virtual minutes instead has its due times in VIRTUAL_MINUTES (one a
// minute of the virtual clock), and a trigger moves its NEXT_TIME, when a run
// is logged, to the first of them after the server's time read as virtual
// time: the task behaves as an every-minute task of the virtual clock, and
// each log row can be counted against the due time it served.
class FaultTest : public ::testing::Test, protected ExecutorPoolFixture {
  protected:
    static constexpr double kSpeed = 20;

    FaultTest();
    ~FaultTest() override;

    // A new connection of the test (after the server came back).
    void reconnect();
    void exec(const std::string& sql);
    int64_t scalarInt(const std::string& sql);

    void addTask(const FaultTask& task);
    void setNextTime(int taskId, std::optional<DateTime> next);
    std::optional<DateTime> nextTime(int taskId);

    // Puts the task on `count` virtual minutes, the first one minute of the
    // virtual clock from now; returns the due times.
    std::vector<DateTime> useVirtualMinutes(int taskId, int count);
    // Log rows of the task per due time: perDueTime[k] counts the rows whose
    // run started (the server's time read as virtual time) in [due k,
    // due k+1), the last one up to the end of time; early those before the
    // first due time.
    struct SlotCounts {
        int early = 0;
        std::vector<int> perDueTime;
    };
    SlotCounts rowsPerDueTime(int taskId, const std::vector<DateTime>& dueTimes);
    size_t logRowCount(int taskId);
    // Waits (pumping) until the last due time has passed by half a virtual
    // minute and its run is logged, or the real timeout passes.
    bool runThrough(int taskId, const std::vector<DateTime>& dueTimes,
                    std::chrono::milliseconds timeout = std::chrono::seconds(40));

    // Connection settings of the test database; every day's window open all day.
    TaskSettings dbParams(int registrationNumber = 0) const;
    std::string connectionString() const { return server.connectionString(path); }

    // A slow task: counts itself in G_GATE_ENTERED, then waits until the gate
    // is opened (at most 20 s), then adds one to T.X.
    static std::string gatedWorkSql();
    bool gateEntered() { return scalarInt("select gen_id(G_GATE_ENTERED, 0) from RDB$DATABASE") > 0; }
    void openGate() { exec("update GATE set GATE_OPEN = 1"); }
    int64_t work() { return scalarInt("select X from T where ID = 1"); }

    bool eventually(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitUntil(done, timeout);
    }

    TempLogFile log;
    PrivateServer server;
    std::string path;
    std::unique_ptr<fb::Database> conn;
    VirtualClock clock;

  private:
    // The virtual time of a moment of the real clock.
    DateTime virtualTimeOf(DateTime real) const;

    DateTime origin_;
    ScopedClock scopedClock_;
};

}  // namespace tavrix::test
