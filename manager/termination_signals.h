#pragma once

#include <QObject>

#include "platform/unique_fd.h"

class QSocketNotifier;

namespace tavrix {

// SIGTERM and SIGINT as a Qt signal of the GUI thread, so that the manager
// ends through its windows (asking to save what is changed) rather than
// where it stands. The signals are blocked and read from a signalfd: a
// handler of ours could be replaced by those the Firebird client library
// installs when it is first used, which swallow them.
class TerminationSignals : public QObject {
    Q_OBJECT

  public:
    // Blocks SIGTERM and SIGINT in the calling thread and so in every thread
    // it starts from then on: call it first in main, before any thread
    // exists. Programs the manager starts get an empty mask (runProcess).
    static void block();

    // Watches for the two signals; block() must have run on this thread.
    explicit TerminationSignals(QObject* parent = nullptr);

  signals:
    void received(int signalNumber);

  private:
    void readSignals();

    UniqueFd fd_;
    QSocketNotifier* notifier_ = nullptr;
};

// Ends the manager as the user would: the open dialogs are closed from the
// top (each may ask to save), then the main window. Stops where the user
// keeps a window open.
void closeWindowsForTermination(QWidget* mainWindow);

}  // namespace tavrix
