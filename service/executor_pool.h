#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrix {

// A few threads that carry out the service's short work items: the messages
// of every database's serial executor (a strand) and the timers they wait on.
// A database's state is touched only by the handlers of its own strand, one
// at a time, whatever pool thread runs them; waiting costs a timer, not a
// thread. The pool outlives everything that posts to it: its owner declares
// it before those.
class ExecutorPool {
  public:
    using Executor = boost::asio::io_context::executor_type;
    using Strand = boost::asio::strand<Executor>;

    static constexpr size_t kDefaultThreads = 8;

    explicit ExecutorPool(size_t threads = kDefaultThreads);
    // Lets the work in hand finish, then ends the threads.
    ~ExecutorPool();
    ExecutorPool(const ExecutorPool&) = delete;
    ExecutorPool& operator=(const ExecutorPool&) = delete;

    // A new serial executor on the pool's threads.
    Strand makeStrand() { return boost::asio::make_strand(context_); }
    Executor executor() { return context_.get_executor(); }
    boost::asio::io_context& context() { return context_; }
    size_t threadCount() const { return threads_.size(); }

  private:
    // A pool thread: what a handler throws is logged and the thread goes on.
    void serve();

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<Executor> work_;
    std::vector<std::thread> threads_;  // last: they use everything above
};

// Runs work on strand and waits for it to have run, from a thread that is not
// the strand's (on the strand it runs at once). What it throws reaches the
// caller.
void runOnStrand(const ExecutorPool::Strand& strand, const std::function<void()>& work);

// Counts the handlers an object has handed to an executor that are not yet
// done with, so that the object's destructor can wait until none is left
// that might touch it. A ticket is taken when a handler is made and given
// back when the handler, run or not, is destroyed.
class PendingHandlers {
  public:
    class Ticket {
      public:
        explicit Ticket(PendingHandlers& owner) : owner_(&owner) { owner.add(); }
        Ticket(const Ticket& other) : owner_(other.owner_) {
            if (owner_) owner_->add();
        }
        Ticket(Ticket&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (owner_) owner_->remove();
        }

      private:
        PendingHandlers* owner_;
    };

    Ticket ticket() { return Ticket(*this); }
    // Wraps f in a handler that holds a ticket while it exists.
    template <typename F>
    auto guard(F f) {
        return [ticket = ticket(), f = std::move(f)](auto&&... args) mutable {
            f(std::forward<decltype(args)>(args)...);
        };
    }
    // Blocks until no ticket is out.
    void waitForNone();
    size_t count() const;

  private:
    void add();
    void remove();

    mutable std::mutex mutex_;
    std::condition_variable none_;
    size_t count_ = 0;  // guarded by mutex_
};

}  // namespace tavrix
