#pragma once

#include <string>

namespace tavrix::fb {
class Database;
}

namespace tavrix {

// Runs a schema script file (plain or zlib-compressed) against a connected
// database, statement by statement, honouring the script's commits,
// rollbacks, pauses and conditional blocks. Only what the script itself
// commits stays: whatever follows its last COMMIT is rolled back, on success
// and on failure alike. The first failing statement ends the run with the
// database's message, {$errors off} or not.
class SchemaInstaller {
  public:
    SchemaInstaller() = default;

    void runScript(fb::Database& db, const std::string& fileName);
};

}  // namespace tavrix
