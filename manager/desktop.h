#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>

class QWidget;

namespace tavrix {

// Opens a document path or a web address with the desktop's default handler.
// Raises UserError when there is nothing to open ("The specified file was not
// found.", "The specified path was not found.") or nothing that would open
// it ("There is no application associated with the given filename
// extension.").
void openWithDefaultHandler(const QString& target);

// Starts the program file (a path, never looked up anywhere) with the
// arguments and waits for it at most timeoutMs; a program still running then
// is left running and the call returns normally. What a finished program
// wrote is shown in a message box owned by the window, as it would otherwise
// be lost: an information box when it succeeded, an error box when it
// failed. Raises SystemError when the program cannot be started.
void runProgramAndShowOutput(QWidget* window, const QString& program, const QStringList& arguments,
                             int timeoutMs);

// Runs call; a SystemError for a program file that does not exist (code 2)
// comes back naming the program, which the system's own text does not.
void namingMissingProgram(const std::string& program, const std::function<void()>& call);

}  // namespace tavrix
