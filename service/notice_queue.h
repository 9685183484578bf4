#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tavrix {

// The thread that carries out the notices that must never hold up a run:
// webhook posts and the notices due at a time (a run still running). Any
// thread posts; the queue is bounded, and a job posted to a full queue is
// dropped (the caller logs it). Timed jobs wait on the service's clock.
class NoticeQueue {
  public:
    // A job is told when the queue is going away, so that a transfer in
    // progress can be cut short.
    using Job = std::function<void(const std::atomic<bool>& stopping)>;
    static constexpr size_t kDefaultCapacity = 1000;

    explicit NoticeQueue(size_t capacity = kDefaultCapacity);
    // Drops what is queued, tells the job in progress to stop and waits for it.
    ~NoticeQueue();
    NoticeQueue(const NoticeQueue&) = delete;
    NoticeQueue& operator=(const NoticeQueue&) = delete;

    // False when the queue is full: the job is dropped.
    bool post(Job job);
    // Runs job once the service's clock (Clock::current().steadyDays()) has
    // reached `at`; returns what cancel() takes. Timed jobs count against the
    // capacity too (0 is returned when full).
    uint64_t postAt(double steadyDays, Job job);
    // A timed job that has not started yet is dropped; nothing otherwise.
    void cancel(uint64_t id);
    // Until nothing is queued or running (timed jobs still to come aside), or
    // timeout: whether that came.
    bool waitIdle(std::chrono::milliseconds timeout);

    // The process's queue, started at its first use.
    static NoticeQueue& instance();

  private:
    void loop();
    // Under mutex_: moves the timed jobs that are due to the queue.
    void takeDueTimers();

    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::map<uint64_t, std::pair<double, Job>> timers_;
    uint64_t nextTimerId_ = 0;
    bool busy_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // last: started once the rest is in place
};

}  // namespace tavrix
