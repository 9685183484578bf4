#include "manager/log_model.h"

#include "manager/display.h"
#include "manager/win1251.h"

namespace tavrix {

namespace {

template <typename Integer>
QVariant integerOf(const std::optional<Integer>& value) {
    return value ? QVariant(static_cast<qlonglong>(*value)) : QVariant();
}

QVariant daysOf(const std::optional<DateTime>& moment) {
    return moment ? QVariant(moment->days()) : QVariant();
}

QVariant textOf(const std::optional<std::string>& text) {
    return text ? QVariant(win1251ToUnicode(*text)) : QVariant();
}

}  // namespace

void LogModel::load(const std::vector<RunLogEntry>& runs) {
    beginResetModel();
    rows_.clear();
    rows_.reserve(runs.size());
    for (const RunLogEntry& run : runs) {
        std::array<QVariant, ColumnCount> row;
        row[Number] = static_cast<qlonglong>(run.number);
        row[TaskId] = static_cast<qlonglong>(run.taskId);
        row[TaskName] = textOf(run.taskName);
        row[TimeStart] = daysOf(run.timeStart);
        row[TimeEnd] = daysOf(run.timeEnd);
        row[Duration] = run.duration ? QVariant(*run.duration) : QVariant();
        row[ExecResult] = textOf(run.result);
        row[ErrorFlag] = integerOf(run.errorFlag);
        row[Inserted] = integerOf(run.inserted);
        row[Updated] = integerOf(run.updated);
        row[Deleted] = integerOf(run.deleted);
        rows_.push_back(std::move(row));
    }
    endResetModel();
}

void LogModel::clear() {
    beginResetModel();
    rows_.clear();
    endResetModel();
}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QString LogModel::displayText(int row, int column) const {
    const QVariant& value = rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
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
    if (!index.isValid() || index.row() >= rowCount()) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return displayText(index.row(), index.column());
        case Qt::EditRole:
            return rows_[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
        case Qt::BackgroundRole:
            if (index.column() == ErrorFlag &&
                rows_[static_cast<size_t>(index.row())][ErrorFlag].toLongLong() == 1)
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
    static const int widths[ColumnCount] = {4, 4, 20, 16, 16, 12, 10, 3, 5, 5, 5};
    return column >= 0 && column < ColumnCount ? widths[column] : 10;
}

}  // namespace tavrix
