/*
 * Tests EventAlerter on a real temporary database: one connection listens, a second posts events
 * through PSQL execute blocks. The alerter hands each delivery to a dispatch function instead of
 * calling the handler. Here that function queues it on a WorkQueue that the test drains on its own
 * thread, so the test decides when handlers run and can leave deliveries pending. The cases cover
 * counts per commit, limits on the name list, queued work outliving its alerter, a handler that
 * destroys its alerter, rapid create and destroy under load, and a killed listener connection.
 */
#include "fb/event_alerter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/work_queue.h"
#include "fb/database.h"
#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/support/firebird_fixture.h"

namespace tavrix {

using namespace std::chrono_literals;
using tavrix::test::TempDatabase;

namespace {

using Delivery = std::pair<std::string, int>;

// One database serves the whole suite. Each test gets two fresh connections so listening and
// posting never share an attachment.
class EventAlerterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { temp_ = std::make_unique<TempDatabase>(); }
    static void TearDownTestSuite() { temp_.reset(); }

    void SetUp() override {
        listener_ = temp_->connect();
        poster_ = temp_->connect();
    }

    // Queues each delivery on dispatcher_ instead of running it, so handlers only run inside pump
    // or processPending.
    fb::EventAlerter::Dispatch dispatch() {
        return [this](std::function<void()> task) { dispatcher_.post(std::move(task)); };
    }
    // Records name and count in arrival order, for comparison with expected lists.
    fb::EventAlerter::Handler recorder() {
        return [this](const std::string& name, int count) { received_.emplace_back(name, count); };
    }

    // Posts each event once per name given, in one transaction.
    static void post(fb::Database& db, const std::vector<std::string>& names, bool commit = true) {
        // Each name becomes its own post_event statement, so a repeated name is posted that many
        // times in the one transaction.
        std::string block = "execute block as begin ";
        for (const std::string& name : names) block += "post_event '" + name + "'; ";
        block += "end";
        fb::Transaction tr(db);
        tr.start();
        fb::Query q(db, tr);
        q.setSql(block);
        q.execute();
        // Rolling back discards the posted events, which the first test uses to show that nothing
        // is delivered.
        if (commit)
            tr.commit();
        else
            tr.rollback();
    }

    // Runs dispatched work for `period`, or until `count` deliveries arrived.
    void pump(std::chrono::milliseconds period, size_t count = SIZE_MAX) {
        const auto until = std::chrono::steady_clock::now() + period;
        // Stops early once count deliveries are in, so a wait for the first delivery ends when it
        // arrives. Each slice blocks at most 5 ms.
        while (std::chrono::steady_clock::now() < until && received_.size() < count)
            dispatcher_.waitAndProcess(5ms);
    }

    static std::unique_ptr<TempDatabase> temp_;
    std::unique_ptr<fb::Database> listener_, poster_;
    WorkQueue dispatcher_;
    std::vector<Delivery> received_;
};

std::unique_ptr<TempDatabase> EventAlerterTest::temp_;

TEST_F(EventAlerterTest, DeliversCountsOncePerCommitAndNothingForRollback) {
    post(*poster_, {"X"});  // before subscribing: part of the baseline
    fb::EventAlerter alerter(*listener_, dispatch(), recorder());
    alerter.registerEvents({"X", "Y"});
    EXPECT_TRUE(alerter.registered());
    // Registering must not report events posted before it, so 200 ms of pumping yields nothing.
    pump(200ms);
    EXPECT_TRUE(received_.empty());

    // Two posts of X in one commit arrive as a single delivery with count 2.
    post(*poster_, {"X", "X"});
    // Waits up to 3 s for the first delivery, then a little longer to catch any extra one.
    pump(3s, 1);
    pump(150ms);
    EXPECT_EQ(received_, (std::vector<Delivery>{{"X", 2}}));

    // Rolled-back posts produce nothing, so received_ keeps its one delivery.
    post(*poster_, {"X", "Y"}, false);
    pump(300ms);
    EXPECT_EQ(received_.size(), 1u);

    // Events posted by a separate isql session are delivered as well.
    temp_->isql("set term ^;\nexecute block as begin post_event 'Y'; end^\nset term ;^\ncommit;");
    pump(3s, 2);
    pump(100ms);
    EXPECT_EQ(received_, (std::vector<Delivery>{{"X", 2}, {"Y", 1}}));
}

TEST_F(EventAlerterTest, RefusesBadNameLists) {
    fb::EventAlerter alerter(*listener_, dispatch(), recorder());
    EXPECT_THROW(alerter.registerEvents({}), fb::Error);
    // An empty list and a list of sixteen names are refused and leave nothing registered. Fifteen
    // is accepted, even when every name is the same.
    EXPECT_THROW(alerter.registerEvents(std::vector<std::string>(16, "E")), fb::Error);
    EXPECT_FALSE(alerter.registered());
    alerter.registerEvents(std::vector<std::string>(15, "E"));
    EXPECT_TRUE(alerter.registered());
    alerter.unregisterEvents();
    EXPECT_FALSE(alerter.registered());
}

TEST_F(EventAlerterTest, QueuedDeliveriesDoNotRunAfterUnregisterOrDestruction) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "unregistered");
        auto alerter = std::make_unique<fb::EventAlerter>(*listener_, dispatch(), recorder());
        alerter->registerEvents({"Q"});
        pump(100ms);
        post(*poster_, {"Q"});
        const auto until = std::chrono::steady_clock::now() + 3s;
        // Waits until a delivery is queued but not yet run, so the teardown below happens with
        // work pending.
        while (dispatcher_.pendingCount() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        ASSERT_GT(dispatcher_.pendingCount(), 0u);
        if (destroy)
            alerter.reset();
        else
            alerter->unregisterEvents();
        // Running that pending task after unregister or destruction must not reach the handler.
        dispatcher_.processPending();
        EXPECT_TRUE(received_.empty());
    }
}

TEST_F(EventAlerterTest, HandlerMayDestroyItsOwnAlerter) {
    std::unique_ptr<fb::EventAlerter> alerter;
    int calls = 0;
    alerter = std::make_unique<fb::EventAlerter>(*listener_, dispatch(), [&](const std::string&, int) {
        ++calls;
        // The handler destroys its own alerter. The second delivery, queued alongside, must then
        // be dropped, so calls stays 1.
        alerter.reset();
    });
    alerter->registerEvents({"D", "E"});
    pump(100ms);
    post(*poster_, {"D", "E"});  // two deliveries, queued together
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (alerter && std::chrono::steady_clock::now() < until) dispatcher_.waitAndProcess(5ms);
    // Runs anything still queued after the alerter is gone.
    dispatcher_.processPending();
    EXPECT_EQ(alerter, nullptr);
    EXPECT_EQ(calls, 1);
}

TEST_F(EventAlerterTest, SurvivesChurnWhileEventsAreInFlight) {
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    // Posts S and T in a loop on its own connection until stopped, so notifications keep arriving
    // throughout the churn.
    std::thread poster([&] {
        auto db = temp_->connect();
        while (!stop) {
            post(*db, {"S", "T"});
            ++posted;
        }
    });

    std::atomic<bool> accepting{false};
    std::atomic<int> delivered{0}, strays{0};
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int round = 0;
    for (; std::chrono::steady_clock::now() < until; ++round) {
        auto alerter = std::make_unique<fb::EventAlerter>(
            *listener_, dispatch(), [&](const std::string&, int) { (accepting ? delivered : strays)++; });
        accepting = true;
        alerter->registerEvents({"S", "T"});
        // The 0 to 6 ms pause and the modulo choices vary which paths run: draining while live,
        // unregistering explicitly or only through the destructor, and draining after destruction.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
        if (round % 3 == 0) dispatcher_.processPending();
        // Half the rounds leave deliveries queued for after the alerter is gone.
        accepting = false;
        if (round % 2 == 0) alerter->unregisterEvents();
        alerter.reset();
        if (round % 4 == 0) dispatcher_.processPending();
    }
    stop = true;
    poster.join();
    // Drains the rest, none of which may reach a handler of a destroyed alerter.
    dispatcher_.processPending();
    EXPECT_GT(round, 10);
    EXPECT_GT(posted.load(), 10);
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(strays.load(), 0);

    // The connection still serves a fresh subscription.
    fb::EventAlerter alerter(*listener_, dispatch(), recorder());
    alerter.registerEvents({"S"});
    // Lets the registration settle and discards whatever arrived meanwhile, so only the post below
    // is counted.
    pump(100ms);
    received_.clear();
    post(*poster_, {"S"});
    pump(3s, 1);
    EXPECT_EQ(received_, (std::vector<Delivery>{{"S", 1}}));
}

TEST_F(EventAlerterTest, ListenerWhoseConnectionIsKilledUnregistersCleanly) {
    fb::EventAlerter alerter(*listener_, dispatch(), recorder());
    alerter.registerEvents({"K"});
    fb::Transaction tr(*listener_);
    tr.start();
    fb::Query me(*listener_, tr);
    me.setSql("select current_connection from rdb$database");
    me.execute();
    // The listener's own attachment id, needed to end it from the other connection.
    const int64_t id = me.field(0).asInt64();
    me.close();
    tr.commit();

    fb::Transaction killer(*poster_);
    killer.start();
    fb::Query kill(*poster_, killer);
    // Deleting the row from mon$attachments ends that attachment on the server.
    kill.setSql("delete from mon$attachments where mon$attachment_id = :id");
    kill.param("id").setInt(id);
    kill.execute();
    killer.commit();
    post(*poster_, {"K"});
    pump(300ms);
    // A killed listener delivers nothing, and unregistering and disconnecting afterwards must not
    // throw.
    EXPECT_TRUE(received_.empty());
    alerter.unregisterEvents();
    listener_->disconnect();
    EXPECT_FALSE(listener_->connected());
}

}  // namespace

}  // namespace tavrix
