#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/date_time.h"
#include "config/config_types.h"

// How the files of a "File" task's remote folder are taken in turn.
enum class TSpecialSortOrder { UnSorted, SortByDates, SortByNames, SortByDays };

// The e-mail report of a task, from the SHD$TASKS columns of the same names.
struct TEMailRec {
    int32_t SEND_EMAIL = 0;
    std::string SMTPServer;
    int32_t SMTPPort = 0;
    std::string SMTPAccount;
    std::string SMTPPassword;
    std::string OwnEmailAddress;
    std::string EMailToAddress;
    std::string SubjectBeginTemplate;
    std::string BodyBeginTemplate;
};

// The folders of a "File" task.
struct TDirsRec {
    std::string ScriptDir;
    std::string ScriptDoneDir;
    TSpecialSortOrder LinkFilesOrder = TSpecialSortOrder::UnSorted;
};

// A database's connection settings and working windows, and one task's
// settings: handed from the database set to a database worker and from a
// worker to a task runner. A value; the receiver keeps its own copy.
struct TShdParams {
    std::string DBPath;  // connection string
    std::string DBLogin;
    std::string DBPass;
    int32_t BaseID = 0;  // number of the registration, used in log lines
    // Working window per weekday, 0 = Sunday .. 6 = Saturday; zero in a runner's copy.
    std::array<TTimeInterval, 7> WeekTime{};

    int32_t TaskID = 0;
    std::string TaskName;
    int32_t WorkType = 0;  // SH_TYPE: 0 event-driven, anything else time-driven
    int32_t TaskType = 0;  // TASK_TYPE: 0 SQL, 1 Script, 2 File
    std::string WorkText;  // TASK_CODE
    int32_t BackupDB = 0;
    std::string EventName;
    int32_t WaitTime = 0;
    DateTime TimeStart;
    DateTime TimeEnd;
    DateTime TimeNext;  // NEXT_TIME at load time; NULL reads as 0, due at once
    TEMailRec Email;
    TDirsRec Dirs;
};
