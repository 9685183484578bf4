#include "manager/idle_notifier.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>

namespace tavrix {

IdleNotifier& IdleNotifier::instance() {
    static QPointer<IdleNotifier> instance;
    if (!instance) instance = new IdleNotifier(QCoreApplication::instance());
    return *instance;
}

IdleNotifier::IdleNotifier(QObject* parent) : QObject(parent) {
    QCoreApplication::instance()->installEventFilter(this);
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
            &IdleNotifier::aboutToBlock);
}

bool IdleNotifier::eventFilter(QObject* watched, QEvent* event) {
    ++eventCount_;
    return QObject::eventFilter(watched, event);
}

void IdleNotifier::aboutToBlock() {
    // A handler of idle() may run a nested event loop (a message box), which
    // blocks in its turn; that pass is not an idle pass of its own.
    if (inIdle_ || eventCount_ == eventCountAtIdle_) return;
    inIdle_ = true;
    emit idle();
    inIdle_ = false;
    eventCountAtIdle_ = eventCount_;
}

}  // namespace tavrix
