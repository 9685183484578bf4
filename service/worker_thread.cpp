#include "service/worker_thread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "common/clock.h"
#include "common/error_text.h"
#include "service/service_log.h"

namespace tavrix {

namespace {

// Slices of a worker's sleep: how soon a sleeping loop notices a stop request.
constexpr std::chrono::milliseconds kSleepSlice{100};
// The start of the log line of a failed end of run when the owner names none.
const char* const kDefaultLogPrefix = "TBGQuery";

}  // namespace

// The thread of one run. It carries out the work once, then has the end of
// the run handled where the owner dispatches it and waits for that to have
// happened.
// The object stays after its thread has ended, holding what the work threw.
class WorkerThread::Run {
  public:
    explicit Run(WorkerThread& owner) : owner_(owner) {}
    // Requests the end and waits for it (see waitFor).
    ~Run() {
        requestStop();
        waitFor();
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void start() {
        thread_ = std::thread([this] { body(); });
    }
    void requestStop() { stopRequested_.store(true); }
    bool stopRequested() const { return stopRequested_.load(); }
    std::exception_ptr failure() const { return failure_; }

    // Waits until the work has returned and the end has been handled; on
    // the run's own thread it returns at once.
    void waitFor() {
        if (!thread_.joinable()) return;
        if (std::this_thread::get_id() == thread_.get_id()) return;
        {
            std::unique_lock lock(endMutex_);
            endCondition_.wait(lock, [this] { return endHandled_; });
        }
        thread_.join();
    }

  private:
    void body() {
        try {
            owner_.hooks_.work();
        } catch (...) {
            // Ends the run quietly; the end is handled below all the same.
            failure_ = std::current_exception();
        }
        owner_.endOnRunThread();
        auto endHandling = [this] {
            owner_.handleEndOfRun();
            owner_.notifyIdle();
            markEndHandled();
        };
        if (owner_.dispatch_)
            owner_.dispatch_(endHandling);
        else
            endHandling();
        std::unique_lock lock(endMutex_);
        endCondition_.wait(lock, [this] { return endHandled_; });
    }

    void markEndHandled() {
        // Notified under the lock: a waiter that sees the flag may free this
        // object at once.
        std::lock_guard lock(endMutex_);
        endHandled_ = true;
        endCondition_.notify_all();
    }

    WorkerThread& owner_;
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::exception_ptr failure_;
    mutable std::mutex endMutex_;
    std::condition_variable endCondition_;
    bool endHandled_ = false;
};

WorkerThread::WorkerThread(Hooks hooks) : hooks_(std::move(hooks)) {}

WorkerThread::~WorkerThread() {
    try {
        stop();
    } catch (...) {
    }
    run_.reset();
}

bool WorkerThread::idle() const {
    MutexLock lock(idleMutex_);
    return idle_;
}

void WorkerThread::setIdle() {
    MutexLock lock(idleMutex_);
    idle_ = true;
}

bool WorkerThread::stopRequested() const {
    return !run_ || run_->stopRequested();
}

std::exception_ptr WorkerThread::lastFailure() const {
    return run_ ? run_->failure() : nullptr;
}

void WorkerThread::start(const std::function<void()>& prepare) {
    {
        // Testing for idleness and claiming the run is one step, so that two
        // threads starting the same worker cannot both start it.
        MutexLock lock(idleMutex_);
        if (!idle_) return;
        idle_ = false;
    }
    try {
        {
            std::lock_guard lock(runMutex_);
            run_.reset();  // the previous run; it has ended
        }
        if (prepare) prepare();
        std::lock_guard lock(runMutex_);
        run_ = std::make_unique<Run>(*this);
        run_->start();
    } catch (...) {
        setIdle();
        throw;
    }
}

void WorkerThread::requestStop() {
    std::lock_guard lock(runMutex_);
    if (run_) run_->requestStop();
}

void WorkerThread::stop() {
    if (!run_) return;
    run_->requestStop();
    run_->waitFor();
}

void WorkerThread::logFailedEnd(std::exception_ptr failure) noexcept {
    try {
        const std::string prefix = hooks_.logPrefix ? hooks_.logPrefix() : kDefaultLogPrefix;
        writeLog(prefix + " OnBGThreadTerminate error: " + messageOf(failure), LogSeverity::Error);
    } catch (...) {
    }
    try {
        if (hooks_.afterFailedEnd) hooks_.afterFailedEnd();
    } catch (...) {
    }
}

void WorkerThread::endOnRunThread() noexcept {
    try {
        if (hooks_.endOnRunThread) hooks_.endOnRunThread();
    } catch (...) {
        logFailedEnd(std::current_exception());
    }
}

void WorkerThread::handleEndOfRun() noexcept {
    try {
        if (hooks_.endOfRun) hooks_.endOfRun();
    } catch (...) {
        logFailedEnd(std::current_exception());
    }
    // Whatever happened: everything else relies on the worker becoming idle.
    setIdle();
}

void WorkerThread::notifyIdle() noexcept {
    try {
        if (hooks_.afterIdle) hooks_.afterIdle();
    } catch (...) {
    }
}

bool WorkerThread::sleepUnlessStopped(std::chrono::milliseconds duration) {
    while (duration.count() > 0) {
        if (stopRequested()) return false;
        const auto slice = std::min(duration, kSleepSlice);
        Clock::current().sleepFor(slice);
        duration -= slice;
    }
    return !stopRequested();
}

}  // namespace tavrix
