/*
 * Presents the task model's rows as the task list's six-column table. Each cell is read by the
 * field name that fieldOf gives for its column, and raw values are turned into the texts, check
 * states and colours the grid shows. The constructor relays the task model's reset, insert and
 * remove signals one to one, so the grid's rows stay in step with the task model's records. Any
 * data or row-status change is widened to the whole row. Only the name and the active box are
 * written back, through setData, into the task model.
 */
#include "manager/task_grid_model.h"

#include <QApplication>
#include <QPalette>

#include "common/task_kinds.h"
#include "manager/display.h"
#include "manager/manager_application.h"
#include "tasks/task_rules.h"

namespace tavrix {

TaskGridModel::TaskGridModel(TaskModel* tasks, QObject* parent) : QAbstractTableModel(parent), tasks_(tasks) {
    // Each begin/end pair is relayed as the task model emits it, so views see the rows change
    // between the same two signals. The rows are flat, so the parent is always the root.
    connect(tasks, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(tasks, &QAbstractItemModel::modelReset, this, [this] { endResetModel(); });
    connect(tasks, &QAbstractItemModel::rowsAboutToBeInserted, this,
            [this](const QModelIndex&, int first, int last) { beginInsertRows({}, first, last); });
    connect(tasks, &QAbstractItemModel::rowsInserted, this, [this] { endInsertRows(); });
    connect(tasks, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) { beginRemoveRows({}, first, last); });
    connect(tasks, &QAbstractItemModel::rowsRemoved, this, [this] { endRemoveRows(); });
    // Any change may change how the whole row is drawn (blue, "never").
    connect(tasks, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                // Only the rows are kept. For example, a change to columns 2 and 3 of rows 5 to 7
                // becomes a change to columns 0 to 5 of rows 5 to 7.
                emit dataChanged(index(from.row(), 0), index(to.row(), ColumnCount - 1));
            });
    // A row's status decides its changed-row text colour in ForegroundRole, so a status change
    // repaints the whole row.
    connect(tasks, &TaskModel::rowStatusChanged, this,
            [this](int row) { emit dataChanged(index(row, 0), index(row, ColumnCount - 1)); });
}

const char* TaskGridModel::fieldOf(int column) {
    static const char* const fields[ColumnCount] = {"ID",        "TASK_ACTIVE", "NAME",
                                                    "LAST_TIME", "ERROR_FLAG",  "NEXT_TIME"};
    // The array is indexed by Column, so its order must follow the enum. The column must lie
    // between 0 and ColumnCount - 1.
    return fields[column];
}

bool TaskGridModel::isEventDriven(int row) const {
    const QVariant kind = tasks_->value(row, "SH_TYPE");
    // A missing SH_TYPE gives an invalid QVariant, so the row counts as not event-driven.
    return kind.isValid() && kind.toLongLong() == storedValue(ScheduleKind::Event);
}

// An active, time-driven task that its schedule will not run again.
bool TaskGridModel::isStuck(int row) const {
    // All the conditions must hold together. An inactive task, or one that events start, is never
    // stuck, so its "never" is not flagged.
    const QVariant next = tasks_->value(row, "NEXT_TIME");
    return next.isValid() && isNeverDue(next.toDouble()) &&
           intOrZero(tasks_->value(row, "TASK_ACTIVE")) == 1 && !isEventDriven(row);
}

// NEVER is no date to show: an event starts the task, or nothing will.
QVariant TaskGridModel::nextRunText(int row, double next, int role) const {
    // Order matters. A due time shows as itself; otherwise an event-driven row says "on event"
    // before the stuck check runs. Only the tooltip of a stuck row gets the longer warning, so the
    // cell itself still reads "never".
    if (!isNeverDue(next)) return dateTimeDisplayText(next);
    if (isEventDriven(row)) return QStringLiteral("on event");
    if (role == Qt::ToolTipRole && isStuck(row))
        return QStringLiteral("This active task will never run: check its schedule and its Last Run.");
    return QStringLiteral("never");
}

int TaskGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : tasks_->recordCount();
}

int TaskGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TaskGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const QVariant value = tasks_->value(index.row(), fieldOf(index.column()));
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            // Empty values stay empty, and the Active column shows only its check box, never text.
            if (!value.isValid() || index.column() == Active) return {};
            if (index.column() == NextRun) return nextRunText(index.row(), value.toDouble(), role);
            if (index.column() == LastRun) return dateTimeDisplayText(value.toDouble());
            if (index.column() == ErrorFlag) return errorFlagText(value.toLongLong());
            return value;
        case Qt::EditRole:
            return value;
        case Qt::CheckStateRole:
            if (index.column() != Active) return {};
            // Any value but 1, such as 0 or 2, shows the box unchecked.
            return intOrZero(value) == 1 ? Qt::Checked : Qt::Unchecked;
        case Qt::BackgroundRole:
            // Err is coloured only when the flag is 1. Next Execute gets the failed-field colour,
            // adapted to the palette, only for a stuck row.
            if (index.column() == ErrorFlag && intOrZero(value) == 1) return kErrorBackground;
            if (index.column() == NextRun && isStuck(index.row()))
                return backgroundColourFor(kFailedFieldBackground, QApplication::palette());
            return {};
        case Qt::ForegroundRole: {
            // Any row status but Unchanged gives every cell of the row the changed-row text
            // colour.
            if (tasks_->rowStatus(index.row()) != TaskModel::RowStatus::Unchanged)
                return textColourFor(kChangedRowText, QApplication::palette());
            return {};
        }
        case Qt::TextAlignmentRole:
            if (index.column() == Id) return QVariant(Qt::AlignRight | Qt::AlignVCenter);
            if (index.column() == ErrorFlag) return QVariant(Qt::AlignCenter);
            return {};
        default:
            return {};
    }
}

// The name and the active box are edited in place, on any row.
bool TaskGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // stored is set only after setValue returns, so a throwing setValue leaves it false. A column
    // or role that does not match also leaves it false.
    bool stored = false;
    runHandler([&] {
        if (index.column() == Name && role == Qt::EditRole) {
            tasks_->setValue(index.row(), "NAME", value.toString());
            stored = true;
        } else if (index.column() == Active && role == Qt::CheckStateRole) {
            // A check box reports its state as an int: Qt::Checked (2) stores 1, and anything else
            // stores 0.
            tasks_->setValue(index.row(), "TASK_ACTIVE", value.toInt() == Qt::Checked ? 1 : 0);
            stored = true;
        }
    });
    return stored;
}

Qt::ItemFlags TaskGridModel::flags(const QModelIndex& index) const {
    // Edits are allowed only in Name and Active, matching what setData accepts.
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == Name) flags |= Qt::ItemIsEditable;
    if (index.column() == Active) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant TaskGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal display and tooltip requests are answered. A section outside 0 to 5 gives an
    // empty QVariant.
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
    static const char* const titles[ColumnCount] = {"ID",  "Active",      "Task Name", "Last Executed",
                                                    "Err", "Next Execute"};
    return section >= 0 && section < ColumnCount ? QString(titles[section]) : QVariant();
}

}  // namespace tavrix
