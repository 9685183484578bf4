#include "service/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/clock.h"
#include "common/work_queue.h"
#include "service/executor_pool.h"
#include "tests/service/service_test_support.h"

namespace tavrix {

using namespace std::chrono_literals;
using tavrix::test::TempLogFile;

namespace {

// A worker thread whose work the test supplies, recording where its runs and
// their ends took place. Its ends are handled where dispatch hands them
// (empty: on the run's thread).
class TestWorker {
  public:
    explicit TestWorker(std::function<void(TestWorker&)> work, WorkerThread::Dispatch dispatch = {})
        : work_(std::move(work)),
          thread_({.work = [this] { doWork(); },
                   .endOnRunThread = [this] { endOnRunThreadOn = std::this_thread::get_id(); },
                   .endOfRun = [this] { endOfRun(); },
                   .afterFailedEnd = [this] { ++putRight; },
                   .afterIdle =
                       [this] {
                           idleWhenNotified = thread_.idle();
                           ++idleNotices;
                       }}) {
        thread_.setEndDispatcher(std::move(dispatch));
    }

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
    std::atomic<int> idleNotices{0};
    std::atomic<bool> idleWhenNotified{false};
    std::thread::id ranOn, endOnRunThreadOn, endHandledOn;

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

// The ends of the runs are queued for the test's thread, which handles them
// whenever it pumps, so that the test decides when they happen.
class WorkerThreadTest : public ::testing::Test {
  protected:
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ends.waitAndProcess(2ms);
        }
        return true;
    }
    WorkerThread::Dispatch toTestThread() {
        return [this](std::function<void()> end) { ends.post(std::move(end)); };
    }
    // Ends handled on a strand of the pool, as the database workers have them.
    WorkerThread::Dispatch toStrand() {
        return [this](std::function<void()> end) { boost::asio::post(strand, std::move(end)); };
    }

    TempLogFile log;
    WorkQueue ends;
    ExecutorPool pool{2};
    ExecutorPool::Strand strand = pool.makeStrand();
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

TEST_F(WorkerThreadTest, ARunEndsOnlyWhenItsEndHasBeenHandledWhereItIsDispatched) {
    TestWorker worker([](TestWorker&) {}, toTestThread());
    worker.start();
    EXPECT_FALSE(worker.idle());
    EXPECT_FALSE(worker.stopRequested());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!worker.workDone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(worker.workDone);
    // The work has returned, but nobody has handled the end yet.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(worker.idle());

    ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
    EXPECT_NE(worker.ranOn, std::this_thread::get_id());
    EXPECT_EQ(worker.endOnRunThreadOn, worker.ranOn) << "the run's own end (commit, detach) is on its thread";
    EXPECT_EQ(worker.endHandledOn, std::this_thread::get_id());
    ASSERT_TRUE(waitUntil([&] { return worker.idleNotices == 1; }));
    EXPECT_TRUE(worker.idleWhenNotified) << "told once the worker is idle";

    // The idle worker starts again; the previous thread object is replaced.
    worker.start();
    ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(WorkerThreadTest, StartDuringARunStartsNothing) {
    std::atomic<bool> release{false};
    TestWorker worker([&](TestWorker&) {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    worker.start();
    ASSERT_TRUE(waitUntil([&] { return worker.runs == 1; }));
    worker.start();
    worker.start();
    EXPECT_EQ(worker.prepared, 1) << "nothing of a start happens during a run";
    release = true;
    ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
    EXPECT_EQ(worker.runs, 1);
}

TEST_F(WorkerThreadTest, TwoThreadsStartingOneIdleWorkerStartOneRun) {
    TestWorker worker([](TestWorker&) { std::this_thread::sleep_for(1ms); }, toTestThread());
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
        ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
        ASSERT_EQ(worker.runs, round);
    }
}

TEST_F(WorkerThreadTest, StopEndsALoopingRunPromptlyAndLeavesTheWorkerIdle) {
    // The real clock: a loop that sleeps 1000 ms still stops at once.
    TestWorker worker(loopUntilStopped);
    worker.start();
    ASSERT_TRUE(waitUntil([&] { return worker.runs == 1; }));
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(worker.workDone);
    EXPECT_TRUE(worker.idle());
    EXPECT_TRUE(worker.stopRequested());
}

TEST_F(WorkerThreadTest, StopFromAnotherThreadBlocksUntilTheRunsEndHasBeenHandled) {
    TestWorker worker(loopUntilStopped, toTestThread());
    worker.start();
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        worker.stop();
        returned = true;
    });
    std::this_thread::sleep_for(300ms);  // the run has stopped, but its end waits for us
    EXPECT_FALSE(returned);
    EXPECT_FALSE(worker.idle());
    ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
    stopper.join();
    EXPECT_TRUE(worker.idle());
}

TEST_F(WorkerThreadTest, OnAStrandEveryEndIsHandledThereAndAStartFromTheIdleNoticeNeedsAPost) {
    // The database workers' way: ends on a strand, the next start posted
    // from the idle notice (a start there would wait for its own end).
    std::atomic<int> started{0};
    std::atomic<bool> endsOnStrand{true};
    std::unique_ptr<WorkerThread> chain;
    chain = std::make_unique<WorkerThread>(WorkerThread::Hooks{
        .work = [&] { ++started; },
        .endOfRun = [&] { endsOnStrand = endsOnStrand && strand.running_in_this_thread(); },
        .afterIdle =
            [&] {
                if (started < 3) boost::asio::post(strand, [&] { chain->start(); });
            }});
    chain->setEndDispatcher(toStrand());
    chain->start();
    ASSERT_TRUE(waitUntil([&] { return started == 3 && chain->idle(); }, 5s));
    runOnStrand(strand, [] {});  // the last notice has been handled
    chain.reset();
    EXPECT_TRUE(endsOnStrand);
}

TEST_F(WorkerThreadTest, AnExceptionInTheWorkEndsTheRunQuietly) {
    TestWorker worker([](TestWorker&) { throw std::runtime_error("work failed"); }, toTestThread());
    worker.start();
    ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
    ASSERT_TRUE(worker.lastFailure());
    EXPECT_THROW(std::rethrow_exception(worker.lastFailure()), std::runtime_error);
    EXPECT_EQ(log.contents(), "");
    worker.start();  // and the worker can run again
    ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(WorkerThreadTest, AFailingEndHandlingIsLoggedAndStillLeavesTheWorkerIdle) {
    TestWorker worker([](TestWorker&) {}, toTestThread());
    worker.failEndHandling = true;
    worker.start();
    ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
    EXPECT_EQ(log.linesContaining("TBGQuery OnBGThreadTerminate error: commit failed").size(), 1u);
    EXPECT_EQ(worker.putRight, 1);
    worker.failEndHandling = false;
    worker.start();
    ASSERT_TRUE(waitUntil([&] { return worker.idle(); }));
    EXPECT_EQ(worker.runs, 2);
    EXPECT_EQ(worker.putRight, 1);
}

TEST_F(WorkerThreadTest, DestroyingARunningWorkerWaitsForItsWork) {
    std::atomic<bool> finishedWork{false};
    {
        TestWorker worker(
            [&](TestWorker&) {
                std::this_thread::sleep_for(100ms);
                finishedWork = true;
            },
            toStrand());
        worker.start();
    }
    EXPECT_TRUE(finishedWork);
}

TEST_F(WorkerThreadTest, WithoutADispatcherTheEndIsCarriedOutByTheRunItself) {
    TestWorker worker([](TestWorker&) {});
    worker.start();
    worker.stop();
    EXPECT_TRUE(worker.idle());
    EXPECT_EQ(worker.endHandledOn, worker.ranOn);
    EXPECT_EQ(worker.idleNotices, 1);
}

}  // namespace tavrix
