#include "fb/event_alerter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "fb/database.h"
#include "fb/status.h"

namespace tavrix::fb {

namespace {

constexpr size_t kMaxEvents = 15;
constexpr unsigned char kEventBlockVersion = 1;  // EPB_version1

// Lets queued deliveries reach the handler only while the subscription lasts.
// A delivery holds the gate while the handler runs, so once unregisterEvents()
// has closed it no handler call is running or will start.
struct Gate {
    explicit Gate(EventAlerter::Handler h) : handler(std::move(h)) {}
    std::recursive_mutex mutex;  // the handler may unregister from inside
    bool open = true;
    EventAlerter::Handler handler;
};

class Subscription;

// The callback object of one event request. The client library holds
// references to it (even past detach) and drops them when done with it, so
// it lives as long as the last one. It reports for its own request only: a
// request that was released or cancelled may still get a zero-length call.
class Callback final : public Firebird::IEventCallbackImpl<Callback, Firebird::CheckStatusWrapper> {
  public:
    Callback(std::shared_ptr<Subscription> subscription, uint64_t request)
        : subscription_(std::move(subscription)), request_(request) {}

    void addRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
    int release() override {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;  // the interface's reference counting rules
            return 0;
        }
        return 1;
    }
    void eventCallbackFunction(unsigned length, const unsigned char* events) override;

  private:
    std::atomic<int> refs_{1};
    std::shared_ptr<Subscription> subscription_;
    uint64_t request_;
};

// Which subscription's callback the current thread is running, so that an
// unregistration from inside a delivery does not wait for itself.
thread_local const void* callbackRunningFor = nullptr;

// How long registering waits for the first report of a subscription.
constexpr std::chrono::seconds kBaselineWait{10};

// One queued event request and the counts it was queued with. The client
// library reports through `onEvent` on its own thread; the owner starts and
// stops it.
class Subscription : public std::enable_shared_from_this<Subscription> {
  public:
    Subscription(Firebird::IAttachment* attachment, std::vector<std::string> names,
                 EventAlerter::Dispatch dispatch, std::weak_ptr<Gate> gate)
        : attachment_(attachment),
          names_(std::move(names)),
          dispatch_(std::move(dispatch)),
          gate_(std::move(gate)) {
        block_.push_back(kEventBlockVersion);
        for (const std::string& name : names_) {
            block_.push_back(static_cast<unsigned char>(name.size()));
            block_.insert(block_.end(), name.begin(), name.end());
            block_.insert(block_.end(), 4, 0);  // count seen so far
        }
    }

    // Queues the first request; throws fb::Error when Firebird refuses it.
    void start() {
        std::unique_lock lock(mutex_);
        requeue(lock);
        if (!queueError_.empty()) throw Error("Cannot register events: " + queueError_);
        // The first report carries the counts to start from: an event posted
        // before it arrives would be taken into that baseline and never be
        // delivered. Return only once it is in, so that whatever the caller
        // posts or awaits next is seen; the wait is bounded in case the
        // report never comes (the connection is then as good as lost).
        idle_.wait_for(lock, kBaselineWait, [&] { return !baseline_ || lost_ || cancelled_; });
    }

    // After this returns no request is queued, no callback is running for
    // this subscription (other than the caller's own) and `dispatch_` is not
    // called any more.
    void stop() noexcept {
        std::unique_lock lock(mutex_);
        cancelled_ = true;
        Firebird::IEvents* events = std::exchange(events_, nullptr);
        lock.unlock();
        // Never under our lock: cancel() may call back synchronously.
        detail::closeOrRelease(events, [](auto* e, auto* st) { e->cancel(st); });
        lock.lock();
        const int own = callbackRunningFor == this ? 1 : 0;
        idle_.wait(lock, [&] { return inFlight_ <= own; });
    }

    void onEvent(uint64_t request, unsigned length, const unsigned char* events) noexcept;

  private:
    std::vector<std::pair<std::string, int>> takeCounts(unsigned length, const unsigned char* events);
    void requeue(std::unique_lock<std::mutex>& lock) noexcept;

    std::mutex mutex_;
    std::condition_variable idle_;
    int inFlight_ = 0;        // callbacks running now
    bool cancelled_ = false;  // stop() called
    bool lost_ = false;       // the connection is gone or re-queuing failed
    bool queuing_ = false;    // a request is being queued and not yet stored
    bool firedMeanwhile_ = false;
    bool baseline_ = true;  // the first report holds the counts to start from
    uint64_t request_ = 0;  // the request whose reports count
    std::string queueError_;
    Firebird::IEvents* events_ = nullptr;
    Firebird::IAttachment* attachment_;  // kept referenced by the alerter while this runs
    std::vector<std::string> names_;
    std::vector<unsigned char> block_;  // the event parameter block with the last counts
    EventAlerter::Dispatch dispatch_;
    std::weak_ptr<Gate> gate_;
};

void Callback::eventCallbackFunction(unsigned length, const unsigned char* events) {
    subscription_->onEvent(request_, length, events);
}

uint32_t readCount(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Compares the reported counts with those seen so far and keeps the new ones.
std::vector<std::pair<std::string, int>> Subscription::takeCounts(unsigned length,
                                                                  const unsigned char* events) {
    std::vector<std::pair<std::string, int>> changes;
    size_t at = 1;
    for (const std::string& name : names_) {
        at += 1 + name.size();
        if (at + 4 > length || at + 4 > block_.size()) break;
        const uint32_t before = readCount(&block_[at]);
        const uint32_t now = readCount(events + at);
        const uint32_t posted = now - before;
        if (!baseline_ && posted > 0 && posted < 0x80000000u)
            changes.emplace_back(name, static_cast<int>(posted));
        std::copy(events + at, events + at + 4, &block_[at]);
        at += 4;
    }
    baseline_ = false;
    return changes;
}

// Called with the lock held; returns with it held. A request fires once, so
// after each report a new one is queued with the counts seen so far. When the
// new request fires before it could be stored, it is replaced again.
void Subscription::requeue(std::unique_lock<std::mutex>& lock) noexcept {
    for (;;) {
        Firebird::IEvents* old = std::exchange(events_, nullptr);
        const uint64_t request = ++request_;  // reports of the old request are ignored from now on
        const std::vector<unsigned char> block = block_;
        queuing_ = true;
        firedMeanwhile_ = false;
        lock.unlock();
        // The fired request goes first: releasing it after queuing its
        // replacement would silently cancel the replacement.
        if (old) old->release();
        Firebird::IEvents* fresh = nullptr;
        std::string error;
        try {
            // Our reference goes at the end of this block; the library keeps its own.
            detail::Ref<Callback> callback(new Callback(shared_from_this(), request));
            detail::Status status;
            fresh = attachment_->queEvents(status.get(), callback.get(), static_cast<unsigned>(block.size()),
                                           block.data());
            if (status.failed()) {
                fresh = nullptr;
                error = detail::errorFromStatus(status.get()).what();
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        lock.lock();
        queuing_ = false;
        if (!fresh) {
            lost_ = true;
            queueError_ = error.empty() ? "no event request" : error;
            return;
        }
        if (cancelled_) {
            lock.unlock();
            detail::closeOrRelease(fresh, [](auto* e, auto* st) { e->cancel(st); });
            lock.lock();
            return;
        }
        events_ = fresh;
        if (!firedMeanwhile_) return;
    }
}

void Subscription::onEvent(uint64_t request, unsigned length, const unsigned char* events) noexcept {
    std::unique_lock lock(mutex_);
    if (cancelled_ || lost_ || request != request_) return;
    ++inFlight_;
    const void* outer = std::exchange(callbackRunningFor, this);
    std::vector<std::pair<std::string, int>> changes;
    try {
        if (length == 0 || !events) {
            lost_ = true;  // the pending request was ended by the other side: the connection is gone
        } else {
            changes = takeCounts(length, events);
            if (queuing_)
                firedMeanwhile_ = true;  // the queuing thread will queue again
            else
                requeue(lock);
        }
    } catch (...) {
        lost_ = true;
    }
    const bool deliver = !cancelled_;
    lock.unlock();
    if (deliver) {
        for (const auto& change : changes) {
            try {
                dispatch_([gate = gate_, name = change.first, count = change.second] {
                    auto g = gate.lock();
                    if (!g) return;
                    std::lock_guard guard(g->mutex);
                    if (g->open) g->handler(name, count);
                });
            } catch (...) {
                // Nothing can be reported from the client library's thread.
            }
        }
    }
    lock.lock();
    callbackRunningFor = outer;
    --inFlight_;
    idle_.notify_all();
}

}  // namespace

struct EventAlerter::State {
    std::shared_ptr<Gate> gate;
    std::shared_ptr<Subscription> subscription;
    detail::Ref<Firebird::IAttachment> attachment;
};

EventAlerter::EventAlerter(Database& db, Dispatch dispatch, Handler handler)
    : db_(db), dispatch_(std::move(dispatch)), handler_(std::move(handler)) {}

EventAlerter::~EventAlerter() {
    unregisterEvents();
}

void EventAlerter::registerEvents(const std::vector<std::string>& names) {
    if (names.empty()) throw Error("No events to register");
    if (names.size() > kMaxEvents)
        throw Error("At most " + std::to_string(kMaxEvents) + " events can be registered at once, not " +
                    std::to_string(names.size()));
    for (const std::string& name : names)
        if (name.empty() || name.size() > 255) throw Error("Invalid event name '" + name + "'");
    unregisterEvents();
    Firebird::IAttachment* attachment = db_.attachment();
    if (!attachment) throw Error("Database is not connected");

    auto state = std::make_shared<State>();
    state->gate = std::make_shared<Gate>(handler_);
    state->subscription = std::make_shared<Subscription>(attachment, names, dispatch_, state->gate);
    attachment->addRef();
    state->attachment.reset(attachment);
    try {
        state->subscription->start();
    } catch (...) {
        state->subscription->stop();
        throw;
    }
    state_ = std::move(state);
}

void EventAlerter::unregisterEvents() {
    if (!state_) return;
    std::shared_ptr<State> state = std::move(state_);
    {
        std::lock_guard guard(state->gate->mutex);
        state->gate->open = false;
    }
    state->subscription->stop();
    // Our reference to the attachment goes with `state`; the client library
    // drops its references to the callbacks when done with them.
}

bool EventAlerter::registered() const {
    return state_ != nullptr;
}

}  // namespace tavrix::fb
