// The database windows' tests, under the manager's own application object,
// whose global error handler they rely on.
#include <QTest>

#include "manager/manager_application.h"

int RunLogViewerTests(int argc, char** argv);
int RunTaskEditorTests(int argc, char** argv);

int main(int argc, char** argv) {
    TManagerApplication application(argc, argv);
    int failed = 0;
    for (auto run : {RunLogViewerTests, RunTaskEditorTests}) failed += run(argc, argv);
    return failed == 0 ? 0 : 1;
}
