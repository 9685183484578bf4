#include "service/bg_query.h"

#include "common/clock.h"
#include "common/error_text.h"
#include "service/main_thread.h"
#include "service/service_log.h"

std::mutex CS;

namespace {

// How often a waiting main thread looks again at the thread it waits for.
constexpr std::chrono::milliseconds kWaitPoll{5};
// Slices of a worker's sleep: how soon a sleeping loop notices a stop request.
constexpr std::chrono::milliseconds kSleepSlice{100};

}  // namespace

// --- TBGQueryThread ---

TBGQueryThread::TBGQueryThread(TBGQuery* worker) : FDM(worker) {}

TBGQueryThread::~TBGQueryThread() {
    Terminate();
    WaitFor();
}

void TBGQueryThread::Start() {
    FThread = std::thread([this] { Run(); });
}

void TBGQueryThread::Run() {
    try {
        FDM->DoWork();
    } catch (...) {
        // Ends the run quietly; the end handling below still takes place.
        FFatalException = std::current_exception();
    }
    auto endHandling = [this] {
        FDM->HandleThreadEnd(this);
        EndHandled();
    };
    // Without a main thread there is nobody to hand the end to: do it here
    // rather than never.
    if (!TMainThread::Post(endHandling)) endHandling();
    std::unique_lock lock(FEndMutex);
    FEndCondition.wait(lock, [this] { return FEndHandled; });
}

void TBGQueryThread::EndHandled() {
    // Notified under the lock: a waiter that sees the flag may free this
    // object at once.
    std::lock_guard lock(FEndMutex);
    FEndHandled = true;
    FEndCondition.notify_all();
}

bool TBGQueryThread::IsEndHandled() const {
    std::lock_guard lock(FEndMutex);
    return FEndHandled;
}

void TBGQueryThread::WaitFor() {
    if (!FThread.joinable()) return;
    if (IsCurrentThread()) return;
    if (TMainThread::IsCurrent()) {
        // The end handling of this very thread is queued for us: keep
        // carrying out queued work until it has run.
        while (!IsEndHandled()) TMainThread::ProcessFor(kWaitPoll);
    } else {
        std::unique_lock lock(FEndMutex);
        FEndCondition.wait(lock, [this] { return FEndHandled; });
    }
    FThread.join();
}

// --- TBGQuery ---

TBGQuery::TBGQuery()
    : TRO(FDB, {"read", "nowait", "read_committed"}),
      TRW(FDB, {"write", "nowait", "read_committed", "rec_version"}) {
    FDB.setSqlDialect(1);
}

TBGQuery::~TBGQuery() {
    try {
        TerminateBGThread();
    } catch (...) {
    }
    FBGQueryThread.reset();
    try {
        Disconnect();
    } catch (...) {
    }
}

bool TBGQuery::GetFinished() const {
    std::lock_guard lock(CS);
    return FFinished;
}

void TBGQuery::SetFinished(bool value) {
    std::lock_guard lock(CS);
    FFinished = value;
}

bool TBGQuery::GetIsTerminated() const {
    return !FBGQueryThread || FBGQueryThread->Terminated();
}

void TBGQuery::Execute() {
    {
        // Testing Finished and claiming the run is one step, so that two
        // threads starting the same worker cannot both start it.
        std::lock_guard lock(CS);
        if (!FFinished) return;
        FFinished = false;
    }
    try {
        FBGQueryThread.reset();  // the previous run's thread; it has ended
        FOldConnected = FDB.connected();
        if (FActivateDB && !FDB.connected()) FDB.connect();
        FBGQueryThread = std::make_unique<TBGQueryThread>(this);
    } catch (...) {
        SetFinished(true);
        throw;
    }
    FBGQueryThread->Start();
}

void TBGQuery::TerminateBGThread() {
    if (!FBGQueryThread) return;
    FBGQueryThread->Terminate();
    FBGQueryThread->WaitFor();
}

void TBGQuery::OnBGThreadTerminate(TBGQueryThread* /*sender*/) {
    if (TRO.active()) TRO.commit();
    if (TRW.active()) TRW.commit();
    if (!FOldConnected && FDB.connected()) Disconnect();
    SetFinished(true);
}

void TBGQuery::HandleThreadEnd(TBGQueryThread* sender) noexcept {
    try {
        OnBGThreadTerminate(sender);
        return;
    } catch (...) {
        WriteLog(LogPrefix() + " OnBGThreadTerminate error: " + MessageOf(std::current_exception()));
    }
    try {
        if (!FOldConnected) Disconnect();
    } catch (...) {
    }
    SetFinished(true);
}

void TBGQuery::BeforeDisconnect() {
    for (fb::Transaction* tr : {&TRO, &TRW}) {
        try {
            if (tr->active()) tr->rollback();
        } catch (...) {
            // The connection may be gone; the transaction goes with it.
        }
    }
}

void TBGQuery::Disconnect() {
    if (!FDB.connected()) return;
    BeforeDisconnect();
    FDB.disconnect();
}

bool TBGQuery::SleepUnlessTerminated(std::chrono::milliseconds duration) {
    while (duration.count() > 0) {
        if (GetIsTerminated()) return false;
        const auto slice = std::min(duration, kSleepSlice);
        Clock::current().sleepFor(slice);
        duration -= slice;
    }
    return !GetIsTerminated();
}
