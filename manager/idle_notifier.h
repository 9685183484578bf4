#pragma once

#include <QObject>

namespace tavrix {

// Tells when the application's event loop goes idle: it is about to wait for
// more events, and has handled at least one event since the last time it
// said so. An idle pass that handled nothing but what the last idle() caused
// is not repeated, so a handler that changes nothing does not keep the loop
// spinning.
class IdleNotifier : public QObject {
    Q_OBJECT

  public:
    // The one notifier of the application (owned by it).
    static IdleNotifier& instance();

  signals:
    void idle();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit IdleNotifier(QObject* parent);
    void aboutToBlock();

    quint64 eventCount_ = 0;
    quint64 eventCountAtIdle_ = 0;
    bool inIdle_ = false;
};

}  // namespace tavrix
