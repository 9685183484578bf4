#pragma once

#include <chrono>
#include <memory>

#include "service/clock_timer.h"
#include "service/executor_pool.h"

namespace tavrix {

namespace fb {
class Database;
}

// Closes a connection under a call that has not come back within its limit
// (real time): Firebird 3 has no time-out of its own for a statement. While
// it lives, a timer on the pool waits; the destructor disarms it. Costs no
// thread of its own.
class CallDeadline {
  public:
    CallDeadline(ExecutorPool& pool, fb::Database& db, std::chrono::milliseconds limit);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    // The limit passed and the connection was closed.
    bool expired() const;

  private:
    struct Watch;
    std::shared_ptr<Watch> watch_;
    RealTimer timer_;
};

}  // namespace tavrix
