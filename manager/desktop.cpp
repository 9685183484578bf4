/*
 * Desktop actions of the manager: opening a file or URL with its default handler, and running an
 * external program whose output is shown in a message box. Failures surface as UserError or
 * SystemError exceptions. runProgramAndShowOutput wraps runProcess in namingMissingProgram, so
 * that a missing program is reported by its name.
 */
#include "manager/desktop.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>
#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace tavrix {

namespace {

// Trims standard output and error output, drops the empty ones and joins the rest with a newline,
// so either alone shows without a blank line.
QString joinedOutput(const ProcessResult& result) {
    QStringList parts;
    for (const auto& text : {result.output, result.errorOutput}) {
        const QString trimmed = QString::fromUtf8(text).trimmed();
        if (!trimmed.isEmpty()) parts << trimmed;
    }
    return parts.join('\n');
}

}  // namespace

void openWithDefaultHandler(const QString& target) {
    // A relative target resolves against the current directory, and a target without a scheme is
    // taken as a local file.
    const QUrl url = QUrl::fromUserInput(target, QDir::currentPath(), QUrl::AssumeLocalFile);
    if (url.isLocalFile()) {
        const QFileInfo file(url.toLocalFile());
        // The message tells a missing file in an existing folder apart from a missing folder.
        if (!file.exists()) {
            throw UserError(file.dir().exists() ? "The specified file was not found."
                                                : "The specified path was not found.");
        }
    }
    if (!QDesktopServices::openUrl(url))
        throw UserError("There is no application associated with the given filename extension.");
}

void namingMissingProgram(const std::string& program, const std::function<void()>& call) {
    try {
        call();
    } catch (const SystemError& error) {
        // Only a not-found error is replaced, keeping its code but naming the program; every other
        // error is rethrown unchanged.
        if (error.code() != ENOENT) throw;
        throw SystemError(ENOENT, std::string(std::strerror(ENOENT)) + ": the program \"" + program +
                                      "\" was not found.");
    }
}

void runProgramAndShowOutput(QWidget* window, const QString& program, const QStringList& arguments,
                             int timeoutMs) {
    ProcessRequest request;
    request.program = program.toStdString();
    for (const QString& argument : arguments) request.arguments.push_back(argument.toStdString());
    request.timeout = std::chrono::milliseconds(timeoutMs);
    ProcessResult result;
    namingMissingProgram(request.program, [&] { result = runProcess(request); });
    // When the run did not finish, nothing is shown.
    if (!result.finished) return;

    const QString title = QFileInfo(program).fileName();
    QString text = joinedOutput(result);
    if (result.succeeded()) {
        if (!text.isEmpty()) QMessageBox::information(window, title, text);
        return;
    }
    // With no output, the message falls back to the signal when one ended the process, and
    // otherwise to the exit status.
    if (text.isEmpty()) {
        text = result.termSignal ? QString("%1 was ended by signal %2.").arg(title).arg(result.termSignal)
                                 : QString("%1 ended with exit status %2.").arg(title).arg(result.exitStatus);
    }
    QMessageBox::critical(window, title, text);
}

}  // namespace tavrix
