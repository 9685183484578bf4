/*
 * Runs a parsed script entry by entry on one fb::Query, telling the parser the result of each.
 * COMMIT and ROLLBACK entries act on the shared transaction, and row counts move from pending_ to
 * committed_ only at a commit. A failure either ends the run after a rollback, or, under {$errors
 * off} when the options allow it, is recorded while the run goes on. run resets all per-run state
 * first, so one executor can run several scripts in turn.
 */
#include "schema/script_executor.h"

#include <exception>
#include <utility>

#include "fb/transaction.h"

namespace tavrix {

namespace {

void add(fb::RowCounts& to, const fb::RowCounts& counts) {
    to.inserted += counts.inserted;
    to.updated += counts.updated;
    to.deleted += counts.deleted;
}

bool isStatement(StatementType kind) {
    return kind == StatementType::Dml || kind == StatementType::Commit || kind == StatementType::RollBack;
}

// The place of an entry for messages: "statement 3" counts the script's
// statements from 1, directives left out.
std::string placeOf(const ScriptParser& parser, int index) {
    int ordinal = 0;
    // Example: for entries Dml, IfExists, Dml, index 2 gives "statement 2", and index 1 gives
    // "condition before statement 2".
    for (int i = 0; i <= index; ++i)
        if (isStatement(parser.kind(i))) ++ordinal;
    if (!isStatement(parser.kind(index)))
        return "condition before statement " + std::to_string(ordinal + 1);
    return "statement " + std::to_string(ordinal);
}

}  // namespace

ScriptExecutor::ScriptExecutor(fb::Database& db, fb::Transaction& transaction, ScriptOptions options)
    : db_(db), transaction_(transaction), options_(options) {}

void ScriptExecutor::run(const std::string& scriptText) {
    // All per-run state is cleared, so counts and lists from an earlier run never leak into this
    // one.
    committed_ = {};
    pending_ = {};
    lastHadRow_ = false;
    ignoredErrors_ = 0;
    ignoredErrorList_.clear();
    failedPlace_.clear();

    ScriptParser parser;
    if (sleeper_) parser.setSleeper(sleeper_);
    parser.parseText(scriptText, ';');

    fb::Query query(db_, transaction_);
    // Automatic starting lets statements after a COMMIT or ROLLBACK open a new transaction.
    query.setAutoStartTransaction(true);
    try {
        parser.first();
        while (!parser.eof()) {
            const int index = parser.currentIndex();
            bool hadRow = false;
            try {
                hadRow = carryOut(parser.statement(index), query);
            } catch (const std::exception& e) {
                if (!options_.obeyErrorsDirective || parser.stopOnErrors()) {
                    failedPlace_ = placeOf(parser, index);
                    // The outer catch rolls back before this failure reaches the caller.
                    throw;
                }
                // A failed statement leaves no trace of its own; the
                // transaction goes on with what came before it.
                recordIgnored(parser, index, e.what());
                // A failed condition query counts as having returned no row.
                lastHadRow_ = false;
            }
            // Called after every entry, failed ones included, since the loop has no other step
            // that moves the parser on.
            parser.reportResult(hadRow);
        }
        query.close();
        // Checked only after every complete entry has run, so their work happens first.
        if (options_.refuseUnterminated && !parser.unterminated().empty())
            throw ScriptError(parser.unterminated());
        // Without commitAtEnd, only what the script's own COMMITs saved survives.
        if (!options_.commitAtEnd)
            transaction_.rollbackQuietly();
        else if (transaction_.active())
            commit();
    } catch (...) {
        // The query is closed before the rollback so that it holds nothing in the transaction
        // being undone.
        query.close();
        transaction_.rollbackQuietly();
        throw;
    }
}

// Carries out one entry; returns what the parser is told: whether the last
// query run returned a row.
bool ScriptExecutor::carryOut(const ScriptStatement& statement, fb::Query& query) {
    switch (statement.kind) {
        case StatementType::Commit:
            commit();
            break;
        case StatementType::RollBack:
            transaction_.rollback();
            // The rolled-back rows are forgotten, so committed_ counts only work that stayed.
            pending_ = {};
            break;
        case StatementType::Dml:
        case StatementType::IfExists:
        case StatementType::IfNotExists:
            query.close();
            query.setSql(statement.text);
            executeRetrying(query);
            // Kept in a member, so a COMMIT, ROLLBACK or directive entry reports the result of the
            // query before it.
            lastHadRow_ = query.isOpen() && !query.eof();
            // Condition queries add nothing to the counts; only Dml rows are tallied.
            if (statement.kind == StatementType::Dml) add(pending_, query.rowCounts());
            query.close();
            break;
        default:
            break;
    }
    return lastHadRow_;
}

void ScriptExecutor::executeRetrying(fb::Query& query) {
    const auto firstTry = std::chrono::steady_clock::now();
    for (;;) {
        try {
            query.execute();
            return;
        } catch (const std::exception& e) {
            // firstTry stays fixed across the tries, so the hook can bound the total time spent
            // retrying.
            if (!statementRetry_ || !statementRetry_(e, firstTry)) throw;
            // Closed before the next try of the same SQL.
            query.close();
        }
    }
}

void ScriptExecutor::commit() {
    transaction_.commit();
    // The counts are added only after the commit has succeeded; a failing commit leaves them
    // pending.
    add(committed_, pending_);
    pending_ = {};
}

void ScriptExecutor::recordIgnored(const ScriptParser& parser, int index, const std::string& message) {
    ++ignoredErrors_;
    // Only the first kKeptIgnoredErrors keep their text; ignoredErrors_ goes on counting past
    // them.
    if (ignoredErrors_ <= kKeptIgnoredErrors)
        ignoredErrorList_.push_back(placeOf(parser, index) + ": " + message);
}

}  // namespace tavrix
