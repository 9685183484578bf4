/*
 * Tests the run lifecycle of BackgroundWorker through a subclass that opens no connection and runs
 * a supplied function as its work. execute starts a run whose doWork executes on another thread,
 * while the run's end, onBGThreadTerminate, is carried out on the attached main thread, which the
 * tests drive with pumpUntil. getFinished turns true only after that end. The cases cover
 * restarts, repeated and concurrent execute calls, stopping from either thread, failures in work
 * or in end handling, destruction mid-run and a detached main thread.
 */
#include "service/background_worker.h"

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

// A worker without a connection whose doWork the test supplies.
class TestWorker : public BackgroundWorker {
  public:
    // Without a connection, a run only calls the supplied function.
    explicit TestWorker(std::function<void(TestWorker&)> work) : work_(std::move(work)) {
        setActivateDB(false);
    }
    // Runs before the members are destroyed, so a run still in doWork never touches a destroyed
    // work_ or counter.
    ~TestWorker() override { terminateBGThread(); }

    // workDone is set only when the work returns normally, so a throwing function leaves it false
    // while runs still counts the attempt.
    void doWork() override {
        ranOn = std::this_thread::get_id();
        ++runs;
        work_(*this);
        workDone = true;
    }
    // The ending thread is recorded before the optional throw, so the failing case still shows
    // where its end ran.
    void onBGThreadTerminate(WorkerThread* sender) override {
        endHandledOn = std::this_thread::get_id();
        if (failEndHandling) throw std::runtime_error("commit failed");
        BackgroundWorker::onBGThreadTerminate(sender);
    }
    bool sleep(std::chrono::milliseconds duration) { return sleepUnlessTerminated(duration); }
    // Compared by address only: it identifies the thread object of the current or last run.
    WorkerThread* thread() const { return fbgQueryThread.get(); }

    // Atomic because the run's thread writes them while the test thread polls them.
    std::atomic<int> runs{0};
    std::atomic<bool> workDone{false};
    std::atomic<bool> failEndHandling{false};
    // Plain ids, read by the test only after the run has ended.
    std::thread::id ranOn, endHandledOn;

  private:
    std::function<void(TestWorker&)> work_;
};

// A doWork that loops until it is asked to stop, as the database workers do.
void loopUntilTerminated(TestWorker& worker) {
    while (!worker.getIsTerminated()) worker.sleep(1000ms);
}

class BackgroundWorkerTest : public ::testing::Test, protected MainThreadFixture {
  protected:
    TempLogFile log;
};

}  // namespace

// A fresh worker counts as finished and terminated, and terminating it has no thread to wait for,
// hence the 50 ms bound.
TEST_F(BackgroundWorkerTest, AWorkerThatNeverRanIsIdleAndTerminated) {
    TestWorker worker([](TestWorker&) {});
    EXPECT_TRUE(worker.getFinished());
    EXPECT_TRUE(worker.getIsTerminated());
    const auto start = std::chrono::steady_clock::now();
    worker.terminateBGThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(BackgroundWorkerTest, ARunEndsOnlyWhenTheMainThreadHasCarriedOutItsEnd) {
    TestWorker worker([](TestWorker&) {});
    worker.execute();
    EXPECT_FALSE(worker.getFinished());
    EXPECT_FALSE(worker.getIsTerminated());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!worker.workDone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(worker.workDone);
    // doWork has returned, but nobody has carried out the end yet.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(worker.getFinished());

    ASSERT_TRUE(pumpUntil([&] { return worker.getFinished(); }));
    // The work ran on another thread and the end on this one, which pumpUntil dispatches.
    EXPECT_NE(worker.ranOn, std::this_thread::get_id());
    EXPECT_EQ(worker.endHandledOn, std::this_thread::get_id());

    // The idle worker starts again; the previous thread object is replaced.
    worker.execute();
    ASSERT_TRUE(pumpUntil([&] { return worker.getFinished(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(BackgroundWorkerTest, ExecuteDuringARunStartsNothing) {
    std::atomic<bool> release{false};
    TestWorker worker([&](TestWorker&) {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    worker.execute();
    ASSERT_TRUE(pumpUntil([&] { return worker.runs == 1; }));
    WorkerThread* running = worker.thread();
    // Both calls come while the first run blocks on release; neither may replace the thread object
    // or add a run.
    worker.execute();
    worker.execute();
    EXPECT_EQ(worker.thread(), running);
    release = true;
    ASSERT_TRUE(pumpUntil([&] { return worker.getFinished(); }));
    EXPECT_EQ(worker.runs, 1);
}

TEST_F(BackgroundWorkerTest, TwoThreadsStartingOneIdleWorkerStartOneRun) {
    TestWorker worker([](TestWorker&) { std::this_thread::sleep_for(1ms); });
    for (int round = 1; round <= 50; ++round) {
        std::atomic<int> ready{0};
        // Each thread spins until both have arrived, so the two execute calls overlap as closely
        // as possible; every round must add exactly one run.
        auto start = [&] {
            ++ready;
            while (ready < 2) {
            }
            worker.execute();
        };
        std::thread a(start), b(start);
        a.join();
        b.join();
        ASSERT_TRUE(pumpUntil([&] { return worker.getFinished(); }));
        ASSERT_EQ(worker.runs, round);
    }
}

TEST_F(BackgroundWorkerTest, TerminateStopsALoopingRunPromptlyAndLeavesTheWorkerIdle) {
    // The real clock: a loop that sleeps 1000 ms still stops at once.
    TestWorker worker(loopUntilTerminated);
    worker.execute();
    ASSERT_TRUE(pumpUntil([&] { return worker.runs == 1; }));
    // Lets the loop enter its 1000 ms sleep, so the bound shows that terminating wakes it.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    // Called on the main thread, it carries out the end itself, so getFinished holds without
    // pumping.
    worker.terminateBGThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(worker.workDone);
    EXPECT_TRUE(worker.getFinished());
    EXPECT_TRUE(worker.getIsTerminated());
}

TEST_F(BackgroundWorkerTest, TerminateFromAnotherThreadBlocksUntilTheMainThreadHasEndedTheRun) {
    TestWorker worker(loopUntilTerminated);
    worker.execute();
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        worker.terminateBGThread();
        returned = true;
    });
    std::this_thread::sleep_for(300ms);  // the run has stopped, but its end waits for us
    // stopper stays blocked because the end runs only when this thread dispatches it.
    EXPECT_FALSE(returned);
    EXPECT_FALSE(worker.getFinished());
    ASSERT_TRUE(pumpUntil([&] { return returned.load(); }));
    stopper.join();
    EXPECT_TRUE(worker.getFinished());
}

TEST_F(BackgroundWorkerTest, AWaitingMainThreadKeepsCarryingOutTheEndsOfOtherRuns) {
    // `first` cannot end before `second` is idle, and `second` becomes idle
    // only through the main thread, which is waiting for `first`.
    TestWorker second([](TestWorker&) {});
    TestWorker first([&](TestWorker&) {
        while (!second.getFinished()) std::this_thread::sleep_for(1ms);
    });
    second.execute();
    first.execute();
    // Would never return if waiting here stopped the dispatching of second's end.
    first.terminateBGThread();
    EXPECT_TRUE(first.getFinished());
    EXPECT_TRUE(second.getFinished());
}

TEST_F(BackgroundWorkerTest, AnExceptionInDoWorkEndsTheRunQuietly) {
    TestWorker worker([](TestWorker&) { throw std::runtime_error("work failed"); });
    worker.execute();
    ASSERT_TRUE(pumpUntil([&] { return worker.getFinished(); }));
    // The exception is kept on the thread object rather than logged.
    ASSERT_TRUE(worker.thread()->fatalException());
    EXPECT_THROW(std::rethrow_exception(worker.thread()->fatalException()), std::runtime_error);
    EXPECT_EQ(log.contents(), "");
    worker.execute();  // and the worker can run again
    ASSERT_TRUE(pumpUntil([&] { return worker.getFinished(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(BackgroundWorkerTest, AFailingEndHandlingIsLoggedAndStillLeavesTheWorkerIdle) {
    TestWorker worker([](TestWorker&) {});
    worker.failEndHandling = true;
    worker.execute();
    ASSERT_TRUE(pumpUntil([&] { return worker.getFinished(); }));
    EXPECT_EQ(log.linesContaining("TBGQuery OnBGThreadTerminate error: commit failed").size(), 1u);
    worker.failEndHandling = false;
    worker.execute();
    ASSERT_TRUE(pumpUntil([&] { return worker.getFinished(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(BackgroundWorkerTest, DestroyingARunningWorkerWaitsForItsWork) {
    std::atomic<bool> finishedWork{false};
    {
        TestWorker worker([&](TestWorker&) {
            std::this_thread::sleep_for(100ms);
            finishedWork = true;
        });
        worker.execute();
    }
    // The destructor waited the full 100 ms of work instead of abandoning the run.
    EXPECT_TRUE(finishedWork);
}

TEST_F(BackgroundWorkerTest, WithoutAMainThreadTheEndIsCarriedOutByTheRunItself) {
    // With no main thread attached, the end has to run on the run's own thread, which the thread
    // ids then show.
    MainThread::detach();
    TestWorker worker([](TestWorker&) {});
    worker.execute();
    worker.terminateBGThread();
    EXPECT_TRUE(worker.getFinished());
    EXPECT_EQ(worker.endHandledOn, worker.ranOn);
    // Reattaches the fixture's dispatcher so the main thread is attached again when the test ends.
    MainThread::attach(dispatcher());
}

}  // namespace tavrix
