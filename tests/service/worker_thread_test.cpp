#include "service/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "service/main_thread.h"
#include "tests/service/service_test_support.h"

namespace tavrix {

using namespace std::chrono_literals;
using tavrix::test::MainThreadFixture;
using tavrix::test::TempLogFile;

namespace {

// A worker thread whose work the test supplies, recording where its runs and
// their ends took place.
class TestWorker {
  public:
    explicit TestWorker(std::function<void(TestWorker&)> work)
        : work_(std::move(work)),
          thread_({.work = [this] { doWork(); },
                   .endOfRun = [this] { endOfRun(); },
                   .afterFailedEnd = [this] { ++putRight; }}) {}

    // Counts the preparations: a start that starts a run prepares it.
    void start() {
        thread_.start([this] { ++prepared; });
    }
    void stop() { thread_.stop(); }
    bool idle() const { return thread_.idle(); }
    bool stopRequested() const { return thread_.stopRequested(); }
    bool sleep(std::chrono::milliseconds duration) { return thread_.sleepUnlessStopped(duration); }
    std::exception_ptr lastFailure() const { return thread_.lastFailure(); }

    std::atomic<int> prepared{0};
    std::atomic<int> runs{0};
    std::atomic<bool> workDone{false};
    std::atomic<bool> failEndHandling{false};
    std::atomic<int> putRight{0};  // ends that failed and were put right
    std::thread::id ranOn, endHandledOn;

  private:
    void doWork() {
        ranOn = std::this_thread::get_id();
        ++runs;
        work_(*this);
        workDone = true;
    }
    void endOfRun() {
        endHandledOn = std::this_thread::get_id();
        if (failEndHandling) throw std::runtime_error("commit failed");
    }

    std::function<void(TestWorker&)> work_;
    WorkerThread thread_;  // last: no run outlives what it works on
};

// A run that loops until it is asked to stop, as the database workers do.
void loopUntilStopped(TestWorker& worker) {
    while (!worker.stopRequested()) worker.sleep(1000ms);
}

class WorkerThreadTest : public ::testing::Test, protected MainThreadFixture {
  protected:
    TempLogFile log;
};

}  // namespace

TEST_F(WorkerThreadTest, AWorkerThatNeverRanIsIdleAndCountsAsStopped) {
    TestWorker worker([](TestWorker&) {});
    EXPECT_TRUE(worker.idle());
    EXPECT_TRUE(worker.stopRequested());
    const auto start = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(WorkerThreadTest, ARunEndsOnlyWhenTheMainThreadHasCarriedOutItsEnd) {
    TestWorker worker([](TestWorker&) {});
    worker.start();
    EXPECT_FALSE(worker.idle());
    EXPECT_FALSE(worker.stopRequested());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!worker.workDone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(worker.workDone);
    // The work has returned, but nobody has handled the end yet.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(worker.idle());

    ASSERT_TRUE(pumpUntil([&] { return worker.idle(); }));
    EXPECT_NE(worker.ranOn, std::this_thread::get_id());
    EXPECT_EQ(worker.endHandledOn, std::this_thread::get_id());

    // The idle worker starts again; the previous thread object is replaced.
    worker.start();
    ASSERT_TRUE(pumpUntil([&] { return worker.idle(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(WorkerThreadTest, StartDuringARunStartsNothing) {
    std::atomic<bool> release{false};
    TestWorker worker([&](TestWorker&) {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    worker.start();
    ASSERT_TRUE(pumpUntil([&] { return worker.runs == 1; }));
    worker.start();
    worker.start();
    EXPECT_EQ(worker.prepared, 1) << "nothing of a start happens during a run";
    release = true;
    ASSERT_TRUE(pumpUntil([&] { return worker.idle(); }));
    EXPECT_EQ(worker.runs, 1);
}

TEST_F(WorkerThreadTest, TwoThreadsStartingOneIdleWorkerStartOneRun) {
    TestWorker worker([](TestWorker&) { std::this_thread::sleep_for(1ms); });
    for (int round = 1; round <= 50; ++round) {
        std::atomic<int> ready{0};
        auto start = [&] {
            ++ready;
            while (ready < 2) {
            }
            worker.start();
        };
        std::thread a(start), b(start);
        a.join();
        b.join();
        ASSERT_TRUE(pumpUntil([&] { return worker.idle(); }));
        ASSERT_EQ(worker.runs, round);
    }
}

TEST_F(WorkerThreadTest, StopEndsALoopingRunPromptlyAndLeavesTheWorkerIdle) {
    // The real clock: a loop that sleeps 1000 ms still stops at once.
    TestWorker worker(loopUntilStopped);
    worker.start();
    ASSERT_TRUE(pumpUntil([&] { return worker.runs == 1; }));
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(worker.workDone);
    EXPECT_TRUE(worker.idle());
    EXPECT_TRUE(worker.stopRequested());
}

TEST_F(WorkerThreadTest, StopFromAnotherThreadBlocksUntilTheMainThreadHasEndedTheRun) {
    TestWorker worker(loopUntilStopped);
    worker.start();
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        worker.stop();
        returned = true;
    });
    std::this_thread::sleep_for(300ms);  // the run has stopped, but its end waits for us
    EXPECT_FALSE(returned);
    EXPECT_FALSE(worker.idle());
    ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
    stopper.join();
    EXPECT_TRUE(worker.idle());
}

TEST_F(WorkerThreadTest, AWaitingMainThreadKeepsCarryingOutTheEndsOfOtherRuns) {
    // `first` cannot end before `second` is idle, and `second` becomes idle
    // only through the main thread, which is waiting for `first`.
    TestWorker second([](TestWorker&) {});
    TestWorker first([&](TestWorker&) {
        while (!second.idle()) std::this_thread::sleep_for(1ms);
    });
    second.start();
    first.start();
    first.stop();
    EXPECT_TRUE(first.idle());
    EXPECT_TRUE(second.idle());
}

TEST_F(WorkerThreadTest, AnExceptionInTheWorkEndsTheRunQuietly) {
    TestWorker worker([](TestWorker&) { throw std::runtime_error("work failed"); });
    worker.start();
    ASSERT_TRUE(pumpUntil([&] { return worker.idle(); }));
    ASSERT_TRUE(worker.lastFailure());
    EXPECT_THROW(std::rethrow_exception(worker.lastFailure()), std::runtime_error);
    EXPECT_EQ(log.contents(), "");
    worker.start();  // and the worker can run again
    ASSERT_TRUE(pumpUntil([&] { return worker.idle(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(WorkerThreadTest, AFailingEndHandlingIsLoggedAndStillLeavesTheWorkerIdle) {
    TestWorker worker([](TestWorker&) {});
    worker.failEndHandling = true;
    worker.start();
    ASSERT_TRUE(pumpUntil([&] { return worker.idle(); }));
    EXPECT_EQ(log.linesContaining("TBGQuery OnBGThreadTerminate error: commit failed").size(), 1u);
    EXPECT_EQ(worker.putRight, 1);
    worker.failEndHandling = false;
    worker.start();
    ASSERT_TRUE(pumpUntil([&] { return worker.idle(); }));
    EXPECT_EQ(worker.runs, 2);
    EXPECT_EQ(worker.putRight, 1);
}

TEST_F(WorkerThreadTest, DestroyingARunningWorkerWaitsForItsWork) {
    std::atomic<bool> finishedWork{false};
    {
        TestWorker worker([&](TestWorker&) {
            std::this_thread::sleep_for(100ms);
            finishedWork = true;
        });
        worker.start();
    }
    EXPECT_TRUE(finishedWork);
}

TEST_F(WorkerThreadTest, WithoutAMainThreadTheEndIsCarriedOutByTheRunItself) {
    MainThread::detach();
    TestWorker worker([](TestWorker&) {});
    worker.start();
    worker.stop();
    EXPECT_TRUE(worker.idle());
    EXPECT_EQ(worker.endHandledOn, worker.ranOn);
    MainThread::attach(dispatcher());
}

}  // namespace tavrix
