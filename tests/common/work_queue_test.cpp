/*
 * Tests WorkQueue. Work posted from another thread waits until waitAndProcess runs it, in posting
 * order, on the calling thread, and the call returns how many items ran. Work posted while
 * processPending runs is run in the same call. waitAndProcess returns 0 once its timeout passes
 * with nothing posted.
 */
#include "common/work_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrix {

TEST(WorkQueue, RunsPostedWorkOnTheWaitingThreadInOrder) {
    WorkQueue dispatcher;
    std::vector<int> seen;
    std::thread::id ranOn;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            dispatcher.post([&, i] {
                seen.push_back(i);
                ranOn = std::this_thread::get_id();
            });
    });
    // Joining first makes sure all three posts are queued before pendingCount is read.
    poster.join();
    EXPECT_EQ(dispatcher.pendingCount(), 3u);
    EXPECT_EQ(dispatcher.waitAndProcess(std::chrono::milliseconds(100)), 3u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(WorkQueue, WorkPostedFromWorkRunsInTheSameCall) {
    WorkQueue dispatcher;
    int runs = 0;
    dispatcher.post([&] {
        ++runs;
        dispatcher.post([&] { ++runs; });
    });
    EXPECT_EQ(dispatcher.processPending(), 2u);
    EXPECT_EQ(runs, 2);
}

TEST(WorkQueue, WaitReturnsAfterTimeoutWhenNothingIsPosted) {
    WorkQueue dispatcher;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dispatcher.waitAndProcess(std::chrono::milliseconds(30)), 0u);
    // Accepts 25 ms, so a wait that ends slightly short of the 30 ms requested still passes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

}  // namespace tavrix
