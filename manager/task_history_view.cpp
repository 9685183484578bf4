/*
 * Shows a task's audit entries in two read-only grids. prepareView takes the task ID from its
 * argument and calls refresh, which reads at most kShownChanges entries into entries_ and fills
 * the upper grid with one row per change. Whenever the upper grid's current cell moves,
 * showColumnsOf refills the lower grid with that entry's column changes, indexing entries_ by the
 * upper row. Login and client texts are read as UTF-8; column names and values pass through
 * win1251ToUnicode.
 */
#include "manager/task_history_view.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "manager/win1251.h"

namespace tavrix {

namespace {

// The enumerators must follow the order of the headings passed to createGrid, since they index
// those columns.
enum ChangeColumn { ChangedAt, Action, User, ClientAddress, ClientProgram, ChangeColumnCount };
enum ValueColumn { ColumnName, OldValue, NewValue, ValueColumnCount };

// "14.12.2026 00:31:02": the moment of a change, to the second.
QString momentText(const std::optional<DateTime>& moment) {
    // No moment gives an empty cell.
    if (!moment) return {};
    const DateTime::Parts p = moment->parts();
    // Each part is zero-padded to its width. For example, day 5 becomes "05", second 7 becomes
    // "07" and year 7 becomes "0007".
    return QString("%1.%2.%3 %4:%5:%6")
        .arg(p.day, 2, 10, QChar('0'))
        .arg(p.month, 2, 10, QChar('0'))
        .arg(p.year, 4, 10, QChar('0'))
        .arg(p.hour, 2, 10, QChar('0'))
        .arg(p.minute, 2, 10, QChar('0'))
        .arg(p.second, 2, 10, QChar('0'));
}

// The login and the client come from the server's own tables, in its
// character set (UTF-8); the columns' values are WIN1251, as the tasks.
QString serverText(const std::optional<std::string>& text) {
    // An empty optional gives an empty QString, which leaves the cell blank.
    return text ? QString::fromStdString(*text) : QString();
}

QTableWidgetItem* readOnlyItem(const QString& text,
                               Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* item = new QTableWidgetItem(text);
    // ItemIsEditable is left out, so no cell can be edited, in addition to the grid's
    // NoEditTriggers.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    item->setTextAlignment(alignment);
    return item;
}

QTableWidget* createGrid(QWidget* parent, const char* name, const QStringList& headings) {
    // The column count follows the headings, so the column enums can index the grid.
    auto* grid = new QTableWidget(0, static_cast<int>(headings.size()), parent);
    grid->setObjectName(name);
    grid->setHorizontalHeaderLabels(headings);
    // Whole rows are selected one at a time, so the upper grid's current row is the change the
    // lower grid shows.
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->hide();
    grid->horizontalHeader()->setStretchLastSection(true);
    return grid;
}

}  // namespace

TaskHistoryView::TaskHistoryView(QWidget* owner) : DatabaseWindow(owner) {
    createComponents();
}

void TaskHistoryView::createComponents() {
    setObjectName("taskHistoryView");
    setWindowTitle("Task History");
    resize(900, 600);

    summaryLabel_ = new QLabel(this);
    summaryLabel_->setObjectName("summaryLabel");
    changeGrid_ = createGrid(this, "changeGrid", {"Changed", "Action", "User", "Client address", "Program"});
    columnGrid_ = createGrid(this, "columnGrid", {"Column", "Old value", "New value"});
    columnGrid_->setWordWrap(true);
    // The old and the new value side by side, equally wide; rows as high as their texts.
    QHeaderView* valueHeader = columnGrid_->horizontalHeader();
    valueHeader->setSectionResizeMode(ColumnName, QHeaderView::ResizeToContents);
    valueHeader->setSectionResizeMode(OldValue, QHeaderView::Stretch);
    valueHeader->setSectionResizeMode(NewValue, QHeaderView::Stretch);
    columnGrid_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Only the new row is used. A move of the current cell, whether by the user or by showChanges,
    // refills the lower grid.
    connect(changeGrid_, &QTableWidget::currentCellChanged, this,
            [this](int row, int, int, int) { showColumnsOf(row); });

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(changeGrid_);
    splitter->addWidget(columnGrid_);
    // The lower grid takes any extra height the splitter gets.
    splitter->setStretchFactor(1, 1);

    auto* closeButton = new QPushButton("&Close", this);
    closeButton->setObjectName("closeButton");
    closeButton->setDefault(true);
    // Close accepts the dialog. Because it is the default button, Enter closes the window too.
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(summaryLabel_, 1);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter, 1);
    layout->addLayout(buttons);
}

void TaskHistoryView::prepareView(const QString& argument) {
    // toInt gives 0 for an argument that is not a number, so such an argument asks for task 0's
    // changes.
    taskId_ = argument.toInt();
    setWindowTitle(QString("Task History: task %1").arg(taskId_));
    refresh();
}

void TaskHistoryView::refresh() {
    // entries_ is replaced as a whole before the grids are refilled, because the lower grid
    // indexes it by the upper grid's row.
    entries_ = readTaskAudit(database_, taskId_, kShownChanges);
    showChanges();
}

void TaskHistoryView::showChanges() {
    // Setting the count to 0 first drops every old item before the new rows are sized.
    changeGrid_->setRowCount(0);
    changeGrid_->setRowCount(static_cast<int>(entries_.size()));
    for (int row = 0; row < static_cast<int>(entries_.size()); ++row) {
        const TaskAuditEntry& entry = entries_[static_cast<size_t>(row)];
        changeGrid_->setItem(row, ChangedAt, readOnlyItem(momentText(entry.changedAt)));
        changeGrid_->setItem(row, Action, readOnlyItem(QString::fromStdString(entry.action)));
        changeGrid_->setItem(row, User, readOnlyItem(QString::fromStdString(entry.user)));
        changeGrid_->setItem(row, ClientAddress, readOnlyItem(serverText(entry.clientAddress)));
        changeGrid_->setItem(row, ClientProgram, readOnlyItem(serverText(entry.clientProcess)));
    }
    changeGrid_->resizeColumnsToContents();
    const int count = static_cast<int>(entries_.size());
    // For example, 0 entries give "No changes of this task are recorded.", 1 gives "1 change", and
    // 7 give "7 changes, the newest first".
    summaryLabel_->setText(count == 0   ? QString("No changes of this task are recorded.")
                           : count == 1 ? QString("1 change")
                                        : QString("%1 changes, the newest first").arg(count));
    if (count > 0) {
        // Making the newest change current fires currentCellChanged, which shows its columns. With
        // no entries there is no cell to select, so the lower grid is emptied directly.
        changeGrid_->setCurrentCell(0, 0);
    } else {
        showColumnsOf(-1);
    }
}

void TaskHistoryView::showColumnsOf(int row) {
    columnGrid_->setRowCount(0);
    // The grid is emptied before the check, so a row of -1 (no current cell) or a row out of range
    // leaves it empty.
    if (row < 0 || row >= static_cast<int>(entries_.size())) return;
    const std::vector<TaskColumnChange>& changes = entries_[static_cast<size_t>(row)].changes;
    columnGrid_->setRowCount(static_cast<int>(changes.size()));
    const auto value = [](const std::optional<std::string>& text) {
        // A NULL old or new value shows as "(null)", while an empty string shows as a blank cell.
        return text ? win1251ToUnicode(*text) : QString("(null)");
    };
    // Multi-line values (code) read from their first line on.
    const Qt::Alignment top = Qt::AlignLeft | Qt::AlignTop;
    for (int line = 0; line < static_cast<int>(changes.size()); ++line) {
        const TaskColumnChange& change = changes[static_cast<size_t>(line)];
        columnGrid_->setItem(line, ColumnName, readOnlyItem(win1251ToUnicode(change.column), top));
        columnGrid_->setItem(line, OldValue, readOnlyItem(value(change.oldValue), top));
        columnGrid_->setItem(line, NewValue, readOnlyItem(value(change.newValue), top));
    }
}

}  // namespace tavrix
