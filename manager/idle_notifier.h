#pragma once

#include <QObject>

// Tells when the application's event loop goes idle: it is about to wait for
// more events, and has handled at least one event since the last time it
// said so. An idle pass that handled nothing but what the last Idle() caused
// is not repeated, so a handler that changes nothing does not keep the loop
// spinning.
class TIdleNotifier : public QObject {
    Q_OBJECT

  public:
    // The one notifier of the application (owned by it).
    static TIdleNotifier& Instance();

  signals:
    void Idle();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit TIdleNotifier(QObject* parent);
    void AboutToBlock();

    quint64 FEventCount = 0;
    quint64 FEventCountAtIdle = 0;
    bool FInIdle = false;
};
