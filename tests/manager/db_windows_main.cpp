// The database windows' tests, under the manager's own application object,
// whose global error handler they rely on.
#include <QTest>

#include "manager/manager_application.h"

namespace tavrix {

int runLogViewerTests(int argc, char** argv);
int runTaskEditorTests(int argc, char** argv);

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    ManagerApplication application(argc, argv);
    int failed = 0;
    for (auto run : {runLogViewerTests, runTaskEditorTests}) failed += run(argc, argv);
    return failed == 0 ? 0 : 1;
}
