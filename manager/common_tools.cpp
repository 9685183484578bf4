#include "manager/common_tools.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include "config/exceptions.h"
#include "platform/process.h"

namespace {

constexpr int ShellSuccess = 42;
constexpr int ShellFileNotFound = 2;
constexpr int ShellPathNotFound = 3;
constexpr int ShellNoAssociation = 31;

const char* ShellResultMessage(int code) {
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
        default:
            return nullptr;
    }
}

int OpenWithDefaultHandler(const QString& target) {
    const QUrl url = QUrl::fromUserInput(target, QDir::currentPath(), QUrl::AssumeLocalFile);
    if (url.isLocalFile()) {
        const QFileInfo file(url.toLocalFile());
        if (!file.exists()) return file.dir().exists() ? ShellFileNotFound : ShellPathNotFound;
    }
    return QDesktopServices::openUrl(url) ? ShellSuccess : ShellNoAssociation;
}

QString JoinedOutput(const TProcessResult& result) {
    QStringList parts;
    for (const auto& text : {result.Output, result.ErrorOutput}) {
        const QString trimmed = QString::fromUtf8(text).trimmed();
        if (!trimmed.isEmpty()) parts << trimmed;
    }
    return parts.join('\n');
}

}  // namespace

void CheckShellResult(int code) {
    if (code > 32) return;
    if (const char* message = ShellResultMessage(code)) throw EMyException(message);
}

void ShellOpen(QWidget* window, const QString& target) {
    Q_UNUSED(window);  // the default handler opens a window of its own
    CheckShellResult(OpenWithDefaultHandler(target));
}

void ShellExecuteAndWait(QWidget* window, const QString& file, const QStringList& parameters, int timeoutMs) {
    TProcessRequest request;
    request.Program = file.toStdString();
    for (const QString& p : parameters) request.Arguments.push_back(p.toStdString());
    request.Timeout = std::chrono::milliseconds(timeoutMs);
    const TProcessResult result = RunProcess(request);
    if (!result.Finished) return;

    const QString title = QFileInfo(file).fileName();
    QString text = JoinedOutput(result);
    if (result.Succeeded()) {
        if (!text.isEmpty()) QMessageBox::information(window, title, text);
        return;
    }
    if (text.isEmpty()) {
        text = result.TermSignal ? QString("%1 was ended by signal %2.").arg(title).arg(result.TermSignal)
                                 : QString("%1 ended with exit status %2.").arg(title).arg(result.ExitStatus);
    }
    QMessageBox::critical(window, title, text);
}
