// The manager's windows and helpers that need no database.
#include "test_runner.h"

namespace tavrix {

int runDesktopTests(int argc, char** argv);
int runServiceStatusTests(int argc, char** argv);
int runMainWindowTests(int argc, char** argv);
int runServicePanelTests(int argc, char** argv);
int runWin1251Tests(int argc, char** argv);
int runKeyboardTests(int argc, char** argv);

}  // namespace tavrix

// Each runner returns the failed-test count of one test class. runUnderManagerApplication runs all
// six in this order under one ManagerApplication, and exits with 1 if any count is non-zero.
int main(int argc, char** argv) {
    using namespace tavrix;
    return runUnderManagerApplication(
        argc, argv,
        {runDesktopTests, runServiceStatusTests, runMainWindowTests, runServicePanelTests, runWin1251Tests, runKeyboardTests});
}
