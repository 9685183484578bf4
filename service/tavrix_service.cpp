#include "service/tavrix_service.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <thread>

#include "common/clock.h"
#include "common/error_text.h"
#include "service/service_log.h"

namespace {

void ReportFailure(std::string_view action, const std::string& message) {
    std::cerr << "Service failed on " << action << ": " << message << std::endl;
}

// While it lives, asks the service manager every round for kWaitHint more
// time: the stop waits for runs in progress and does not cancel a running
// statement, so a long task must not make systemd kill the service.
class TStopWaitHint {
  public:
    TStopWaitHint() {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        if (!socket || !*socket) return;
        FThread = std::jthread([](std::stop_token stop) {
            const auto extension = std::chrono::duration_cast<std::chrono::microseconds>(
                TTavrixService::kWaitHint);
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            while (!stop.stop_requested()) {
                NotifyServiceManager("EXTEND_TIMEOUT_USEC=" + std::to_string(extension.count()));
                wake.wait_for(lock, stop, TTavrixService::kStatusInterval, [] { return false; });
            }
        });
    }

  private:
    std::jthread FThread;
};

}  // namespace

void NotifyServiceManager(const std::string& state) {
    // Without NOTIFY_SOCKET this does nothing; a failure to reach systemd is
    // no reason to stop serving the databases.
    sd_notify(0, state.c_str());
}

TTavrixService::TTavrixService(std::string iniFileName) : FIniFileName(std::move(iniFileName)) {}

TTavrixService::~TTavrixService() {
    FDBCollect.reset();
}

void TTavrixService::ServiceStart(bool& Started) {
    FDBCollect.reset();
    FDBCollect = std::make_unique<TDBCollection>();
    FDBCollect->LoadData(FIniFileName);
    WriteLog("Service Started");
    active = true;
    Started = true;
}

void TTavrixService::ServiceExecute() {
    FDBCollect->Execute();
    while (active) {
        try {
            ReportStatus();
            Clock::current().sleepFor(kStatusInterval);
            ProcessRequests();
        } catch (...) {
            WriteLog("ServiceExecute exception: " + MessageOf(std::current_exception()));
            Clock::current().sleepFor(kStatusInterval);
        }
    }
}

void TTavrixService::ServiceStop(bool& Stopped) {
    if (FDBCollect) {
        FDBCollect->StopDatabases();
        FDBCollect.reset();  // stops the databases once more
    }
    Stopped = true;
    active = false;
    WriteLog("Service Stopped");
}

void TTavrixService::ServiceController(TServiceControl code) {
    {
        std::lock_guard lock(FControlMutex);
        FControls.push_back(code);
    }
    FControlArrived.notify_all();
}

std::optional<TServiceControl> TTavrixService::NextControl(bool wait) {
    std::unique_lock lock(FControlMutex);
    if (wait) FControlArrived.wait(lock, [this] { return !FControls.empty(); });
    if (FControls.empty()) return std::nullopt;
    const TServiceControl code = FControls.front();
    FControls.pop_front();
    return code;
}

void TTavrixService::ProcessRequests() {
    while (const std::optional<TServiceControl> code = NextControl(FPaused && active)) HandleControl(*code);
}

void TTavrixService::HandleControl(TServiceControl code) {
    if (!active) return;  // stopped already
    switch (code) {
        case TServiceControl::Stop: {
            // A stop ends a pause as well: systemd has no other way of stopping
            // a paused service than this request.
            FPaused = false;
            NotifyServiceManager("STOPPING=1\nSTATUS=stopping");
            const TStopWaitHint waitHint;
            bool stopped = true;
            try {
                ServiceStop(stopped);
            } catch (...) {
                ReportFailure("stop", MessageOf(std::current_exception()));
            }
            break;
        }
        case TServiceControl::Pause:
            FPaused = true;
            ReportStatus();
            break;
        case TServiceControl::Continue:
            FPaused = false;
            ReportStatus();
            break;
        case TServiceControl::Interrogate:
            ReportStatus();
            break;
    }
}

void TTavrixService::ReportStatus() {
    NotifyServiceManager(FPaused ? "STATUS=paused" : "STATUS=running");
}

int TTavrixService::RunServiceThread() {
    NotifyServiceManager("STATUS=starting");
    bool started = false;
    try {
        ServiceStart(started);
    } catch (...) {
        ReportFailure("start", MessageOf(std::current_exception()));
        started = false;
    }
    if (!started) {
        // The workers of the registrations read before the failure go with the set.
        FDBCollect.reset();
        return 1;
    }

    NotifyServiceManager("READY=1\nSTATUS=running");
    try {
        ServiceExecute();
        return 0;
    } catch (...) {
        ReportFailure("execute", MessageOf(std::current_exception()));
    }
    NotifyServiceManager("STOPPING=1\nSTATUS=stopping");
    try {
        bool stopped = true;
        ServiceStop(stopped);
    } catch (...) {
        ReportFailure("stop", MessageOf(std::current_exception()));
    }
    return 1;
}
