#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <functional>
#include <vector>

#include "manager/task_data_set.h"
#include "manager/database_window.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QSplitter;
class QStandardItemModel;
class QTableView;
class QTimeEdit;

namespace tavrix {

// The task grid's view of the task rows: ID, Active, Task Name, Last
// Executed, Err, Next Execute. Rows with unsaved changes are drawn blue.
class TaskGridModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column { ID, TASK_ACTIVE, NAME, LAST_TIME, ERROR_FLAG, NEXT_TIME, ColumnCount };

    explicit TaskGridModel(TaskDataSet* dataSet, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    static const char* fieldOf(int column);

  private:
    TaskDataSet* dataSet_;
};

// Draws the task name, and on the current row a button "..." that opens the
// log of that task.
class TaskNameDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    TaskNameDelegate(TaskDataSet* dataSet, QObject* parent) : QStyledItemDelegate(parent), dataSet_(dataSet) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    static QRect buttonRect(const QRect& cell);

  signals:
    void buttonClicked();

  private:
    TaskDataSet* dataSet_;
};

// The task editor: the tasks of one database on the left, the current task's
// settings on the right. Every change is kept in a cache and written in one
// transaction with OK; Cancel throws the cache away.
class TaskEditor : public DatabaseWindow {
    Q_OBJECT

  public:
    explicit TaskEditor(QWidget* owner);
    ~TaskEditor() override;

    // The event handlers, public so that they can be driven one by one.
    void SH_TYPEChange();
    void loadScheduleControls();
    void actionList1Update();
    void edtDayOfMonthChange();
    void edParamsChange();
    void btLoadFromFileClick();
    void btSetDirClick(int tag);
    void actRevertExecute();
    void actViewLogExecute();
    void actOKExecute();
    void actCancelExecute();
    void formCloseQuery(bool& canClose);

    // The lines of an 8-bit text file (UTF-8, or WIN1251 when it is not valid
    // UTF-8), each followed by CR LF; a line ends at CR, LF or CR LF. A file
    // that cannot be read gives the empty text.
    static QString loadTextFile(const QString& path);

    // Bit i of MONTHS is month i + 1.
    static int getMaskFromChecks(const QListWidget* list);
    static void setChecksFromMask(QListWidget* list, int mask);

    bool loading() const { return loading_; }
    qlonglong failedID() const { return failedID_; }

    // Components.
    QSplitter* spl1;
    QTableView* dbgrd1;
    TaskGridModel* dbgrd1Model;
    TaskDataSet* fibdsTasks;
    QStandardItemModel* fibdsTypes;
    QLineEdit* edtName;
    QComboBox* cbbTaskType;
    QCheckBox* chkTaskActive;
    QDateEdit* edtFirstRun;
    QDateEdit* edtLastRun;
    QCheckBox* chkSendEmail;
    QFrame* pnlEvent;
    QLineEdit* edtEventName;
    QFrame* pnlDay;
    QTimeEdit* edtTimeInterval;
    QFrame* pnlNDays;
    QSpinBox* edtNDays;
    QTimeEdit* edtNDaysTime;
    QFrame* pnlNWeeks;
    QSpinBox* edtNWeeks;
    QTimeEdit* edtNWeeksTime;
    QComboBox* cbbWeekDay1;
    QFrame* pnlNMonths;
    QListWidget* chklstMonth;
    QTimeEdit* edtNMonthsTime;
    QRadioButton* rbDayOfMonth;
    QRadioButton* rbDayOfWeek;
    QSpinBox* edtDayOfMonth;
    QLabel* lblDayOfMonthSign;
    QComboBox* cbbWeekDay2;
    QFrame* pnlEMail;
    QLineEdit* edtSMTPServer;
    QLineEdit* edtSMTPAccount;
    QSpinBox* edtSMTPPort;
    QLineEdit* edtSMTPPassword;
    QLineEdit* edtRepeatPassword;
    QLineEdit* edtOwnEMailAddress;
    QLineEdit* edtEMailToAddress;
    QLineEdit* edtSubjectBeginTemplate;
    QLineEdit* edtBodyBeginTemplate;
    QFrame* pnlCode;
    QComboBox* cbbSQLType;
    QPushButton* btLoadFromFile;
    QCheckBox* chkBackupDB;
    QFrame* pnlTmpDir;
    QLineEdit* edtTmpDir;
    QPushButton* btTmpDir;
    QLineEdit* edtTmpDoneDir;
    QPushButton* btTmpDoneDir;
    QPlainTextEdit* mmoCode;
    QPushButton* btnRevert;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    QAction* actRevert;
    QAction* actOK;
    QAction* actCancel;
    QAction* actViewLog;
    QAction* actInsert;
    QAction* actDelete;

  protected:
    void prepareView(const QString& argument) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

    // The choosers, apart so that tests can answer them; an empty text means
    // the user cancelled.
    virtual QString selectCodeFile();
    virtual QString selectDirectory(const QString& start);
    // The grid's confirmation before a task is deleted.
    virtual bool confirmDelete();

  private:
    struct Binding {
        QString Field;
        QWidget* control;
        std::function<void()> load;
    };

    void createComponents();
    QWidget* createGeneralPanel();
    void createSchedulePanels(QWidget* parent);
    QWidget* createEMailPanel();
    QWidget* createCodePanel();
    QWidget* createButtonBar();

    void bindLineEdit(QLineEdit* edit, const QString& field);
    void bindPassword(QLineEdit* edit, const QString& field);
    void bindSpin(QSpinBox* spin, const QString& field, bool nullAtMinimum = false);
    void bindTime(QTimeEdit* edit, const QString& field);
    void bindDate(QDateEdit* edit, const QString& field);
    void bindCheck(QCheckBox* check, const QString& field);
    void bindCombo(QComboBox* combo, const QString& field);
    void bindMemo(QPlainTextEdit* memo, const QString& field);
    // Puts the value into the current record (into edit state if needed);
    // nothing while the controls are being filled.
    void storeField(const QString& field, const QVariant& value);
    void refreshControls();

    void fibdsTasksAfterOpen();
    void fibdsTasksAfterScroll();
    void fibdsTasksNewRecord();
    void fibdsTasksBeforePost();
    void fibdsTasksUpdateError(qlonglong id);
    qlonglong nextTaskId();
    void dataChange(const QString& field);
    void ds1DataChange();
    void chklstMonthClickCheck(QListWidgetItem* item);
    void rbDayOfMonthClick();
    void syncGridToDataSet();
    void gridCurrentRowChanged(int row);
    void actInsertExecute();
    void actDeleteExecute();
    void closeWithResult(int result);
    bool closeQueryAllows();

    std::vector<Binding> fBindings;
    bool loading_ = false;
    bool refreshing_ = false;
    bool syncingGrid_ = false;
    qlonglong failedID_ = -1;
};

}  // namespace tavrix
