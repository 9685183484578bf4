/*
 * Exercises EventHub against a temporary Firebird database, with subscriptions counted both by the
 * hub's connectionCount and by the server's MON$ATTACHMENTS table. Received sums posted events per
 * name under a mutex and wakes waiters through a condition variable; its dispatch runs each
 * delivery at once on the calling thread. Each test opens an admin connection, subscribes through
 * the hub, fires events with post, waits for the counts, and then drops subscriptions to check
 * that the shared connection goes with the last one.
 */
#include "service/event_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "fb/query.h"
#include "fb/transaction.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/sql_helpers.h"

namespace tavrix {

using namespace std::chrono_literals;
using test::FbCredentials;
using test::TempDatabase;

namespace {

// Posts counted per name, from the client library's threads.
class Received {
  public:
    fb::EventAlerter::Dispatch dispatch() {
        // The delivery runs immediately on whatever thread hands it over, with no queue in
        // between.
        return [](std::function<void()> delivery) { delivery(); };
    }
    fb::EventAlerter::Handler handler() {
        // Adds the reported count rather than 1, so one callback that reports several posts of a
        // name counts them all.
        return [this](const std::string& name, int count) {
            std::lock_guard lock(mutex_);
            counts_[name] += count;
            arrived_.notify_all();
        };
    }
    // Waits up to a few seconds for count posts of name.
    bool waitFor(const std::string& name, int count) {
        std::unique_lock lock(mutex_);
        // The predicate is checked again on every wake-up; the call returns false after 5 s, and
        // operator[] creates a zero entry for a name not yet seen.
        return arrived_.wait_for(lock, 5s, [&] { return counts_[name] >= count; });
    }
    int count(const std::string& name) {
        std::lock_guard lock(mutex_);
        return counts_[name];
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, int> counts_;
};

class EventHubTest : public ::testing::Test {
  protected:
    // A fresh admin connection per test, used to post events and to query attachments.
    void SetUp() override { admin_ = temp_.connect(); }

    EventSource source() const {
        EventSource s;
        s.connectionString = temp_.connectionString();
        s.user = FbCredentials::get().user;
        s.password = FbCredentials::get().password;
        s.sqlDialect = 3;
        s.connectTimeout = 10s;
        return s;
    }

    void post(const std::vector<std::string>& names) {
        std::string block = "execute block as begin ";
        // All names go into one execute block, so a single statement posts every event.
        for (const std::string& name : names) block += "post_event '" + name + "'; ";
        test::execSql(*admin_, block + "end");
    }

    // Connections to the database but the admin's.
    int64_t otherAttachments() {
        // Excludes the admin's own attachment and those without a remote protocol, so the hub's
        // connection counts as exactly 1.
        return test::scalarInt(*admin_,
                               "select count(*) from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection "
                               "and MON$REMOTE_PROTOCOL is not null");
    }

    TempDatabase temp_;
    std::unique_ptr<fb::Database> admin_;
    EventHub hub_;
};

TEST_F(EventHubTest, SubscriptionsOfOneDatabaseShareOneConnectionUntilTheLastEnds) {
    Received first, second;
    auto a = hub_.subscribe(source(), {"A", "BOTH"}, first.dispatch(), first.handler());
    auto b = hub_.subscribe(source(), {"B", "BOTH"}, second.dispatch(), second.handler());
    // Two subscriptions to the same source share one connection.
    EXPECT_EQ(hub_.connectionCount(), 1u);
    EXPECT_EQ(otherAttachments(), 1);

    post({"A", "B", "BOTH"});
    ASSERT_TRUE(first.waitFor("BOTH", 1));
    ASSERT_TRUE(second.waitFor("BOTH", 1));
    // Each subscription gets only the names it asked for, while BOTH reaches both.
    EXPECT_EQ(first.count("A"), 1);
    EXPECT_EQ(first.count("B"), 0);
    EXPECT_EQ(second.count("B"), 1);
    EXPECT_EQ(second.count("A"), 0);

    // The other subscription keeps the connection and its deliveries.
    a.reset();
    post({"B"});
    ASSERT_TRUE(second.waitFor("B", 2));
    EXPECT_EQ(first.count("A"), 1);

    b.reset();
    // Dropping the last subscription closes the connection on the server side too.
    EXPECT_EQ(hub_.connectionCount(), 0u);
    EXPECT_EQ(otherAttachments(), 0);
}

TEST_F(EventHubTest, MoreNamesThanOneRequestTakesAreAllDelivered) {
    std::vector<std::string> names;
    // 40 names, more than a single event request takes, so the hub has to spread them over several
    // requests.
    for (int i = 0; i < 40; ++i) names.push_back("E" + std::to_string(i));
    Received received;
    auto subscription = hub_.subscribe(source(), names, received.dispatch(), received.handler());
    post(names);
    for (const std::string& name : names) EXPECT_TRUE(received.waitFor(name, 1)) << name;
}

TEST_F(EventHubTest, AConnectionThatHasGoneIsReplacedForTheNextSubscription) {
    Received old, fresh;
    auto before = hub_.subscribe(source(), {"X"}, old.dispatch(), old.handler());
    EXPECT_TRUE(before->connectionAlive());
    // Deleting rows from MON$ATTACHMENTS ends every other attachment, including the hub's
    // connection.
    test::execSql(*admin_, "delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID <> current_connection");
    EXPECT_FALSE(before->connectionAlive());

    // Because the old connection is dead, the new subscription gets a connection of its own.
    auto after = hub_.subscribe(source(), {"X"}, fresh.dispatch(), fresh.handler());
    EXPECT_TRUE(after->connectionAlive());
    post({"X"});
    ASSERT_TRUE(fresh.waitFor("X", 1));
    EXPECT_EQ(old.count("X"), 0);
    before.reset();  // ends on the connection that has gone, without trouble
    EXPECT_TRUE(after->connectionAlive());
    // Only the new connection remains on the server.
    EXPECT_EQ(otherAttachments(), 1);
}

TEST_F(EventHubTest, AFailedSubscriptionLeavesNothingBehind) {
    EventSource wrong = source();
    wrong.password = "not the password";
    Received received;
    // A wrong password and an empty list of names both throw, and neither leaves a connection in
    // the hub or on the server.
    EXPECT_THROW(hub_.subscribe(wrong, {"X"}, received.dispatch(), received.handler()), std::exception);
    EXPECT_THROW(hub_.subscribe(source(), {}, received.dispatch(), received.handler()), std::invalid_argument);
    EXPECT_EQ(hub_.connectionCount(), 0u);
    EXPECT_EQ(otherAttachments(), 0);
}

}  // namespace

}  // namespace tavrix
