/*
 * The application's global error handler: notify catches any exception that leaves event delivery
 * and passes it to handleException, which rethrows it to sort it. A SilentAbort is dropped, a
 * std::exception is shown by its text, and anything else is shown as "Unknown error". A caught
 * exception makes notify report the event as unhandled.
 */
#include "manager/manager_application.h"

#include <QMessageBox>

namespace tavrix {

ManagerApplication::ManagerApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName("Tavrix");
    setApplicationDisplayName("Tavrix");
}

bool ManagerApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handleException(std::current_exception());
        return false;
    }
}

void ManagerApplication::showException(const std::exception& error) {
    QMessageBox::critical(QApplication::activeWindow(), QGuiApplication::applicationDisplayName(),
                          QString::fromUtf8(error.what()), QMessageBox::Ok);
}

void ManagerApplication::handleException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const SilentAbort&) {
        // A veto: nothing to show.
    } catch (const std::exception& e) {
        showException(e);
    } catch (...) {
        showException(std::runtime_error("Unknown error"));
    }
}

}  // namespace tavrix
