#pragma once

#include <initializer_list>

#include "manager/manager_application.h"

namespace tavrix {

// A test class's runner: QTest::qExec on it, the number of failed tests.
using TestRun = int (*)(int argc, char** argv);

// Runs the test classes one after the other under the manager's own
// application object, whose global error handler they rely on; the exit
// status of a test program: 0 when every test passed.
inline int runUnderManagerApplication(int argc, char** argv, std::initializer_list<TestRun> runs) {
    ManagerApplication application(argc, argv);
    int failed = 0;
    for (const TestRun run : runs) failed += run(argc, argv);
    return failed == 0 ? 0 : 1;
}

}  // namespace tavrix
