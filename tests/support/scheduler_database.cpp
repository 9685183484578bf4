/*
 * Builds a test scheduler database by creating an empty file on the private server, then running
 * the schema script over a connection to it.
 */
#include "tests/support/scheduler_database.h"

#include "schema/schema_installer.h"

namespace tavrix::test {

std::string createSchedulerDatabase(PrivateServer& server, const std::string& name) {
    const std::string path = server.createDatabase(name);
    const auto db = server.connect(path);
    SchemaInstaller().runScript(*db, TAVRIX_SOURCE_DIR "/schema/Script.Zql");
    return path;
}

}  // namespace tavrix::test
