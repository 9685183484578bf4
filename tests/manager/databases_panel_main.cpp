// The Databases panel's tests.
#include "test_runner.h"

namespace tavrix {

int runDatabasesPanelTests(int argc, char** argv);

}  // namespace tavrix

int main(int argc, char** argv) {
    return tavrix::runUnderManagerApplication(argc, argv, {tavrix::runDatabasesPanelTests});
}
