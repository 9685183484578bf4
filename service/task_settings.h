#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/date_time.h"
#include "config/config_types.h"

namespace tavrix {

// How the files of a "File" task's remote folder are taken in turn.
enum class RemoteFileOrder { UnSorted, SortByDates, SortByNames, SortByDays };

// The e-mail report of a task, from the SHD$TASKS columns of the same names.
struct EmailSettings {
    int32_t SEND_EMAIL = 0;
    std::string smtpServer;
    int32_t smtpPort = 0;
    std::string smtpAccount;
    std::string smtpPassword;
    std::string ownEmailAddress;
    std::string eMailToAddress;
    std::string subjectBeginTemplate;
    std::string bodyBeginTemplate;
};

// The folders of a "File" task.
struct FileTaskFolders {
    std::string scriptDir;
    std::string scriptDoneDir;
    RemoteFileOrder linkFilesOrder = RemoteFileOrder::UnSorted;
};

// A database's connection settings and working windows, and one task's
// settings: handed from the database set to a database worker and from a
// worker to a task runner. A value; the receiver keeps its own copy.
struct TaskSettings {
    std::string dbPath;  // connection string
    std::string dbLogin;
    std::string dbPass;
    int32_t baseID = 0;  // number of the registration, used in log lines
    // Working window per weekday, 0 = Sunday .. 6 = Saturday; zero in a runner's copy.
    std::array<TimeInterval, 7> weekTime{};

    int32_t taskID = 0;
    std::string taskName;
    int32_t workType = 0;  // SH_TYPE: 0 event-driven, anything else time-driven
    int32_t taskType = 0;  // TASK_TYPE: 0 SQL, 1 Script, 2 File
    std::string workText;  // TASK_CODE
    int32_t backupDB = 0;
    std::string eventName;
    int32_t waitTime = 0;
    DateTime timeStart;
    DateTime timeEnd;
    DateTime timeNext;  // NEXT_TIME at load time; NULL reads as 0, due at once
    EmailSettings email;
    FileTaskFolders dirs;
};

}  // namespace tavrix
