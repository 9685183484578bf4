/*
 * Starts the manager: termination signals are blocked before anything else, then the application
 * and main window are built, and a received termination signal closes the windows under the global
 * error handler.
 */
#include "manager/main_window.h"
#include "manager/manager_application.h"
#include "manager/termination_signals.h"

using namespace tavrix;

int main(int argc, char** argv) {
    // Before the toolkit or the Firebird client starts any thread.
    TerminationSignals::block();
    ManagerApplication application(argc, argv);
    MainWindow window;
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &window,
                     [&window] { runHandler([&window] { closeWindowsForTermination(&window); }); });
    window.show();
    return application.exec();
}
