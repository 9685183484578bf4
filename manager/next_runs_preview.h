#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "tasks/task_schedule.h"

namespace tavrix {

// The next run moments of a schedule as the user edits it, counted by the
// database's own SHD$NEXT_TIME on a connection and a thread of their own, so
// that a slow server never holds up typing. Requests are debounced: only the
// last schedule of a burst of edits is counted, and an answer to an older
// request is dropped.
class NextRunsPreview : public QObject {
    Q_OBJECT

  public:
    static constexpr int kRunCount = 5;
    static constexpr int kDebounceMs = 250;

    explicit NextRunsPreview(QObject* parent = nullptr);
    // Waits for a count in progress to end.
    ~NextRunsPreview() override;

    // The database to count in (connected on first use, WIN1251, dialect 1).
    void setConnection(const QString& databaseName, const QString& user, const QString& password);
    // Counts the schedule from now, after the debounce.
    void request(const TaskSchedule& schedule);
    // Drops a pending request; no answer comes for it.
    void cancel();

  signals:
    // The run moments, fewer than kRunCount (none) when the schedule ends.
    void counted(const std::vector<DateTime>& runs);
    void failed(const QString& message);

  private:
    struct Worker;
    void start();

    QThread thread_;
    std::unique_ptr<QObject> context_;  // lives on thread_
    std::shared_ptr<Worker> worker_;
    QTimer debounce_;
    TaskSchedule pending_;
    std::shared_ptr<std::atomic<quint64>> latest_;
};

}  // namespace tavrix
