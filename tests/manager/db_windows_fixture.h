#pragma once

#include <QString>
#include <memory>
#include <string>

#include "common/date_time.h"
#include "fb/database.h"
#include "tests/support/firebird_fixture.h"

namespace tavrix {

// A fresh database on the local server, with the scheduler tables unless
// told otherwise, and a connection of the test's own (WIN1251, dialect 3) to
// prepare rows and to look at what the windows stored.
class DbWindowsFixture {
  public:
    explicit DbWindowsFixture(bool withSchedulerTables = true);
    ~DbWindowsFixture();

    QString databaseName() const { return QString::fromStdString(temp_.connectionString()); }
    static QString user();
    static QString password();

    // A task row as the service would find it (the triggers add SHD$LAST).
    void addTask(int id, const QString& name, int shType = 1, const std::string& extraColumns = {},
                 const std::string& extraValues = {});
    // A run of a task; DURATION, N and SHD$LAST are filled by the database.
    void addRun(int id, DateTime start, DateTime end, const QString& result = "OK", int errorFlag = 0,
                int inserted = 0, int updated = 0, int deleted = 0);
    // Runs one statement in a transaction of its own and commits it.
    void execute(const std::string& sql);
    // The first column of the first row of a query, as text ("" for none or NULL).
    std::string scalar(const std::string& sql);
    QString scalarText(const std::string& sql);
    long long count(const std::string& table, const std::string& where = "1 = 1");

    fb::Database& db() { return *db_; }

  private:
    tavrix::test::TempDatabase temp_;
    std::unique_ptr<fb::Database> db_;
};

}  // namespace tavrix
