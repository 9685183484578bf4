/*
 * Tests ConnectGate, which caps how many connects run at once per server and queues the rest in
 * arrival order, and serverOf, which derives the server key from a connection string. A Turn is
 * one caller's claim. enter waits for a place until a deadline or a withdrawal, and leave or
 * destroying the Turn gives the place back. A freed place goes straight to the oldest waiter.
 */
#include "fb/connect_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace tavrix::fb;
using namespace std::chrono_literals;
using Outcome = ConnectGate::Turn::Outcome;
using Turn = ConnectGate::Turn;

namespace {

// A deadline that is never reached, so enter waits only until a place frees up or the turn is
// withdrawn.
std::chrono::steady_clock::time_point never() {
    return std::chrono::steady_clock::time_point::max();
}

}  // namespace

TEST(ConnectGateTest, TheServerOfAConnectionString) {
    const struct {
        const char* name;
        const char* server;
    } cases[] = {
        {"localhost:/var/db/x.fdb", "localhost"},
        {"DBHOST/3051:/var/db/x.fdb", "dbhost/3051"},
        {"10.0.0.5:employee", "10.0.0.5"},
        {"[::1]/3051:/db/x.fdb", "[::1]/3051"},
        {"inet://Host:3051//db/x.fdb", "host:3051"},
        {"inet4://host/db", "host"},
        {"/var/db/x.fdb", ""},
        {"employee", ""},
        {"C:/db/x.fdb", ""},
    };
    // The key is the lowercased host plus any port. A bare path, a local alias or a drive letter
    // such as C: gives an empty key.
    for (const auto& c : cases) EXPECT_EQ(serverOf(c.name), c.server) << c.name;
}

TEST(ConnectGateTest, LetsInTheLimitPerServerAndTheRestInTheOrderTheyCame) {
    // Two places per server.
    ConnectGate gate(2);
    ConnectGate::Turn first(gate), second(gate), other(gate);
    EXPECT_EQ(first.enter("a", never()), Outcome::Inside);
    EXPECT_EQ(second.enter("a", never()), Outcome::Inside);
    EXPECT_EQ(other.enter("b", never()), Outcome::Inside);  // another server has its own places

    std::vector<int> order;
    std::mutex orderMutex;
    std::vector<std::unique_ptr<ConnectGate::Turn>> waiting;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<ConnectGate::Turn>(gate));
        ConnectGate::Turn& turn = *waiting.back();
        threads.emplace_back([&, i] {
            if (turn.enter("a", never()) != Outcome::Inside) return;
            std::lock_guard lock(orderMutex);
            order.push_back(i);
        });
        // In line one after another.
        while (gate.waiting("a") < i + 1) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(gate.inside("a"), 2);
    // Each place that comes free goes to the first in line, and only to it.
    Turn* const leaving[] = {&first, &second, waiting[0].get()};
    for (int i = 0; i < 3; ++i) {
        // Each leave lets in exactly the head waiter: joining its thread proves it got in. The
        // queue shrinks by one while two stay inside.
        leaving[i]->leave();
        threads[static_cast<size_t>(i)].join();
        std::lock_guard lock(orderMutex);
        EXPECT_EQ(order.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(order.back(), i);
        EXPECT_EQ(gate.waiting("a"), 2 - i);
        EXPECT_EQ(gate.inside("a"), 2);  // the place passed on, never free between
    }
    // Destroying the two remaining Turns, which never called leave, still frees their places.
    waiting.clear();
    EXPECT_EQ(gate.inside("a"), 0);
}

TEST(ConnectGateTest, AWaitEndsWhenWithdrawnOrAtItsDeadlineAndGivesUpItsPlaceInLine) {
    ConnectGate gate(1);
    ConnectGate::Turn holder(gate);
    ASSERT_EQ(holder.enter("a", never()), Outcome::Inside);

    const auto start = std::chrono::steady_clock::now();
    ConnectGate::Turn late(gate);
    // With the one place held, the wait can only end at its deadline, at least 100 ms later.
    EXPECT_EQ(late.enter("a", start + 100ms), Outcome::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    ConnectGate::Turn withdrawn(gate);
    auto waited = std::async(std::launch::async, [&] { return withdrawn.enter("a", never()); });
    // Still waiting after 100 ms, so it is the withdraw below, not a timeout, that ends it.
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    withdrawn.withdraw();
    EXPECT_EQ(waited.get(), Outcome::Withdrawn);

    ConnectGate::Turn withdrawnFirst(gate);
    // Withdrawing before enter makes enter return Withdrawn at once, even for a server with free
    // places.
    withdrawnFirst.withdraw();
    EXPECT_EQ(withdrawnFirst.enter("b", never()), Outcome::Withdrawn);

    // Neither left a claim in line: the next comes in as soon as the holder leaves.
    holder.leave();
    ConnectGate::Turn next(gate);
    // next gets in right away only if the timed-out and withdrawn turns have left the line.
    EXPECT_EQ(next.enter("a", start + 1s), Outcome::Inside);
}
