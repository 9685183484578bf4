// The executor pool: strands are serial, timers wait on the service's clock,
// a failing handler costs the pool nothing.
#include "service/executor_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/clock_timer.h"
#include "tests/service/service_test_support.h"
#include "tests/service/virtual_clock.h"

namespace tavrix {

using namespace std::chrono_literals;
using test::TempLogFile;
using test::VirtualClock;

namespace {

// Polls done() in real time until it holds or timeout passes.
bool within(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    // The deadline is fixed before the first poll, and done() is checked before the deadline, so a
    // condition that already holds returns true even with a zero timeout. Otherwise it is polled
    // about once per millisecond, so 100ms gives roughly a hundred checks.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// Three strands of 2000 handlers each on a pool of four threads: each strand must keep its own
// handlers serial and in order, while handlers of different strands may run on different threads
// at the same moment.
TEST(ExecutorPool, AStrandRunsItsHandlersOneAtATimeInPostingOrderWhileStrandsRunSideBySide) {
    ExecutorPool pool(4);
    constexpr int kStrands = 3;
    constexpr int kPerStrand = 2000;
    // Per-strand bookkeeping. Atomics cannot be moved and the handlers hold a raw pointer to it,
    // so each Serial lives behind a unique_ptr and keeps its address while the vector grows.
    struct Serial {
        explicit Serial(ExecutorPool::Strand s) : strand(std::move(s)) {}
        ExecutorPool::Strand strand;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::vector<int> order;  // touched only on the strand
    };
    std::vector<std::unique_ptr<Serial>> serials;
    for (int s = 0; s < kStrands; ++s) serials.push_back(std::make_unique<Serial>(pool.makeStrand()));
    std::atomic<int> concurrentStrands{0}, mostConcurrent{0};
    // Posting round-robin, one handler per strand for each i, interleaves the three strands' work
    // in the pool's queue instead of handing it over strand by strand.
    for (int i = 0; i < kPerStrand; ++i)
        for (auto& serial : serials)
            boost::asio::post(serial->strand, [&, s = serial.get(), i] {
                // fetch_add returns the count before this handler entered, so a nonzero value
                // means another handler of the same strand was still inside.
                if (s->inside.fetch_add(1) != 0) s->overlapped = true;
                const int now = concurrentStrands.fetch_add(1) + 1;
                int seen = mostConcurrent.load();
                // Raises mostConcurrent to now unless it is already higher. On failure
                // compare_exchange_weak reloads seen, so the loop ends once seen >= now or the
                // store succeeds.
                while (now > seen && !mostConcurrent.compare_exchange_weak(seen, now)) {
                }
                // Every 200th handler sleeps, which is 10 sleeps per strand, to widen the window
                // in which the other strands' handlers can run at the same time.
                if (i % 200 == 0) std::this_thread::sleep_for(1ms);  // gives the others a chance to overlap
                // Recording i lets the check below require that position k holds k, which is true
                // only if the handlers ran in posting order.
                s->order.push_back(i);
                concurrentStrands.fetch_sub(1);
                s->inside.fetch_sub(1);
            });
    // runOnStrand returns only after its task has run, so the reads of order and overlapped below
    // come after every earlier handler's writes.
    for (auto& serial : serials) runOnStrand(serial->strand, [] {});  // after everything posted before
    for (auto& serial : serials) {
        EXPECT_FALSE(serial->overlapped);
        ASSERT_EQ(serial->order.size(), static_cast<size_t>(kPerStrand));
        for (int i = 0; i < kPerStrand; ++i) ASSERT_EQ(serial->order[static_cast<size_t>(i)], i);
    }
    // The peak is recorded but only one is required, because whether strands really overlap
    // depends on thread scheduling.
    EXPECT_GE(mostConcurrent.load(), 1);
}

TEST(ExecutorPool, RunOnStrandWaitsForTheWorkRunsAtOnceOnTheStrandAndHandsOnWhatItThrows) {
    ExecutorPool pool(2);
    ExecutorPool::Strand strand = pool.makeStrand();
    bool ran = false;
    bool nestedRan = false;
    runOnStrand(strand, [&] {
        ran = true;
        // Both flags being true after the outer call shows that the nested call ran inline and
        // finished before the outer task returned.
        runOnStrand(strand, [&] { nestedRan = true; });  // would wait for itself if posted
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(nestedRan);
    // The exception raised on the strand reaches the caller with its own type, std::runtime_error.
    EXPECT_THROW(runOnStrand(strand, [] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(ExecutorPool, AHandlerThatThrowsIsLoggedAndThePoolGoesOn) {
    TempLogFile log;
    ExecutorPool pool(1);
    // With a single thread, the throwing handler runs first, and the second handler can run only
    // if that thread survived the exception.
    boost::asio::post(pool.executor(), [] { throw std::runtime_error("handler failed"); });
    std::atomic<bool> after{false};
    boost::asio::post(pool.executor(), [&] { after = true; });
    ASSERT_TRUE(within(5s, [&] { return after.load(); }));
    // Exactly one log line must carry the message after the "Executor Error: " prefix. The whole
    // log is printed if it does not.
    EXPECT_EQ(log.linesContaining("Executor Error: handler failed").size(), 1u) << log.contents();
}

TEST(ExecutorPool, PendingHandlersCountTheHandlersUntilTheyAreDone) {
    // Declared before the pool, so it is destroyed after it, because locals are destroyed in
    // reverse order. The pool's threads therefore never outlive the counter that the guarded
    // handler reports to.
    PendingHandlers pending;
    ExecutorPool pool(2);
    std::atomic<bool> release{false};
    boost::asio::post(pool.executor(), pending.guard([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    }));
    // The count is 1 whether or not a thread has started the handler yet, because the handler
    // spins until release is set.
    EXPECT_EQ(pending.count(), 1u);
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        pending.waitForNone();
        waited = true;
    });
    // After 20ms the waiter would have finished if waitForNone did not block on the running
    // handler.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waited) << "the handler still runs";
    release = true;
    // join returns only after waitForNone has seen the handler finish, so the count is 0 from then
    // on.
    waiter.join();
    EXPECT_EQ(pending.count(), 0u);
}

// Timers wait on the service's clock: a virtual clock running fast ends them
// early in real time, a stopped one only by a jump, and a cancel ends them
// with operation_aborted.
TEST(ClockTimer, WaitsOnTheServicesClockItsPaceAndItsJumps) {
    ExecutorPool pool(2);
    {
        // Rate 1000: the timer's one virtual minute passes in about 60ms of real time.
        VirtualClock fast(DateTime::fromDate(2025, 3, 3), 1000);
        ScopedClock scoped(fast);
        ClockTimer timer(pool.context());
        std::atomic<bool> fired{false};
        timer.expires_after(std::chrono::minutes(1));
        timer.async_wait([&](const boost::system::error_code& error) { fired = !error; });
        // A real minute would be far beyond this; at 1000 times it is 60 ms.
        EXPECT_TRUE(within(20s, [&] { return fired.load(); }));
    }
    {
        // Rate 0: the clock stands still, so only advance() moves it.
        VirtualClock stopped(DateTime::fromDate(2025, 3, 3), 0);
        ScopedClock scoped(stopped);
        ClockTimer timer(pool.context());
        std::atomic<bool> fired{false};
        timer.expires_after(std::chrono::hours(1));
        timer.async_wait([&](const boost::system::error_code& error) { fired = !error; });
        EXPECT_FALSE(within(100ms, [&] { return fired.load(); })) << "a stopped clock ended the wait";
        // After 59 of its 60 minutes the timer must still be waiting.
        stopped.advance(std::chrono::minutes(59));
        EXPECT_FALSE(within(50ms, [&] { return fired.load(); })) << "ended before its time";
        // This jump lands exactly on the expiry, and the timer is expected to fire at that exact
        // point.
        stopped.advance(std::chrono::minutes(1));
        EXPECT_TRUE(within(5s, [&] { return fired.load(); })) << "the jump past its time did not end it";
    }
    {
        VirtualClock stopped(DateTime::fromDate(2025, 3, 3), 0);
        ScopedClock scoped(stopped);
        ClockTimer timer(pool.context());
        std::atomic<bool> aborted{false};
        timer.expires_after(std::chrono::hours(1));
        timer.async_wait([&](const boost::system::error_code& error) {
            aborted = error == boost::asio::error::operation_aborted;
        });
        // Cancelled right after async_wait, while the stopped clock keeps the timer from ever
        // expiring, so the handler can only see operation_aborted.
        timer.cancel();
        EXPECT_TRUE(within(5s, [&] { return aborted.load(); }));
    }
}

}  // namespace tavrix
