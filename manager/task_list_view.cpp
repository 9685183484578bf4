/*
 * Sets up the task grid over its own TaskGridModel and sizes its columns from the font.
 * setColumnWidths fixes each column's width and sums the widths. fitNameColumn lets Task Name
 * stretch only while the viewport leaves it at least its minimum width; it runs at construction
 * and, through the event filter, on every viewport resize. The name column's delegate passes its
 * button clicks on as logRequested.
 */
#include "manager/task_list_view.h"

#include <QEvent>
#include <QHeaderView>
#include <algorithm>

#include "manager/task_grid_model.h"
#include "manager/task_name_delegate.h"

namespace tavrix {

TaskListView::TaskListView(TaskModel* tasks, QWidget* parent) : QTableView(parent) {
    setObjectName("taskGrid");
    gridModel_ = new TaskGridModel(tasks, this);
    gridModel_->setObjectName("taskGridModel");
    setModel(gridModel_);
    auto* nameDelegate = new TaskNameDelegate(this);
    setItemDelegateForColumn(TaskGridModel::Name, nameDelegate);
    connect(nameDelegate, &TaskNameDelegate::buttonClicked, this, &TaskListView::logRequested);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalHeader()->hide();
    // Each row is the font's height plus 6 pixels.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    setWordWrap(false);
    setTabKeyNavigation(false);  // Tab goes on to the task's fields
    setColumnWidths();
    viewport()->installEventFilter(this);
    fitNameColumn();
}

void TaskListView::setColumnWidths() {
    const QFontMetrics metrics = fontMetrics();
    // Each width is the larger of a fixed floor and its sample text plus 12 pixels of margin. Both
    // date columns use the same sample.
    const int dateWidth = metrics.horizontalAdvance("00.00.0000 00:00") + 12;
    const int widths[TaskGridModel::ColumnCount] = {
        std::max(27, metrics.horizontalAdvance("0000") + 12),
        std::max(35, metrics.horizontalAdvance("Active") + 12),
        std::max(128, metrics.horizontalAdvance("Task Name") + 12),
        std::max(82, dateWidth),
        std::max(21, metrics.horizontalAdvance("ERROR") + 12),
        std::max(76, dateWidth)};
    for (int column = 0; column < TaskGridModel::ColumnCount; ++column)
        setColumnWidth(column, widths[column]);
    nameColumnMinimum_ = widths[TaskGridModel::Name];
    // The sums are reset before the loop, so a second call does not add to old totals.
    otherColumnsWidth_ = 0;
    columnsWidth_ = 0;
    for (int column = 0; column < TaskGridModel::ColumnCount; ++column) {
        if (column != TaskGridModel::Name) otherColumnsWidth_ += widths[column];
        columnsWidth_ += widths[column];
    }
}

void TaskListView::fitNameColumn() {
    // For example, a 500-pixel viewport with 300 pixels of other columns leaves 200, which meets a
    // minimum of 128, so Name stretches. At 400 pixels only 100 is left, so Name is fixed at 128
    // and the grid scrolls sideways.
    if (viewport()->width() - otherColumnsWidth_ >= nameColumnMinimum_) {
        horizontalHeader()->setSectionResizeMode(TaskGridModel::Name, QHeaderView::Stretch);
    } else {
        horizontalHeader()->setSectionResizeMode(TaskGridModel::Name, QHeaderView::Interactive);
        setColumnWidth(TaskGridModel::Name, nameColumnMinimum_);
    }
}

bool TaskListView::eventFilter(QObject* watched, QEvent* event) {
    // Only viewport resizes refit the name column; every event still passes on to QTableView's
    // filter.
    if (watched == viewport() && event->type() == QEvent::Resize) fitNameColumn();
    return QTableView::eventFilter(watched, event);
}

}  // namespace tavrix
