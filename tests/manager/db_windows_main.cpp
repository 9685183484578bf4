// The database windows' tests.
#include "test_runner.h"

namespace tavrix {

// The runners are declared here so they can be handed to runUnderManagerApplication, and each
// takes the process arguments.
int runLogViewerTests(int argc, char** argv);
int runTaskEditorTests(int argc, char** argv);
int runNextRunsPreviewTests(int argc, char** argv);
int runTerminationSignalsTests(int argc, char** argv);
int runTaskHistoryViewTests(int argc, char** argv);

}  // namespace tavrix

int main(int argc, char** argv) {
    using namespace tavrix;
    // All five suites run under one manager application, and main returns what
    // runUnderManagerApplication reports.
    return runUnderManagerApplication(argc, argv, {runLogViewerTests, runTaskEditorTests, runNextRunsPreviewTests,
                                                     runTerminationSignalsTests,
                                                     runTaskHistoryViewTests});
}
