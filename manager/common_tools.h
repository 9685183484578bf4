#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace tavrix {

// Opens a document path or a web address with the desktop's default handler.
// A failure raises UserError with the checkShellResult text for it: a
// missing file (2) or folder (3), or no handler that would open it (31).
void shellOpen(QWidget* window, const QString& target);

// Shell result codes: above 32 is success; the codes of the table raise
// UserError with their message; every other code is success as well.
void checkShellResult(int code);

// Starts the program file (a path, never looked up anywhere) with the
// parameters and waits for it at most timeoutMs; a program still running
// then is left running and the call returns normally. What a finished
// program wrote is shown in a message box owned by the window, as it would
// otherwise be lost: an information box when it succeeded, an error box when
// it failed. Raises SystemError when the program cannot be started.
void shellExecuteAndWait(QWidget* window, const QString& file, const QStringList& parameters, int timeoutMs);

}  // namespace tavrix
