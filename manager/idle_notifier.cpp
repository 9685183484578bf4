#include "manager/idle_notifier.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>

TIdleNotifier& TIdleNotifier::Instance() {
    static QPointer<TIdleNotifier> instance;
    if (!instance) instance = new TIdleNotifier(QCoreApplication::instance());
    return *instance;
}

TIdleNotifier::TIdleNotifier(QObject* parent) : QObject(parent) {
    QCoreApplication::instance()->installEventFilter(this);
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
            &TIdleNotifier::AboutToBlock);
}

bool TIdleNotifier::eventFilter(QObject* watched, QEvent* event) {
    ++FEventCount;
    return QObject::eventFilter(watched, event);
}

void TIdleNotifier::AboutToBlock() {
    // A handler of Idle() may run a nested event loop (a message box), which
    // blocks in its turn; that pass is not an idle pass of its own.
    if (FInIdle || FEventCount == FEventCountAtIdle) return;
    FInIdle = true;
    emit Idle();
    FInIdle = false;
    FEventCountAtIdle = FEventCount;
}
