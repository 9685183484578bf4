/*
 * Runs a task's script through a new ScriptExecutor each call and turns the outcome into a
 * ScriptResult. Also reads a File task's script within the file roots and size limit of the
 * ServiceSettings current at the call.
 */
#include "service/script_runner.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/descriptor_io.h"
#include "schema/script_executor.h"
#include "schema/script_file.h"
#include "service/service_settings.h"

namespace tavrix {

ScriptRunner::ScriptRunner(fb::Database& db, fb::Transaction& transaction)
    : db_(db), transaction_(transaction) {}

ScriptResult ScriptRunner::run(const std::string& scriptText) {
    ScriptExecutor executor(db_, transaction_,
                            ScriptOptions{.commitAtEnd = true, .obeyErrorsDirective = true, .refuseUnterminated = true});
    if (sleeper_) executor.setSleeper(sleeper_);
    if (retry_) executor.setStatementRetry(retry_);
    ScriptResult result;
    try {
        executor.run(scriptText);
    } catch (const std::exception& e) {
        result.failed = true;
        result.text = e.what();
        result.counts = executor.committed();
        result.ignoredErrors = executor.ignoredErrors();
        result.failedAt = executor.failedPlace();
        return result;
    }
    result.counts = executor.committed();
    result.ignoredErrors = executor.ignoredErrors();
    result.text = "OK";
    if (result.ignoredErrors > 0) {
        result.text += ", " + std::to_string(result.ignoredErrors) + " failed statement(s) ignored:";
        for (const std::string& ignored : executor.ignoredErrorList()) result.text += "\n" + ignored;
        // Only the kept messages are listed, so a count above kKeptIgnoredErrors ends the text
        // with "..." to show that more were ignored.
        if (result.ignoredErrors > ScriptExecutor::kKeptIgnoredErrors) result.text += "\n...";
    }
    return result;
}

std::string loadTaskScriptFile(const std::string& fileName) {
    if (fileName.empty()) throw std::runtime_error("No script file named");
    const std::shared_ptr<const ServiceSettings> settings = ServiceSettings::current();
    // Nothing outside the roots is opened, nor even looked at; what is read
    // is the file that was opened and checked.
    const OpenedFile file = settings->fileRoots.openFile(fileName, "Script file");
    // Errors from openFile above pass on unchanged; only failures to read or decode are wrapped
    // with the file's name.
    try {
        std::string bytes;
        // SIZE_MAX is passed as it is, because adding one to it would wrap to zero.
        const size_t limit = settings->maxScriptSize;
        // One byte over the limit is enough to refuse it.
        const int error = readToEnd(file.fd.get(), bytes, limit == SIZE_MAX ? limit : limit + 1);
        if (error != 0) throw std::runtime_error(std::strerror(error));
        return decodeScriptBytes(bytes, file.path.string(), limit);
    } catch (const std::exception& e) {
        std::string message = "Script file " + fileName + " cannot be read: " + e.what();
        // The decoder's wording "script size limit" is what links a size failure to the setting
        // that controls it.
        if (std::string_view(e.what()).find("script size limit") != std::string_view::npos)
            message += " (MaxScriptSize in section [Files] of Tavrix.ini)";
        throw std::runtime_error(message);
    }
}

}  // namespace tavrix
