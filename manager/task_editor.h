#pragma once

#include <QVariant>

#include "config/mail_defaults.h"
#include "manager/database_window.h"
#include "manager/task_column_id.h"
#include "tasks/task_repository.h"
#include "tasks/task_rules.h"

class QAction;
class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QSplitter;

namespace tavrix {

class NextRunsPanel;
class RunControlWindow;
class RunNowWatcher;
class TaskCodePanel;
class TaskEmailPanel;
class TaskFields;
class TaskGeneralPanel;
class TaskListPane;
class TaskModel;
class TaskSchedulePanel;

// The task editor: the tasks of one database on the left, the current task's
// settings on the right. The tasks and their pending changes are a model
// (TaskModel); the panels' fields show its current row (TaskFields) and
// submit what the user edits in them. The editor keeps the frame: the list,
// the buttons, the OK rule, and saving or dropping the changes. Every change
// is written in one transaction with OK; Cancel throws them away once the
// user agrees.
//
// Its controls are found by their object names (QObject::findChild): the
// list "taskGrid" with its model "taskGridModel", the task model "tasks",
// the actions "...Action", the buttons "...Button", and the panels' fields
// (see the panels).
class TaskEditor : public DatabaseWindow {
    Q_OBJECT

  public:
    explicit TaskEditor(QWidget* owner);
    ~TaskEditor() override;

    // What Tavrix.ini's [Mail] gives tasks that name no server or sender:
    // those fields may then stay empty. Set before the editor is shown.
    void setMailDefaults(const MailDefaultsGiven& mail) { mailDefaults_ = mail; }

    // Writes every pending change in one transaction and commits it. On a
    // failure nothing is written, the editor moves to the failing task, keeps
    // every change, and the error propagates, in plain words when the
    // service holds the task's row. A connection lost (the server restarted)
    // is made anew at the start of the next save.
    void saveChanges();
    // Drops every pending change.
    void discardChanges();
    // Shows the week-day choice of a monthly task only in week-day mode; runs
    // on every idle pass while the window is shown.
    void updateWeekDayChoice();

    // The task whose write failed in the last save; -1 before any failure.
    qlonglong failedTaskId() const { return failedTaskId_; }

    // The row of the task shown in the fields; -1 when there is none.
    int currentRow() const;
    // A value of the current task, with its pending changes.
    QVariant currentValue(TaskColumnId column) const;
    // Ends the edit of the current task as leaving it does: the schedule is
    // normalised, the texts are checked (a UserError names a character or a
    // length the column cannot hold; the edits stay), and a new task draws
    // its ID.
    void finishCurrentTask();
    // Beside each field, what keeps the active task from ever running.
    QLabel* problemLabel(TaskField field, int which = 0) const;

    // The question for a column changed in the database meanwhile: Yes keeps
    // the edited value, No takes the stored one, Cancel stops the save.
    static constexpr const char* kChangedMeanwhileText =
        "This task was changed in the database since the editor read it. Keep your value?";

  protected:
    void prepareView(const QString& argument) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;

    // The choosers, apart so that tests can answer them; an empty text means
    // the user cancelled.
    virtual QString selectCodeFile();
    virtual QString selectDirectory(const QString& start);
    // The grid's confirmation before a task is deleted.
    virtual bool confirmDelete();
    // Cancel's and Esc's question before unsaved changes are thrown away.
    bool confirmDiscard();
    // Run Now's question before it saves the changes.
    virtual bool confirmSaveBeforeRun();

  private:
    void createComponents();
    void createActions();
    QWidget* createFieldsPane();
    void fitScreen(int gridWidth, int fieldsMinimum);
    void arrangeScheduleRow();
    QWidget* createButtonBar();
    QBoxLayout* createRunControlRow(QWidget* pane);
    void connectTaskModel();

    // The OK rule, see the definition.
    void checkRequiredFields();
    // Shows the problems of the current task beside their fields; true when
    // there are none.
    bool showScheduleProblems();
    // The first row whose changes break the schedule rules, or -1.
    int firstRowWithProblems() const;
    void revertTask();
    void viewTaskLog();
    // Who changed the current task, when and how (TaskHistoryView).
    void viewTaskHistory();
    // Saves pending changes (once the user agrees), then asks the service to
    // run the current task.
    void runNow();

    // The task model's events.
    void onCurrentTaskChanged();
    void onTaskDataChanged(const QModelIndex& from, const QModelIndex& to);
    void onFieldChanged(int column);
    void onRecordChanged();
    // Shows the row in the fields (-1: none) and makes it the grid's.
    void showRow(int row);
    void fillFields(int row);
    void showCurrentTask();
    // Moves to another task, ending the current one's edit first; false when
    // that refused (the error shown).
    bool moveTo(int row);
    void reloadKeepingCurrent();
    void requestNextRuns();
    void onListRowPicked(int row);
    void addTask();
    void deleteTask();
    void showFailedTask();
    // Shows each column changed in the database meanwhile beside the edited
    // value and lets the user keep either; false when the user cancelled.
    bool chooseBetweenStoredAndEdited(const TaskChangedError& changed);
    // Before a save: a connection lost in an earlier one is made anew.
    void reconnectIfLost();
    bool hasUnsavedChanges();
    void saveAndClose();

    TaskRepository repository_;
    TaskModel* tasks_;
    TaskFields* fields_;
    RunNowWatcher* runNow_;

    QSplitter* splitter_;
    QScrollArea* fieldsScroll_;
    QBoxLayout* scheduleRow_;
    TaskListPane* taskList_;
    TaskGeneralPanel* generalPanel_;
    TaskSchedulePanel* schedulePanel_;
    NextRunsPanel* nextRunsPanel_;
    TaskEmailPanel* emailPanel_;
    TaskCodePanel* codePanel_;
    QLabel* runStatusLabel_;
    QPushButton* runControlButton_;
    QLabel* runControlProblem_;
    RunControlWindow* runControlWindow_;

    QAction* revertAction_;
    QAction* okAction_;
    QAction* cancelAction_;
    QAction* viewLogAction_;
    QAction* historyAction_;
    QAction* newTaskAction_;
    QAction* deleteTaskAction_;
    QAction* runNowAction_;
    QAction* saveAction_;

    qlonglong failedTaskId_ = -1;
    bool connectionLost_ = false;

    MailDefaultsGiven mailDefaults_;  // setMailDefaults
};

}  // namespace tavrix
