#pragma once

#include <vector>

#include "manager/database_window.h"
#include "tasks/task_audit.h"

class QLabel;
class QTableWidget;

namespace tavrix {

// The recorded changes of one task (SHD$TASKS_AUDIT), newest first: when,
// what (insert, update, delete), by whom and from where in the upper grid,
// and the columns of the chosen change with their old and new values in the
// lower one. Opened from the task editor with the task's ID as the argument.
//
// Its controls are found by their object names: "summaryLabel",
// "changeGrid", "columnGrid" and "closeButton".
class TaskHistoryView : public DatabaseWindow {
    Q_OBJECT

  public:
    // At most this many changes are shown, the newest.
    static constexpr int kShownChanges = 1000;

    explicit TaskHistoryView(QWidget* owner);

    // Reads the task's changes again.
    void refresh();

  protected:
    // The argument is the task's ID. Throws UserError when the tables keep
    // no audit yet.
    void prepareView(const QString& argument) override;

  private:
    void createComponents();
    void showChanges();
    void showColumnsOf(int row);

    int taskId_ = 0;
    std::vector<TaskAuditEntry> entries_;
    QLabel* summaryLabel_;
    QTableWidget* changeGrid_;
    QTableWidget* columnGrid_;
};

}  // namespace tavrix
