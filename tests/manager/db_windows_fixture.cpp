#include "db_windows_fixture.h"

#include "fb/query.h"
#include "fb/transaction.h"
#include "manager/win1251.h"
#include "schema/dm_db_create.h"

TDbFixture::TDbFixture(bool withSchedulerTables) : FDb(FTemp.connect("WIN1251", 3)) {
    if (withSchedulerTables) TdmDBCreate().RunScript(*FDb, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
}

TDbFixture::~TDbFixture() = default;

QString TDbFixture::User() {
    return QString::fromStdString(tavrix::test::FbCredentials::get().user);
}

QString TDbFixture::Password() {
    return QString::fromStdString(tavrix::test::FbCredentials::get().password);
}

void TDbFixture::AddTask(int id, const QString& name, int shType, const std::string& extraColumns,
                         const std::string& extraValues) {
    fb::Transaction tr(*FDb, {"write", "nowait", "concurrency"});
    tr.start();
    fb::Query q(*FDb, tr);
    q.setSql("insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN" +
             (extraColumns.empty() ? "" : ", " + extraColumns) + ") values (?, ?, ?, 0, CURRENT_DATE, " +
             "CURRENT_DATE + 365" + (extraValues.empty() ? "" : ", " + extraValues) + ")");
    q.param(0).setInt(id);
    q.param(1).setString(UnicodeToWin1251(name, "NAME"));
    q.param(2).setInt(shType);
    q.execute();
    tr.commit();
}

void TDbFixture::AddRun(int id, DateTime start, DateTime end, const QString& result, int errorFlag, int inserted,
                        int updated, int deleted) {
    fb::Transaction tr(*FDb, {"write", "nowait", "concurrency"});
    tr.start();
    fb::Query q(*FDb, tr);
    q.setSql(
        "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, DELETED) "
        "values (?, ?, ?, ?, ?, ?, ?, ?)");
    q.param(0).setInt(id);
    q.param(1).setDateTime(start);
    q.param(2).setDateTime(end);
    q.param(3).setString(UnicodeToWin1251(result, "EXEC_RESULT"));
    q.param(4).setInt(errorFlag);
    q.param(5).setInt(inserted);
    q.param(6).setInt(updated);
    q.param(7).setInt(deleted);
    q.execute();
    tr.commit();
}

void TDbFixture::Execute(const std::string& sql) {
    fb::Transaction tr(*FDb, {"write", "nowait", "concurrency"});
    tr.start();
    fb::Query q(*FDb, tr);
    q.setSql(sql);
    q.execute();
    tr.commit();
}

std::string TDbFixture::Scalar(const std::string& sql) {
    fb::Transaction tr(*FDb, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(*FDb, tr);
    q.setSql(sql);
    q.execute();
    std::string value = q.eof() ? std::string() : q.field(size_t{0}).asString();
    q.close();
    tr.commit();
    return value;
}

QString TDbFixture::ScalarText(const std::string& sql) {
    return Win1251ToUnicode(Scalar(sql));
}

long long TDbFixture::Count(const std::string& table, const std::string& where) {
    return std::stoll(Scalar("select count(*) from " + table + " where " + where));
}
