/*
 * Opens documents or addresses with the desktop's default handler, and runs programs until they
 * finish, turning their failures into errors the user sees. Opening maps its outcome onto
 * shell-style result codes. checkShellResult turns those codes into UserError texts from its
 * table. Running a program builds a process request, waits up to a timeout, and shows whatever the
 * finished program printed in a message box.
 */
#include "manager/common_tools.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include "common/errors.h"
#include "platform/process.h"

namespace tavrix {

namespace {

// Codes returned by openWithDefaultHandler. Any value above 32 counts as success, and the others
// match entries of shellResultMessage's table.
constexpr int kShellSuccess = 42;
constexpr int kShellFileNotFound = 2;
constexpr int kShellPathNotFound = 3;
constexpr int kShellNoAssociation = 31;

const char* shellResultMessage(int code) {
    switch (code) {
        case 0:
            return "The operating system is out of memory or resources.";
        case 2:
            return "The specified file was not found.";
        case 3:
            return "The specified path was not found.";
        case 5:
            return "The operating system denied access to the specified file.";
        case 8:
            return "There was not enough memory to complete the operation.";
        case 11:
            return "The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).";
        case 26:
            return "A sharing violation occurred.";
        case 27:
            return "The filename association is incomplete or invalid.";
        case 28:
            return "The DDE transaction could not be completed because the request timed out.";
        case 29:
            return "The DDE transaction failed.";
        case 30:
            return "The DDE transaction could not be completed because other DDE transactions were being "
                   "processed.";
        case 31:
            return "There is no application associated with the given filename extension.";
        case 32:
            return "The specified dynamic-link library was not found.";
        // A code outside the table yields nullptr, which checkShellResult treats as success.
        default:
            return nullptr;
    }
}

int openWithDefaultHandler(const QString& target) {
    const QUrl url = QUrl::fromUserInput(target, QDir::currentPath(), QUrl::AssumeLocalFile);
    // A relative path resolves against the current directory. For local files, the existence check
    // tells a missing file in an existing folder (2) from a missing folder (3) before anything is
    // opened.
    if (url.isLocalFile()) {
        const QFileInfo file(url.toLocalFile());
        if (!file.exists()) return file.dir().exists() ? kShellFileNotFound : kShellPathNotFound;
    }
    // When openUrl reports failure, the result is mapped to 31, no associated application.
    return QDesktopServices::openUrl(url) ? kShellSuccess : kShellNoAssociation;
}

QString joinedOutput(const ProcessResult& result) {
    QStringList parts;
    // Standard output, then error output, each trimmed and skipped when empty, joined by newlines.
    for (const auto& text : {result.output, result.errorOutput}) {
        const QString trimmed = QString::fromUtf8(text).trimmed();
        if (!trimmed.isEmpty()) parts << trimmed;
    }
    return parts.join('\n');
}

}  // namespace

void checkShellResult(int code) {
    if (code > 32) return;
    if (const char* message = shellResultMessage(code)) throw UserError(message);
}

void shellOpen(QWidget* window, const QString& target) {
    Q_UNUSED(window);  // the default handler opens a window of its own
    checkShellResult(openWithDefaultHandler(target));
}

void shellExecuteAndWait(QWidget* window, const QString& file, const QStringList& parameters, int timeoutMs) {
    ProcessRequest request;
    request.program = file.toStdString();
    for (const QString& p : parameters) request.arguments.push_back(p.toStdString());
    request.timeout = std::chrono::milliseconds(timeoutMs);
    const ProcessResult result = runProcess(request);
    if (!result.finished) return;

    const QString title = QFileInfo(file).fileName();
    QString text = joinedOutput(result);
    if (result.succeeded()) {
        if (!text.isEmpty()) QMessageBox::information(window, title, text);
        return;
    }
    // When there is no output, the failure text names the signal if one ended the program, else
    // the exit status, e.g. "tool ended with exit status 1.".
    if (text.isEmpty()) {
        text = result.termSignal ? QString("%1 was ended by signal %2.").arg(title).arg(result.termSignal)
                                 : QString("%1 ended with exit status %2.").arg(title).arg(result.exitStatus);
    }
    QMessageBox::critical(window, title, text);
}

}  // namespace tavrix
