#pragma once

#include <string>

#include "fb/query.h"
#include "schema/script_executor.h"
#include "schema/script_parser.h"

namespace tavrix::fb {
class Database;
class Transaction;
}  // namespace tavrix::fb

namespace tavrix {

// What one script left behind.
struct ScriptResult {
    bool failed = false;
    // "OK"; "OK" with the statements whose errors were ignored; or the
    // message of the failure.
    std::string text;
    // Rows of the work that stays in the database: everything on success,
    // what the script committed before a failure.
    fb::RowCounts counts;
    int ignoredErrors = 0;
    // The place of the statement that ended a failed run ("statement 3"), when one did.
    std::string failedAt;
};

// Runs the script of a Script or File task on the task's connection and
// write transaction with the script executor. Unlike the schema installer,
// it commits what is still open when the script has run to its end, since a
// task's work is meant to stay, and it obeys {$errors off}: a failing
// statement after it is counted and the script goes on. Otherwise the first
// failing statement ends the run with its message and rolls back what is not
// committed. A last statement without its terminator fails the run the same
// way, once the statements before it have run.
class ScriptRunner {
  public:
    ScriptRunner(fb::Database& db, fb::Transaction& transaction);

    // The pause of {$sleep}; it may throw to end the script.
    void setSleeper(ScriptParser::Sleeper sleeper) { sleeper_ = std::move(sleeper); }
    // When a failed statement is run again (see ScriptExecutor::setStatementRetry).
    void setStatementRetry(ScriptExecutor::StatementRetry retry) { retry_ = std::move(retry); }

    ScriptResult run(const std::string& scriptText);

  private:
    fb::Database& db_;
    fb::Transaction& transaction_;
    ScriptParser::Sleeper sleeper_;
    ScriptExecutor::StatementRetry retry_;
};

// The script text of a file, plain or zlib-compressed, for a File task,
// within the service's file roots and script size limit
// (ServiceSettings::current()). Throws std::runtime_error with a message that
// names the file when it lies outside the roots or goes through a link
// (OutsideFileRootsError, and then nothing of it has been opened), is
// missing, is no regular file (a folder, a FIFO: refused at once, never
// waited for), has more than one name, cannot be read, or is larger than the
// limit or inflates beyond it.
std::string loadTaskScriptFile(const std::string& fileName);

}  // namespace tavrix
