#pragma once

#include <memory>

#include "manager/database_window.h"
#include "manager/log_model.h"

class QTimer;

class QAction;
class QDateEdit;
class QLabel;
class QPushButton;
class QTableView;

namespace tavrix {

class ColumnFilterHeader;
class ColumnFilterModel;
class RunLogLoader;
class RunNowWatcher;

// The execution log viewer: the runs of one database for a range of days,
// optionally narrowed to one task through the ID column's filter field. A
// run belongs to the range From..To when its TIME_START lies at or after
// 00:00 of From and before 00:00 of the day after To.
class LogViewer : public DatabaseWindow {
    Q_OBJECT

  public:
    explicit LogViewer(QWidget* owner);
    ~LogViewer() override;

    // Reads the runs of the chosen days again, in the background: the grid
    // is empty and the count says "Loading..." until they are there.
    void refresh();
    // Whether a read of the runs has not ended yet.
    bool loading() const;

    // The controls, public so that tests can drive them.
    QLabel* fromLabel_;
    QDateEdit* fromDateEdit_;
    QLabel* toLabel_;
    QDateEdit* toDateEdit_;
    QPushButton* refreshButton_;
    QAction* refreshAction_;
    QAction* copyAction_;
    QAction* findAction_;
    QAction* findNextAction_;
    QAction* runNowAction_;
    QPushButton* runNowButton_;
    QLabel* runStatusLabel_;
    // "12 runs", or "3 of 12 runs" while a column filter hides some.
    QLabel* rowCountLabel_;
    RunNowWatcher* runNow_;
    QTableView* runGrid_;
    ColumnFilterHeader* filterHeader_;
    LogModel* runs_;
    ColumnFilterModel* runFilter_;

  protected:
    void prepareView(const QString& argument) override;
    void keyPressEvent(QKeyEvent* event) override;
    // A closed window reads nothing more.
    void done(int result) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void createComponents();
    // The runs the chosen days select.
    RunLogFilter chosenDays() const;
    void showRuns(std::vector<LogRow>&& rows);
    void showLoadError(std::exception_ptr error);
    void copySelectedRows();
    void find();
    void findNext();
    void fitColumns();
    // The task of the current run, else the one the log is filtered to; 0
    // when there is none.
    int runNowTask() const;
    void runNow();
    void showRowCount();
    // A click on a column's title sorts by it, a second one the other way.
    void sortBy(int column);

    // Before every control, whose signals ask it whether a read is on.
    std::unique_ptr<RunLogLoader> loader_;
    QString findText_;
    QTimer* dateRefresh_;
    bool fitted_ = false;
};

}  // namespace tavrix
