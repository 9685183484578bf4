#include "service/database_worker.h"

#include <cmath>

#include "common/clock.h"
#include "common/error_text.h"
#include "service/main_thread.h"
#include "service/service_log.h"

namespace tavrix {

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
    MainThread::post(std::move(delivery));
}

int64_t millisecondsOfDay(DateTime timeOfDay) {
    return std::llround(timeOfDay.days() * kMsPerDay);
}

}  // namespace

// Lets a reload queued on the main thread find its worker, or learn that the
// worker is gone.
struct DatabaseWorker::ReloadToken {
    std::recursive_mutex mutex;
    DatabaseWorker* owner = nullptr;
};

DatabaseWorker::DatabaseWorker()
    : EventAlerter(FDB, dispatchToMainThread,
                   [this](const std::string& name, int count) { eventAlerterEventAlert(name, count); }),
      Q(FDB, TRO),
      QTime(FDB, TRO),
      reloadToken_(std::make_shared<ReloadToken>()) {
    Q.setAutoStartTransaction(true);
    QTime.setAutoStartTransaction(true);
    QTime.setSql(kServerTimeSql);
    reloadToken_->owner = this;
}

DatabaseWorker::~DatabaseWorker() {
    {
        // Waits for a queued reload that is running now.
        std::lock_guard token(reloadToken_->mutex);
        reloadToken_->owner = nullptr;
    }
    EventAlerter.unregisterEvents();
    auto lock = lockWorker();
    try {
        stopTasks(true);
    } catch (...) {
    }
    try {
        disconnect();
    } catch (...) {
    }
}

std::unique_lock<std::mutex> DatabaseWorker::lockWorker() {
    MainThread::lock(workerMutex_);
    return std::unique_lock(workerMutex_, std::adopt_lock);
}

void DatabaseWorker::setDBParams(const TaskSettings& params) {
    auto lock = lockWorker();
    if (!getFinished()) stopTasks(true);
    dbParams_ = params;
    FDB.setDatabaseName(params.dbPath);
    FDB.setUser(params.dbLogin);
    FDB.setPassword(params.dbPass);
}

bool DatabaseWorker::isInWorkingWindow(const std::array<TimeInterval, 7>& weekTime, DateTime localTime) {
    // Whole milliseconds, so that 10:00:00 is 10:00 and not a hair before it.
    const DateTime::Parts p = localTime.parts();
    const int weekDay = DateTime::fromDate(p.year, p.month, p.day).dayOfWeek();
    const int64_t now = millisecondsOfDay(DateTime::fromTime(p.hour, p.minute, p.second, p.millisecond));
    const TimeInterval& window = weekTime[static_cast<size_t>(weekDay)];
    return millisecondsOfDay(window.timeFrom) <= now && now < millisecondsOfDay(window.timeTo);
}

void DatabaseWorker::checkWorkingTime() {
    auto lock = lockWorker();
    if (isInWorkingWindow(dbParams_.weekTime, Clock::current().now()))
        serveWindow();
    else
        closeWindow();
}

void DatabaseWorker::serveWindow() {
    try {
        if (!FDB.connected()) FDB.connect();
        probeServerTime();
        // The failed pass before ended the subscription of a loop that still runs.
        if (prevConnectError_ && !getFinished()) subscribeReload();
        startTasks(true);
        prevConnectError_ = false;
        return;
    } catch (...) {
        prevConnectError_ = true;
        writeLog(logPrefix() + " Start Error: " + messageOf(std::current_exception()));
    }
    // Runners and a running polling loop stay as they are; the next pass tries again.
    EventAlerter.unregisterEvents();
    try {
        disconnect();
    } catch (...) {
    }
}

void DatabaseWorker::closeWindow() {
    std::exception_ptr failure;
    try {
        stopTasks(true);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        disconnect();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) writeLog(logPrefix() + " Stop Error: " + messageOf(failure));
}

void DatabaseWorker::probeServerTime() {
    // The value is not used: the statement proves that the connection works.
    QTime.execute();
    QTime.close();
    if (TRO.active()) TRO.commit();
}

void DatabaseWorker::startDBTasks(bool startAlerter) {
    auto lock = lockWorker();
    startTasks(startAlerter);
}

void DatabaseWorker::stopDBTasks(bool stopAlerter) {
    auto lock = lockWorker();
    stopTasks(stopAlerter);
}

void DatabaseWorker::registerEvent() {
    auto lock = lockWorker();
    subscribeReload();
}

void DatabaseWorker::subscribeReload() {
    if (!EventAlerter.registered()) EventAlerter.registerEvents({kReloadEvent});
}

void DatabaseWorker::startTasks(bool startAlerter) {
    if (!getFinished()) return;  // loaded and polling already
    freeTasks();                 // what a loop that ended by itself left behind
    std::vector<std::unique_ptr<TaskRunner>> loaded;
    try {
        Q.close();
        Q.setSql(kLoadSql);
        try {
            Q.execute();
            for (; !Q.eof(); Q.next()) loaded.push_back(makeRunner());
        } catch (...) {
            try {
                finishLoadStatement();
            } catch (...) {
            }
            throw;
        }
        finishLoadStatement();
        if (startAlerter) subscribeReload();
    } catch (...) {
        // A load that fails part way leaves no runners behind, so that the
        // next load starts afresh and no task gets two runners.
        loaded.clear();
        throw;
    }
    tasks_ = std::move(loaded);
    execute();
}

void DatabaseWorker::finishLoadStatement() {
    Q.close();
    Q.setSql("");  // releases the statement
    if (TRO.active()) TRO.commit();
}

std::unique_ptr<TaskRunner> DatabaseWorker::makeRunner() {
    TaskSettings p;
    p.dbPath = dbParams_.dbPath;
    p.dbLogin = dbParams_.dbLogin;
    p.dbPass = dbParams_.dbPass;
    p.baseID = dbParams_.baseID;
    p.taskID = Q.field("ID").asInt();
    p.taskName = Q.field("NAME").asString();
    p.workType = Q.field("SH_TYPE").asInt();
    p.taskType = Q.field("TASK_TYPE").asInt();
    p.workText = Q.field("TASK_CODE").asString();
    p.backupDB = Q.field("BACKUP_DB").asInt();
    p.eventName = Q.field("EVENT_NAME").asString();
    p.timeNext = Q.field("NEXT_TIME").asDateTime();
    p.email.SEND_EMAIL = Q.field("SEND_EMAIL").asInt();
    p.email.smtpServer = Q.field("SMTPServer").asString();
    p.email.smtpPort = Q.field("SMTPPort").asInt();
    p.email.smtpAccount = Q.field("SMTPAccount").asString();
    p.email.smtpPassword = Q.field("SMTPPassword").asString();
    p.email.ownEmailAddress = Q.field("OwnEmailAddress").asString();
    p.email.eMailToAddress = Q.field("EMailToAddress").asString();
    p.email.subjectBeginTemplate = Q.field("SubjectBeginTemplate").asString();
    p.email.bodyBeginTemplate = Q.field("BodyBeginTemplate").asString();
    p.dirs.scriptDir = Q.field("ScriptDir").asString();
    p.dirs.scriptDoneDir = Q.field("ScriptDoneDir").asString();

    auto runner = std::make_unique<TaskRunner>();
    runner->setShdParams(p);  // an event-driven task subscribes here
    return runner;
}

void DatabaseWorker::stopTasks(bool stopAlerter) {
    if (stopAlerter) EventAlerter.unregisterEvents();
    terminateBGThread();
    freeTasks();
}

void DatabaseWorker::freeTasks() {
    // First to last; each waits for its run in progress.
    while (!tasks_.empty()) tasks_.erase(tasks_.begin());
}

void DatabaseWorker::doWork() {
    while (!getIsTerminated()) {
        const size_t count = tasks_.size();
        for (size_t i = 0; i < count; ++i) {
            if (getIsTerminated()) break;
            if (tasks_[i]->getIsTimeToStart()) tasks_[i]->execute();
        }
        sleepUnlessTerminated(kPollInterval);
    }
}

void DatabaseWorker::eventAlerterEventAlert(const std::string& /*name*/, int /*count*/) {
    // A reload further up the main thread's stack has not loaded yet: it
    // will see whatever this event announces.
    if (reloading_) return;
    std::unique_lock lock(workerMutex_, std::try_to_lock);
    if (lock) {
        reload();
        return;
    }
    // A pass holds the worker. Waiting for it inside this handler would hold
    // up whoever ends the SHD_RELOAD subscription, so the reload is queued.
    if (reloadQueued_) return;
    reloadQueued_ = true;
    std::shared_ptr<ReloadToken> token = reloadToken_;
    const bool queued = MainThread::post([token] {
        std::lock_guard guard(token->mutex);
        if (token->owner) token->owner->reloadWhenFree();
    });
    if (!queued) reloadQueued_ = false;
}

void DatabaseWorker::reloadWhenFree() {
    reloadQueued_ = false;
    if (reloading_) return;
    reloading_ = true;  // events delivered while we wait are covered by this reload
    auto lock = lockWorker();
    reload();
}

void DatabaseWorker::reload() {
    reloading_ = true;
    try {
        stopTasks(false);
        startTasks(false);
    } catch (...) {
        // The subscription stays; the next working-window pass loads again.
        writeLog(logPrefix() + " Reload Error: " + messageOf(std::current_exception()));
    }
    reloading_ = false;
}

size_t DatabaseWorker::taskCount() {
    auto lock = lockWorker();
    return tasks_.size();
}

DateTime DatabaseWorker::taskNextStartTime(size_t index) {
    auto lock = lockWorker();
    return tasks_.at(index)->nextStartTime();
}

bool DatabaseWorker::taskRunning(size_t index) {
    auto lock = lockWorker();
    return index < tasks_.size() && !tasks_[index]->getFinished();
}

void DatabaseWorker::beforeDisconnect() {
    for (fb::Query* query : {&Q, &QTime}) {
        try {
            const std::string sql = query->sql();
            query->setSql("");
            query->setSql(sql);
        } catch (...) {
        }
    }
    BackgroundWorker::beforeDisconnect();
}

}  // namespace tavrix
