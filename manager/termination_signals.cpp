/*
 * Turns SIGTERM and SIGINT into the received signal: block() masks both so they stay pending
 * instead of being delivered, the constructor opens a non-blocking signalfd on the same set, and a
 * QSocketNotifier on it calls readSignals in the GUI thread. closeWindowsForTermination is the
 * usual response, closing dialogs from the top down.
 */
#include "manager/termination_signals.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace tavrix {

namespace {

// One set for both block() and the constructor, so the signals masked are exactly the ones the
// signalfd reports.
sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void TerminationSignals::block() {
    const sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    const sigset_t set = terminationSet();
    fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd_.open()) raiseSystemError(errno);
    notifier_ = new QSocketNotifier(fd_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readSignals);
}

void TerminationSignals::readSignals() {
    signalfd_siginfo info{};
    // Each read returns one whole signalfd_siginfo, and one notification may cover several queued
    // signals, so the loop drains them all. It stops on a short read or -1 once the non-blocking
    // descriptor is empty.
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        emit received(static_cast<int>(info.ssi_signo));
}

void closeWindowsForTermination(QWidget* mainWindow) {
    while (QWidget* modal = QApplication::activeModalWidget()) {
        // A false result means the dialog refused to close.
        if (!modal->close()) return;
        if (modal->isVisible()) return;  // kept open by the user
    }
    mainWindow->close();
}

}  // namespace tavrix
