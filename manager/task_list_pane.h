#pragma once

#include <QWidget>

class QAction;

namespace tavrix {

class TaskListView;
class TaskModel;

// The task editor's left-hand pane: the list of tasks, and below it the
// commands on the list (New Task, Delete Task, Run Now), which the list's
// context menu offers too with View Log. The list follows the editor's
// current task and tells when the user picks another.
class TaskListPane : public QWidget {
    Q_OBJECT

  public:
    struct Commands {
        QAction* newTask;
        QAction* deleteTask;
        QAction* viewLog;
        QAction* runNow;
    };

    TaskListPane(TaskModel* tasks, const Commands& commands, QWidget* parent);

    // The width of the list's columns together.
    int columnsWidth() const;
    // Makes the row (-1: none) the list's current one, in sight.
    void follow(int row);
    // Redraws the rows: the name's button stands on the current one.
    void redrawRows();
    void focusList();

  signals:
    // The user picked another row in the list.
    void rowPicked(int row);

  private:
    TaskListView* list_;
    // follow() is moving the list: no row is picked.
    bool following_ = false;
};

}  // namespace tavrix
