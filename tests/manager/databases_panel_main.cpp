// The Databases panel's tests, under the manager's own application object,
// whose global error handler they rely on.
#include <QTest>

#include "manager/manager_application.h"

namespace tavrix {

int runDatabasesPanelTests(int argc, char** argv);

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    ManagerApplication application(argc, argv);
    return runDatabasesPanelTests(argc, argv) == 0 ? 0 : 1;
}
