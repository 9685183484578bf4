#include "manager/next_runs_preview.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "fb/database.h"
#include "fb/error.h"
#include "tasks/schedule_preview.h"

namespace tavrix {

// The worker thread's connection; used only on that thread, and after the
// thread has ended by the destructor. The mutex guards the pointer alone, for
// the window's thread to break off a count when the window closes.
struct NextRunsPreview::Worker {
    static constexpr std::chrono::seconds kConnectTimeout{10};

    std::string databaseName, user, password;
    std::mutex dbMutex;
    std::unique_ptr<fb::Database> db;
    bool aborted = false;  // guarded by dbMutex: the window is closing

    std::vector<DateTime> count(const TaskSchedule& schedule, DateTime from) {
        if (!db || !db->connected()) {
            auto fresh = std::make_unique<fb::Database>();
            fresh->setDatabaseName(databaseName);
            fresh->setUser(user);
            fresh->setPassword(password);
            fresh->setCharset("WIN1251");
            fresh->setSqlDialect(1);
            fresh->setConnectTimeout(kConnectTimeout);
            fb::Database& connecting = *fresh;
            {
                // Within abort()'s reach before it connects, so that closing
                // the window abandons a connect to a slow server.
                const std::lock_guard lock(dbMutex);
                if (aborted) throw fb::Error("The window is closing");
                db = std::move(fresh);
            }
            connecting.connect();
        }
        try {
            return nextRunTimes(*db, schedule, from, kRunCount);
        } catch (...) {
            drop();  // a broken connection is made anew next time
            throw;
        }
    }

    void drop() {
        std::unique_ptr<fb::Database> old;
        const std::lock_guard lock(dbMutex);
        old = std::move(db);
    }

    // From the window's thread: the running count fails at once.
    void abort() {
        const std::lock_guard lock(dbMutex);
        aborted = true;
        if (db) db->abortConnection();
    }
};

NextRunsPreview::NextRunsPreview(QObject* parent)
    : QObject(parent),
      context_(std::make_unique<QObject>()),
      worker_(std::make_shared<Worker>()),
      latest_(std::make_shared<std::atomic<quint64>>(0)) {
    thread_.setObjectName("nextRunsPreview");
    context_->moveToThread(&thread_);
    thread_.start();
    debounce_.setSingleShot(true);
    debounce_.setInterval(kDebounceMs);
    connect(&debounce_, &QTimer::timeout, this, &NextRunsPreview::start);
}

NextRunsPreview::~NextRunsPreview() {
    latest_->store(0);
    worker_->abort();  // a slow server does not hold up closing the window
    thread_.quit();
    thread_.wait();
    context_.reset();
    worker_.reset();  // disconnects here, the thread being over
}

void NextRunsPreview::setConnection(const QString& databaseName, const QString& user,
                                    const QString& password) {
    cancel();
    const std::string name = databaseName.toStdString(), login = user.toStdString(),
                      secret = password.toStdString();
    QMetaObject::invokeMethod(
        context_.get(),
        [worker = worker_, name, login, secret] {
            worker->drop();
            worker->databaseName = name;
            worker->user = login;
            worker->password = secret;
        },
        Qt::QueuedConnection);
}

void NextRunsPreview::request(const TaskSchedule& schedule) {
    pending_ = schedule;
    ++*latest_;  // an answer on its way is out of date already
    debounce_.start();
}

void NextRunsPreview::cancel() {
    debounce_.stop();
    ++*latest_;
}

void NextRunsPreview::start() {
    const quint64 number = ++*latest_;
    const DateTime now = DateTime::fromSystemTime(std::chrono::system_clock::now());
    QMetaObject::invokeMethod(
        context_.get(),
        [this, worker = worker_, latest = latest_, number, schedule = pending_, now] {
            if (latest->load() != number) return;  // a newer request follows
            std::vector<DateTime> runs;
            QString error;
            try {
                runs = worker->count(schedule, now);
            } catch (const std::exception& e) {
                error = QString::fromLocal8Bit(e.what());
            }
            // Back on the window's thread; dropped with the preview.
            QMetaObject::invokeMethod(
                this,
                [this, latest, number, runs = std::move(runs), error] {
                    if (latest->load() != number) return;
                    if (error.isEmpty())
                        emit counted(runs);
                    else
                        emit failed(error);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

}  // namespace tavrix
