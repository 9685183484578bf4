/*
 * Shows the logged runs of a chosen range of days in a grid that can be sorted and filtered, and
 * lets the user copy runs, search them and ask for a task to run now. prepareView sets both dates
 * to today, applies a task-id filter from its argument, checks that the log can be read and hands
 * the connection to a RunLogLoader. refresh starts a background load, whose rows arrive through
 * showRuns or whose failure arrives through showLoadError. The grid reads a ColumnFilterModel over
 * the LogModel, so sorting and filtering leave the loaded rows as they are. The row-count label
 * shows "Loading..." while the loader is busy, and the shown and total counts otherwise.
 */
#include "manager/log_viewer.h"

#include <QAction>
#include <QClipboard>
#include <QDateEdit>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "common/errors.h"
#include "manager/column_filter.h"
#include "manager/commands.h"
#include "manager/display.h"
#include "manager/manager_application.h"
#include "manager/run_log_loader.h"
#include "manager/run_now_watcher.h"
#include "tasks/run_log.h"

namespace tavrix {

// The loader's two callbacks capture this; the loader is held by a unique_ptr, so it is destroyed
// with the window.
LogViewer::LogViewer(QWidget* owner)
    : DatabaseWindow(owner),
      loader_(std::make_unique<RunLogLoader>(
          this, [this](std::vector<LogRow>&& rows) { showRuns(std::move(rows)); },
          [this](std::exception_ptr error) { showLoadError(error); })) {
    createComponents();
}

LogViewer::~LogViewer() = default;

void LogViewer::createComponents() {
    setObjectName("logViewer");
    setWindowTitle("Scheduler Execution Log");
    resize(1120, 620);

    fromLabel_ = new QLabel("&From", this);
    fromLabel_->setObjectName("fromLabel");
    toLabel_ = new QLabel("&To", this);
    toLabel_->setObjectName("toLabel");
    const auto createDateEdit = [this](const char* name) {
        auto* edit = new QDateEdit(this);
        edit->setObjectName(name);
        edit->setDisplayFormat("dd.MM.yyyy");
        edit->setCalendarPopup(true);
        return edit;
    };
    fromDateEdit_ = createDateEdit("fromDateEdit");
    toDateEdit_ = createDateEdit("toDateEdit");
    fromLabel_->setBuddy(fromDateEdit_);
    toLabel_->setBuddy(toDateEdit_);

    refreshAction_ =
        createCommand(this, "refreshAction", style()->standardIcon(QStyle::SP_BrowserReload), "Refresh",
                      "Read the runs of the chosen days again (F5)", &LogViewer::refresh);
    refreshAction_->setShortcut(QKeySequence::Refresh);
    addAction(refreshAction_);
    refreshButton_ = createActionButton(refreshAction_, "refreshButton", this);
    refreshButton_->setAutoDefault(false);
    // The watcher works on the window's database; its status texts go to runStatusLabel_.
    runNow_ = new RunNowWatcher(database_, this);
    runNowAction_ = createCommand(this, "runNowAction", {}, "Run Now",
                                  "Ask the service to run the task of the current run, or the task the log "
                                  "shows, now (Ctrl+R)",
                                  &LogViewer::runNow);
    runNowAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    addAction(runNowAction_);
    runNowButton_ = createActionButton(runNowAction_, "runNowButton", this);
    runNowButton_->setAutoDefault(false);
    runStatusLabel_ = new QLabel(this);
    runStatusLabel_->setObjectName("runStatusLabel");
    runStatusLabel_->setWordWrap(true);
    runStatusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connect(runNow_, &RunNowWatcher::statusChanged, runStatusLabel_, &QLabel::setText);
    // The run asked for shows at once.
    connect(runNow_, &RunNowWatcher::runLogged, this, guarded([this] { refresh(); }));

    runs_ = new LogModel(this);
    runs_->setObjectName("runs");
    runFilter_ = new ColumnFilterModel(this);
    runFilter_->setSourceModel(runs_);

    runGrid_ = new QTableView(this);
    runGrid_->setObjectName("runGrid");
    filterHeader_ = new ColumnFilterHeader(runGrid_);
    runGrid_->setHorizontalHeader(filterHeader_);
    runGrid_->setModel(runFilter_);
    runGrid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    runGrid_->setTabKeyNavigation(false);
    runGrid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    runGrid_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    runGrid_->setAlternatingRowColors(true);
    runGrid_->setWordWrap(false);
    runGrid_->setTextElideMode(Qt::ElideRight);
    // The rows are one line of the grid's font plus 6 pixels, which suits word wrap being off.
    runGrid_->verticalHeader()->setDefaultSectionSize(runGrid_->fontMetrics().height() + 6);
    runGrid_->verticalHeader()->hide();
    QPalette palette = runGrid_->palette();
    // The light-palette green of every second row is adapted to a dark palette.
    palette.setColor(QPalette::AlternateBase, backgroundColourFor(kAlternateRowBackground, palette));
    runGrid_->setPalette(palette);
    // The viewport's resize events drive fitColumns through eventFilter.
    runGrid_->viewport()->installEventFilter(this);
    connect(filterHeader_, &ColumnFilterHeader::filterChanged, runFilter_,
            &ColumnFilterModel::setColumnFilter);
    // Sorting reads raw values, so numbers and day counts compare as numbers; the shown texts
    // would put "10" before "9" and compare dates day first.
    runFilter_->setSortRole(Qt::EditRole);
    // No indicator until the first click; sortBy shows it from then on.
    filterHeader_->setSortIndicatorShown(false);
    connect(filterHeader_, &QHeaderView::sectionClicked, this, [this](int column) { sortBy(column); });
    rowCountLabel_ = new QLabel(this);
    rowCountLabel_->setObjectName("rowCountLabel");
    connect(runFilter_, &QAbstractItemModel::modelReset, this, [this] { showRowCount(); });
    connect(runFilter_, &QAbstractItemModel::layoutChanged, this, [this] { showRowCount(); });
    connect(runFilter_, &QAbstractItemModel::rowsInserted, this, [this] { showRowCount(); });
    connect(runFilter_, &QAbstractItemModel::rowsRemoved, this, [this] { showRowCount(); });

    // A changed day reads the runs again once the date has settled (typing
    // it changes it digit by digit).
    dateRefresh_ = new QTimer(this);
    dateRefresh_->setSingleShot(true);
    // Each dateChanged restarts the 400 ms single-shot timer, so typing a date reads the runs
    // once, 400 ms after the last digit.
    dateRefresh_->setInterval(400);
    connect(dateRefresh_, &QTimer::timeout, this, guarded([this] { refresh(); }));
    for (QDateEdit* edit : {fromDateEdit_, toDateEdit_})
        connect(edit, &QDateEdit::dateChanged, dateRefresh_, qOverload<>(&QTimer::start));

    // Each column as wide as its display width, its title and the values of
    // fixed form it shows, whichever is widest.
    const QFontMetrics metrics = runGrid_->fontMetrics();
    for (int column = 0; column < LogModel::ColumnCount; ++column) {
        QString sample = LogModel::title(column);
        // Sample texts of the widest fixed forms these columns show.
        if (column == LogModel::TimeStart || column == LogModel::TimeEnd) sample = "00.00.0000 00:00";
        if (column == LogModel::Duration) sample = "00:00:00.000";
        if (column == LogModel::ErrorFlag) sample = "SKIPPED";
        const int width =
            std::max({LogModel::displayWidth(column) * metrics.averageCharWidth(),
                      metrics.horizontalAdvance(LogModel::title(column)), metrics.horizontalAdvance(sample)});
        // The 16 pixels leave room for the cell's margins.
        runGrid_->setColumnWidth(column, width + 16);
    }

    copyAction_ = createCommand(this, "copyAction", {}, "Copy", {}, &LogViewer::copySelectedRows);
    copyAction_->setShortcut(QKeySequence::Copy);
    // Copy and Select All act only while the grid or its children have focus, so the date editors
    // keep their own shortcuts.
    copyAction_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    findAction_ = createCommand(this, "findAction", {}, "Find...", {}, &LogViewer::find);
    findAction_->setShortcut(QKeySequence::Find);
    findNextAction_ = createCommand(this, "findNextAction", {}, "Find Next", {}, &LogViewer::findNext);
    findNextAction_->setShortcut(QKeySequence::FindNext);
    auto* selectAll = new QAction("Select All", this);
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(selectAll, &QAction::triggered, runGrid_, &QTableView::selectAll);
    for (QAction* action : {copyAction_, findAction_, findNextAction_, selectAll})
        runGrid_->addAction(action);
    // Find and Find Next are also added to the window, so their shortcuts work from anywhere in
    // it.
    addAction(findAction_);
    addAction(findNextAction_);
    runGrid_->setContextMenuPolicy(Qt::ActionsContextMenu);

    auto* strip = new QHBoxLayout;
    strip->addWidget(fromLabel_);
    strip->addWidget(fromDateEdit_);
    strip->addSpacing(12);
    strip->addWidget(toLabel_);
    strip->addWidget(toDateEdit_);
    strip->addSpacing(12);
    strip->addWidget(refreshButton_);
    strip->addSpacing(12);
    strip->addWidget(rowCountLabel_);
    strip->addStretch(1);
    strip->addWidget(runNowButton_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(strip);
    layout->addWidget(runGrid_, 1);
    layout->addWidget(runStatusLabel_);
}

void LogViewer::prepareView(const QString& argument) {
    const QDate today = QDate::currentDate();
    toDateEdit_->setDate(today);
    // From and To are both today, so the first read covers one day.
    fromDateEdit_->setDate(toDateEdit_->date());
    filterHeader_->setFilterText(LogModel::TaskId, argument);
    // A database the log cannot be read from fails here, before the window
    // is shown; the rows come in the background.
    checkRunLogReadable(database_, chosenDays());
    loader_->setConnection(database_.databaseName(), database_.user(), password().toStdString());
    // The first read starts as soon as the loader has its connection.
    refresh();
}

bool LogViewer::loading() const {
    return loader_->loading();
}

void LogViewer::showRuns(std::vector<LogRow>&& rows) {
    runs_->load(std::move(rows));
    showRowCount();
}

// The error box of today's error texts, reported as any handler's error.
void LogViewer::showLoadError(std::exception_ptr error) {
    showRowCount();
    ManagerApplication::handleException(error);
}

void LogViewer::done(int result) {
    // Cancelling stops a load still running from reaching a window that is closing.
    loader_->cancel();
    showRowCount();
    DatabaseWindow::done(result);
}

void LogViewer::showRowCount() {
    if (loading()) {
        rowCountLabel_->setText("Loading...");
        return;
    }
    const int shown = runFilter_->rowCount();
    const int all = runs_->rowCount();
    // "run" is used only for a count of 1. When filters hide rows it shows, for example, "3 of 120
    // runs".
    const QString runs = all == 1 ? "run" : "runs";
    rowCountLabel_->setText(shown == all ? QString("%1 %2").arg(all).arg(runs)
                                         : QString("%1 of %2 %3").arg(shown).arg(all).arg(runs));
}

void LogViewer::sortBy(int column) {
    // A second click on the sorted column flips the order, and a third goes back to ascending;
    // another column always starts ascending.
    const bool again = filterHeader_->isSortIndicatorShown() && filterHeader_->sortIndicatorSection() == column;
    const Qt::SortOrder order =
        again && filterHeader_->sortIndicatorOrder() == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    filterHeader_->setSortIndicatorShown(true);
    filterHeader_->setSortIndicator(column, order);
    runFilter_->sort(column, order);
}

// The current row's task comes first. Without one, the TaskId filter is used if it is a whole
// number: " 42 " gives 42, while a text such as "4*" gives 0.
int LogViewer::runNowTask() const {
    const QModelIndex current = runGrid_->currentIndex();
    if (current.isValid()) {
        const QVariant id = runFilter_->index(current.row(), LogModel::TaskId).data(Qt::EditRole);
        if (id.isValid()) return id.toInt();
    }
    bool number = false;
    const int filtered = filterHeader_->filterText(LogModel::TaskId).trimmed().toInt(&number);
    return number ? filtered : 0;
}

void LogViewer::runNow() {
    const int task = runNowTask();
    // 0 means there is no task to run.
    if (task == 0) throw UserError("Choose a run of the task to run, or show the log of one task.");
    runNow_->request(task);
}

RunLogFilter LogViewer::chosenDays() const {
    const QDate from = fromDateEdit_->date();
    const QDate to = toDateEdit_->date();
    RunLogFilter days;
    days.startedFrom = DateTime::fromDate(from.year(), from.month(), from.day());
    // Adding one day makes the end exclusive and includes the whole To day; when From equals To,
    // that is [day, day + 1).
    days.startedBefore = DateTime::fromDate(to.year(), to.month(), to.day()) + 1.0;
    // The log shows the runs of the tasks the database has.
    days.existingTasksOnly = true;
    return days;
}

// A newer read replaces one in progress, so that a day chosen meanwhile
// never shows the runs of the one before. Read whole in a transaction of its
// own; the column filters apply to the new rows as they are loaded.
void LogViewer::refresh() {
    // Stopping the timer keeps a date change already covered by this read from starting another
    // one.
    dateRefresh_->stop();
    loader_->load(chosenDays());
    // The load is started before the rows are cleared, so showRowCount then finds the loader busy
    // and shows "Loading...".
    runs_->clear();
    showRowCount();
}

void LogViewer::showEvent(QShowEvent* event) {
    DatabaseWindow::showEvent(event);
    // The columns are fitted on the first show only; later size changes come through the
    // viewport's resize events.
    if (!fitted_) {
        fitted_ = true;
        fitColumns();
    }
}

bool LogViewer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == runGrid_->viewport() && event->type() == QEvent::Resize) fitColumns();
    return DatabaseWindow::eventFilter(watched, event);
}

// Fits the columns to the grid's width: the result column, which carries
// the error messages an administrator opens the log for, takes up what the
// others leave (never less than its own display width).
void LogViewer::fitColumns() {
    QHeaderView* header = runGrid_->horizontalHeader();
    const int available = runGrid_->viewport()->width();
    // Nothing is done before the viewport has a width, or while the result column is hidden.
    if (available <= 0 || header->isSectionHidden(LogModel::ExecResult)) return;
    int others = 0;
    for (int column = 0; column < header->count(); ++column)
        if (column != LogModel::ExecResult && !header->isSectionHidden(column))
            others += header->sectionSize(column);
    const int minimum =
        LogModel::displayWidth(LogModel::ExecResult) * runGrid_->fontMetrics().averageCharWidth();
    // For example, a viewport of 1000 pixels with 700 taken by the other columns gives 300; with
    // 990 taken, the minimum of 10 average characters wins and the grid scrolls.
    header->resizeSection(LogModel::ExecResult, std::max(minimum, available - others));
}

// Esc closes the window as its close button does.
void LogViewer::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        close();
        return;
    }
    DatabaseWindow::keyPressEvent(event);
}

// The selected rows, top to bottom, as tab-separated lines of their shown
// texts, columns in the grid's order.
void LogViewer::copySelectedRows() {
    QHeaderView* header = runGrid_->horizontalHeader();
    QModelIndexList rows = runGrid_->selectionModel()->selectedRows();
    // selectedRows comes in selection order, so it is sorted to copy from top to bottom.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList lines;
    for (const QModelIndex& row : rows) {
        QStringList cells;
        for (int visual = 0; visual < header->count(); ++visual) {
            // Columns are taken in visual order, so moved columns copy as they are shown.
            const int column = header->logicalIndex(visual);
            if (header->isSectionHidden(column)) continue;
            cells << runFilter_->index(row.row(), column).data(Qt::DisplayRole).toString();
        }
        lines << cells.join('\t');
    }
    // Each line, the last included, ends in a newline; an empty selection leaves the clipboard as
    // it was.
    if (!lines.isEmpty()) QGuiApplication::clipboard()->setText(lines.join('\n') + '\n');
}

void LogViewer::find() {
    bool ok = false;
    const QString text =
        QInputDialog::getText(this, "Find", "Text to find:", QLineEdit::Normal, findText_, &ok);
    // A cancelled dialog or an empty text keeps the previous search text and searches for nothing.
    if (!ok || text.isEmpty()) return;
    findText_ = text;
    findNext();
}

// The next row after the current one whose shown text contains the search
// text in any column, ignoring case; the search wraps around once.
void LogViewer::findNext() {
    // With no search text, the user is asked for one; find calls back here only with a text that
    // is not empty, so the two cannot loop.
    if (findText_.isEmpty()) return find();
    const int rows = runFilter_->rowCount();
    // With no current row the start is -1, so the search begins at row 0.
    const int start = runGrid_->currentIndex().isValid() ? runGrid_->currentIndex().row() : -1;
    // Steps run up to rows, so the current row is checked last. With 5 rows and row 3 current, the
    // rows checked are 4, 0, 1, 2, 3. With no rows the loop is skipped, which avoids a modulo by
    // zero.
    for (int step = 1; step <= rows; ++step) {
        const int row = (start + step) % rows;
        for (int column = 0; column < runFilter_->columnCount(); ++column) {
            const QModelIndex index = runFilter_->index(row, column);
            // The first column that matches in a row becomes the current cell.
            if (index.data(Qt::DisplayRole).toString().contains(findText_, Qt::CaseInsensitive)) {
                runGrid_->setCurrentIndex(index);
                runGrid_->scrollTo(index);
                return;
            }
        }
    }
    QMessageBox::information(this, windowTitle(), QString("\"%1\" was not found.").arg(findText_));
}

}  // namespace tavrix
