// TavrixSvc: the scheduler service.
//   TavrixSvc                       runs the service in the foreground, as systemd starts it
//   TavrixSvc /install [/silent]    installs it as the systemd unit TavrixService.service
//   TavrixSvc /uninstall [/silent]  removes that unit
//   TavrixSvc --help | --version    says how it is used, or its version
// A switch may also begin with "-" and is read without regard to letter case.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "config/config_types.h"
#include "config/file_layout.h"
#include "fb/database.h"
#include "service/service_application.h"
#include "service/service_installer.h"
#include "service/service_log.h"
#include "tavrix_version.h"

namespace tavrix {

namespace {

// The program's own full path, as systemd is to start it.
std::filesystem::path executablePath() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? runningProgramDir() / "TavrixSvc" : path;
}

// Ends the process with status. A connect that the stop abandoned may still
// wait inside the Firebird client library for a server that says nothing,
// and the library's exit handler would wait for it, up to the connect
// time-out: then the process ends at once, its output written first. The
// service log is written straight to its file, so no entry is lost.
int endProcess(int status) {
    if (fb::Database::abandonedConnects() == 0) return status;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

constexpr const char* kUsage =
    "usage: TavrixSvc                        runs the scheduler service in the foreground, as systemd starts it\n"
    "       TavrixSvc /install [/silent]     installs it as the systemd unit TavrixService.service\n"
    "       TavrixSvc /uninstall [/silent]   removes that unit\n"
    "       TavrixSvc --help | --version\n"
    "A switch may also begin with \"-\" and is read without regard to letter case.\n"
    "The service is controlled with tavrixctl service ... or systemctl; see TavrixSvc(8).\n";

}  // namespace

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    const ServiceSwitches switches = parseServiceSwitches(std::vector<std::string>(argv + 1, argv + argc));
    if (switches.help) {
        std::cout << kUsage;
        return 0;
    }
    if (switches.version) {
        std::cout << "TavrixSvc " << kTavrixVersionText << "\n";
        return 0;
    }
    if (switches.install || switches.uninstall) {
        const ServiceUnit unit{std::string(kServiceDescription), executablePath(), kTavrixVersionText};
        return runServiceSwitch(switches, unit, std::cout, std::cerr);
    }
    // The service holds the databases' passwords in memory: no core file and
    // no other process of the same user may look into it.
    prctl(PR_SET_DUMPABLE, 0);
    // Before any thread exists, so that every thread leaves them to the service.
    blockServiceSignals();
    // The service log also writes to standard error: a reader that went away
    // must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return endProcess(runServiceApplication(currentFileLayout().iniFile().string()));
    } catch (const std::exception& e) {
        // "<3>": an error for the journal (journalctl -p err).
        std::cerr << "<3>Service failed on start: " << e.what() << std::endl;
        return endProcess(1);
    }
}
