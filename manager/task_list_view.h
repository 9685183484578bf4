#pragma once

#include <QTableView>

namespace tavrix {

class TaskGridModel;
class TaskModel;

// The task editor's list of tasks: ID, Active, Task Name, the last and the
// next run. The name takes the width the other columns leave, but never less
// than its minimum: a narrow list scrolls instead. Tab leaves the list for
// the task's fields.
class TaskListView : public QTableView {
    Q_OBJECT

  public:
    TaskListView(TaskModel* tasks, QWidget* parent);

    TaskGridModel* gridModel() const { return gridModel_; }
    // The width of the columns together, as first laid out.
    int columnsWidth() const { return columnsWidth_; }

  signals:
    // The button "..." on the current task's name: its log.
    void logRequested();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void setColumnWidths();
    void fitNameColumn();

    TaskGridModel* gridModel_;
    int nameColumnMinimum_ = 0;
    int otherColumnsWidth_ = 0;
    int columnsWidth_ = 0;
};

}  // namespace tavrix
