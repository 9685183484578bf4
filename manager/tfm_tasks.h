#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <functional>
#include <vector>

#include "manager/task_data_set.h"
#include "manager/tfm_parent_form.h"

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

// The task grid's view of the task rows: ID, Active, Task Name, Last
// Executed, Err, Next Execute. Rows with unsaved changes are drawn blue.
class TTasksGridModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum TColumn { ID, TASK_ACTIVE, NAME, LAST_TIME, ERROR_FLAG, NEXT_TIME, ColumnCount };

    explicit TTasksGridModel(TTaskDataSet* dataSet, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    static const char* FieldOf(int column);

  private:
    TTaskDataSet* FDataSet;
};

// Draws the task name, and on the current row a button "..." that opens the
// log of that task.
class TTaskNameDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    TTaskNameDelegate(TTaskDataSet* dataSet, QObject* parent) : QStyledItemDelegate(parent), FDataSet(dataSet) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    static QRect ButtonRect(const QRect& cell);

  signals:
    void ButtonClicked();

  private:
    TTaskDataSet* FDataSet;
};

// The task editor: the tasks of one database on the left, the current task's
// settings on the right. Every change is kept in a cache and written in one
// transaction with OK; Cancel throws the cache away.
class TfmTasks : public TfmParentForm {
    Q_OBJECT

  public:
    explicit TfmTasks(QWidget* owner);
    ~TfmTasks() override;

    // The event handlers, public so that they can be driven one by one.
    void SH_TYPEChange();
    void LoadScheduleControls();
    void ActionList1Update();
    void edtDayOfMonthChange();
    void edParamsChange();
    void btLoadFromFileClick();
    void btSetDirClick(int tag);
    void actRevertExecute();
    void actViewLogExecute();
    void actOKExecute();
    void actCancelExecute();
    void FormCloseQuery(bool& canClose);

    // The lines of an 8-bit text file (UTF-8, or WIN1251 when it is not valid
    // UTF-8), each followed by CR LF; a line ends at CR, LF or CR LF. A file
    // that cannot be read gives the empty text.
    static QString LoadTextFile(const QString& path);

    // Bit i of MONTHS is month i + 1.
    static int GetMaskFromChecks(const QListWidget* list);
    static void SetChecksFromMask(QListWidget* list, int mask);

    bool Loading() const { return FLoading; }
    qlonglong FailedID() const { return FFailedID; }

    // Components.
    QSplitter* spl1;
    QTableView* dbgrd1;
    TTasksGridModel* dbgrd1Model;
    TTaskDataSet* fibdsTasks;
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
    void PrepareView(const QString& argument) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

    // The choosers, apart so that tests can answer them; an empty text means
    // the user cancelled.
    virtual QString SelectCodeFile();
    virtual QString SelectDirectory(const QString& start);
    // The grid's confirmation before a task is deleted.
    virtual bool ConfirmDelete();

  private:
    struct TBinding {
        QString Field;
        QWidget* Control;
        std::function<void()> Load;
    };

    void CreateComponents();
    QWidget* CreateGeneralPanel();
    void CreateSchedulePanels(QWidget* parent);
    QWidget* CreateEMailPanel();
    QWidget* CreateCodePanel();
    QWidget* CreateButtonBar();

    void BindLineEdit(QLineEdit* edit, const QString& field);
    void BindPassword(QLineEdit* edit, const QString& field);
    void BindSpin(QSpinBox* spin, const QString& field, bool nullAtMinimum = false);
    void BindTime(QTimeEdit* edit, const QString& field);
    void BindDate(QDateEdit* edit, const QString& field);
    void BindCheck(QCheckBox* check, const QString& field);
    void BindCombo(QComboBox* combo, const QString& field);
    void BindMemo(QPlainTextEdit* memo, const QString& field);
    // Puts the value into the current record (into edit state if needed);
    // nothing while the controls are being filled.
    void StoreField(const QString& field, const QVariant& value);
    void RefreshControls();

    void fibdsTasksAfterOpen();
    void fibdsTasksAfterScroll();
    void fibdsTasksNewRecord();
    void fibdsTasksBeforePost();
    void fibdsTasksUpdateError(qlonglong id);
    qlonglong NextTaskId();
    void DataChange(const QString& field);
    void ds1DataChange();
    void chklstMonthClickCheck(QListWidgetItem* item);
    void rbDayOfMonthClick();
    void SyncGridToDataSet();
    void GridCurrentRowChanged(int row);
    void actInsertExecute();
    void actDeleteExecute();
    void CloseWithResult(int result);
    bool CloseQueryAllows();

    std::vector<TBinding> FBindings;
    bool FLoading = false;
    bool FRefreshing = false;
    bool FSyncingGrid = false;
    qlonglong FFailedID = -1;
};
