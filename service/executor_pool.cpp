/*
 * Runs the service's handlers on a fixed set of threads sharing one io_context, which a work guard
 * keeps running until destruction. runOnStrand hands one job to a strand and blocks until it has
 * run, and PendingHandlers counts outstanding handlers under a mutex so that an owner can wait for
 * zero.
 */
#include "service/executor_pool.h"

#include <algorithm>

#include "common/error_text.h"
#include "service/service_log.h"

namespace tavrix {

ExecutorPool::ExecutorPool(size_t threads) : work_(boost::asio::make_work_guard(context_)) {
    // Zero is raised to one thread.
    threads = std::max<size_t>(threads, 1);
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

ExecutorPool::~ExecutorPool() {
    // Dropping the guard lets run return once the queued work is done, so the joins end.
    work_.reset();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

void ExecutorPool::serve() {
    for (;;) {
        try {
            context_.run();
            return;  // no work left and none to come
        } catch (...) {
            // Nothing may end the service: the handler's failure is a line.
            writeLog("Executor Error: " + messageOf(std::current_exception()), LogSeverity::Error);
        }
    }
}

void runOnStrand(const ExecutorPool::Strand& strand, const std::function<void()>& work) {
    // Posting from the strand itself and then waiting would block the only serial slot the job
    // needs.
    if (strand.running_in_this_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    boost::asio::post(strand, [&work, &done] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    ran.get();
}

void PendingHandlers::add() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void PendingHandlers::remove() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) none_.notify_all();
}

void PendingHandlers::waitForNone() {
    std::unique_lock lock(mutex_);
    none_.wait(lock, [this] { return count_ == 0; });
}

size_t PendingHandlers::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace tavrix
