// The Firebird layer when the server misbehaves, on a private server that the
// tests start, kill, freeze and restart: connect time-outs, cancelling a
// running statement from another thread, abandoning a connect in progress,
// and the errors of a lost server.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fb/connect_gate.h"
#include "fb/database.h"
#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/support/private_server.h"
#include "tests/support/sql_helpers.h"

namespace tavrix {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using test::PrivateServer;
using test::StallingSocket;

namespace {

// A statement that keeps the server busy for about `seconds`, checking the
// clock as it goes (so a cancel request is acted on within moments).
std::string busyFor(int seconds) {
    return "execute block returns (n integer) as declare t0 timestamp; begin n = 0; "
           "t0 = cast('NOW' as timestamp); while (datediff(second from t0 to cast('NOW' as timestamp)) < " +
           std::to_string(seconds) + ") do n = n + 1; suspend; end";
}

// Runs sql on db (in a transaction of its own) on another thread; the
// future holds the error it ended with, or nothing.
std::future<std::optional<fb::Error>> runOnThread(fb::Database& db, const std::string& sql) {
    return std::async(std::launch::async, [&db, sql]() -> std::optional<fb::Error> {
        try {
            fb::Transaction tr(db);
            tr.start();
            fb::Query q(db, tr);
            q.setSql(sql);
            q.execute();
            while (!q.eof()) q.next();
            q.close();
            tr.commit();
            return std::nullopt;
        } catch (const fb::Error& e) {
            return e;
        }
    });
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The user attachments of db's database other than db's own.
int64_t otherAttachments(fb::Database& db) {
    return test::scalarInt(db,
                           "select count(*) from MON$ATTACHMENTS where MON$SYSTEM_FLAG = 0 "
                           "and MON$ATTACHMENT_ID <> current_connection");
}

// Waits (up to 10 s) until no abandoned connect is left in the client library.
bool abandonedConnectsEnd() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fb::Database::abandonedConnects() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return fb::Database::abandonedConnects() == 0;
}

class ServerFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.start();
        path = server.createDatabase("fault.fdb");
    }

    // Waits until the statement on its thread has begun to run on the server.
    void waitUntilBusy(fb::Database& watcherOf, int attachments) {
        const auto watcher = server.connect(path);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (test::scalarInt(*watcher, "select count(*) from MON$STATEMENTS where MON$STATE = 1") >=
                attachments)
                return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the statement did not begin to run on " << watcherOf.databaseName();
    }

    // A Database set up for a file of the private server, not connected.
    void aim(fb::Database& db) const {
        db.setDatabaseName(server.connectionString(path));
        db.setUser(server.user());
        db.setPassword(server.password());
    }

    PrivateServer server;
    std::string path;
};

}  // namespace

TEST(PrivateServer, StartsQuicklyOnItsOwnPortAndLeavesNoProcessBehind) {
    pid_t pid = -1;
    {
        PrivateServer server;
        const auto start = std::chrono::steady_clock::now();
        server.start();
        EXPECT_LT(secondsSince(start), 2.0);
        EXPECT_NE(server.port(), 3050);
        pid = server.pid();
        const std::string path = server.createDatabase("a.fdb");
        const auto db = server.connect(path);
        EXPECT_EQ(test::scalarInt(*db, "select count(*) from RDB$DATABASE"), 1);

        // The password is this instance's own.
        fb::Database wrong;
        wrong.setDatabaseName(server.connectionString(path));
        wrong.setUser(server.user());
        wrong.setPassword(server.password() + "x");
        EXPECT_THROW(wrong.connect(), fb::Error);
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the server outlived its fixture";
}

TEST_F(ServerFaultTest, AKilledOrStoppedServerGivesAConnectionLostErrorAndComesBackOnRestart) {
    for (const bool graceful : {false, true}) {
        SCOPED_TRACE(graceful ? "stopped" : "killed");
        const auto db = server.connect(path);
        auto running = runOnThread(*db, busyFor(20));
        waitUntilBusy(*db, 1);
        const auto start = std::chrono::steady_clock::now();
        graceful ? server.stop() : server.kill();
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
        const std::optional<fb::Error> error = running.get();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isConnectionLost()) << error->what();
        EXPECT_FALSE(error->isCancelled()) << error->what();
        EXPECT_LT(secondsSince(start), 11.0);
        EXPECT_THROW(db->ping(), fb::Error);
        EXPECT_NO_THROW(db->disconnect()) << "a gone connection is dropped quietly";

        server.start();
        const auto again = server.connect(path);
        EXPECT_EQ(test::scalarInt(*again, "select count(*) from RDB$DATABASE"), 1);
    }
}

TEST_F(ServerFaultTest, AConnectToAServerThatNeverAnswersFailsWithinItsTimeOut) {
    StallingSocket stall;
    fb::Database db;
    db.setDatabaseName(stall.connectionString("/nowhere/x.fdb"));
    db.setUser(server.user());
    db.setPassword(server.password());
    db.setConnectTimeout(2s);
    const auto start = std::chrono::steady_clock::now();
    try {
        db.connect();
        FAIL() << "connected to a silent socket";
    } catch (const fb::Error& e) {
        const double took = secondsSince(start);
        EXPECT_GE(took, 1.5);
        EXPECT_LT(took, 4.0);
        EXPECT_EQ(std::string(e.what()),
                  "The server did not answer within 2 s: " + stall.connectionString("/nowhere/x.fdb") +
                      "\nconnection rejected by remote interface");
    }
    EXPECT_FALSE(db.connected());
    EXPECT_GE(stall.accepted(), 1u);
}

TEST_F(ServerFaultTest, ABurstOfConnectsToASilentServerTakesAFewPlacesAndTheRestGiveUpInLineWithinTheTimeOut) {
    StallingSocket stall;
    const std::string name = stall.connectionString("/nowhere/x.fdb");
    const int count = fb::ConnectGate::kPerServer + 4;
    std::vector<std::unique_ptr<fb::Database>> dbs;
    for (int i = 0; i < count + 1; ++i) {
        dbs.push_back(std::make_unique<fb::Database>());
        dbs.back()->setDatabaseName(name);
        dbs.back()->setUser(server.user());
        dbs.back()->setPassword(server.password());
        dbs.back()->setConnectTimeout(2s);
    }
    std::vector<std::string> errors(dbs.size());
    std::vector<double> took(dbs.size());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> connects;
    for (size_t i = 0; i < dbs.size(); ++i)
        connects.emplace_back([&, i] {
            try {
                dbs[i]->connect();
            } catch (const fb::Error& e) {
                errors[i] = e.what();
            }
            took[i] = secondsSince(start);
        });
    // One in line is abandoned: it leaves at once.
    const std::string server = fb::serverOf(name);
    while (fb::ConnectGate::process().waiting(server) < count + 1 - fb::ConnectGate::kPerServer)
        std::this_thread::sleep_for(5ms);
    // Only the first few reached the server.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stall.accepted(), static_cast<size_t>(fb::ConnectGate::kPerServer));
    const auto aborted = std::chrono::steady_clock::now();
    dbs.back()->abortConnection();
    for (auto& t : connects) t.join();
    EXPECT_LT(took.back() - std::chrono::duration<double>(aborted - start).count(), 0.5);
    EXPECT_EQ(errors.back(), "The connection attempt was abandoned: " + name);

    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(errors[static_cast<size_t>(i)].rfind("The server did not answer within 2 s: " + name + "\n", 0), 0u)
            << errors[static_cast<size_t>(i)];
        EXPECT_GE(took[static_cast<size_t>(i)], 1.5);
        EXPECT_LT(took[static_cast<size_t>(i)], 5.0);  // the last let in before its time was up
    }
    EXPECT_EQ(fb::ConnectGate::process().inside(server), 0);
    EXPECT_EQ(fb::ConnectGate::process().waiting(server), 0);
}

TEST_F(ServerFaultTest, ARunningStatementIsCancelledFromAnotherThreadAndTheConnectionStaysUsable) {
    const auto db = server.connect(path);
    EXPECT_FALSE(db->cancelOperation()) << "nothing runs yet";
    auto running = runOnThread(*db, busyFor(30));
    waitUntilBusy(*db, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(db->cancelOperation());
    ASSERT_EQ(running.wait_for(1s), std::future_status::ready) << "not cancelled within a second";
    const std::optional<fb::Error> error = running.get();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isCancelled()) << error->what();
    EXPECT_FALSE(error->isConnectionLost()) << error->what();
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(test::scalarInt(*db, "select count(*) from RDB$DATABASE"), 1);
}

TEST_F(ServerFaultTest, AStatementOnAFrozenServerEndsAtOnceWhenItsConnectionIsAborted) {
    const auto db = server.connect(path);
    auto running = runOnThread(*db, busyFor(30));
    waitUntilBusy(*db, 1);
    server.freeze();
    // A cancel request reaches nobody; the statement keeps waiting.
    try {
        db->cancelOperation();
    } catch (const fb::Error&) {
    }
    EXPECT_EQ(running.wait_for(500ms), std::future_status::timeout);
    const auto start = std::chrono::steady_clock::now();
    db->abortConnection();
    ASSERT_EQ(running.wait_for(1s), std::future_status::ready) << "not ended within a second";
    const std::optional<fb::Error> error = running.get();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isConnectionLost()) << error->what();
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_NO_THROW(db->disconnect());
    EXPECT_FALSE(db->connected());
    server.thaw();
}

TEST_F(ServerFaultTest, CancellingWhileTheOwnerConnectsAndDisconnectsIsSafe) {
    fb::Database db;
    db.setDatabaseName(server.connectionString(path));
    db.setUser(server.user());
    db.setPassword(server.password());
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done) {
            try {
                db.cancelOperation();
            } catch (const fb::Error&) {
            }
        }
    });
    // A cancel that meets one of the owner's own calls cancels that call,
    // which is what it is for; anything else is a fault.
    std::string unexpected;
    for (int i = 0; i < 20 && unexpected.empty(); ++i) {
        try {
            db.connect();
            db.disconnect();
        } catch (const fb::Error& e) {
            if (!e.isCancelled()) unexpected = e.what();
            try {
                db.disconnect();
            } catch (const fb::Error&) {
            }
        }
    }
    done = true;
    canceller.join();
    EXPECT_EQ(unexpected, "");
    EXPECT_FALSE(db.connected());
}

TEST_F(ServerFaultTest, AConnectThatWaitsForASilentServerIsAbandonedAtOnceByAnAbort) {
    // A socket that never answers, and the private server frozen: there the
    // attach the abort left behind succeeds once the server is thawed, and
    // its helper detaches it.
    for (const bool frozenServer : {false, true}) {
        SCOPED_TRACE(frozenServer ? "frozen server" : "stalling socket");
        auto stall = std::make_unique<StallingSocket>();
        fb::Database db;
        aim(db);
        if (frozenServer)
            server.freeze();
        else
            db.setDatabaseName(stall->connectionString("/nowhere/x.fdb"));
        const std::string name = db.databaseName();
        db.setConnectTimeout(60s);
        const auto start = std::chrono::steady_clock::now();
        std::thread aborter([&] {
            std::this_thread::sleep_for(200ms);
            db.abortConnection();
        });
        try {
            db.connect();
            ADD_FAILURE() << "connected to a server that says nothing";
        } catch (const fb::Error& e) {
            EXPECT_TRUE(e.isConnectionLost()) << e.what();
            EXPECT_FALSE(e.isCancelled()) << e.what();
            EXPECT_EQ(std::string(e.what()), "The connection attempt was abandoned: " + name);
        }
        aborter.join();
        EXPECT_LT(secondsSince(start), 1.0);
        EXPECT_FALSE(db.connected());
        EXPECT_EQ(fb::Database::abandonedConnects(), 1);

        // The silence ends; the helper leaves the client library by itself.
        stall.reset();
        server.thaw();
        EXPECT_TRUE(abandonedConnectsEnd());

        // The same object connects as ever; nothing of the abandoned attach
        // stays on the server.
        aim(db);
        db.connect();
        EXPECT_EQ(otherAttachments(db), 0);
        db.disconnect();
    }
}

TEST_F(ServerFaultTest, AnAbortWhileNeitherConnectedNorConnectingLeavesTheNextConnectAlone) {
    fb::Database db;
    aim(db);
    for (int round = 0; round < 2; ++round) {  // before the first connect, and after a disconnect
        db.abortConnection();
        ASSERT_NO_THROW(db.connect()) << "round " << round;
        EXPECT_EQ(test::scalarInt(db, "select count(*) from RDB$DATABASE"), 1);
        db.disconnect();
    }
}

TEST_F(ServerFaultTest, AbortingWhileTheOwnerConnectsAndDisconnectsIsSafe) {
    fb::Database db;
    aim(db);
    std::atomic<bool> done{false};
    std::thread aborter([&] {
        // Pauses spread over an attach's length (about 10 ms), so that aborts
        // meet every step of connect, use and disconnect.
        for (int n = 0; !done; ++n) {
            db.abortConnection();
            std::this_thread::sleep_for(std::chrono::microseconds(n * 7919 % 16000));
        }
    });
    // An abort that meets a connect abandons it, one that meets the open
    // connection closes it: either way a connection-lost error, and nothing
    // else, ever.
    std::string unexpected;
    for (int i = 0; i < 40 && unexpected.empty(); ++i) {
        try {
            db.connect();
            db.ping();
        } catch (const fb::Error& e) {
            if (!e.isConnectionLost()) unexpected = e.what();
        }
        try {
            db.disconnect();
        } catch (const fb::Error& e) {
            unexpected = e.what();
        }
    }
    done = true;
    aborter.join();
    EXPECT_EQ(unexpected, "");
    EXPECT_TRUE(abandonedConnectsEnd());
    db.connect();
    EXPECT_EQ(otherAttachments(db), 0);
}

}  // namespace tavrix
