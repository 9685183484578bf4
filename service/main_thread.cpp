/*
 * Keeps one process-wide record of the attached dispatcher and its thread, guarded by a mutex:
 * attach and detach set and clear it, post hands work to it, and the attached thread drains that
 * work through processFor, which lock also uses to try the mutex again every kLockPoll.
 */
#include "service/main_thread.h"

#include <thread>

#include "common/main_thread_dispatcher.h"

namespace tavrix {

namespace {

struct Attachment {
    std::mutex mutex;
    MainThreadDispatcher* dispatcher = nullptr;
    std::thread::id thread;
};

Attachment& attachment() {
    static Attachment instance;
    return instance;
}

// How often a waiting main thread looks again at what it waits for.
constexpr std::chrono::milliseconds kLockPoll{2};

}  // namespace

void MainThread::attach(MainThreadDispatcher& dispatcher) {
    Attachment& a = attachment();
    std::lock_guard lock(a.mutex);
    a.dispatcher = &dispatcher;
    a.thread = std::this_thread::get_id();
}

void MainThread::detach() {
    Attachment& a = attachment();
    std::lock_guard lock(a.mutex);
    a.dispatcher = nullptr;
    a.thread = std::thread::id();
}

bool MainThread::isCurrent() {
    Attachment& a = attachment();
    std::lock_guard lock(a.mutex);
    return a.dispatcher && a.thread == std::this_thread::get_id();
}

bool MainThread::post(std::function<void()> task) {
    Attachment& a = attachment();
    std::lock_guard lock(a.mutex);
    if (!a.dispatcher) return false;
    // The record's mutex stays held during the post, so a detach on another thread cannot clear
    // the dispatcher halfway through.
    a.dispatcher->post(std::move(task));
    return true;
}

void MainThread::processFor(std::chrono::milliseconds timeout) {
    MainThreadDispatcher* dispatcher = nullptr;
    {
        Attachment& a = attachment();
        std::lock_guard lock(a.mutex);
        if (a.thread == std::this_thread::get_id()) dispatcher = a.dispatcher;
    }
    // The wait runs outside the record's mutex, so other threads can post meanwhile.
    if (dispatcher) dispatcher->waitAndProcess(timeout);
}

void MainThread::lock(std::mutex& mutex) {
    if (!isCurrent()) {
        mutex.lock();
        return;
    }
    while (!mutex.try_lock()) processFor(kLockPoll);
}

}  // namespace tavrix
