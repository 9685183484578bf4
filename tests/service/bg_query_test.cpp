/*
 * Checks how TBGQuery starts, ends and restarts runs, using a subclass with no database whose
 * DoWork calls a function each test supplies. Execute puts DoWork on a separate thread; the run is
 * over only once OnBGThreadTerminate has been carried out on the attached main thread, which the
 * tests pump with PumpUntil, and GetFinished reports that. TerminateBGThread sets the flag that
 * GetIsTerminated and SleepUnlessTerminated observe, then waits for the end. The tests cover idle
 * workers, duplicate or racing Execute calls, termination from the main or another thread,
 * throwing work or end handling, destruction while running and running with no main thread.
 */
#include "service/bg_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "service/main_thread.h"
#include "tests/service/service_test_support.h"

using namespace std::chrono_literals;
using tavrix::test::MainThreadFixture;
using tavrix::test::TempLogFile;

namespace {

// A worker without a connection whose DoWork the test supplies.
class TestWorker : public TBGQuery {
  public:
    // No connection is opened, so DoWork is the supplied function and nothing else.
    explicit TestWorker(std::function<void(TestWorker&)> work) : work_(std::move(work)) {
        SetActivateDB(false);
    }
    // Stops any run while work_ and the counters are still alive; the base part is destroyed only
    // after this body.
    ~TestWorker() override { TerminateBGThread(); }

    // runs counts every start, while workDone is reached only if the function returns without
    // throwing.
    void DoWork() override {
        ranOn = std::this_thread::get_id();
        ++runs;
        work_(*this);
        workDone = true;
    }
    // endHandledOn is set first, so even the throwing case tells which thread carried out the end.
    void OnBGThreadTerminate(TBGQueryThread* sender) override {
        endHandledOn = std::this_thread::get_id();
        if (failEndHandling) throw std::runtime_error("commit failed");
        TBGQuery::OnBGThreadTerminate(sender);
    }
    bool Sleep(std::chrono::milliseconds duration) { return SleepUnlessTerminated(duration); }
    // Used only to compare identities between Execute calls.
    TBGQueryThread* thread() const { return FBGQueryThread.get(); }

    // Written by the run's thread and polled by the test, hence atomic.
    std::atomic<int> runs{0};
    std::atomic<bool> workDone{false};
    std::atomic<bool> failEndHandling{false};
    // Read only once the run has ended.
    std::thread::id ranOn, endHandledOn;

  private:
    std::function<void(TestWorker&)> work_;
};

// A DoWork that loops until it is asked to stop, as the database workers do.
void loopUntilTerminated(TestWorker& worker) {
    while (!worker.GetIsTerminated()) worker.Sleep(1000ms);
}

class BGQueryTest : public ::testing::Test, protected MainThreadFixture {
  protected:
    TempLogFile log;
};

}  // namespace

TEST_F(BGQueryTest, AWorkerThatNeverRanIsIdleAndTerminated) {
    TestWorker worker([](TestWorker&) {});
    // Before any Execute the worker is idle and counts as terminated; TerminateBGThread then
    // returns at once.
    EXPECT_TRUE(worker.GetFinished());
    EXPECT_TRUE(worker.GetIsTerminated());
    const auto start = std::chrono::steady_clock::now();
    worker.TerminateBGThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(BGQueryTest, ARunEndsOnlyWhenTheMainThreadHasCarriedOutItsEnd) {
    TestWorker worker([](TestWorker&) {});
    worker.Execute();
    EXPECT_FALSE(worker.GetFinished());
    EXPECT_FALSE(worker.GetIsTerminated());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!worker.workDone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(worker.workDone);
    // DoWork has returned, but nobody has carried out the end yet.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(worker.GetFinished());

    ASSERT_TRUE(PumpUntil([&] { return worker.GetFinished(); }));
    // DoWork ran off the test thread, while the end was carried out here by pumping.
    EXPECT_NE(worker.ranOn, std::this_thread::get_id());
    EXPECT_EQ(worker.endHandledOn, std::this_thread::get_id());

    // The idle worker starts again; the previous thread object is replaced.
    worker.Execute();
    ASSERT_TRUE(PumpUntil([&] { return worker.GetFinished(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(BGQueryTest, ExecuteDuringARunStartsNothing) {
    std::atomic<bool> release{false};
    TestWorker worker([&](TestWorker&) {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    worker.Execute();
    ASSERT_TRUE(PumpUntil([&] { return worker.runs == 1; }));
    TBGQueryThread* running = worker.thread();
    // The first run is still blocked on release, so these calls must leave the same thread object
    // and start no run.
    worker.Execute();
    worker.Execute();
    EXPECT_EQ(worker.thread(), running);
    release = true;
    ASSERT_TRUE(PumpUntil([&] { return worker.GetFinished(); }));
    EXPECT_EQ(worker.runs, 1);
}

TEST_F(BGQueryTest, TwoThreadsStartingOneIdleWorkerStartOneRun) {
    TestWorker worker([](TestWorker&) { std::this_thread::sleep_for(1ms); });
    for (int round = 1; round <= 50; ++round) {
        std::atomic<int> ready{0};
        auto start = [&] {
            // The busy wait releases both threads together so their Execute calls race; after each
            // round runs equals the round number, 1 to 50.
            ++ready;
            while (ready < 2) {
            }
            worker.Execute();
        };
        std::thread a(start), b(start);
        a.join();
        b.join();
        ASSERT_TRUE(PumpUntil([&] { return worker.GetFinished(); }));
        ASSERT_EQ(worker.runs, round);
    }
}

TEST_F(BGQueryTest, TerminateStopsALoopingRunPromptlyAndLeavesTheWorkerIdle) {
    // The real clock: a loop that sleeps 1000 ms still stops at once.
    TestWorker worker(loopUntilTerminated);
    worker.Execute();
    ASSERT_TRUE(PumpUntil([&] { return worker.runs == 1; }));
    // By now the loop is inside its 1000 ms sleep; finishing under 500 ms means termination cut it
    // short.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    // On the main thread the end is carried out inside this call, with no pumping needed.
    worker.TerminateBGThread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(worker.workDone);
    EXPECT_TRUE(worker.GetFinished());
    EXPECT_TRUE(worker.GetIsTerminated());
}

TEST_F(BGQueryTest, TerminateFromAnotherThreadBlocksUntilTheMainThreadHasEndedTheRun) {
    TestWorker worker(loopUntilTerminated);
    worker.Execute();
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        worker.TerminateBGThread();
        returned = true;
    });
    std::this_thread::sleep_for(300ms);  // the run has stopped, but its end waits for us
    // The stopping thread waits for an end that only this thread can carry out.
    EXPECT_FALSE(returned);
    EXPECT_FALSE(worker.GetFinished());
    ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
    stopper.join();
    EXPECT_TRUE(worker.GetFinished());
}

TEST_F(BGQueryTest, AWaitingMainThreadKeepsCarryingOutTheEndsOfOtherRuns) {
    // `first` cannot end before `second` is idle, and `second` becomes idle
    // only through the main thread, which is waiting for `first`.
    TestWorker second([](TestWorker&) {});
    TestWorker first([&](TestWorker&) {
        while (!second.GetFinished()) std::this_thread::sleep_for(1ms);
    });
    second.Execute();
    first.Execute();
    // While it waits, this call must keep carrying out other runs' ends; otherwise first loops
    // forever.
    first.TerminateBGThread();
    EXPECT_TRUE(first.GetFinished());
    EXPECT_TRUE(second.GetFinished());
}

TEST_F(BGQueryTest, AnExceptionInDoWorkEndsTheRunQuietly) {
    TestWorker worker([](TestWorker&) { throw std::runtime_error("work failed"); });
    worker.Execute();
    ASSERT_TRUE(PumpUntil([&] { return worker.GetFinished(); }));
    // A throw in DoWork is kept as the thread's fatal exception and writes nothing to the log.
    ASSERT_TRUE(worker.thread()->FatalException());
    EXPECT_THROW(std::rethrow_exception(worker.thread()->FatalException()), std::runtime_error);
    EXPECT_EQ(log.contents(), "");
    worker.Execute();  // and the worker can run again
    ASSERT_TRUE(PumpUntil([&] { return worker.GetFinished(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(BGQueryTest, AFailingEndHandlingIsLoggedAndStillLeavesTheWorkerIdle) {
    TestWorker worker([](TestWorker&) {});
    worker.failEndHandling = true;
    worker.Execute();
    ASSERT_TRUE(PumpUntil([&] { return worker.GetFinished(); }));
    // A throw in the end handling is logged once, and the worker still becomes idle.
    EXPECT_EQ(log.linesContaining("TBGQuery OnBGThreadTerminate error: commit failed").size(), 1u);
    worker.failEndHandling = false;
    worker.Execute();
    ASSERT_TRUE(PumpUntil([&] { return worker.GetFinished(); }));
    EXPECT_EQ(worker.runs, 2);
}

TEST_F(BGQueryTest, DestroyingARunningWorkerWaitsForItsWork) {
    std::atomic<bool> finishedWork{false};
    {
        TestWorker worker([&](TestWorker&) {
            std::this_thread::sleep_for(100ms);
            finishedWork = true;
        });
        worker.Execute();
    }
    // Leaving the scope waited for the 100 ms work to finish.
    EXPECT_TRUE(finishedWork);
}

TEST_F(BGQueryTest, WithoutAMainThreadTheEndIsCarriedOutByTheRunItself) {
    // After detaching, the run's own thread carries out its end, as the equal ids show.
    TMainThread::Detach();
    TestWorker worker([](TestWorker&) {});
    worker.Execute();
    worker.TerminateBGThread();
    EXPECT_TRUE(worker.GetFinished());
    EXPECT_EQ(worker.endHandledOn, worker.ranOn);
    // Attaches the fixture's dispatcher again before the test ends.
    TMainThread::Attach(dispatcher());
}
