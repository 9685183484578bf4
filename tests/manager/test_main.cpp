// Runs every test class of the manager under one application object, the
// manager's own, whose global error handler the tests rely on.
#include <QTest>

#include "manager/manager_application.h"

int RunCommonToolsTests(int argc, char** argv);
int RunServiceToolsTests(int argc, char** argv);
int RunMainWindowTests(int argc, char** argv);
int RunServicePanelTests(int argc, char** argv);

int main(int argc, char** argv) {
    TManagerApplication application(argc, argv);
    int failed = 0;
    for (auto run : {RunCommonToolsTests, RunServiceToolsTests, RunMainWindowTests, RunServicePanelTests}) {
        failed += run(argc, argv);
    }
    return failed == 0 ? 0 : 1;
}
