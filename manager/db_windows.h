#pragma once

#include <QString>

class QWidget;

namespace tavrix {

// Open the task editor and the log viewer of one database as modal windows
// owned by the owner, with the connection string, user and password given.
// The window is destroyed when it closes, and also when connecting or
// preparing its view fails; the failure then propagates.
void showTasksWindow(QWidget* owner, const QString& databaseName, const QString& userName,
                     const QString& password);
void showLogWindow(QWidget* owner, const QString& databaseName, const QString& userName,
                   const QString& password);

}  // namespace tavrix
