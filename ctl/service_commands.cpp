// tavrixctl service: the scheduler service TavrixService, through the same
// seam the manager's Service tab uses (platform/service_manager.h,
// platform/service_status.h) and the service program's own /install and
// /uninstall.
#include <chrono>
#include <iostream>

#include "common/errors.h"
#include "common/text.h"
#include "ctl/command.h"
#include "ctl/interrupt.h"
#include "ctl/output.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/service_status.h"

namespace tavrix::ctl {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The service program's file name, looked up in the directory tavrixctl runs from.
constexpr char kServiceProgramFile[] = "TavrixSvc";
// How long the service program may run for /install or /uninstall before it counts as not ended.
constexpr milliseconds kServiceProgramWait{10000};
// The time limit for each systemctl call made here.
constexpr milliseconds kControlTimeout{10000};

// Exit statuses of 'service status', those of 'systemctl is-active'.
constexpr int kExitServiceRunning = 0;
constexpr int kExitServiceNotRunning = 3;
// Returned when the state is "unknown", that is, when neither the state query nor systemctl show
// gave an answer.
constexpr int kExitServiceUnknown = 4;

// Whether the service manager answers for the unit at all: a state read as
// "not found" may be only a systemctl that cannot reach systemd.
bool serviceManagerAnswers(std::string_view name) {
    // Runs systemctl show -p LoadState for the unit, searching PATH only when the program name has
    // no slash. It counts as an answer only when it exits successfully and prints a LoadState=
    // line; failing to run it counts as no answer.
    try {
        ProcessRequest request;
        request.program = systemctlProgram();
        request.searchPath = request.program.find('/') == std::string::npos;
        request.arguments = {"show", "-p", "LoadState", unitName(name)};
        request.timeout = kControlTimeout;
        request.killAtTimeout = true;
        const ProcessResult result = runProcess(request);
        return result.succeeded() && result.output.find("LoadState=") != std::string::npos;
    } catch (const std::exception&) {
        return false;  // no systemctl to run
    }
}

JsonValue serviceJson(std::string_view name) {
    // A positive state means systemd knows the unit; only when it is not positive is systemctl
    // asked whether it answers at all, so "unknown" is kept for when it does not.
    const ServiceInfo info = readServiceInfo(name);
    const int state = queryServiceState(name);
    const bool known = state > 0 || serviceManagerAnswers(name);
    JsonValue service = JsonValue::object();
    service.set("name", std::string(name));
    // The manager's test reads a unit file this user may not change as not
    // installed; here the file's existence, or systemd's knowing the unit, is what counts.
    const bool installed = findUnitFile(name).has_value() || state > 0;
    service.set("installed", installed);
    // There are three states: "unknown" when nothing answered, the state's text when systemd knows
    // the unit, and "not installed" otherwise.
    service.set("state", !known      ? std::string("unknown")
                         : state > 0 ? serviceStateText(state)
                                     : std::string("not installed"));
    service.set("state_number", state);
    // The version is given only when the service info starts with "installed"; otherwise it is
    // null.
    const bool readable = info.statusText.starts_with("installed");
    service.set("version", readable ? JsonValue(std::string(trimSpace(info.versionText))) : JsonValue());
    return service;
}

std::string serviceLine(const JsonValue& service) {
    // There are four wordings: no unit file and state unknown; not installed; installed but not
    // known to systemd (a unit file with state "not installed"); and installed with its state. The
    // version follows when there is one.
    std::string line = service["name"].asString() + ": ";
    const std::string state = service["state"].asString();
    if (!service["installed"].asBool())
        line += state == "unknown" ? "no unit file found, state unknown" : "not installed";
    else
        line += "installed, " + (state == "not installed" ? std::string("not known to systemd") : state);
    if (!service["version"].isNull() && !service["version"].asString().empty())
        line += ", " + service["version"].asString();
    return line;
}

// As 'systemctl is-active' exits for the scheduler: a paused service is active.
int statusExit(const JsonValue& scheduler) {
    // Unknown exits with 4, running or paused with 0, and any other state with 3.
    if (scheduler["state"].asString() == "unknown") return kExitServiceUnknown;
    const int state = scheduler["state_number"].asInt();
    return state == kServiceStateRunning || state == kServiceStatePaused ? kExitServiceRunning
                                                                         : kExitServiceNotRunning;
}

int showStatus(Context& context, const Arguments&) {
    JsonValue status = JsonValue::object();
    // Both services are reported, but only the scheduler decides the exit status.
    status.set("scheduler", serviceJson(kSchedulerServiceName));
    status.set("firebird", serviceJson(firebirdServiceName()));
    if (context.json) {
        context.out << status.dump() << "\n";
    } else {
        context.out << serviceLine(status["scheduler"]) << "\n" << serviceLine(status["firebird"]) << "\n";
    }
    return statusExit(status["scheduler"]);
}

// The service program beside tavrixctl, as the manager starts the one beside itself.
int runServiceProgram(Context& context, const std::string& switchWord) {
    ProcessRequest request;
    // The program is taken from programDir and is not searched for on PATH.
    request.program = (context.programDir / kServiceProgramFile).string();
    request.arguments = {switchWord};
    request.timeout = kServiceProgramWait;
    const ProcessResult result = runProcess(request);
    // Its output and error output are passed on first, so they show even when the checks below
    // throw.
    context.out << result.output;
    context.err << result.errorOutput;
    // Not ending within the wait, or ending by a signal, is an error; otherwise exit status 0
    // means success and any other status means failure.
    if (!result.finished)
        throw UserError(request.program + " " + switchWord + " did not end within " +
                        std::to_string(kServiceProgramWait.count() / 1000) + " s");
    if (result.termSignal)
        throw UserError(request.program + " was ended by signal " + std::to_string(result.termSignal));
    return result.exitStatus == 0 ? kExitSuccess : kExitFailure;
}

// Waits until the state is one of the wanted; the state last read.
int waitForState(std::initializer_list<int> wanted, milliseconds timeout) {
    // Polls every 250 ms until a wanted state appears, the deadline passes or an interrupt comes;
    // a zero timeout reads the state once. The last state read is returned in every case, so the
    // caller can report what it found.
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        const int state = queryServiceState(kSchedulerServiceName);
        for (int w : wanted)
            if (state == w) return state;
        if (steady_clock::now() >= deadline) return state;
        if (Interrupts::sleepFor(milliseconds(250))) return state;
    }
}

milliseconds waitOption(const Arguments& arguments) {
    // --wait takes 0 to 3600 seconds and defaults to 10 when absent: --wait 30 gives 30000 ms.
    return milliseconds(1000LL * arguments.intValue("wait", 0, 3600).value_or(10));
}

const OptionRule kWaitOption{"wait", "SECONDS", "how long to wait for the new state (default 10)"};

int reportState(Context& context, int state, int wanted) {
    // The state is printed before the check, so a failure still shows what state the service is
    // in.
    context.out << kSchedulerServiceName << ": " << serviceStateText(state) << "\n";
    if (state == wanted) return kExitSuccess;
    throw UserError(std::string(kSchedulerServiceName) + " is " + serviceStateText(state) + ", not " +
                    serviceStateText(wanted) + ", after the wait (see journalctl -u " +
                    unitName(kSchedulerServiceName) + ")");
}

int startScheduler(Context& context, const Arguments& arguments) {
    const milliseconds wait = waitOption(arguments);  // every option checked before acting
    startService(kSchedulerServiceName);
    return reportState(context, waitForState({kServiceStateRunning}, wait), kServiceStateRunning);
}

int stopScheduler(Context& context, const Arguments& arguments) {
    const milliseconds wait = waitOption(arguments);
    stopService(kSchedulerServiceName);
    // NotFound ends the wait, since the unit may be gone, but reportState still expects Stopped,
    // so NotFound is reported as an error.
    return reportState(context, waitForState({kServiceStateStopped, kServiceStateNotFound}, wait),
                       kServiceStateStopped);
}

// Stop, then start: the service reads Tavrix.ini when it starts.
int restartScheduler(Context& context, const Arguments& arguments) {
    const milliseconds wait = waitOption(arguments);
    stopService(kSchedulerServiceName);
    // The start comes only after a stop that ended in Stopped or NotFound; if the wait ends in any
    // other state, that state is reported as an error and no start is tried.
    const int stopped = waitForState({kServiceStateStopped, kServiceStateNotFound}, wait);
    if (stopped != kServiceStateStopped && stopped != kServiceStateNotFound)
        return reportState(context, stopped, kServiceStateStopped);
    startService(kSchedulerServiceName);
    return reportState(context, waitForState({kServiceStateRunning}, wait), kServiceStateRunning);
}

// Pause and continue are the signals the service takes for them; systemd
// hands them to its main process.
int signalScheduler(Context& context, const Arguments& arguments, const char* signalName, int wanted) {
    const milliseconds wait = waitOption(arguments);
    // systemctl kill sends the signal to the unit's main process only and waits at most
    // kControlTimeout.
    systemctl(
        {"kill", "--kill-whom=main", std::string("--signal=") + signalName, unitName(kSchedulerServiceName)},
        kControlTimeout);
    return reportState(context, waitForState({wanted}, wait), wanted);
}

int pauseScheduler(Context& context, const Arguments& arguments) {
    // SIGUSR1 pauses and SIGUSR2 continues; each then waits for Paused or Running in turn.
    return signalScheduler(context, arguments, "SIGUSR1", kServiceStatePaused);
}

int continueScheduler(Context& context, const Arguments& arguments) {
    return signalScheduler(context, arguments, "SIGUSR2", kServiceStateRunning);
}

int installScheduler(Context& context, const Arguments&) {
    return runServiceProgram(context, "/install");
}

int uninstallScheduler(Context& context, const Arguments&) {
    // The service is stopped first only when its state is Running; the service program's
    // /uninstall then removes the unit.
    if (queryServiceState(kSchedulerServiceName) == kServiceStateRunning) stopService(kSchedulerServiceName);
    return runServiceProgram(context, "/uninstall");
}

}  // namespace

std::vector<Command> serviceCommands() {
    // Each entry gives the command words, an empty string, the help text, its options, a flag set
    // only for status, and the handler.
    return {
        {"service status",
         "",
         "the state and version of the scheduler service and of the Firebird server; exits as "
         "'systemctl is-active' does for the scheduler: 0 running (or paused), 3 not running, 4 unknown",
         {},
         true,
         showStatus},
        {"service install",
         "",
         "install the service program beside tavrixctl as the systemd unit",
         {},
         false,
         installScheduler},
        {"service uninstall",
         "",
         "stop the service if it runs and remove its unit",
         {},
         false,
         uninstallScheduler},
        {"service start",
         "",
         "start the service and wait until it runs",
         {kWaitOption},
         false,
         startScheduler},
        {"service stop",
         "",
         "stop the service and wait until it has stopped",
         {kWaitOption},
         false,
         stopScheduler},
        {"service restart",
         "",
         "stop the service, then start it and wait until it runs (it reads Tavrix.ini as it starts)",
         {kWaitOption},
         false,
         restartScheduler},
        {"service pause",
         "",
         "pause the service: no new runs until continue",
         {kWaitOption},
         false,
         pauseScheduler},
        {"service continue", "", "continue a paused service", {kWaitOption}, false, continueScheduler},
    };
}

}  // namespace tavrix::ctl
