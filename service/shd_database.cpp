#include "service/shd_database.h"

#include <cmath>

#include "common/clock.h"
#include "common/error_text.h"
#include "service/main_thread.h"
#include "service/service_log.h"

namespace {

const char* const kServerTimeSql = "SELECT CAST('NOW' AS DATE) from RDB$DATABASE";

const char* const kLoadSql =
    "select ST.ID, ST.NAME, ST.SH_TYPE, ST.TASK_ACTIVE, ST.FIRST_RUN, ST.END_RUN, ST.EVENT_NAME, "
    "ST.TASK_TYPE, "
    "ST.BACKUP_DB, ST.TASK_CODE, shl.next_time, ST.SEND_EMAIL, ST.SMTPServer, ST.SMTPPort, ST. SMTPAccount, "
    "ST.SMTPPassword, ST.OwnEmailAddress, ST.EMailToAddress, ST.SubjectBeginTemplate, ST.BodyBeginTemplate, "
    "ST.ScriptDir, ST.ScriptDoneDir from SHD$TASKS ST inner join shd$last shl on (shl.id = st.id) where "
    "st.task_active = 1 and st.id > -1 and st.first_run <= 'NOW' and st.end_run >= 'NOW' order by shl.id";

const char* const kReloadEvent = "SHD_RELOAD";

constexpr int64_t kMsPerDay = 86400000;

void dispatchToMainThread(std::function<void()> delivery) {
    TMainThread::Post(std::move(delivery));
}

int64_t millisecondsOfDay(DateTime timeOfDay) {
    return std::llround(timeOfDay.days() * kMsPerDay);
}

}  // namespace

// Lets a reload queued on the main thread find its worker, or learn that the
// worker is gone.
struct TShdDatabase::ReloadToken {
    std::recursive_mutex mutex;
    TShdDatabase* owner = nullptr;
};

TShdDatabase::TShdDatabase()
    : EventAlerter(FDB, dispatchToMainThread,
                   [this](const std::string& name, int count) { EventAlerterEventAlert(name, count); }),
      Q(FDB, TRO),
      QTime(FDB, TRO),
      FReloadToken(std::make_shared<ReloadToken>()) {
    Q.setAutoStartTransaction(true);
    QTime.setAutoStartTransaction(true);
    QTime.setSql(kServerTimeSql);
    FReloadToken->owner = this;
}

TShdDatabase::~TShdDatabase() {
    {
        // Waits for a queued reload that is running now.
        std::lock_guard token(FReloadToken->mutex);
        FReloadToken->owner = nullptr;
    }
    EventAlerter.unregisterEvents();
    auto lock = LockWorker();
    try {
        StopTasks(true);
    } catch (...) {
    }
    try {
        Disconnect();
    } catch (...) {
    }
}

std::unique_lock<std::mutex> TShdDatabase::LockWorker() {
    TMainThread::Lock(FWorkerMutex);
    return std::unique_lock(FWorkerMutex, std::adopt_lock);
}

void TShdDatabase::SetDBParams(const TShdParams& params) {
    auto lock = LockWorker();
    if (!GetFinished()) StopTasks(true);
    FDBParams = params;
    FDB.setDatabaseName(params.DBPath);
    FDB.setUser(params.DBLogin);
    FDB.setPassword(params.DBPass);
}

bool TShdDatabase::IsInWorkingWindow(const std::array<TTimeInterval, 7>& weekTime, DateTime localTime) {
    // Whole milliseconds, so that 10:00:00 is 10:00 and not a hair before it.
    const DateTime::Parts p = localTime.parts();
    const int weekDay = DateTime::fromDate(p.year, p.month, p.day).dayOfWeek();
    const int64_t now = millisecondsOfDay(DateTime::fromTime(p.hour, p.minute, p.second, p.millisecond));
    const TTimeInterval& window = weekTime[static_cast<size_t>(weekDay)];
    return millisecondsOfDay(window.TimeFrom) <= now && now < millisecondsOfDay(window.TimeTo);
}

void TShdDatabase::CheckWorkingTime() {
    auto lock = LockWorker();
    if (IsInWorkingWindow(FDBParams.WeekTime, Clock::current().now()))
        ServeWindow();
    else
        CloseWindow();
}

void TShdDatabase::ServeWindow() {
    try {
        if (!FDB.connected()) FDB.connect();
        ProbeServerTime();
        // The failed pass before ended the subscription of a loop that still runs.
        if (FPrevConnectError && !GetFinished()) SubscribeReload();
        StartTasks(true);
        FPrevConnectError = false;
        return;
    } catch (...) {
        FPrevConnectError = true;
        WriteLog(LogPrefix() + " Start Error: " + MessageOf(std::current_exception()));
    }
    // Runners and a running polling loop stay as they are; the next pass tries again.
    EventAlerter.unregisterEvents();
    try {
        Disconnect();
    } catch (...) {
    }
}

void TShdDatabase::CloseWindow() {
    std::exception_ptr failure;
    try {
        StopTasks(true);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        Disconnect();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) WriteLog(LogPrefix() + " Stop Error: " + MessageOf(failure));
}

void TShdDatabase::ProbeServerTime() {
    // The value is not used: the statement proves that the connection works.
    QTime.execute();
    QTime.close();
    if (TRO.active()) TRO.commit();
}

void TShdDatabase::StartDBTasks(bool StartAlerter) {
    auto lock = LockWorker();
    StartTasks(StartAlerter);
}

void TShdDatabase::StopDBTasks(bool StopAlerter) {
    auto lock = LockWorker();
    StopTasks(StopAlerter);
}

void TShdDatabase::RegisterEvent() {
    auto lock = LockWorker();
    SubscribeReload();
}

void TShdDatabase::SubscribeReload() {
    if (!EventAlerter.registered()) EventAlerter.registerEvents({kReloadEvent});
}

void TShdDatabase::StartTasks(bool startAlerter) {
    if (!GetFinished()) return;  // loaded and polling already
    FreeTasks();                 // what a loop that ended by itself left behind
    std::vector<std::unique_ptr<TBGTask>> loaded;
    try {
        Q.close();
        Q.setSql(kLoadSql);
        try {
            Q.execute();
            for (; !Q.eof(); Q.next()) loaded.push_back(MakeRunner());
        } catch (...) {
            try {
                FinishLoadStatement();
            } catch (...) {
            }
            throw;
        }
        FinishLoadStatement();
        if (startAlerter) SubscribeReload();
    } catch (...) {
        // A load that fails part way leaves no runners behind, so that the
        // next load starts afresh and no task gets two runners.
        loaded.clear();
        throw;
    }
    FTasks = std::move(loaded);
    Execute();
}

void TShdDatabase::FinishLoadStatement() {
    Q.close();
    Q.setSql("");  // releases the statement
    if (TRO.active()) TRO.commit();
}

std::unique_ptr<TBGTask> TShdDatabase::MakeRunner() {
    TShdParams p;
    p.DBPath = FDBParams.DBPath;
    p.DBLogin = FDBParams.DBLogin;
    p.DBPass = FDBParams.DBPass;
    p.BaseID = FDBParams.BaseID;
    p.TaskID = Q.field("ID").asInt();
    p.TaskName = Q.field("NAME").asString();
    p.WorkType = Q.field("SH_TYPE").asInt();
    p.TaskType = Q.field("TASK_TYPE").asInt();
    p.WorkText = Q.field("TASK_CODE").asString();
    p.BackupDB = Q.field("BACKUP_DB").asInt();
    p.EventName = Q.field("EVENT_NAME").asString();
    p.TimeNext = Q.field("NEXT_TIME").asDateTime();
    p.Email.SEND_EMAIL = Q.field("SEND_EMAIL").asInt();
    p.Email.SMTPServer = Q.field("SMTPServer").asString();
    p.Email.SMTPPort = Q.field("SMTPPort").asInt();
    p.Email.SMTPAccount = Q.field("SMTPAccount").asString();
    p.Email.SMTPPassword = Q.field("SMTPPassword").asString();
    p.Email.OwnEmailAddress = Q.field("OwnEmailAddress").asString();
    p.Email.EMailToAddress = Q.field("EMailToAddress").asString();
    p.Email.SubjectBeginTemplate = Q.field("SubjectBeginTemplate").asString();
    p.Email.BodyBeginTemplate = Q.field("BodyBeginTemplate").asString();
    p.Dirs.ScriptDir = Q.field("ScriptDir").asString();
    p.Dirs.ScriptDoneDir = Q.field("ScriptDoneDir").asString();

    auto runner = std::make_unique<TBGTask>();
    runner->SetShdParams(p);  // an event-driven task subscribes here
    return runner;
}

void TShdDatabase::StopTasks(bool stopAlerter) {
    if (stopAlerter) EventAlerter.unregisterEvents();
    TerminateBGThread();
    FreeTasks();
}

void TShdDatabase::FreeTasks() {
    // First to last; each waits for its run in progress.
    while (!FTasks.empty()) FTasks.erase(FTasks.begin());
}

void TShdDatabase::DoWork() {
    while (!GetIsTerminated()) {
        const size_t count = FTasks.size();
        for (size_t i = 0; i < count; ++i) {
            if (GetIsTerminated()) break;
            if (FTasks[i]->GetIsTimeToStart()) FTasks[i]->Execute();
        }
        SleepUnlessTerminated(kPollInterval);
    }
}

void TShdDatabase::EventAlerterEventAlert(const std::string& /*name*/, int /*count*/) {
    // A reload further up the main thread's stack has not loaded yet: it
    // will see whatever this event announces.
    if (FReloading) return;
    std::unique_lock lock(FWorkerMutex, std::try_to_lock);
    if (lock) {
        Reload();
        return;
    }
    // A pass holds the worker. Waiting for it inside this handler would hold
    // up whoever ends the SHD_RELOAD subscription, so the reload is queued.
    if (FReloadQueued) return;
    FReloadQueued = true;
    std::shared_ptr<ReloadToken> token = FReloadToken;
    const bool queued = TMainThread::Post([token] {
        std::lock_guard guard(token->mutex);
        if (token->owner) token->owner->ReloadWhenFree();
    });
    if (!queued) FReloadQueued = false;
}

void TShdDatabase::ReloadWhenFree() {
    FReloadQueued = false;
    if (FReloading) return;
    FReloading = true;  // events delivered while we wait are covered by this reload
    auto lock = LockWorker();
    Reload();
}

void TShdDatabase::Reload() {
    FReloading = true;
    try {
        StopTasks(false);
        StartTasks(false);
    } catch (...) {
        // The subscription stays; the next working-window pass loads again.
        WriteLog(LogPrefix() + " Reload Error: " + MessageOf(std::current_exception()));
    }
    FReloading = false;
}

size_t TShdDatabase::TaskCount() {
    auto lock = LockWorker();
    return FTasks.size();
}

DateTime TShdDatabase::TaskNextStartTime(size_t index) {
    auto lock = LockWorker();
    return FTasks.at(index)->NextStartTime();
}

bool TShdDatabase::TaskRunning(size_t index) {
    auto lock = LockWorker();
    return index < FTasks.size() && !FTasks[index]->GetFinished();
}

void TShdDatabase::BeforeDisconnect() {
    for (fb::Query* query : {&Q, &QTime}) {
        try {
            const std::string sql = query->sql();
            query->setSql("");
            query->setSql(sql);
        } catch (...) {
        }
    }
    TBGQuery::BeforeDisconnect();
}
