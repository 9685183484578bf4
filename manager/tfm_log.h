#pragma once

#include <QAbstractTableModel>
#include <QVariant>
#include <array>
#include <memory>
#include <vector>

#include "manager/tfm_parent_form.h"

class QAction;
class QDateEdit;
class QLabel;
class QPushButton;
class QTableView;
class TTitleFilterHeader;
class TTitleFilterModel;

namespace fb {
class Query;
}

// The runs read from SHD$LOG, in the order read; read-only.
class TLogModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    // The columns, in the order of the statement and of the grid.
    enum TColumn { N, ID, NAME, TIME_START, TIME_END, DURATION, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED,
                   DELETED, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    // Replaces the rows by those of an executed query (fields in column order).
    void Load(fb::Query& query);
    void Clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The title and the width (in characters) of a column.
    static QString Title(int column);
    static int DisplayWidth(int column);

  private:
    QString Text(int row, int column) const;

    std::vector<std::array<QVariant, ColumnCount>> FRows;
};

// The execution log viewer: the runs of one database for a range of days,
// optionally narrowed to one task through the ID column's title filter.
// A runs belongs to the range From..To when its TIME_START lies at or after
// 00:00 of From and before 00:00 of the day after To.
class TfmLog : public TfmParentForm {
    Q_OBJECT

  public:
    explicit TfmLog(QWidget* owner);
    ~TfmLog() override;

    // The statement, with the range bounds D1 and D2.
    static const char* const LogSql;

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
    TTitleFilterHeader* dbgrdLogHeader;
    TLogModel* fibdsLog;
    TTitleFilterModel* fibdsLogFilter;

  protected:
    void PrepareView(const QString& argument) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CreateComponents();
    void FormKeyPress(QKeyEvent* event);
    void CopySelectedRows();
    void Find();
    void FindNext();
    void FitColumns();

    std::unique_ptr<fb::Query> FQuery;
    QString FFindText;
    bool FFitted = false;
};
