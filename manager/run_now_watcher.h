#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>

namespace tavrix::fb {
class Database;
}

namespace tavrix {

// Run Now of the task editor and the log viewer: files a run request for a
// task and tells, as it goes, whether a service took it, ran it, or did not
// take it within kTakeSeconds (the request is then withdrawn). The request
// is polled on the window's own connection.
class RunNowWatcher : public QObject {
    Q_OBJECT

  public:
    static constexpr int kTakeSeconds = 5;
    static constexpr int kPollMs = 500;
    // How long a taken run is followed until it is logged.
    static constexpr int kRunSeconds = 120;

    RunNowWatcher(fb::Database& db, QObject* parent);

    // Files the request (a UserError when the task does not exist, is
    // inactive, or the tables predate run requests) and starts watching it,
    // instead of a request watched so far.
    void request(int taskId);
    bool watching() const { return poll_.isActive(); }
    QString status() const { return status_; }

  signals:
    void statusChanged(const QString& status);
    // The run asked for has ended and is in the log.
    void runLogged();

  private:
    void check();
    void giveUp();
    // A run of the task is in progress, so the request waits for its end.
    bool taskRunningNow();
    void setStatus(const QString& status);

    fb::Database& db_;
    QTimer poll_;
    int taskId_ = 0;
    int64_t request_ = 0;
    bool taken_ = false;
    int polls_ = 0;
    QString status_;
};

}  // namespace tavrix
