#include "service/call_deadline.h"

#include <mutex>

#include "fb/database.h"
#include "common/thread_annotations.h"

namespace tavrix {

// Shared with the timer's handler, which may run after the deadline is gone.
struct CallDeadline::Watch {
    Mutex mutex;
    fb::Database* db TAVRIX_GUARDED_BY(mutex) = nullptr;  // null once disarmed
    bool expired TAVRIX_GUARDED_BY(mutex) = false;
};

CallDeadline::CallDeadline(ExecutorPool& pool, fb::Database& db, std::chrono::milliseconds limit)
    : watch_(std::make_shared<Watch>()), timer_(pool.context()) {
    {
        MutexLock lock(watch_->mutex);
        watch_->db = &db;
    }
    timer_.expires_after(limit);
    timer_.async_wait([watch = watch_](const boost::system::error_code& error) {
        if (error) return;  // disarmed
        MutexLock lock(watch->mutex);
        if (!watch->db) return;
        watch->expired = true;
        watch->db->abortConnection();
    });
}

CallDeadline::~CallDeadline() {
    {
        // Waits for a close in progress: the database may go after this.
        MutexLock lock(watch_->mutex);
        watch_->db = nullptr;
    }
    timer_.cancel();
}

bool CallDeadline::expired() const {
    MutexLock lock(watch_->mutex);
    return watch_->expired;
}

}  // namespace tavrix
