/*
 * Holds the log's runs as compact LogRow values and serves them to views as a read-only table of
 * ColumnCount columns. LogRowBuilder converts each RunLogEntry, passing texts through
 * win1251ToUnicode once for each distinct byte string and setting a column's bit in nulls for each
 * absent value. value gives the stored number or text, or an invalid QVariant for a null bit.
 * displayText formats it for the grid, while data gives the raw value for the edit role. load and
 * clear replace the whole row vector inside a model reset.
 */
#include "manager/log_model.h"

#include "manager/display.h"
#include "manager/win1251.h"

namespace tavrix {

QString LogRowBuilder::textOf(const std::optional<std::string>& text, int column, LogRow& row) {
    if (!text) {
        // ColumnCount is 11, so every column's bit fits in the 16-bit mask.
        row.nulls |= static_cast<uint16_t>(1u << column);
        return {};
    }
    const QByteArray key = QByteArray::fromStdString(*text);
    auto known = texts_.constFind(key);
    // The cache is keyed by the raw bytes, so each distinct text is converted once and the rows
    // that have it share one QString. LogModel::load makes a new builder each time, so the cache
    // lasts only for one load.
    if (known == texts_.constEnd()) known = texts_.insert(key, win1251ToUnicode(*text));
    return *known;
}

LogRow LogRowBuilder::rowOf(const RunLogEntry& run) {
    LogRow row;
    const auto markNull = [&row](bool isNull, int column) {
        if (isNull) row.nulls |= static_cast<uint16_t>(1u << column);
    };
    row.number = run.number;
    row.taskId = run.taskId;
    row.taskName = textOf(run.taskName, LogModel::TaskName, row);
    // An absent value is stored as 0 with its null bit set; value checks the bit first, so that 0
    // never shows as data. Number and TaskId are never marked null.
    row.timeStart = run.timeStart ? run.timeStart->days() : 0;
    markNull(!run.timeStart, LogModel::TimeStart);
    row.timeEnd = run.timeEnd ? run.timeEnd->days() : 0;
    markNull(!run.timeEnd, LogModel::TimeEnd);
    row.duration = run.duration.value_or(0);
    markNull(!run.duration, LogModel::Duration);
    row.result = textOf(run.result, LogModel::ExecResult, row);
    row.errorFlag = run.errorFlag.value_or(0);
    markNull(!run.errorFlag, LogModel::ErrorFlag);
    row.inserted = run.inserted.value_or(0);
    markNull(!run.inserted, LogModel::Inserted);
    row.updated = run.updated.value_or(0);
    markNull(!run.updated, LogModel::Updated);
    row.deleted = run.deleted.value_or(0);
    markNull(!run.deleted, LogModel::Deleted);
    return row;
}

void LogModel::load(const std::vector<RunLogEntry>& runs) {
    LogRowBuilder builder;
    std::vector<LogRow> rows;
    rows.reserve(runs.size());
    for (const RunLogEntry& run : runs) rows.push_back(builder.rowOf(run));
    load(std::move(rows));
}

void LogModel::load(std::vector<LogRow>&& rows) {
    beginResetModel();
    // Replacing the rows inside a reset makes the views drop all their indexes and read everything
    // again.
    rows_ = std::move(rows);
    endResetModel();
}

void LogModel::clear() {
    beginResetModel();
    rows_.clear();
    // Releases the memory of a large load instead of keeping its capacity.
    rows_.shrink_to_fit();
    endResetModel();
}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant LogModel::value(int row, int column) const {
    // There is no bounds check here; data checks the row before calling value or displayText.
    const LogRow& run = rows_[static_cast<size_t>(row)];
    if (run.isNull(column)) return {};
    switch (column) {
        case Number:
            return static_cast<qlonglong>(run.number);
        case TaskId:
            return static_cast<qlonglong>(run.taskId);
        case TaskName:
            return run.taskName;
        case TimeStart:
            return run.timeStart;
        case TimeEnd:
            return run.timeEnd;
        case Duration:
            return run.duration;
        case ExecResult:
            return run.result;
        case ErrorFlag:
            return static_cast<qlonglong>(run.errorFlag);
        case Inserted:
            return static_cast<qlonglong>(run.inserted);
        case Updated:
            return static_cast<qlonglong>(run.updated);
        case Deleted:
            return static_cast<qlonglong>(run.deleted);
        default:
            return {};
    }
}

QString LogModel::displayText(int row, int column) const {
    const QVariant value = this->value(row, column);
    if (!value.isValid()) return {};
    switch (column) {
        case TimeStart:
        case TimeEnd:
            return dateTimeDisplayText(value.toDouble());
        case Duration:
            return durationDisplayText(value.toDouble());
        case ErrorFlag:
            return errorFlagText(value.toLongLong());
        default:
            return value.toString();
    }
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    // A valid index has a row of at least 0, so only the upper bound needs checking.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return displayText(index.row(), index.column());
        case Qt::EditRole:
            return value(index.row(), index.column());
        case Qt::BackgroundRole:
            // Only a flag of exactly 1 is red; kSkippedRunsFlag and 0 get no background.
            if (index.column() == ErrorFlag && !rows_[static_cast<size_t>(index.row())].isNull(ErrorFlag) &&
                rows_[static_cast<size_t>(index.row())].errorFlag == 1)
                return kErrorBackground;
            return {};
        case Qt::TextAlignmentRole:
            switch (index.column()) {
                case Number:
                case TaskId:
                case Duration:
                case Inserted:
                case Updated:
                case Deleted:
                    return QVariant(Qt::AlignRight | Qt::AlignVCenter);
                case ErrorFlag:
                    return QVariant(Qt::AlignCenter);
                default:
                    return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
            }
        default:
            return {};
    }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Rows have no header titles; only columns do.
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return title(section);
    return {};
}

QString LogModel::title(int column) {
    static const char* const titles[ColumnCount] = {
        "N",     "ID",       "Task",    "Time Start", "Time End", "Duration", "Execution Result",
        "Error", "Inserted", "Updated", "Deleted"};
    return column >= 0 && column < ColumnCount ? QString(titles[column]) : QString();
}

int LogModel::displayWidth(int column) {
    // Widths are in characters, in column order; an unknown column gets 10.
    static const int widths[ColumnCount] = {4, 4, 20, 16, 16, 12, 10, 3, 5, 5, 5};
    return column >= 0 && column < ColumnCount ? widths[column] : 10;
}

}  // namespace tavrix
