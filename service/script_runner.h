#pragma once

#include <string>

#include "fb/query.h"
#include "schema/script_parser.h"

namespace fb {
class Database;
class Transaction;
}  // namespace fb

// What one script left behind.
struct TScriptResult {
    bool Failed = false;
    // "OK"; "OK" with the statements whose errors were ignored; or the
    // message of the failure.
    std::string Text;
    // Rows of the work that stays in the database: everything on success,
    // what the script committed before a failure.
    fb::RowCounts Counts;
    int IgnoredErrors = 0;
};

// Runs a script of statements on a connection and a transaction, with the
// parser of schema scripts: terminator changes, comments, COMMIT and ROLLBACK
// statements, pauses and conditional blocks, carried out as the schema
// installer carries them out. Unlike the installer, it commits what is still
// open when the script has run to its end, since a task's work is meant to
// stay. The first failing statement ends the run with its message and rolls
// back what is not committed; after {$errors off} a failing statement is
// counted and the script goes on.
class TScriptRunner {
  public:
    TScriptRunner(fb::Database& db, fb::Transaction& trw);

    // The pause of {$sleep}; it may throw to end the script.
    void SetSleeper(TScriptParser::Sleeper sleeper) { FSleeper = std::move(sleeper); }

    TScriptResult Run(const std::string& scriptText);

  private:
    struct Progress;
    bool Carry(const TStatement& st, Progress& progress);
    void RollBackOpenWork();

    fb::Database& FDB;
    fb::Transaction& TRW;
    TScriptParser::Sleeper FSleeper;
};

// The script text of a file, plain or zlib-compressed, for a File task.
// Throws std::runtime_error with a message that names the file when it is
// missing, is a folder, or cannot be read.
std::string LoadTaskScriptFile(const std::string& fileName);
