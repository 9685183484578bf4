#pragma once

#include <QString>
#include <memory>
#include <string>

#include "common/date_time.h"
#include "fb/database.h"
#include "tests/support/firebird_fixture.h"

// A fresh database on the local server, with the scheduler tables unless
// told otherwise, and a connection of the test's own (WIN1251, dialect 3) to
// prepare rows and to look at what the windows stored.
class TDbFixture {
  public:
    explicit TDbFixture(bool withSchedulerTables = true);
    ~TDbFixture();

    QString DatabaseName() const { return QString::fromStdString(FTemp.connectionString()); }
    static QString User();
    static QString Password();

    // A task row as the service would find it (the triggers add SHD$LAST).
    void AddTask(int id, const QString& name, int shType = 1, const std::string& extraColumns = {},
                 const std::string& extraValues = {});
    // A run of a task; DURATION, N and SHD$LAST are filled by the database.
    void AddRun(int id, DateTime start, DateTime end, const QString& result = "OK", int errorFlag = 0,
                int inserted = 0, int updated = 0, int deleted = 0);
    // Runs one statement in a transaction of its own and commits it.
    void Execute(const std::string& sql);
    // The first column of the first row of a query, as text ("" for none or NULL).
    std::string Scalar(const std::string& sql);
    QString ScalarText(const std::string& sql);
    long long Count(const std::string& table, const std::string& where = "1 = 1");

    fb::Database& Db() { return *FDb; }

  private:
    tavrix::test::TempDatabase FTemp;
    std::unique_ptr<fb::Database> FDb;
};
