#include "service/script_runner.h"

#include <filesystem>
#include <stdexcept>

#include "fb/transaction.h"
#include "schema/dm_db_create.h"

namespace {

// How many ignored errors the result text lists one by one.
constexpr int kListedErrors = 10;

void add(fb::RowCounts& to, const fb::RowCounts& counts) {
    to.inserted += counts.inserted;
    to.updated += counts.updated;
    to.deleted += counts.deleted;
}

bool isStatement(TStatementType kind) {
    return kind == TStatementType::sDML || kind == TStatementType::sCommit ||
           kind == TStatementType::sRollBack;
}

// The place of an entry for messages: "statement 3" counts the script's
// statements from 1, directives left out.
std::string placeOf(const TScriptParser& parser, int index) {
    int ordinal = 0;
    for (int i = 0; i <= index; ++i)
        if (isStatement(parser.GetStatement(i).Kind)) ++ordinal;
    if (!isStatement(parser.GetStatement(index).Kind))
        return "condition before statement " + std::to_string(ordinal + 1);
    return "statement " + std::to_string(ordinal);
}

}  // namespace

struct TScriptRunner::Progress {
    fb::Query& query;
    fb::RowCounts committed;
    fb::RowCounts pending;  // since the last commit
    bool lastHadRow = false;
};

TScriptRunner::TScriptRunner(fb::Database& db, fb::Transaction& trw) : FDB(db), TRW(trw) {}

// Carries out one entry; returns what the parser is told.
bool TScriptRunner::Carry(const TStatement& st, Progress& progress) {
    switch (st.Kind) {
        case TStatementType::sCommit:
            TRW.commit();
            add(progress.committed, progress.pending);
            progress.pending = {};
            break;
        case TStatementType::sRollBack:
            TRW.rollback();
            progress.pending = {};
            break;
        case TStatementType::sDML:
        case TStatementType::sIfExists:
        case TStatementType::sIfNotExists:
            progress.query.close();
            progress.query.setSql(st.Text);
            progress.query.execute();
            progress.lastHadRow = progress.query.isOpen() && !progress.query.eof();
            if (st.Kind == TStatementType::sDML) add(progress.pending, progress.query.rowCounts());
            progress.query.close();
            break;
        default:
            break;
    }
    return progress.lastHadRow;
}

void TScriptRunner::RollBackOpenWork() {
    try {
        if (TRW.active()) TRW.rollback();
    } catch (...) {
        // The transaction object rolls back what is left when it goes.
    }
}

TScriptResult TScriptRunner::Run(const std::string& scriptText) {
    TScriptResult result;
    TScriptParser parser;
    if (FSleeper) parser.SetSleeper(FSleeper);
    try {
        parser.Parse(SplitScriptLines(scriptText), ';');
    } catch (const std::exception& e) {
        result.Failed = true;
        result.Text = e.what();  // nothing has run
        return result;
    }

    fb::Query query(FDB, TRW);
    query.setAutoStartTransaction(true);
    Progress progress{query, {}, {}, false};
    std::string ignored;
    try {
        parser.First();
        while (!parser.Eof()) {
            const int index = parser.CurrentIndex();
            const TStatement& st = parser.GetStatement(index);
            bool reported = false;
            try {
                reported = Carry(st, progress);
            } catch (const std::exception& e) {
                if (parser.StopOnErrors()) throw;
                // A failed statement leaves no trace of its own; the
                // transaction goes on with what came before it.
                ++result.IgnoredErrors;
                if (result.IgnoredErrors <= kListedErrors)
                    ignored += "\n" + placeOf(parser, index) + ": " + e.what();
                progress.lastHadRow = false;
                reported = false;
            }
            parser.ReportResult(reported);
        }
        if (TRW.active()) {
            TRW.commit();
            add(progress.committed, progress.pending);
            progress.pending = {};
        }
    } catch (const std::exception& e) {
        query.close();
        RollBackOpenWork();
        result.Failed = true;
        result.Text = e.what();
        result.Counts = progress.committed;
        return result;
    }
    result.Counts = progress.committed;
    result.Text = "OK";
    if (result.IgnoredErrors > 0) {
        result.Text +=
            ", " + std::to_string(result.IgnoredErrors) + " failed statement(s) ignored:" + ignored;
        if (result.IgnoredErrors > kListedErrors) result.Text += "\n...";
    }
    return result;
}

std::string LoadTaskScriptFile(const std::string& fileName) {
    namespace fs = std::filesystem;
    if (fileName.empty()) throw std::runtime_error("No script file named");
    std::error_code ec;
    const fs::file_status status = fs::status(fileName, ec);
    if (status.type() == fs::file_type::not_found)
        throw std::runtime_error("Script file " + fileName + " not found");
    if (status.type() == fs::file_type::directory)
        throw std::runtime_error("Script file " + fileName + " is a folder, not a file");
    try {
        return TdmDBCreate::LoadScriptFile(fileName);
    } catch (const std::exception& e) {
        throw std::runtime_error("Script file " + fileName + " cannot be read: " + e.what());
    }
}
