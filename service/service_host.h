#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/database_set.h"
#include "service/metrics.h"

namespace tavrix {

// Requests of the service manager, as the service thread receives them.
enum class ServiceControl { Stop, Pause, Continue, Interrogate };

// The service TavrixService. It owns the database set while it runs: creates
// and loads it at the start, sets it going, and stops and frees it at the
// stop. It does no scheduling of its own; it keeps the service manager
// informed (sd_notify: READY=1, STATUS=..., STOPPING=1) and reacts to its
// requests. Its handlers run on the service thread (runServiceThread); the
// requests arrive from any thread through request.
class ServiceHost {
  public:
    static constexpr std::string_view kServiceName = "TavrixService";
    static constexpr std::string_view kDisplayName = "Tavrix Service";
    // The status loop's round.
    static constexpr std::chrono::milliseconds kStatusInterval{2000};
    // How much longer the service manager is asked to wait, again and again,
    // while the stop waits for runs in progress.
    static constexpr std::chrono::milliseconds kWaitHint{5000};

    // iniFileName: the configuration file that the start loads.
    explicit ServiceHost(std::string iniFileName);
    // Frees the database set if it is still there.
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Reads the service settings (ServiceSettings: the file roots and the
    // script size limit) of the configuration file, creates and loads the
    // database set, then logs "Service Started". A failure reaches the
    // caller; the start has then not happened.
    void start();
    // Sets the database set going, then runs the status loop until a stop
    // request has been carried out.
    void serve();
    // Stops and frees the database set, then logs "Service Stopped".
    void stop();

    // Hands a request to the service thread; callable from any thread. The
    // status loop takes the requests once per round.
    void request(ServiceControl code);

    // The service thread's life: start, run, stop. A failed start is written
    // to standard error as "Service failed on start: <text>". Returns the
    // process's exit status: 0 after a stop, 1 after a failed start.
    int runServiceThread();

    bool active() const { return active_; }

  private:
    // Carries out the requests that have arrived. While the service is
    // paused it waits for the next one, so the status loop stands still.
    void processRequests();
    void handleControl(ServiceControl code);
    std::optional<ServiceControl> nextControl(bool wait);
    void reportStatus();

    const std::string iniFileName_;
    std::unique_ptr<DatabaseSet> databases_;
    std::unique_ptr<MetricsServer> metricsServer_;  // [Metrics] Listen; none when off
    bool active_ = false;
    bool paused_ = false;

    std::mutex controlMutex_;
    std::condition_variable controlArrived_;
    std::deque<ServiceControl> controls_;
};

// Tells the service manager about the service (sd_notify); does nothing when
// the service was not started by one (NOTIFY_SOCKET unset).
void notifyServiceManager(const std::string& state);

}  // namespace tavrix
