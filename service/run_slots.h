#pragma once

#include <functional>
#include <memory>

#include "common/date_time.h"

namespace tavrix {

class RunSlot;
class RunTicket;
class RunSlotPool;

// The service-wide bound on runs going at once. A runner asks for a slot
// with the due time of its run (the server's time; a run request asks with
// the server's "now", a connect-ahead with the due time it connects for) and
// a grant; a slot is held as a RunSlot and freed when that handle goes.
//
// Who is granted: while fewer slots than the bound are held, an asker at
// once. Beyond the bound the requests wait, costing no thread, and each
// freed slot goes to the waiting request due first; of those due at the same
// moment, to the one that asked first.
//
// Where the grant is called: for a slot free when asked, on the asking
// thread before ask() returns (asked from within a grant, right after that
// grant returns); otherwise on the thread that frees a slot (the end of
// another run) or raises the bound (setBound()). It is called with no lock of
// RunSlots held, so it may ask, release or withdraw itself; but it may run on
// a thread that is not the asker's and should do no more than hand the slot
// over: post it to the asker's strand or queue. As the thread freeing a slot
// runs the next grant, free slots with no lock of your own held that a grant
// might want.
//
// A runner on a strand keeps the RunTicket and checks in its posted handler
// that the slot is for the request it still has (a freed runner's handler
// never runs, a stale one drops the slot; either way it is released):
//
//   ticket_ = slots.ask(due, [self = weak_from_this(), strand, ask = ++asks_](RunSlot slot) {
//       asio::post(strand, [self, ask, slot = std::move(slot)]() mutable {
//           if (auto runner = self.lock(); runner && runner->asks_ == ask) runner->start(std::move(slot));
//       });
//   });
//
// A bound may lie within another (a database's bound within the service's):
// a request is first granted a slot of the inner bound, in its order, then
// asks the outer one with the same due time, and its grant is called once
// both are had, with one RunSlot that frees both. Withdrawing the request,
// or closing the inner bound, withdraws what it asked of the outer one.
//
// Thread-safe. Handles may outlive this object: a slot freed after it is
// gone just goes.
class RunSlots {
  public:
    using Grant = std::function<void(RunSlot)>;

    struct Figures {
        int bound = 0;
        int inUse = 0;    // slots whose runs have them (of an inner bound: both slots)
        int waiting = 0;  // requests not yet granted (of an inner bound: either slot)
        int highWater = 0;  // the most slots held at once so far
    };

    // bound: slots held at most at once; taken as 1 when lower. outer: the
    // bound this one lies within (it must outlive the requests made here,
    // and must not lie within another itself: std::invalid_argument).
    explicit RunSlots(int bound, RunSlots* outer = nullptr);
    // Closes.
    ~RunSlots();
    RunSlots(const RunSlots&) = delete;
    RunSlots& operator=(const RunSlots&) = delete;

    // Asks for a slot for a run due at due. Throws std::invalid_argument for
    // an empty grant. After close() the grant is never called.
    [[nodiscard]] RunTicket ask(DateTime due, Grant grant);

    // A new bound (a reload of the settings): a higher one grants waiting
    // requests at once; under a lower one the slots held go on and no more
    // are granted until fewer are held than it allows.
    void setBound(int bound);

    // The service stops: every waiting request is dropped without its grant
    // being called, and no later one is granted. Slots held are freed as
    // their runs end.
    void close();

    Figures figures() const;

  private:
    std::shared_ptr<RunSlotPool> pool_;
};

// One slot held. Freed when destroyed or released, which grants it to the
// next waiting request on the freeing thread.
class RunSlot {
  public:
    RunSlot() = default;
    ~RunSlot() { release(); }
    RunSlot(RunSlot&& other) noexcept = default;
    RunSlot& operator=(RunSlot&& other) noexcept;
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;

    bool held() const { return pool_ != nullptr; }
    explicit operator bool() const { return held(); }
    void release() noexcept;

  private:
    friend class RunSlotPool;
    explicit RunSlot(std::shared_ptr<RunSlotPool> pool, std::shared_ptr<RunSlotPool> outerPool = nullptr)
        : pool_(std::move(pool)), outerPool_(std::move(outerPool)) {}

    std::shared_ptr<RunSlotPool> pool_;
    std::shared_ptr<RunSlotPool> outerPool_;  // the slot of the outer bound, if any
};

// A request for a slot, withdrawn when destroyed.
class RunTicket {
  public:
    struct Request;

    RunTicket() = default;
    ~RunTicket() { withdraw(); }
    RunTicket(RunTicket&& other) noexcept = default;
    RunTicket& operator=(RunTicket&& other) noexcept;
    RunTicket(const RunTicket&) = delete;
    RunTicket& operator=(const RunTicket&) = delete;

    // Withdraws the request (a runner freed by a reload, the window's end or
    // the stop). One still waiting is never granted. One whose grant is
    // being called on another thread right now is waited for: once this
    // returns, the grant has either returned (and the slot is with whoever
    // it handed it to, to be released there) or is never called. From within
    // its own grant it returns at once.
    void withdraw() noexcept;
    // The request waits for a slot: neither granted nor withdrawn.
    bool waiting() const;

  private:
    friend class RunSlotPool;
    RunTicket(std::shared_ptr<RunSlotPool> pool, std::shared_ptr<Request> request)
        : pool_(std::move(pool)), request_(std::move(request)) {}

    std::shared_ptr<RunSlotPool> pool_;
    std::shared_ptr<Request> request_;
};

}  // namespace tavrix
