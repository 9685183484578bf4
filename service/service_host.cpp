#include "service/service_host.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stop_token>
#include <thread>

#include "common/clock.h"
#include "common/error_text.h"
#include "config/file_layout.h"
#include "config/ini_file.h"
#include "service/service_settings.h"
#include "service/service_log.h"

namespace tavrix {

namespace {

void reportFailure(std::string_view action, const std::string& message) {
    std::cerr << "<3>Service failed on " << action << ": " << message << std::endl;
}

// While it lives, asks the service manager every round for kWaitHint more
// time: the stop waits for runs in progress and does not cancel a running
// statement, so a long task must not make systemd kill the service.
class StopWaitHint {
  public:
    StopWaitHint() {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        if (!socket || !*socket) return;
        thread_ = std::jthread([](std::stop_token stop) {
            const auto extension = std::chrono::duration_cast<std::chrono::microseconds>(
                ServiceHost::kWaitHint);
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            while (!stop.stop_requested()) {
                notifyServiceManager("EXTEND_TIMEOUT_USEC=" + std::to_string(extension.count()));
                wake.wait_for(lock, stop, ServiceHost::kStatusInterval, [] { return false; });
            }
        });
    }

  private:
    std::jthread thread_;
};

}  // namespace

void notifyServiceManager(const std::string& state) {
    // Without NOTIFY_SOCKET this does nothing; a failure to reach systemd is
    // no reason to stop serving the databases.
    sd_notify(0, state.c_str());
}

ServiceHost::ServiceHost(std::string iniFileName) : iniFileName_(std::move(iniFileName)) {}

ServiceHost::~ServiceHost() {
    databases_.reset();
}

void ServiceHost::start() {
    databases_.reset();
    // The file roots and the script size limit, before any task can run.
    // Relative file roots and the default one lie beside Tavrix.ini, or in
    // the state folder when the installed Tavrix.ini is read.
    const std::filesystem::path iniPath = std::filesystem::absolute(iniFileName_);
    const FileLayout layout = currentFileLayout();
    const bool installedIni = layout.installed && iniPath == std::filesystem::absolute(layout.iniFile());
    ServiceSettings::setCurrent(
        ServiceSettings::read(IniFile(iniPath), installedIni ? layout.stateDir : iniPath.parent_path()));
    if (!metricsServer_) metricsServer_ = startMetricsServer(ServiceSettings::current()->metricsListen);
    databases_ = std::make_unique<DatabaseSet>();
    databases_->loadData(iniFileName_);
    writeLog("Service Started");
    active_ = true;
    ServiceMetrics::instance().setServiceUp(true);
}

void ServiceHost::serve() {
    databases_->start();
    while (active_) {
        try {
            reportStatus();
            Clock::current().sleepFor(kStatusInterval);
            processRequests();
        } catch (...) {
            writeLog("ServiceExecute exception: " + messageOf(std::current_exception()), LogSeverity::Error);
            Clock::current().sleepFor(kStatusInterval);
        }
    }
}

void ServiceHost::stop() {
    if (databases_) {
        databases_->stopDatabases();
        databases_.reset();  // stops the databases once more
    }
    active_ = false;
    ServiceMetrics::instance().setServiceUp(false);
    writeLog("Service Stopped");
}

void ServiceHost::request(ServiceControl code) {
    {
        std::lock_guard lock(controlMutex_);
        controls_.push_back(code);
    }
    controlArrived_.notify_all();
}

std::optional<ServiceControl> ServiceHost::nextControl(bool wait) {
    std::unique_lock lock(controlMutex_);
    if (wait) controlArrived_.wait(lock, [this] { return !controls_.empty(); });
    if (controls_.empty()) return std::nullopt;
    const ServiceControl code = controls_.front();
    controls_.pop_front();
    return code;
}

void ServiceHost::processRequests() {
    while (const std::optional<ServiceControl> code = nextControl(paused_ && active_)) handleControl(*code);
}

void ServiceHost::handleControl(ServiceControl code) {
    if (!active_) return;  // stopped already
    switch (code) {
        case ServiceControl::Stop: {
            // A stop ends a pause as well: systemd has no other way of stopping
            // a paused service than this request.
            paused_ = false;
            notifyServiceManager("STOPPING=1\nSTATUS=stopping");
            const StopWaitHint waitHint;
            try {
                stop();
            } catch (...) {
                reportFailure("stop", messageOf(std::current_exception()));
            }
            break;
        }
        case ServiceControl::Pause:
            paused_ = true;
            reportStatus();
            break;
        case ServiceControl::Continue:
            paused_ = false;
            reportStatus();
            break;
        case ServiceControl::Interrogate:
            reportStatus();
            break;
    }
}

void ServiceHost::reportStatus() {
    ServiceMetrics::instance().setServicePaused(paused_);
    notifyServiceManager(paused_ ? "STATUS=paused" : "STATUS=running");
}

int ServiceHost::runServiceThread() {
    notifyServiceManager("STATUS=starting");
    try {
        start();
    } catch (...) {
        reportFailure("start", messageOf(std::current_exception()));
        // The workers of the registrations read before the failure go with the set.
        databases_.reset();
        return 1;
    }

    notifyServiceManager("READY=1\nSTATUS=running");
    try {
        serve();
        return 0;
    } catch (...) {
        reportFailure("execute", messageOf(std::current_exception()));
    }
    notifyServiceManager("STOPPING=1\nSTATUS=stopping");
    try {
        stop();
    } catch (...) {
        reportFailure("stop", messageOf(std::current_exception()));
    }
    return 1;
}

}  // namespace tavrix
