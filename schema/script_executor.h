#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "fb/query.h"
#include "schema/script_parser.h"

namespace tavrix {

namespace fb {
class Database;
class Transaction;
}  // namespace fb

// What the callers of the executor differ in.
struct ScriptOptions {
    // Commit the work still open when the script has run to its end (a task's
    // work is meant to stay). Otherwise it is rolled back, and only what the
    // script committed itself stays (a schema script commits what it builds).
    bool commitAtEnd = false;
    // Honour {$errors off}: from there on a failing statement is recorded and
    // the script goes on. Otherwise the first failing statement always ends
    // the run.
    bool obeyErrorsDirective = false;
    // A statement or directive that the script leaves open at its end fails
    // the run once the statements before it have run, whatever {$errors}
    // says: a task that silently did less than it says is worse than one
    // that fails. Otherwise it is passed over.
    bool refuseUnterminated = false;
};

// Carries out a script of statements on a connection and a transaction with
// the script parser: terminator changes, comments, COMMIT and ROLLBACK
// statements, pauses and conditional blocks. A failure ends the run with the
// work that is not committed rolled back; the transaction is never left
// active by a run that has started. Each run starts its counts afresh.
//
// Used on the thread that owns the database, like everything made on it.
class ScriptExecutor {
  public:
    // How many ignored failures are kept with their place and message; the
    // rest are only counted.
    static constexpr int kKeptIgnoredErrors = 10;

    ScriptExecutor(fb::Database& db, fb::Transaction& transaction, ScriptOptions options);

    // The pause of {$sleep}; it may throw to end the script. Without one the
    // thread sleeps.
    void setSleeper(ScriptParser::Sleeper sleeper) { sleeper_ = std::move(sleeper); }
    // Asked when a statement fails, with the time its first try began:
    // true runs the same statement again (a failed statement has left
    // nothing behind), false lets the failure take its course.
    using StatementRetry = std::function<bool(const std::exception&, std::chrono::steady_clock::time_point)>;
    void setStatementRetry(StatementRetry retry) { statementRetry_ = std::move(retry); }

    // Parses the script, then runs it. Throws the parser's ScriptError before
    // anything has run (the transaction is not touched), or the failure that
    // ended the run after rolling back what was not committed.
    void run(const std::string& scriptText);

    // Rows inserted, updated and deleted by the script's own statements whose
    // work was committed: after a failure, what was committed before it.
    const fb::RowCounts& committed() const { return committed_; }
    // Failing statements passed over after {$errors off}.
    int ignoredErrors() const { return ignoredErrors_; }
    // The first kKeptIgnoredErrors of them: "statement 3: <message>", with the
    // statements counted from 1 and directives left out, or "condition before
    // statement 4: <message>" for an existence query.
    const std::vector<std::string>& ignoredErrorList() const { return ignoredErrorList_; }
    // After a run that a failing statement ended: its place ("statement 3"),
    // as the ignored errors name theirs; "" otherwise.
    const std::string& failedPlace() const { return failedPlace_; }

  private:
    void executeRetrying(fb::Query& query);
    bool carryOut(const ScriptStatement& statement, fb::Query& query);
    void recordIgnored(const ScriptParser& parser, int index, const std::string& message);
    void commit();

    fb::Database& db_;
    fb::Transaction& transaction_;
    ScriptOptions options_;
    ScriptParser::Sleeper sleeper_;
    fb::RowCounts committed_;
    fb::RowCounts pending_;  // since the last commit
    bool lastHadRow_ = false;
    int ignoredErrors_ = 0;
    std::vector<std::string> ignoredErrorList_;
    std::string failedPlace_;
    StatementRetry statementRetry_;
};

}  // namespace tavrix
