#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/date_time.h"
#include "common/task_kinds.h"
#include "config/config_types.h"
#include "tasks/scheduled_task.h"

namespace tavrix {

// A task's e-mail report and File task folders, as the one reader of the
// tasks loads them.
using EmailSettings = TaskEmailReport;
using FileTaskFolders = TaskFileFolders;

// A registered database's settings: its connection, working windows and
// what the registration asks of the service. Handed from the database set to
// a database worker. A value; the receiver keeps its own copy.
struct DatabaseSettings {
    // How long a connect of the worker or of a runner waits for the server.
    static constexpr std::chrono::seconds kDefaultConnectTimeout{15};

    std::string dbPath;  // connection string
    std::string dbLogin;
    std::string dbPass;
    std::chrono::seconds connectTimeout = kDefaultConnectTimeout;
    int32_t registrationNumber = 0;  // n of DBPath_n in the configuration, used in log lines
    // Working window per weekday, 0 = Sunday .. 6 = Saturday.
    std::array<TimeInterval, 7> weekTime{};
    // KeepConnected_n: each runner keeps its connection from one run to the
    // next instead of connecting for every run.
    bool keepConnected = false;
    // KeepLogDays_n: the worker deletes SHD$LOG rows older than this many days once a day; 0 keeps all.
    int32_t keepLogDays = 0;
    // MaxParallelRuns_n: the database's runs going at once, at most, within
    // the service's bound; 0 sets no bound of its own.
    int32_t maxParallelRuns = 0;
    // SqlDialect_n and Charset_n: what the worker and the runners connect with.
    int32_t sqlDialect = 1;
    std::string charset = "NONE";
};

// One task's settings, with those of its database that its runs connect
// with: handed from a database worker to a task runner. A value; the runner
// keeps its own copy.
struct TaskSettings : DatabaseSettings, ScheduledTask {
    // The database has run requests (SHD$RUN_NOW): a run takes the task's requests and consumes them.
    bool runRequests = false;
    // Loaded tasks run after this one (AFTER_TASK): the log row of its final
    // attempt asks them to run, as AFTER_WHEN says.
    bool hasFollowers = false;
};

}  // namespace tavrix
