#include "schema/schema_installer.h"

#include "fb/transaction.h"
#include "schema/script_executor.h"
#include "schema/script_file.h"

namespace tavrix {

void SchemaInstaller::runScript(fb::Database& db, const std::string& fileName) {
    const std::string text = loadScriptFile(fileName);
    // A fresh transaction for the script; the executor rolls back whatever follows the script's
    // last COMMIT.
    fb::Transaction transaction(db);
    // {$errors off} is not honoured, so the first failing statement ends the run.
    ScriptExecutor(db, transaction, ScriptOptions{.commitAtEnd = false, .obeyErrorsDirective = false})
        .run(text);
}

}  // namespace tavrix
