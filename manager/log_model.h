#pragma once

#include <QAbstractTableModel>
#include <QVariant>
#include <array>
#include <vector>

#include "tasks/run_log.h"

namespace tavrix {

// The runs read from SHD$LOG, in the order read; read-only.
class LogModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    // The columns, in the order of the statement and of the grid.
    enum Column {
        Number,
        TaskId,
        TaskName,
        TimeStart,
        TimeEnd,
        Duration,
        ExecResult,
        ErrorFlag,
        Inserted,
        Updated,
        Deleted,
        ColumnCount
    };

    using QAbstractTableModel::QAbstractTableModel;

    // Replaces the rows by the runs given, in their order.
    void load(const std::vector<RunLogEntry>& runs);
    void clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The title and the width (in characters) of a column.
    static QString title(int column);
    static int displayWidth(int column);

  private:
    QString displayText(int row, int column) const;

    std::vector<std::array<QVariant, ColumnCount>> rows_;
};

}  // namespace tavrix
