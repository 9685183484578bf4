#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/date_time.h"
#include "service/notice_policy.h"

namespace prometheus {
class Registry;
class Exposer;
}  // namespace prometheus

namespace tavrix {

// The service's metrics, kept whether or not they are served, and the state
// /health tells. Labels: database (the connection string) and task (its ID).
//   tavrix_task_last_run_start_timestamp_seconds   gauge
//   tavrix_task_last_run_end_timestamp_seconds     gauge
//   tavrix_task_last_success_timestamp_seconds     gauge
//   tavrix_task_runs_total{outcome}                counter: "ok", "error"
//   tavrix_task_failures_total{outcome}            counter: the failed outcomes
//   tavrix_task_run_duration_seconds               histogram
//   tavrix_task_retries_total                      counter
//   tavrix_task_skipped_runs_total                 counter
//   tavrix_task_overdue                            gauge, 1 while overdue (ALARM_AFTER_MINUTES)
//   tavrix_database_connected{database}            gauge, 1 or 0
//   tavrix_service_up, tavrix_service_paused       gauges, 1 or 0
// Timestamps are Unix seconds of the server's times, as SHD$LOG keeps them.
// Every member is safe from any thread.
class ServiceMetrics {
  public:
    static ServiceMetrics& instance();
    ServiceMetrics();
    ~ServiceMetrics();
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    void runStarted(const std::string& database, int32_t taskId, DateTime start);
    // A logged run: outcome Succeeded or Failed.
    void runEnded(const std::string& database, int32_t taskId, RunOutcome outcome, DateTime start, DateTime end);
    void retried(const std::string& database, int32_t taskId);
    void skipped(const std::string& database, int32_t taskId);
    // ALARM_AFTER_MINUTES: the task's last success is older than its limit.
    void setOverdue(const std::string& database, int32_t taskId, bool overdue);

    // A registration's state as its worker's pass finds it: inside its window
    // and served (connected, its tasks loaded), inside and not served (why),
    // or outside its window (not looked at by /health).
    void databaseServed(int32_t registration, const std::string& database);
    void databaseNotServed(int32_t registration, const std::string& database, const std::string& why);
    void databaseOutsideWindow(int32_t registration, const std::string& database);
    // The registration's worker is gone (a reload, the stop).
    void databaseGone(int32_t registration);

    void setServiceUp(bool up);
    void setServicePaused(bool paused);

    // /health: true when every registration inside its window is served;
    // otherwise the reasons, one line each.
    bool healthy(std::vector<std::string>* reasons) const;

    std::shared_ptr<prometheus::Registry> registry() const;

  private:
    struct Families;
    struct Database {
        std::string name;
        bool inWindow = false;
        bool served = false;
        std::string why;
    };
    void setDatabase(int32_t registration, Database state);

    std::shared_ptr<prometheus::Registry> registry_;
    std::unique_ptr<Families> families_;
    mutable std::mutex mutex_;
    std::map<int32_t, Database> databases_;
};

// Serves /metrics (ServiceMetrics' registry, through prometheus-cpp's pull
// exposer) and /health at [Metrics] Listen (host:port). /health answers 200
// "OK" when ServiceMetrics::healthy, else 503 with the reasons, one a line.
class MetricsServer {
  public:
    // Throws std::runtime_error when the address cannot be listened on.
    explicit MetricsServer(const std::string& listen);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;
    // The port listened on (for a Listen with port 0).
    int port() const;

  private:
    std::unique_ptr<prometheus::Exposer> exposer_;
};

// For the service: the server of settings' [Metrics] Listen, or nullptr when
// it is not set or cannot be listened on (logged).
std::unique_ptr<MetricsServer> startMetricsServer(const std::string& listen);

}  // namespace tavrix
