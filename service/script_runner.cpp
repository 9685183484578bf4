#include "service/script_runner.h"

#include <filesystem>
#include <stdexcept>

#include "fb/transaction.h"
#include "schema/schema_installer.h"

namespace tavrix {

namespace {

// How many ignored errors the result text lists one by one.
constexpr int kListedErrors = 10;

void add(fb::RowCounts& to, const fb::RowCounts& counts) {
    to.inserted += counts.inserted;
    to.updated += counts.updated;
    to.deleted += counts.deleted;
}

bool isStatement(StatementType kind) {
    return kind == StatementType::sDML || kind == StatementType::sCommit ||
           kind == StatementType::sRollBack;
}

// The place of an entry for messages: "statement 3" counts the script's
// statements from 1, directives left out.
std::string placeOf(const ScriptParser& parser, int index) {
    int ordinal = 0;
    for (int i = 0; i <= index; ++i)
        if (isStatement(parser.getStatement(i).Kind)) ++ordinal;
    if (!isStatement(parser.getStatement(index).Kind))
        return "condition before statement " + std::to_string(ordinal + 1);
    return "statement " + std::to_string(ordinal);
}

}  // namespace

struct ScriptRunner::Progress {
    fb::Query& query;
    fb::RowCounts committed;
    fb::RowCounts pending;  // since the last commit
    bool lastHadRow = false;
};

ScriptRunner::ScriptRunner(fb::Database& db, fb::Transaction& trw) : FDB(db), TRW(trw) {}

// Carries out one entry; returns what the parser is told.
bool ScriptRunner::carry(const ScriptStatement& st, Progress& progress) {
    switch (st.Kind) {
        case StatementType::sCommit:
            TRW.commit();
            add(progress.committed, progress.pending);
            progress.pending = {};
            break;
        case StatementType::sRollBack:
            TRW.rollback();
            progress.pending = {};
            break;
        case StatementType::sDML:
        case StatementType::sIfExists:
        case StatementType::sIfNotExists:
            progress.query.close();
            progress.query.setSql(st.Text);
            progress.query.execute();
            progress.lastHadRow = progress.query.isOpen() && !progress.query.eof();
            if (st.Kind == StatementType::sDML) add(progress.pending, progress.query.rowCounts());
            progress.query.close();
            break;
        default:
            break;
    }
    return progress.lastHadRow;
}

void ScriptRunner::rollBackOpenWork() {
    try {
        if (TRW.active()) TRW.rollback();
    } catch (...) {
        // The transaction object rolls back what is left when it goes.
    }
}

ScriptResult ScriptRunner::run(const std::string& scriptText) {
    ScriptResult result;
    ScriptParser parser;
    if (sleeper_) parser.setSleeper(sleeper_);
    try {
        parser.parse(SplitScriptLines(scriptText), ';');
    } catch (const std::exception& e) {
        result.failed = true;
        result.Text = e.what();  // nothing has run
        return result;
    }

    fb::Query query(FDB, TRW);
    query.setAutoStartTransaction(true);
    Progress progress{query, {}, {}, false};
    std::string ignored;
    try {
        parser.first();
        while (!parser.eof()) {
            const int index = parser.currentIndex();
            const ScriptStatement& st = parser.getStatement(index);
            bool reported = false;
            try {
                reported = carry(st, progress);
            } catch (const std::exception& e) {
                if (parser.stopOnErrors()) throw;
                // A failed statement leaves no trace of its own; the
                // transaction goes on with what came before it.
                ++result.ignoredErrors;
                if (result.ignoredErrors <= kListedErrors)
                    ignored += "\n" + placeOf(parser, index) + ": " + e.what();
                progress.lastHadRow = false;
                reported = false;
            }
            parser.reportResult(reported);
        }
        if (TRW.active()) {
            TRW.commit();
            add(progress.committed, progress.pending);
            progress.pending = {};
        }
    } catch (const std::exception& e) {
        query.close();
        rollBackOpenWork();
        result.failed = true;
        result.Text = e.what();
        result.counts = progress.committed;
        return result;
    }
    result.counts = progress.committed;
    result.Text = "OK";
    if (result.ignoredErrors > 0) {
        result.Text +=
            ", " + std::to_string(result.ignoredErrors) + " failed statement(s) ignored:" + ignored;
        if (result.ignoredErrors > kListedErrors) result.Text += "\n...";
    }
    return result;
}

std::string loadTaskScriptFile(const std::string& fileName) {
    namespace fs = std::filesystem;
    if (fileName.empty()) throw std::runtime_error("No script file named");
    std::error_code ec;
    const fs::file_status status = fs::status(fileName, ec);
    if (status.type() == fs::file_type::not_found)
        throw std::runtime_error("Script file " + fileName + " not found");
    if (status.type() == fs::file_type::directory)
        throw std::runtime_error("Script file " + fileName + " is a folder, not a file");
    try {
        return SchemaInstaller::loadScriptFile(fileName);
    } catch (const std::exception& e) {
        throw std::runtime_error("Script file " + fileName + " cannot be read: " + e.what());
    }
}

}  // namespace tavrix
