#include "manager/log_model.h"

#include "fb/query.h"
#include "manager/display.h"
#include "manager/win1251.h"

namespace tavrix {

namespace {

QVariant integerOf(const fb::Field& field) {
    return field.isNull() ? QVariant() : QVariant(static_cast<qlonglong>(field.asInt64()));
}

QVariant daysOf(const fb::Field& field) {
    return field.isNull() ? QVariant() : QVariant(field.asDateTime().days());
}

QVariant doubleOf(const fb::Field& field) {
    return field.isNull() ? QVariant() : QVariant(field.asDouble());
}

QVariant textOf(const fb::Field& field) {
    return field.isNull() ? QVariant() : QVariant(win1251ToUnicode(field.asString()));
}

}  // namespace

void LogModel::load(fb::Query& query) {
    beginResetModel();
    rows_.clear();
    for (; !query.eof(); query.next()) {
        std::array<QVariant, ColumnCount> row;
        for (int column : {Number, TaskId, ErrorFlag, Inserted, Updated, Deleted})
            row[column] = integerOf(query.field(column));
        row[TaskName] = textOf(query.field(TaskName));
        row[ExecResult] = textOf(query.field(ExecResult));
        row[TimeStart] = daysOf(query.field(TimeStart));
        row[TimeEnd] = daysOf(query.field(TimeEnd));
        row[Duration] = doubleOf(query.field(Duration));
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
