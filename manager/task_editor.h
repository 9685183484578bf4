#pragma once

#include <vector>

#include "manager/database_window.h"
#include "tasks/task_repository.h"
#include "tasks/task_rules.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDataWidgetMapper;
class QDateEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QSplitter;
class QStandardItemModel;
class QTableView;
class QTimeEdit;

namespace tavrix {

class NextRunsPreview;
class RunNowWatcher;
class TaskFieldDelegate;
class TaskGridModel;
class TaskModel;

// The task editor: the tasks of one database on the left, the current task's
// settings on the right. The tasks and their pending changes are a model
// (TaskModel); the fields show its current row through a QDataWidgetMapper
// that the editor submits as the user edits a field. Every change is written
// in one transaction with OK; Cancel throws them away once the user agrees.
class TaskEditor : public DatabaseWindow {
    Q_OBJECT

  public:
    explicit TaskEditor(QWidget* owner);
    ~TaskEditor() override;

    // Writes every pending change in one transaction and commits it. On a
    // failure nothing is written, the editor moves to the failing task, keeps
    // every change, and the error propagates, in plain words when the
    // service holds the task's row.
    void saveChanges();
    // Drops every pending change.
    void discardChanges();
    // Shows the week-day choice of a monthly task only in week-day mode; runs
    // on every idle pass while the window is shown.
    void updateWeekDayChoice();

    // The lines of an 8-bit text file (UTF-8, or WIN1251 when it is not valid
    // UTF-8), each followed by CR LF; a line ends at CR, LF or CR LF. A file
    // that cannot be read gives the empty text.
    static QString loadTextFile(const QString& path);

    // Bit i of MONTHS is month i + 1.
    static int monthMask(const QListWidget* list);
    static void setMonthMask(QListWidget* list, int mask);

    // The task whose write failed in the last save; -1 before any failure.
    qlonglong failedTaskId() const { return failedTaskId_; }

    // The row of the task shown in the fields; -1 when there is none.
    int currentRow() const;
    // A value of the current task, with its pending changes.
    QVariant currentValue(const QString& field) const;
    // Ends the edit of the current task as leaving it does: the schedule is
    // normalised, the texts are checked (a UserError names a character or a
    // length the column cannot hold; the edits stay), and a new task draws
    // its ID.
    void finishCurrentTask();

    // The controls and the task model, public so that tests can drive them.
    QSplitter* splitter_;
    QTableView* taskGrid_;
    TaskGridModel* taskGridModel_;
    TaskModel* tasks_;
    QDataWidgetMapper* mapper_;
    TaskRepository repository_;
    QStandardItemModel* scheduleTypes_;
    QLineEdit* nameEdit_;
    QComboBox* scheduleTypeCombo_;
    QCheckBox* activeCheck_;
    QDateEdit* firstRunEdit_;
    QDateEdit* lastRunEdit_;
    QCheckBox* sendEmailCheck_;
    QFrame* eventPanel_;
    QLineEdit* eventNameEdit_;
    QFrame* intervalPanel_;
    QTimeEdit* intervalEdit_;
    QFrame* daysPanel_;
    QSpinBox* dayCountSpin_;
    QTimeEdit* daysTimeEdit_;
    QFrame* weeksPanel_;
    QSpinBox* weekCountSpin_;
    QTimeEdit* weeksTimeEdit_;
    QComboBox* weeksWeekDayCombo_;
    QFrame* monthsPanel_;
    QListWidget* monthList_;
    QTimeEdit* monthsTimeEdit_;
    QRadioButton* dayOfMonthRadio_;
    QRadioButton* dayOfWeekRadio_;
    QSpinBox* dayOfMonthSpin_;
    QLabel* dayOfMonthSignLabel_;
    QComboBox* monthsWeekDayCombo_;
    QLabel* nextRunsLabel_;
    NextRunsPreview* nextRuns_;
    QFrame* emailPanel_;
    QLineEdit* smtpServerEdit_;
    QLineEdit* smtpAccountEdit_;
    QSpinBox* smtpPortSpin_;
    QLineEdit* smtpPasswordEdit_;
    QLineEdit* repeatPasswordEdit_;
    QLineEdit* senderEdit_;
    QLineEdit* recipientEdit_;
    QLineEdit* subjectEdit_;
    QLineEdit* bodyEdit_;
    QFrame* codePanel_;
    QComboBox* codeTypeCombo_;
    QPushButton* loadCodeButton_;
    QCheckBox* backupCheck_;
    QFrame* folderPanel_;
    QLineEdit* scriptFolderEdit_;
    QPushButton* scriptFolderButton_;
    QLineEdit* doneFolderEdit_;
    QPushButton* doneFolderButton_;
    QPlainTextEdit* codeEdit_;
    QPushButton* newTaskButton_;
    QPushButton* deleteTaskButton_;
    QPushButton* runNowButton_;
    QLabel* runStatusLabel_;
    RunNowWatcher* runNow_;
    QPushButton* revertButton_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
    QAction* revertAction_;
    QAction* okAction_;
    QAction* cancelAction_;
    QAction* viewLogAction_;
    QAction* newTaskAction_;
    QAction* deleteTaskAction_;
    QAction* runNowAction_;
    // Beside each field, what keeps the active task from ever running.
    QLabel* problemLabel(TaskField field, int which = 0) const;

  protected:
    void prepareView(const QString& argument) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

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
    // Shows the column in the field and submits what the user changes there.
    void bind(QWidget* field, const char* column);
    void createActions();
    void fitScreen(int gridWidth, int fieldsMinimum);
    int createTaskGrid();
    void fitNameColumn();
    QWidget* createGeneralPanel();
    void createSchedulePanels(QWidget* parent);
    QWidget* createNextRunsPanel(QWidget* parent);
    QWidget* createEMailPanel();
    QWidget* createCodePanel();
    QWidget* createButtonBar();

    // The handlers of the controls.
    void showSchedulePanel();
    void loadMonthControls();
    void onDayOfMonthChanged();
    // The OK rule, see the definition.
    void checkRequiredFields();
    // Shows the problems of the current task beside their fields; true when
    // there are none.
    bool showScheduleProblems();
    // The first row whose changes break the schedule rules, or -1.
    int firstRowWithProblems() const;
    QLabel* newProblemLabel(TaskField field, QWidget* control, QWidget* parent);
    void loadCodeFromFile();
    void chooseFolder(const QString& field);
    void revertTask();
    void viewTaskLog();
    // Saves pending changes (once the user agrees), then asks the service to
    // run the current task.
    void runNow();

    // The task model's events.
    void onTasksOpened();
    void onCurrentTaskChanged();
    void onSaveFailed(qlonglong id);
    void onFieldEdited();
    void onTaskDataChanged(const QModelIndex& from, const QModelIndex& to);
    void onFieldChanged(int column);
    void onRecordChanged();
    void onDayModeClicked();
    void setCurrentValue(const QString& field, const QVariant& value);
    // Shows the row in the fields (-1: none) and makes it the grid's.
    void showRow(int row);
    void fillFields(int row);
    void showCurrentTask();
    // Moves to another task, ending the current one's edit first; false when
    // that refused (the error shown).
    bool moveTo(int row);
    void reloadKeepingCurrent();
    void requestNextRuns();
    void showNextRuns(const std::vector<DateTime>& runs);
    void syncGridToTasks();
    void onGridRowChanged(int row);
    void addTask();
    void deleteTask();
    void showFailedTask();
    bool hasUnsavedChanges();
    void saveAndClose();

    // The editor is filling fields itself: nothing they do is submitted.
    bool holding_ = false;
    TaskFieldDelegate* fieldDelegate_;
    std::vector<std::pair<QWidget*, int>> boundFields_;
    bool syncingGrid_ = false;
    qlonglong failedTaskId_ = -1;
    int nameColumnMinimum_ = 0;
    int otherColumnsWidth_ = 0;

    struct ProblemSpot {
        TaskField field;
        QWidget* control;
        QLabel* label;
    };
    std::vector<ProblemSpot> problemSpots_;
};

}  // namespace tavrix
