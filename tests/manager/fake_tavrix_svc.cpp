// Stands in for the service program in the manager's tests; built as
// "TavrixSvc" beside the test program, where the manager looks for it.
//   /install    writes TavrixService.service into TAVRIX_UNIT_DIR, with this
//               program as execStart=, and says so on standard output
//   /uninstall  removes that file, and says so
//   no switch   runs like the service until SIGTERM or SIGINT
// Every switch is appended to $TAVRIX_FAKE_SYSTEMCTL_DIR/calls.log, in line
// with the fake systemctl's calls. TAVRIX_FAKE_SVC_ERROR makes a switch fail
// with that error text.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace tavrix {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

fs::path unitFile() {
    return fs::path(env("TAVRIX_UNIT_DIR")) / "TavrixService.service";
}

int fail(const char* action, const std::string& error) {
    std::cerr << "Service \"Tavrix Service\" failed to " << action << " with error: \"" << error << "\"\n";
    return 1;
}

int install() {
    if (!env("TAVRIX_FAKE_SVC_ERROR").empty()) return fail("install", env("TAVRIX_FAKE_SVC_ERROR"));
    std::ofstream unit(unitFile());
    unit << "[Unit]\nDescription=Tavrix Service\nX-Version=fake\n\n[Service]\nType=simple\nExecStart="
         << fs::canonical("/proc/self/exe").string() << "\n";
    if (!unit) return fail("install", "cannot write " + unitFile().string());
    std::cout << "Service installed successfully\n";
    return 0;
}

int uninstall() {
    if (!env("TAVRIX_FAKE_SVC_ERROR").empty()) return fail("uninstall", env("TAVRIX_FAKE_SVC_ERROR"));
    std::error_code ec;
    if (!fs::remove(unitFile(), ec)) return fail("uninstall", "The specified service does not exist");
    std::cout << "Service uninstalled successfully\n";
    return 0;
}

int runUntilStopped() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

}  // namespace

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    if (argc < 2) return runUntilStopped();
    const std::string sw = argv[1];
    if (!env("TAVRIX_FAKE_SYSTEMCTL_DIR").empty()) {
        std::ofstream(fs::path(env("TAVRIX_FAKE_SYSTEMCTL_DIR")) / "calls.log", std::ios::app)
            << "TavrixSvc " << sw << "\n";
    }
    if (sw == "/install") return install();
    if (sw == "/uninstall") return uninstall();
    std::cerr << "unknown switch " << sw << "\n";
    return 2;
}
