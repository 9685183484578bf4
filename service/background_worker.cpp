#include "service/background_worker.h"

#include "common/clock.h"
#include "common/error_text.h"
#include "service/main_thread.h"
#include "service/service_log.h"

namespace tavrix {

std::mutex CS;

namespace {

// How often a waiting main thread looks again at the thread it waits for.
constexpr std::chrono::milliseconds kWaitPoll{5};
// Slices of a worker's sleep: how soon a sleeping loop notices a stop request.
constexpr std::chrono::milliseconds kSleepSlice{100};

}  // namespace

// --- WorkerThread ---

WorkerThread::WorkerThread(BackgroundWorker* worker) : FDM(worker) {}

WorkerThread::~WorkerThread() {
    terminate();
    waitFor();
}

void WorkerThread::start() {
    thread_ = std::thread([this] { run(); });
}

void WorkerThread::run() {
    try {
        FDM->doWork();
    } catch (...) {
        // Ends the run quietly; the end handling below still takes place.
        fatalException_ = std::current_exception();
    }
    auto endHandling = [this] {
        FDM->handleThreadEnd(this);
        endHandled();
    };
    // Without a main thread there is nobody to hand the end to: do it here
    // rather than never.
    if (!MainThread::post(endHandling)) endHandling();
    std::unique_lock lock(endMutex_);
    endCondition_.wait(lock, [this] { return endHandled_; });
}

void WorkerThread::endHandled() {
    // Notified under the lock: a waiter that sees the flag may free this
    // object at once.
    std::lock_guard lock(endMutex_);
    endHandled_ = true;
    endCondition_.notify_all();
}

bool WorkerThread::isEndHandled() const {
    std::lock_guard lock(endMutex_);
    return endHandled_;
}

void WorkerThread::waitFor() {
    if (!thread_.joinable()) return;
    if (isCurrentThread()) return;
    if (MainThread::isCurrent()) {
        // The end handling of this very thread is queued for us: keep
        // carrying out queued work until it has run.
        while (!isEndHandled()) MainThread::processFor(kWaitPoll);
    } else {
        std::unique_lock lock(endMutex_);
        endCondition_.wait(lock, [this] { return endHandled_; });
    }
    thread_.join();
}

// --- BackgroundWorker ---

BackgroundWorker::BackgroundWorker()
    : TRO(FDB, {"read", "nowait", "read_committed"}),
      TRW(FDB, {"write", "nowait", "read_committed", "rec_version"}) {
    FDB.setSqlDialect(1);
}

BackgroundWorker::~BackgroundWorker() {
    try {
        terminateBGThread();
    } catch (...) {
    }
    fbgQueryThread.reset();
    try {
        disconnect();
    } catch (...) {
    }
}

bool BackgroundWorker::getFinished() const {
    std::lock_guard lock(CS);
    return finished_;
}

void BackgroundWorker::setFinished(bool value) {
    std::lock_guard lock(CS);
    finished_ = value;
}

bool BackgroundWorker::getIsTerminated() const {
    return !fbgQueryThread || fbgQueryThread->terminated();
}

void BackgroundWorker::execute() {
    {
        // Testing Finished and claiming the run is one step, so that two
        // threads starting the same worker cannot both start it.
        std::lock_guard lock(CS);
        if (!finished_) return;
        finished_ = false;
    }
    try {
        fbgQueryThread.reset();  // the previous run's thread; it has ended
        oldConnected_ = FDB.connected();
        if (activateDB_ && !FDB.connected()) FDB.connect();
        fbgQueryThread = std::make_unique<WorkerThread>(this);
    } catch (...) {
        setFinished(true);
        throw;
    }
    fbgQueryThread->start();
}

void BackgroundWorker::terminateBGThread() {
    if (!fbgQueryThread) return;
    fbgQueryThread->terminate();
    fbgQueryThread->waitFor();
}

void BackgroundWorker::onBGThreadTerminate(WorkerThread* /*sender*/) {
    if (TRO.active()) TRO.commit();
    if (TRW.active()) TRW.commit();
    if (!oldConnected_ && FDB.connected()) disconnect();
    setFinished(true);
}

void BackgroundWorker::handleThreadEnd(WorkerThread* sender) noexcept {
    try {
        onBGThreadTerminate(sender);
        return;
    } catch (...) {
        writeLog(logPrefix() + " OnBGThreadTerminate error: " + messageOf(std::current_exception()));
    }
    try {
        if (!oldConnected_) disconnect();
    } catch (...) {
    }
    setFinished(true);
}

void BackgroundWorker::beforeDisconnect() {
    for (fb::Transaction* tr : {&TRO, &TRW}) {
        try {
            if (tr->active()) tr->rollback();
        } catch (...) {
            // The connection may be gone; the transaction goes with it.
        }
    }
}

void BackgroundWorker::disconnect() {
    if (!FDB.connected()) return;
    beforeDisconnect();
    FDB.disconnect();
}

bool BackgroundWorker::sleepUnlessTerminated(std::chrono::milliseconds duration) {
    while (duration.count() > 0) {
        if (getIsTerminated()) return false;
        const auto slice = std::min(duration, kSleepSlice);
        Clock::current().sleepFor(slice);
        duration -= slice;
    }
    return !getIsTerminated();
}

}  // namespace tavrix
