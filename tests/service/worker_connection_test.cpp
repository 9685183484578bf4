// The connection of a task runner or a database worker against a real
// database: what a run does with it, and what a disconnect lets go of first.
#include "service/worker_connection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "service/worker_thread.h"
#include "tests/service/service_db_fixture.h"

namespace tavrix {

using tavrix::test::ServiceDbTest;

namespace {

// A connection and a worker thread put together as the task runner and the
// database worker put them: a run that looks at its own connection and
// leaves the insert of row rowId into T uncommitted.
class ConnectionProbe {
  public:
    ConnectionProbe(const TaskSettings& params, int rowId)
        : rowId_(rowId),
          thread_({.work = [this] { doWork(); },
                   .endOfRun = [this] { connection_.endRun(); },
                   .afterFailedEnd = [this] { connection_.abandonRun(); }}) {
        connection_.setDatabase(params.dbPath, params.dbLogin, params.dbPass);
    }

    void start() {
        thread_.start([this] { connection_.beginRun(); });
    }
    bool idle() const { return thread_.idle(); }
    bool stopRequested() const { return thread_.stopRequested(); }
    void connect() { connection_.connect(); }
    bool connected() const { return connection_.connected(); }

    std::atomic<bool> connectedDuringRun{false};

  private:
    void doWork() {
        connectedDuringRun = connection_.connected();
        fb::Query insert(connection_.database(), connection_.writeTransaction());
        insert.setAutoStartTransaction(true);
        insert.setSql("insert into T (ID, X) values (" + std::to_string(rowId_) + ", 0)");
        insert.execute();
    }

    const int rowId_;
    WorkerConnection connection_;
    WorkerThread thread_;
};

class WorkerConnectionTest : public ServiceDbTest {};

}  // namespace

TEST_F(WorkerConnectionTest, ARunConnectsWhenNeededCommitsWhatIsOpenAndRestoresTheConnectionState) {
    ConnectionProbe closedBefore(dbParams(), 3);
    closedBefore.start();
    ASSERT_TRUE(eventually([&] { return closedBefore.idle(); }));
    EXPECT_TRUE(closedBefore.connectedDuringRun);
    EXPECT_FALSE(closedBefore.connected());
    EXPECT_EQ(scalarInt("select count(*) from T"), 3) << "the run's insert was committed at its end";

    ConnectionProbe openBefore(dbParams(), 4);
    openBefore.connect();
    openBefore.start();
    ASSERT_TRUE(eventually([&] { return openBefore.idle(); }));
    EXPECT_TRUE(openBefore.connectedDuringRun);
    EXPECT_TRUE(openBefore.connected());
    EXPECT_EQ(scalarInt("select count(*) from T"), 4);

    TaskSettings missing = dbParams();
    missing.dbPath = "localhost:" + db.directory() + "/missing.fdb";
    ConnectionProbe cannotConnect(missing, 5);
    EXPECT_THROW(cannotConnect.start(), std::exception);
    EXPECT_TRUE(cannotConnect.idle());
    EXPECT_TRUE(cannotConnect.stopRequested()) << "no run was made";
}

TEST_F(WorkerConnectionTest, ADisconnectLetsGoOfTheOwnersStatementsAndTransactionsFirst) {
    WorkerConnection connection;
    fb::Transaction ownTransaction(connection.database(), {"write", "nowait", "read_committed", "rec_version"});
    fb::Query update(connection.database(), ownTransaction);
    fb::Query read(connection.database(), connection.readTransaction());
    update.setAutoStartTransaction(true);
    read.setAutoStartTransaction(true);
    connection.releaseBeforeDisconnect({&update, &read}, {&ownTransaction});
    const TaskSettings params = dbParams();
    connection.setDatabase(params.dbPath, params.dbLogin, params.dbPass);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        connection.connect();
        update.setSql("update T set X = 0 where ID = 2");
        update.execute();
        read.setSql("select X from T where ID = 1");
        read.execute();
        EXPECT_EQ(read.field(0).asInt(), 10);
        ASSERT_TRUE(ownTransaction.active());
        ASSERT_TRUE(connection.readTransaction().active());

        // A transaction left open would make the server refuse the disconnect.
        connection.disconnect();
        EXPECT_FALSE(connection.connected());
        EXPECT_FALSE(ownTransaction.active());
        EXPECT_FALSE(connection.readTransaction().active());
        EXPECT_EQ(scalarInt("select sum(X) from T"), 30) << "the update was rolled back";
    }
}

}  // namespace tavrix
