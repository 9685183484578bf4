/*
 * Builds a connection of the test's own on a temporary database and gives tests small helpers to
 * seed scheduler rows and to read single values back. Each writer (addTask, addRun, execute) opens
 * its own write transaction with nowait and concurrency, runs one statement and commits, so
 * windows connecting separately can see the rows. scalar reads through a read-committed
 * transaction, and scalarText and count build on it. Text is converted to WIN1251 on the way in
 * and back to Unicode on the way out, to match the connection's character set.
 */
#include "db_windows_fixture.h"

#include "fb/query.h"
#include "fb/transaction.h"
#include "manager/win1251.h"
#include "schema/schema_installer.h"

namespace tavrix {

// temp_ is declared before db_, so the temporary database exists before connect runs in the
// initializer. The schema script runs only when scheduler tables are asked for.
DbWindowsFixture::DbWindowsFixture(bool withSchedulerTables) : db_(temp_.connect("WIN1251", 3)) {
    if (withSchedulerTables) SchemaInstaller().runScript(*db_, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
}

// Members are destroyed in reverse order, so db_ closes its connection before temp_ goes away.
DbWindowsFixture::~DbWindowsFixture() = default;

QString DbWindowsFixture::user() {
    return QString::fromStdString(tavrix::test::FbCredentials::get().user);
}

QString DbWindowsFixture::password() {
    return QString::fromStdString(tavrix::test::FbCredentials::get().password);
}

void DbWindowsFixture::addTask(int id, const QString& name, int shType, const std::string& extraColumns,
                               const std::string& extraValues) {
    fb::Transaction tr(*db_, {"write", "nowait", "concurrency"});
    tr.start();
    fb::Query q(*db_, tr);
    // Optional column and value lists are spliced in after a comma and must match in count and
    // order. For example, "TIME_INTERVAL" with "'00:15:00'" gives "..., END_RUN, TIME_INTERVAL)
    // values (?, ?, ?, 0, CURRENT_DATE, CURRENT_DATE + 365, '00:15:00')". The task starts inactive
    // and spans a year from today, and the extra values are raw SQL rather than parameters.
    q.setSql("insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN" +
             (extraColumns.empty() ? "" : ", " + extraColumns) + ") values (?, ?, ?, 0, CURRENT_DATE, " +
             "CURRENT_DATE + 365" + (extraValues.empty() ? "" : ", " + extraValues) + ")");
    q.param(0).setInt(id);
    // The name is converted to WIN1251 before binding because the connection uses that character
    // set.
    q.param(1).setString(unicodeToWin1251(name, "NAME"));
    q.param(2).setInt(shType);
    q.execute();
    tr.commit();
}

void DbWindowsFixture::addRun(int id, DateTime start, DateTime end, const QString& result, int errorFlag,
                              int inserted, int updated, int deleted) {
    fb::Transaction tr(*db_, {"write", "nowait", "concurrency"});
    tr.start();
    fb::Query q(*db_, tr);
    q.setSql(
        "insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, DELETED) "
        "values (?, ?, ?, ?, ?, ?, ?, ?)");
    q.param(0).setInt(id);
    q.param(1).setDateTime(start);
    q.param(2).setDateTime(end);
    q.param(3).setString(unicodeToWin1251(result, "EXEC_RESULT"));
    q.param(4).setInt(errorFlag);
    q.param(5).setInt(inserted);
    q.param(6).setInt(updated);
    q.param(7).setInt(deleted);
    q.execute();
    tr.commit();
}

void DbWindowsFixture::execute(const std::string& sql) {
    fb::Transaction tr(*db_, {"write", "nowait", "concurrency"});
    tr.start();
    fb::Query q(*db_, tr);
    q.setSql(sql);
    q.execute();
    tr.commit();
}

std::string DbWindowsFixture::scalar(const std::string& sql) {
    fb::Transaction tr(*db_, {"read", "nowait", "read_committed", "rec_version"});
    tr.start();
    fb::Query q(*db_, tr);
    q.setSql(sql);
    q.execute();
    // A query with no rows gives an empty string, since eof is checked before field 0 is read.
    std::string value = q.eof() ? std::string() : q.field(size_t{0}).asString();
    // The cursor is closed before the transaction commits.
    q.close();
    tr.commit();
    return value;
}

QString DbWindowsFixture::scalarText(const std::string& sql) {
    return win1251ToUnicode(scalar(sql));
}

long long DbWindowsFixture::count(const std::string& table, const std::string& where) {
    // where is pasted in as raw SQL, and the default "1 = 1" counts every row. count(*) always
    // returns one row, so stoll gets a number.
    return std::stoll(scalar("select count(*) from " + table + " where " + where));
}

}  // namespace tavrix
