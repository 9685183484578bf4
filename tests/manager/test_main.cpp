// Runs every test class of the manager under one application object, the
// manager's own, whose global error handler the tests rely on.
#include <QTest>

#include "manager/manager_application.h"

namespace tavrix {

int runDesktopTests(int argc, char** argv);
int runServiceStatusTests(int argc, char** argv);
int runMainWindowTests(int argc, char** argv);
int runServicePanelTests(int argc, char** argv);
int runWin1251Tests(int argc, char** argv);

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    ManagerApplication application(argc, argv);
    int failed = 0;
    for (auto run : {runDesktopTests, runServiceStatusTests, runMainWindowTests, runServicePanelTests,
                     runWin1251Tests}) {
        failed += run(argc, argv);
    }
    return failed == 0 ? 0 : 1;
}
