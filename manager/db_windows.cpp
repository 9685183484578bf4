/*
 * Opens the task editor or the log viewer through one template that builds the form and asks it to
 * connect and show itself.
 */
#include "manager/db_windows.h"

#include <memory>

#include "manager/log_viewer.h"
#include "manager/task_editor.h"

namespace tavrix {

namespace {

template <typename TForm>
void connectAndShowWindow(QWidget* owner, const QString& databaseName, const QString& userName,
                          const QString& password) {
    // The unique_ptr deletes the form when connectAndShow returns or throws, so a failed
    // connection leaves no window behind.
    auto form = std::make_unique<TForm>(owner);
    form->connectAndShow(databaseName, userName, password, QString());
}

}  // namespace

void showTasksWindow(QWidget* owner, const QString& databaseName, const QString& userName,
                     const QString& password) {
    connectAndShowWindow<TaskEditor>(owner, databaseName, userName, password);
}

void showLogWindow(QWidget* owner, const QString& databaseName, const QString& userName,
                   const QString& password) {
    connectAndShowWindow<LogViewer>(owner, databaseName, userName, password);
}

}  // namespace tavrix
