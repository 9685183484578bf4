#pragma once

#include <QAbstractTableModel>
#include <QVariant>
#include <array>
#include <memory>
#include <vector>

#include "manager/database_window.h"

class QAction;
class QDateEdit;
class QLabel;
class QPushButton;
class QTableView;

namespace tavrix {

class TitleFilterHeader;
class TitleFilterModel;

namespace fb {
class Query;
}

// The runs read from SHD$LOG, in the order read; read-only.
class LogModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    // The columns, in the order of the statement and of the grid.
    enum Column { N, ID, NAME, TIME_START, TIME_END, DURATION, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED,
                   DELETED, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    // Replaces the rows by those of an executed query (fields in column order).
    void load(fb::Query& query);
    void clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The title and the width (in characters) of a column.
    static QString title(int column);
    static int displayWidth(int column);

  private:
    QString Text(int row, int column) const;

    std::vector<std::array<QVariant, ColumnCount>> rows_;
};

// The execution log viewer: the runs of one database for a range of days,
// optionally narrowed to one task through the ID column's title filter.
// A runs belongs to the range From..To when its TIME_START lies at or after
// 00:00 of From and before 00:00 of the day after To.
class LogViewer : public DatabaseWindow {
    Q_OBJECT

  public:
    explicit LogViewer(QWidget* owner);
    ~LogViewer() override;

    // The statement, with the range bounds D1 and D2.
    static const char* const kLogSql;

    void actRefreshExecute();

    QLabel* lblFrom;
    QDateEdit* eDateFrom;
    QLabel* lblTo;
    QDateEdit* eDateTo;
    QPushButton* btnRefresh;
    QAction* actRefresh;
    QAction* actCopy;
    QAction* actFind;
    QAction* actFindNext;
    QTableView* dbgrdLog;
    TitleFilterHeader* dbgrdLogHeader;
    LogModel* fibdsLog;
    TitleFilterModel* fibdsLogFilter;

  protected:
    void prepareView(const QString& argument) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void createComponents();
    void formKeyPress(QKeyEvent* event);
    void copySelectedRows();
    void find();
    void findNext();
    void fitColumns();

    std::unique_ptr<fb::Query> query_;
    QString findText_;
    bool fitted_ = false;
};

}  // namespace tavrix
