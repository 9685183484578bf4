#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <vector>

#include "tasks/run_log.h"

namespace tavrix {

// One run as the grid holds it: numbers as they are, texts converted once,
// one bit per column for NULL. Small, since a busy day has 100 000 of them.
struct LogRow {
    int64_t number = 0;
    int64_t inserted = 0, updated = 0, deleted = 0;
    double timeStart = 0, timeEnd = 0, duration = 0;  // days
    QString taskName, result;
    int32_t taskId = 0;
    int32_t errorFlag = 0;
    uint16_t nulls = 0;  // bit (1 << column) set: the column is NULL

    bool isNull(int column) const { return (nulls >> column) & 1u; }
};

// Turns runs into rows; the same text (a task's name, "OK") shares one
// buffer across the rows it converts.
class LogRowBuilder {
  public:
    LogRow rowOf(const RunLogEntry& run);

  private:
    QString textOf(const std::optional<std::string>& text, int column, LogRow& row);

    QHash<QByteArray, QString> texts_;
};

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
    void load(std::vector<LogRow>&& rows);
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
    // The stored value of a cell; invalid for NULL.
    QVariant value(int row, int column) const;

    std::vector<LogRow> rows_;
};

}  // namespace tavrix
