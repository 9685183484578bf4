// The server's time as the service keeps it: readings, the tolerance of a
// second, and the lines for a clock that moved by more than a minute.
#include "service/server_clock.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "service/service_log.h"
#include "tests/service/service_test_support.h"

namespace tavrix {

using tavrix::test::TempLogFile;

namespace {

// A local clock and a steady clock that move only when told.
class HandClock final : public Clock {
  public:
    DateTime now() override { return DateTime(local); }
    void sleepFor(std::chrono::milliseconds) override {}
    double steadyDays() override { return steady; }

    double local = DateTime::fromParts({2026, 3, 29, 1, 0, 0}).days();
    double steady = 100.0;
};

constexpr double kSecond = DateTime::kOneSecond;

}  // namespace

TEST(ServerClock, FollowsReadingsThatDifferByMoreThanASecondAndSaysSoWhenTheyMoveByMoreThanAMinute) {
    TempLogFile log;
    HandClock hand;
    ScopedClock scoped(hand);
    ServerClock server;
    server.setLogPrefix("Database_3");
    EXPECT_FALSE(server.measured());
    EXPECT_EQ(server.now(), hand.now()) << "the local time until the first reading";

    // The server seven minutes ahead of the service, in another zone or not.
    const DateTime serverAt = hand.now() + 7 * DateTime::kOneMinute;
    server.takeReading(serverAt);
    EXPECT_TRUE(server.measured());
    EXPECT_NEAR(server.now().days(), serverAt.days(), 1e-9);
    ASSERT_EQ(log.linesContaining(" - Database_3 Server time: the server's clock is +420 s from the service's")
                  .size(),
              1u)
        << log.contents();

    // The local clock set back an hour changes nothing; the steady clock's
    // ten seconds move the server's time on.
    hand.local -= DateTime::kOneHour;
    hand.steady += 10 * kSecond;
    EXPECT_NEAR(server.now().days(), serverAt.days() + 10 * kSecond, 1e-9);

    const struct {
        const char* what;
        double off;        // the reading against the kept time, seconds
        double change;     // what takeReading returns, seconds
        bool line;         // a line in the service log
    } steps[] = {
        {"within the tolerance", 0.8, 0, false},
        {"a few seconds of drift", -5, -5, false},
        {"an hour forward (daylight-saving time begins)", 3600, 3600, true},
        {"an hour back", -3600, -3600, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t linesBefore = log.linesContaining(" Server time: ").size();
        const DateTime kept = server.now();
        const double change = server.takeReading(kept + step.off * kSecond);
        EXPECT_NEAR(change / kSecond, step.change, 1e-3);
        EXPECT_NEAR(server.now().days(), (kept + step.change * kSecond).days(), 1e-9);
        EXPECT_EQ(log.linesContaining(" Server time: ").size() - linesBefore, step.line ? 1u : 0u);
    }
    EXPECT_EQ(log.linesContaining(" - Database_3 Server time: the server's clock moved +3600 s against the "
                                  "service's; tasks are due by the server's time")
                  .size(),
              1u)
        << log.contents();

    // A run that found its task not yet due follows its reading exactly.
    const DateTime kept = server.now();
    server.followReading(kept - 0.5 * kSecond);
    EXPECT_NEAR(server.now().days(), (kept - 0.5 * kSecond).days(), 1e-9);
}

TEST(ServerClock, AServerInStepWithTheServiceIsNoLine) {
    TempLogFile log;
    HandClock hand;
    ScopedClock scoped(hand);
    ServerClock server;
    server.takeReading(hand.now() + 30 * kSecond);
    EXPECT_EQ(log.contents(), "");
}

}  // namespace tavrix
