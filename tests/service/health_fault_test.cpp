// /health against a private server that is killed and started again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/database_worker.h"
#include "service/metrics.h"
#include "tests/fault/fault_fixture.h"
#include "tests/service/http_sink.h"

namespace tavrix {

using test::httpGet;
using ::testing::HasSubstr;

class HealthTest : public test::FaultTest {};

TEST_F(HealthTest, HealthIsUnavailableWhileADatabaseInItsWindowIsNotServedAndOkAfterItsReturn) {
    addTask({.id = 1});
    MetricsServer metrics("127.0.0.1:0");
    DatabaseWorker worker(pool());
    // Number 7 is the one the health message is expected to report, as "Database_7".
    worker.setDbParams(dbParams(7));
    // One check connects the worker. The log is printed if it does not.
    worker.checkWorkingWindow();
    ASSERT_TRUE(worker.connected()) << log.contents();
    EXPECT_EQ(httpGet(metrics.port(), "/health").status, 200);
    EXPECT_THAT(httpGet(metrics.port(), "/metrics").body,
                HasSubstr("tavrix_database_connected{database=\"" + connectionString() + "\"} 1"));

    // After the kill, a single check must mark the database as not served: /health answers 503
    // with the reason, and the metric drops to 0.
    server.kill();
    worker.checkWorkingWindow();
    const test::HttpAnswer down = httpGet(metrics.port(), "/health");
    EXPECT_EQ(down.status, 503) << log.contents();
    EXPECT_THAT(down.body, HasSubstr("Database_7 (" + connectionString() + ") is not served: "));
    EXPECT_THAT(httpGet(metrics.port(), "/metrics").body,
                HasSubstr("tavrix_database_connected{database=\"" + connectionString() + "\"} 0"));

    server.start();
    reconnect();
    // Up to two checks are allowed to see the database again before /health must answer 200.
    for (int pass = 0; pass < 2 && !worker.connected(); ++pass) worker.checkWorkingWindow();
    EXPECT_EQ(httpGet(metrics.port(), "/health").status, 200) << log.contents();
}

}  // namespace tavrix
