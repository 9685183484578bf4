#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <utility>
#include <vector>

#include "common/task_kinds.h"
#include "manager/task_column_id.h"
#include "tasks/task_rules.h"

class QDataWidgetMapper;
class QFrame;
class QLabel;
class QWidget;

namespace tavrix {

class TaskFieldDelegate;
class TaskModel;
class TaskRepository;

// The current task of the task editor as its fields show it. The panels bind
// their fields to the task model's columns here; a QDataWidgetMapper shows
// the current row in them, and what the user changes in a field goes into
// the model at once, so that the grid, the OK rule and the next runs follow
// every keystroke. The problems that keep an active task from ever running
// are shown in labels beside their fields.
class TaskFields : public QObject {
    Q_OBJECT

  public:
    // Holds the fields back while the editor changes the model or the fields
    // itself: a spin box or a time field that the model's change refills must
    // not submit the others half-refilled.
    class Hold {
      public:
        explicit Hold(TaskFields& fields) : flag_(fields.holding_), was_(flag_) { flag_ = true; }
        ~Hold() { flag_ = was_; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        bool& flag_;
        bool was_;
    };

    TaskFields(TaskModel* tasks, QObject* parent);

    TaskModel& tasks() const { return *tasks_; }
    // The row shown in the fields; -1 when there is none.
    int currentRow() const;
    // A value of the current task, with its pending changes.
    QVariant value(TaskColumnId column) const;
    bool hasScheduleKind(ScheduleKind kind) const;
    bool hasTaskKind(TaskKind kind) const;
    // A value the editor sets itself; the fields follow the model.
    void setValue(TaskColumnId column, const QVariant& value);
    // Whether the editor is filling fields itself: nothing they do is
    // submitted meanwhile.
    bool holding() const { return holding_; }
    // From now on nothing is submitted (the window is going).
    void holdForGood() { holding_ = true; }

    // Shows the column in the field and submits what the user changes there.
    void bind(QWidget* field, TaskColumnId column);
    // Notes which bound fields show a column that the table has (an older
    // table lacks some): the others stay disabled.
    void notePresentColumns(TaskRepository& repository);
    // Enables the fields of present columns when there is a task.
    void enable(bool hasTask);
    // Shows the row in the fields.
    void showRow(int row);
    // No task: every field empty, as for a NULL.
    void clear();

    // A label beside the control for the problems of the field; hidden while
    // there are none.
    QLabel* newProblemLabel(TaskField field, QWidget* control, QWidget* parent);
    // The field's label, the which-th of them; nullptr when there is none.
    QLabel* problemLabel(TaskField field, int which = 0) const;
    // Marks the fields of the problems and names each beside its field;
    // every other label is hidden.
    void showProblems(const std::vector<TaskProblem>& problems);

  signals:
    // Another row is shown.
    void currentRowChanged();

  private:
    void submitEdit();

    struct ProblemSpot {
        TaskField field;
        QWidget* control;
        QLabel* label;
    };

    TaskModel* tasks_;
    QDataWidgetMapper* mapper_;
    TaskFieldDelegate* delegate_;
    // Each bound field and its model column.
    std::vector<std::pair<QWidget*, int>> boundFields_;
    std::vector<ProblemSpot> problemSpots_;
    bool holding_ = false;
};

// A field's caption; its Alt key (the letter after "&") moves to the field.
QLabel* fieldCaption(const QString& text, QWidget* field, QWidget* parent);
// Gives a panel of the editor its name and frame.
void preparePanel(QFrame* panel, const char* name);

}  // namespace tavrix
