#include "manager/manager_application.h"

#include <QMessageBox>

TManagerApplication::TManagerApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName("Tavrix");
    setApplicationDisplayName("Tavrix");
}

bool TManagerApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(std::current_exception());
        return false;
    }
}

void TManagerApplication::ShowException(const std::exception& error) {
    QMessageBox::critical(QApplication::activeWindow(), QGuiApplication::applicationDisplayName(),
                          QString::fromUtf8(error.what()), QMessageBox::Ok);
}

void TManagerApplication::HandleException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        // A veto: nothing to show.
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (...) {
        ShowException(std::runtime_error("Unknown error"));
    }
}
