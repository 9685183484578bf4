#include "service/run_slots.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/error_text.h"
#include "common/thread_annotations.h"
#include "service/service_log.h"

namespace tavrix {

// What the pool knows of one request. Its fields are guarded by the pool's
// mutex_ (the analysis cannot name another object's mutex here).
struct RunTicket::Request {
    // WaitingParent: a bound within another holds a slot of its own for the
    // request and waits for one of the outer bound (parentTicket).
    enum class State { Waiting, WaitingParent, Granting, Done };

    std::pair<double, uint64_t> key;  // due time, then the order of asking
    RunSlots::Grant grant;            // moved out when granted or dropped
    State state = State::Waiting;
    std::thread::id grantingThread;  // while Granting
    RunTicket parentTicket;          // while WaitingParent, once asked
};

// The shared state behind RunSlots, its slots and tickets, so that a handle
// outliving RunSlots stays safe.
class RunSlotPool : public std::enable_shared_from_this<RunSlotPool> {
  public:
    using Request = RunTicket::Request;

    RunSlotPool(int bound, std::shared_ptr<RunSlotPool> parent)
        : parent_(std::move(parent)), bound_(std::max(1, bound)) {}

    RunTicket ask(DateTime due, RunSlots::Grant grant) TAVRIX_EXCLUDES(mutex_);
    void setBound(int bound) TAVRIX_EXCLUDES(mutex_);
    void close() TAVRIX_EXCLUDES(mutex_);
    RunSlots::Figures figures() const TAVRIX_EXCLUDES(mutex_);
    bool nested() const { return parent_ != nullptr; }

    void release() TAVRIX_EXCLUDES(mutex_);
    void withdraw(Request& request) TAVRIX_EXCLUDES(mutex_);
    bool waiting(const Request& request) const TAVRIX_EXCLUDES(mutex_);

  private:
    struct NextGrant {
        std::shared_ptr<Request> request;
        RunSlots::Grant grant;
    };

    // Grants free slots to the waiting requests, first due first, until
    // either runs out. A grant that frees a slot on this thread (one that
    // drops its slot, or throws) leaves that slot to the loop already going
    // here instead of starting a nested one.
    void grantWhileFree() TAVRIX_EXCLUDES(mutex_);
    // Takes a slot and the first waiting request, if both are there.
    NextGrant takeNext() TAVRIX_EXCLUDES(mutex_);
    void callGrant(NextGrant next) TAVRIX_EXCLUDES(mutex_);
    // Within an outer bound: the request, holding a slot here, asks the
    // outer bound with its due time, and is granted both once that grants.
    void askParent(const std::shared_ptr<Request>& request) TAVRIX_EXCLUDES(mutex_);
    void grantFromParent(const std::shared_ptr<Request>& request, RunSlot parentSlot) TAVRIX_EXCLUDES(mutex_);

    const std::shared_ptr<RunSlotPool> parent_;  // the outer bound, if any
    mutable Mutex mutex_;
    // Signalled when a grant has returned, for withdraw() waiting on it.
    std::condition_variable_any grantReturned_;

    // State below is protected by mutex_.
    int bound_ TAVRIX_GUARDED_BY(mutex_);
    int inUse_ TAVRIX_GUARDED_BY(mutex_) = 0;
    int highWater_ TAVRIX_GUARDED_BY(mutex_) = 0;
    bool closed_ TAVRIX_GUARDED_BY(mutex_) = false;
    uint64_t asked_ TAVRIX_GUARDED_BY(mutex_) = 0;
    std::map<std::pair<double, uint64_t>, std::shared_ptr<Request>> waiting_ TAVRIX_GUARDED_BY(mutex_);
    // Requests holding a slot here while they wait for the outer bound.
    std::map<std::pair<double, uint64_t>, std::shared_ptr<Request>> atParent_ TAVRIX_GUARDED_BY(mutex_);
};

RunTicket RunSlotPool::ask(DateTime due, RunSlots::Grant grant) {
    if (!grant) throw std::invalid_argument("a run slot was asked for without a grant");
    auto request = std::make_shared<Request>();
    {
        MutexLock lock(mutex_);
        if (closed_) return {};
        request->key = {due.days(), asked_++};
        request->grant = std::move(grant);
        waiting_.emplace(request->key, request);
    }
    grantWhileFree();
    return RunTicket(shared_from_this(), std::move(request));
}

void RunSlotPool::setBound(int bound) {
    {
        MutexLock lock(mutex_);
        bound_ = std::max(1, bound);
    }
    grantWhileFree();
}

void RunSlotPool::close() {
    // The grants' captured state and the outer requests go after the lock is
    // left: their destructors may withdraw or release.
    std::vector<RunSlots::Grant> dropped;
    std::vector<RunTicket> parentTickets;
    MutexLock lock(mutex_);
    closed_ = true;
    for (auto& [key, request] : waiting_) {
        request->state = Request::State::Done;
        dropped.push_back(std::move(request->grant));
    }
    waiting_.clear();
    for (auto& [key, request] : atParent_) {
        request->state = Request::State::Done;
        dropped.push_back(std::move(request->grant));
        parentTickets.push_back(std::move(request->parentTicket));
        --inUse_;
    }
    atParent_.clear();
    lock.unlock();
}

RunSlots::Figures RunSlotPool::figures() const {
    MutexLock lock(mutex_);
    // A request waiting for the outer bound holds a slot here but does not run.
    const int atParent = static_cast<int>(atParent_.size());
    return {bound_, inUse_ - atParent, static_cast<int>(waiting_.size()) + atParent, highWater_};
}

void RunSlotPool::release() {
    {
        MutexLock lock(mutex_);
        --inUse_;
    }
    grantWhileFree();
}

void RunSlotPool::withdraw(Request& request) {
    RunSlots::Grant dropped;  // destroyed after the lock is left
    MutexLock lock(mutex_);
    if (request.state == Request::State::Waiting) {
        waiting_.erase(request.key);
        request.state = Request::State::Done;
        dropped = std::move(request.grant);
        return;
    }
    if (request.state == Request::State::WaitingParent) {
        atParent_.erase(request.key);
        request.state = Request::State::Done;
        dropped = std::move(request.grant);
        RunTicket parentTicket = std::move(request.parentTicket);
        lock.unlock();
        // Waits for an outer grant in progress, which finds the request
        // done and drops its slot; the slot held here was not taken.
        parentTicket.withdraw();
        release();
        return;
    }
    if (request.grantingThread == std::this_thread::get_id()) return;
    while (request.state == Request::State::Granting) grantReturned_.wait(mutex_);
}

bool RunSlotPool::waiting(const Request& request) const {
    MutexLock lock(mutex_);
    return request.state == Request::State::Waiting;
}

void RunSlotPool::grantWhileFree() {
    thread_local const RunSlotPool* grantingHere = nullptr;
    if (grantingHere == this) return;
    const RunSlotPool* const outer = std::exchange(grantingHere, this);
    for (NextGrant next = takeNext(); next.request; next = takeNext()) {
        if (parent_)
            askParent(next.request);
        else
            callGrant(std::move(next));
    }
    grantingHere = outer;
}

RunSlotPool::NextGrant RunSlotPool::takeNext() {
    MutexLock lock(mutex_);
    if (closed_ || waiting_.empty() || inUse_ >= bound_) return {};
    const auto first = waiting_.begin();
    NextGrant next;
    next.grant = std::move(first->second->grant);
    next.request = std::move(first->second);
    waiting_.erase(first);
    if (parent_) {
        // The grant stays with the request until the outer bound grants too.
        next.request->grant = std::move(next.grant);
        next.request->state = Request::State::WaitingParent;
        atParent_.emplace(next.request->key, next.request);
        ++inUse_;
        return next;
    }
    next.request->state = Request::State::Granting;
    next.request->grantingThread = std::this_thread::get_id();
    highWater_ = std::max(highWater_, ++inUse_);
    return next;
}

void RunSlotPool::askParent(const std::shared_ptr<Request>& request) {
    const DateTime due(request->key.first);
    RunTicket parentTicket =
        parent_->ask(due, [self = weak_from_this(), request](RunSlot parentSlot) {
            if (const std::shared_ptr<RunSlotPool> pool = self.lock())
                pool->grantFromParent(request, std::move(parentSlot));
        });
    MutexLock lock(mutex_);
    // Withdrawn or dropped meanwhile: the outer request goes with the ticket
    // at the end of this scope, after the lock.
    if (request->state == Request::State::WaitingParent) request->parentTicket = std::move(parentTicket);
    lock.unlock();
}

void RunSlotPool::grantFromParent(const std::shared_ptr<Request>& request, RunSlot parentSlot) {
    NextGrant next;
    {
        MutexLock lock(mutex_);
        if (request->state != Request::State::WaitingParent) return;  // the outer slot goes unused
        atParent_.erase(request->key);
        request->state = Request::State::Granting;
        request->grantingThread = std::this_thread::get_id();
        next.grant = std::move(request->grant);
        next.request = request;
        highWater_ = std::max(highWater_, inUse_ - static_cast<int>(atParent_.size()));
    }
    try {
        next.grant(RunSlot(shared_from_this(), std::move(parentSlot.pool_)));
    } catch (...) {
        writeLog("Run slot grant failed: " + messageOf(std::current_exception()), LogSeverity::Error);
    }
    next.grant = nullptr;
    {
        MutexLock lock(mutex_);
        next.request->state = Request::State::Done;
        next.request->grantingThread = {};
    }
    grantReturned_.notify_all();
}

void RunSlotPool::callGrant(NextGrant next) {
    try {
        next.grant(RunSlot(shared_from_this()));
    } catch (...) {
        // The slot went with the grant's argument; the run is the asker's to
        // try again.
        writeLog("Run slot grant failed: " + messageOf(std::current_exception()), LogSeverity::Error);
    }
    next.grant = nullptr;  // its captured state goes before a withdraw() waiting on it returns
    {
        MutexLock lock(mutex_);
        next.request->state = Request::State::Done;
        next.request->grantingThread = {};
    }
    grantReturned_.notify_all();
}

// ---- RunSlots ---------------------------------------------------------------

RunSlots::RunSlots(int bound, RunSlots* outer) {
    if (outer && outer->pool_->nested())
        throw std::invalid_argument("a bound on runs may lie within one other bound only");
    pool_ = std::make_shared<RunSlotPool>(bound, outer ? outer->pool_ : nullptr);
}

RunSlots::~RunSlots() {
    close();
}

RunTicket RunSlots::ask(DateTime due, Grant grant) {
    return pool_->ask(due, std::move(grant));
}

void RunSlots::setBound(int bound) {
    pool_->setBound(bound);
}

void RunSlots::close() {
    pool_->close();
}

RunSlots::Figures RunSlots::figures() const {
    return pool_->figures();
}

// ---- RunSlot ----------------------------------------------------------------

RunSlot& RunSlot::operator=(RunSlot&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        outerPool_ = std::move(other.outerPool_);
    }
    return *this;
}

void RunSlot::release() noexcept {
    // The outer slot first, so that the outer bound never counts a run that
    // has ended: it goes to the request waiting there longest due; the
    // inner slot then lets the database's next run join that line.
    if (const std::shared_ptr<RunSlotPool> outer = std::move(outerPool_)) outer->release();
    if (const std::shared_ptr<RunSlotPool> pool = std::move(pool_)) pool->release();
}

// ---- RunTicket --------------------------------------------------------------

RunTicket& RunTicket::operator=(RunTicket&& other) noexcept {
    if (this != &other) {
        withdraw();
        pool_ = std::move(other.pool_);
        request_ = std::move(other.request_);
    }
    return *this;
}

void RunTicket::withdraw() noexcept {
    if (request_) pool_->withdraw(*request_);
    request_.reset();
    pool_.reset();
}

bool RunTicket::waiting() const {
    return request_ && pool_->waiting(*request_);
}

}  // namespace tavrix
