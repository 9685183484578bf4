// A task runner connects in its registration's SQL dialect and character set,
// and reads the server's time in either dialect.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/service/service_db_fixture.h"

namespace tavrix::test {
namespace {

using ConnectionSettingsTest = ServiceDbTest;

TEST_F(ConnectionSettingsTest, RunsInTheRegisteredDialectAndCharsetWithTheServersTimeOfDay) {
    const struct {
        int dialect;
        const char* charset;
        int64_t half;     // 7/2 as the dialect computes it, stored in an integer column
        int64_t charsetId;  // MON$CHARACTER_SET_ID of the run's connection
    } cases[] = {{1, "NONE", 4, 0}, {3, "NONE", 3, 0}, {3, "UTF8", 3, 4}, {1, "WIN1251", 4, 52}};
    int taskId = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dialect) + " " + c.charset);
        ++taskId;
        addTask({.id = taskId});
        TaskSettings p = taskParams(
            taskId, ScheduleKind::Days,
            "update T set X = case ID when 1 then 7/2 else (select MON$CHARACTER_SET_ID from MON$ATTACHMENTS "
            "where MON$ATTACHMENT_ID = CURRENT_CONNECTION) end");
        p.sqlDialect = c.dialect;
        p.charset = c.charset;
        const DateTime before = scalarDateTime("select cast('NOW' as timestamp) from RDB$DATABASE").value();
        const LogRow row = runTaskOnce(p);
        EXPECT_EQ(row.execResult, "OK");
        EXPECT_EQ(scalarInt("select X from T where ID = 1"), c.half);
        EXPECT_EQ(scalarInt("select X from T where ID = 2"), c.charsetId);
        // The server's time with its time of day, not the day's midnight.
        EXPECT_LT(std::fabs(row.timeStart.days() - before.days()), DateTime::kOneMinute);
        EXPECT_LE(row.timeStart.days(), row.timeEnd.days());
    }
}

}  // namespace
}  // namespace tavrix::test
