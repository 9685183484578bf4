#include "manager/run_log_loader.h"

#include <QMetaObject>

namespace tavrix {

RunLogLoader::RunLogLoader(QObject* receiver, RowsHandler onRows, ErrorHandler onError)
    : receiver_(receiver),
      onRows_(std::move(onRows)),
      onError_(std::move(onError)),
      self_(std::make_shared<RunLogLoader*>(this)) {
    database_.setCharset("WIN1251");
    database_.setSqlDialect(1);
}

RunLogLoader::~RunLogLoader() {
    *self_ = nullptr;
    stopWorker();
}

void RunLogLoader::setConnection(const std::string& databaseName, const std::string& user,
                                 const std::string& password) {
    stopWorker();
    database_.disconnect();
    database_.setDatabaseName(databaseName);
    database_.setUser(user);
    database_.setPassword(password);
}

void RunLogLoader::load(const RunLogFilter& filter) {
    stopWorker();
    pending_ = ++generation_;
    if (pending_ == 0) pending_ = ++generation_;  // 0 means none awaited
    stopRequested_ = false;
    reading_ = true;
    worker_ = std::thread([this, filter, generation = pending_] { read(filter, generation); });
}

void RunLogLoader::cancel() {
    stopWorker();
    pending_ = 0;
}

// The read in progress is cut off at once (whatever the server does) by
// closing its connection, which the next read opens afresh; a read that
// has ended meanwhile is left alone, and the flag stops a fetch loop.
void RunLogLoader::stopWorker() {
    if (!worker_.joinable()) return;
    stopRequested_ = true;
    const bool aborted = reading_;
    if (aborted) database_.abortConnection();
    worker_.join();
    if (!aborted) return;
    try {
        database_.disconnect();
    } catch (const std::exception&) {
        // Dropped already.
    }
}

void RunLogLoader::read(const RunLogFilter& filter, unsigned generation) {
    try {
        database_.connect();
        LogRowBuilder builder;
        std::vector<LogRow> rows;
        readRunLog(database_, filter, [&](RunLogEntry&& run) {
            rows.push_back(builder.rowOf(run));
            return !stopRequested_;
        });
        reading_ = false;
        if (stopRequested_) return;
        auto shared = std::make_shared<std::vector<LogRow>>(std::move(rows));
        deliver(generation, [this, shared] { onRows_(std::move(*shared)); });
    } catch (...) {
        reading_ = false;
        if (stopRequested_) return;
        // A connection that failed is opened afresh by the next read.
        try {
            database_.disconnect();
        } catch (const std::exception&) {
        }
        deliver(generation, [this, error = std::current_exception()] { onError_(error); });
    }
}

void RunLogLoader::deliver(unsigned generation, std::function<void()> handOver) {
    QMetaObject::invokeMethod(
        receiver_,
        [self = self_, generation, handOver = std::move(handOver)] {
            RunLogLoader* loader = *self;
            if (loader == nullptr || loader->pending_ != generation) return;
            loader->pending_ = 0;
            handOver();
        },
        Qt::QueuedConnection);
}

}  // namespace tavrix
