#include "service/script_runner.h"

#include <filesystem>
#include <stdexcept>

#include "schema/script_executor.h"
#include "schema/script_file.h"

namespace tavrix {

ScriptRunner::ScriptRunner(fb::Database& db, fb::Transaction& transaction)
    : db_(db), transaction_(transaction) {}

ScriptResult ScriptRunner::run(const std::string& scriptText) {
    ScriptExecutor executor(db_, transaction_,
                            ScriptOptions{.commitAtEnd = true, .obeyErrorsDirective = true, .refuseUnterminated = true});
    if (sleeper_) executor.setSleeper(sleeper_);
    ScriptResult result;
    try {
        executor.run(scriptText);
    } catch (const std::exception& e) {
        result.failed = true;
        result.text = e.what();
        result.counts = executor.committed();
        result.ignoredErrors = executor.ignoredErrors();
        return result;
    }
    result.counts = executor.committed();
    result.ignoredErrors = executor.ignoredErrors();
    result.text = "OK";
    if (result.ignoredErrors > 0) {
        result.text += ", " + std::to_string(result.ignoredErrors) + " failed statement(s) ignored:";
        for (const std::string& ignored : executor.ignoredErrorList()) result.text += "\n" + ignored;
        if (result.ignoredErrors > ScriptExecutor::kKeptIgnoredErrors) result.text += "\n...";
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
        return loadScriptFile(fileName);
    } catch (const std::exception& e) {
        throw std::runtime_error("Script file " + fileName + " cannot be read: " + e.what());
    }
}

}  // namespace tavrix
