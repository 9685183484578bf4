/*
 * Collects the service's Prometheus metrics in one shared ServiceMetrics object and serves them
 * over HTTP. Each per-task call adds to or updates a series labelled by database name and task id,
 * and run counts also carry an outcome label. Database states are kept twice: as a connected
 * gauge, and in a map under mutex_ that healthy() reads to answer /health. MetricsServer starts
 * the exposer with answerHealth as civetweb's begin_request hook and registers the shared
 * registry, so one listener answers both /metrics and /health. startMetricsServer turns an empty
 * address or a failed start into no server.
 */
#include "service/metrics.h"

#include <civetweb.h>
#include <CivetServer.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "service/service_log.h"

namespace tavrix {

namespace {

using prometheus::Labels;

// Seconds since the Unix epoch as a double, so fractions of a second are kept.
double unixSeconds(DateTime time) {
    return std::chrono::duration<double>(time.toSystemTime().time_since_epoch()).count();
}

// For task 7 of database "main" this gives {database="main", task="7"}.
Labels taskLabels(const std::string& database, int32_t taskId) {
    return {{"database", database}, {"task", std::to_string(taskId)}};
}

// The labels come by value, so the caller's set stays as it was.
Labels withOutcome(Labels labels, const char* outcome) {
    labels.emplace("outcome", outcome);
    return labels;
}

// Upper bounds in seconds, from 0.1 s to one hour; a run of 45 s is counted in the 60 s bucket and
// every bucket above it.
const prometheus::Histogram::BucketBoundaries& durationBuckets() {
    static const prometheus::Histogram::BucketBoundaries buckets = {0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 3600};
    return buckets;
}

// /health, beside the exposer's /metrics on its server; every other address
// is the exposer's.
int answerHealth(mg_connection* connection) {
    // Returning 0 leaves the request to civetweb's normal handling, so every path other than
    // exactly "/health" reaches the exposer.
    const mg_request_info* request = mg_get_request_info(connection);
    if (!request || !request->local_uri || std::strcmp(request->local_uri, "/health") != 0) return 0;
    std::vector<std::string> reasons;
    const bool healthy = ServiceMetrics::instance().healthy(&reasons);
    // A healthy answer is "OK" and nothing else; an unhealthy one lists one reason per line.
    std::string body = healthy ? "OK\n" : "";
    for (const std::string& reason : reasons) body += reason + "\n";
    const int status = healthy ? 200 : 503;
    // Content-Length is the body's byte count and the connection is closed after the answer.
    mg_printf(connection,
              "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n"
              "Connection: close\r\n\r\n",
              status, healthy ? "OK" : "Service Unavailable", body.size());
    mg_write(connection, body.data(), body.size());
    // A non-zero return tells civetweb that the request has been answered here.
    return status;
}

}  // namespace

// Every family is registered once against the registry. Add with labels the family already holds
// returns the existing series, so repeated calls update rather than duplicate. up and pausedNow
// have no labels and are created here, so they exist, at 0, before any call sets them.
struct ServiceMetrics::Families {
    explicit Families(prometheus::Registry& registry)
        : lastStart(prometheus::BuildGauge()
                        .Name("tavrix_task_last_run_start_timestamp_seconds")
                        .Help("Start of the task's last run (Unix time)")
                        .Register(registry)),
          lastEnd(prometheus::BuildGauge()
                      .Name("tavrix_task_last_run_end_timestamp_seconds")
                      .Help("End of the task's last logged run (Unix time)")
                      .Register(registry)),
          lastSuccess(prometheus::BuildGauge()
                          .Name("tavrix_task_last_success_timestamp_seconds")
                          .Help("End of the task's last successful run (Unix time)")
                          .Register(registry)),
          runs(prometheus::BuildCounter()
                   .Name("tavrix_task_runs_total")
                   .Help("Logged runs of the task by outcome")
                   .Register(registry)),
          failures(prometheus::BuildCounter()
                       .Name("tavrix_task_failures_total")
                       .Help("Failed runs of the task by outcome")
                       .Register(registry)),
          duration(prometheus::BuildHistogram()
                       .Name("tavrix_task_run_duration_seconds")
                       .Help("Duration of the task's logged runs")
                       .Register(registry)),
          retries(prometheus::BuildCounter()
                      .Name("tavrix_task_retries_total")
                      .Help("Retries of failed runs of the task")
                      .Register(registry)),
          skipped(prometheus::BuildCounter()
                      .Name("tavrix_task_skipped_runs_total")
                      .Help("Due runs of the task that were left out")
                      .Register(registry)),
          overdue(prometheus::BuildGauge()
                      .Name("tavrix_task_overdue")
                      .Help("1 while the task's last success is older than its ALARM_AFTER_MINUTES")
                      .Register(registry)),
          connected(prometheus::BuildGauge()
                        .Name("tavrix_database_connected")
                        .Help("1 while the service is connected to the database and serves it")
                        .Register(registry)),
          service(prometheus::BuildGauge().Name("tavrix_service_up").Help("1 while the service runs").Register(registry)),
          paused(prometheus::BuildGauge()
                     .Name("tavrix_service_paused")
                     .Help("1 while the service is paused")
                     .Register(registry)),
          up(service.Add({})),
          pausedNow(paused.Add({})) {}

    prometheus::Family<prometheus::Gauge>& lastStart;
    prometheus::Family<prometheus::Gauge>& lastEnd;
    prometheus::Family<prometheus::Gauge>& lastSuccess;
    prometheus::Family<prometheus::Counter>& runs;
    prometheus::Family<prometheus::Counter>& failures;
    prometheus::Family<prometheus::Histogram>& duration;
    prometheus::Family<prometheus::Counter>& retries;
    prometheus::Family<prometheus::Counter>& skipped;
    prometheus::Family<prometheus::Gauge>& overdue;
    prometheus::Family<prometheus::Gauge>& connected;
    prometheus::Family<prometheus::Gauge>& service;
    prometheus::Family<prometheus::Gauge>& paused;
    prometheus::Gauge& up;
    prometheus::Gauge& pausedNow;
};

ServiceMetrics& ServiceMetrics::instance() {
    // A function-local static, built on first use; every caller shares this one registry.
    static ServiceMetrics metrics;
    return metrics;
}

ServiceMetrics::ServiceMetrics()
    : registry_(std::make_shared<prometheus::Registry>()), families_(std::make_unique<Families>(*registry_)) {}

ServiceMetrics::~ServiceMetrics() = default;

std::shared_ptr<prometheus::Registry> ServiceMetrics::registry() const {
    return registry_;
}

void ServiceMetrics::runStarted(const std::string& database, int32_t taskId, DateTime start) {
    // The gauge holds only the latest start; each run overwrites it.
    families_->lastStart.Add(taskLabels(database, taskId)).Set(unixSeconds(start));
}

void ServiceMetrics::runEnded(const std::string& database, int32_t taskId, RunOutcome outcome, DateTime start,
                              DateTime end) {
    const Labels labels = taskLabels(database, taskId);
    families_->lastEnd.Add(labels).Set(unixSeconds(end));
    // The DateTime difference is in days, so 0.001 days becomes 86.4 seconds; a negative
    // difference, from an end before the start, is observed as 0.
    families_->duration.Add(labels, durationBuckets()).Observe(std::max(0.0, (end - start) * 86400.0));
    // Only Failed counts as "error"; every other outcome counts as "ok" and moves the last-success
    // time.
    if (outcome == RunOutcome::Failed) {
        families_->runs.Add(withOutcome(labels, "error")).Increment();
        families_->failures.Add(withOutcome(labels, "error")).Increment();
    } else {
        families_->runs.Add(withOutcome(labels, "ok")).Increment();
        families_->lastSuccess.Add(labels).Set(unixSeconds(end));
        // A task that has an alarm is not overdue once it has run well.
        if (families_->overdue.Has(labels)) families_->overdue.Add(labels).Set(0);
    }
}

void ServiceMetrics::retried(const std::string& database, int32_t taskId) {
    families_->retries.Add(taskLabels(database, taskId)).Increment();
}

void ServiceMetrics::skipped(const std::string& database, int32_t taskId) {
    families_->skipped.Add(taskLabels(database, taskId)).Increment();
}

// Only this call creates a task's overdue series; runEnded resets it to 0 only where it already
// exists, so a task never passed here has no overdue series.
void ServiceMetrics::setOverdue(const std::string& database, int32_t taskId, bool overdue) {
    families_->overdue.Add(taskLabels(database, taskId)).Set(overdue ? 1 : 0);
}

void ServiceMetrics::setDatabase(int32_t registration, Database state) {
    // The gauge is keyed by name alone, so two registrations with the same name share one series.
    // The map is guarded because healthy() reads it from the web server's threads.
    families_->connected.Add({{"database", state.name}}).Set(state.served ? 1 : 0);
    std::lock_guard lock(mutex_);
    databases_[registration] = std::move(state);
}

void ServiceMetrics::databaseServed(int32_t registration, const std::string& database) {
    // In range and served: counts as healthy.
    setDatabase(registration, {database, true, true, ""});
}

void ServiceMetrics::databaseNotServed(int32_t registration, const std::string& database, const std::string& why) {
    // In range but not served: healthy() reports why.
    setDatabase(registration, {database, true, false, why});
}

void ServiceMetrics::databaseOutsideWindow(int32_t registration, const std::string& database) {
    // Outside its window the database is not served, yet healthy() passes over it.
    setDatabase(registration, {database, false, false, ""});
}

void ServiceMetrics::databaseGone(int32_t registration) {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        const auto it = databases_.find(registration);
        // An unknown registration changes nothing.
        if (it == databases_.end()) return;
        name = it->second.name;
        databases_.erase(it);
    }
    // The gauge is set after the lock is released; the series is kept at 0 rather than removed.
    families_->connected.Add({{"database", name}}).Set(0);
}

void ServiceMetrics::setServiceUp(bool up) {
    families_->up.Set(up ? 1 : 0);
}

void ServiceMetrics::setServicePaused(bool paused) {
    families_->pausedNow.Set(paused ? 1 : 0);
}

// Unhealthy when any database inside its window is not served; registration 3 named "sales"
// failing with "login failed" adds "Database_3 (sales) is not served: login failed". With no
// databases the answer is healthy.
bool ServiceMetrics::healthy(std::vector<std::string>* reasons) const {
    bool healthy = true;
    std::lock_guard lock(mutex_);
    for (const auto& [registration, state] : databases_) {
        if (!state.inWindow || state.served) continue;
        healthy = false;
        if (reasons)
            reasons->push_back("Database_" + std::to_string(registration) + " (" + state.name +
                               ") is not served: " + state.why);
    }
    return healthy;
}

MetricsServer::MetricsServer(const std::string& listen) {
    CivetCallbacks callbacks;
    callbacks.begin_request = answerHealth;
    try {
        // The options are copied by the server; the callbacks are too.
        exposer_ = std::make_unique<prometheus::Exposer>(std::vector<std::string>{"listening_ports", listen,
                                                                                 "num_threads", "2"},
                                                         &callbacks);
    } catch (const std::exception& e) {
        // The error names the address that could not be served.
        throw std::runtime_error("metrics cannot be served at " + listen + ": " + e.what());
    }
    // The exposer shares the registry, so every series that ServiceMetrics creates later also
    // appears on /metrics.
    exposer_->RegisterCollectable(ServiceMetrics::instance().registry());
}

MetricsServer::~MetricsServer() = default;

int MetricsServer::port() const {
    const std::vector<int> ports = exposer_->GetListeningPorts();
    // The first port the server listens on, or 0 when it has none.
    return ports.empty() ? 0 : ports.front();
}

std::unique_ptr<MetricsServer> startMetricsServer(const std::string& listen) {
    // An empty address turns metrics off. A failed start is logged, and the caller gets null and
    // runs without metrics.
    if (listen.empty()) return nullptr;
    try {
        return std::make_unique<MetricsServer>(listen);
    } catch (const std::exception& e) {
        writeLog(e.what(), LogSeverity::Error);
        return nullptr;
    }
}

}  // namespace tavrix
