// The Databases panel's tests, under the manager's own application object,
// whose global error handler they rely on.
#include <QTest>

#include "manager/manager_application.h"

int RunDatabasesPanelTests(int argc, char** argv);

int main(int argc, char** argv) {
    TManagerApplication application(argc, argv);
    return RunDatabasesPanelTests(argc, argv) == 0 ? 0 : 1;
}
