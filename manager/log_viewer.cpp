#include "manager/log_viewer.h"

#include <QAction>
#include <QApplication>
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
#include <QVBoxLayout>

#include "fb/query.h"
#include "manager/db_display.h"
#include "manager/manager_application.h"
#include "manager/title_filter.h"
#include "manager/win1251.h"

namespace tavrix {

const char* const LogViewer::kLogSql =
    "select\n"
    "  L.N, L.ID, T.Name, L.TIME_START, L.TIME_END, L.DURATION, L.EXEC_RESULT, L.ERROR_FLAG, L.INSERTED,\n"
    "  L.UPDATED, L.DELETED\n"
    "from shd$log l\n"
    "  join Shd$Tasks t on (t.Id = l.Id)\n"
    "where l.Time_Start >= :D1 and l.Time_Start < :D2\n"
    "order by L.N";

// ---------------------------------------------------------------------------
// LogModel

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
        for (int column : {N, ID, ERROR_FLAG, INSERTED, UPDATED, DELETED}) row[column] = integerOf(query.field(column));
        row[NAME] = textOf(query.field(NAME));
        row[EXEC_RESULT] = textOf(query.field(EXEC_RESULT));
        row[TIME_START] = daysOf(query.field(TIME_START));
        row[TIME_END] = daysOf(query.field(TIME_END));
        row[DURATION] = doubleOf(query.field(DURATION));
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

QString LogModel::Text(int row, int column) const {
    const QVariant& value = rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
    if (!value.isValid()) return {};
    switch (column) {
        case TIME_START:
        case TIME_END:
            return dateTimeDisplayText(value.toDouble());
        case DURATION:
            return durationDisplayText(value.toDouble());
        case ERROR_FLAG:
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
            return Text(index.row(), index.column());
        case Qt::EditRole:
            return rows_[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
        case Qt::BackgroundRole:
            if (index.column() == ERROR_FLAG &&
                rows_[static_cast<size_t>(index.row())][ERROR_FLAG].toLongLong() == 1)
                return kErrorBackground;
            return {};
        case Qt::TextAlignmentRole:
            switch (index.column()) {
                case N:
                case ID:
                case DURATION:
                case INSERTED:
                case UPDATED:
                case DELETED:
                    return QVariant(Qt::AlignRight | Qt::AlignVCenter);
                case ERROR_FLAG:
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
    static const char* const titles[ColumnCount] = {"N",        "ID",    "Task",     "Time Start",
                                                    "Time End", "Duration", "Execution Result", "Error",
                                                    "Inserted", "Updated", "Deleted"};
    return column >= 0 && column < ColumnCount ? QString(titles[column]) : QString();
}

int LogModel::displayWidth(int column) {
    static const int widths[ColumnCount] = {4, 4, 20, 16, 16, 12, 10, 3, 5, 5, 5};
    return column >= 0 && column < ColumnCount ? widths[column] : 10;
}

// ---------------------------------------------------------------------------
// LogViewer

LogViewer::LogViewer(QWidget* owner) : DatabaseWindow(owner) {
    createComponents();
}

LogViewer::~LogViewer() = default;

void LogViewer::createComponents() {
    setObjectName("fmLog");
    setWindowTitle("Scheduler Execution Log");
    resize(1120, 620);

    lblFrom = new QLabel("From", this);
    lblFrom->setObjectName("lblFrom");
    lblTo = new QLabel("To", this);
    lblTo->setObjectName("lblTo");
    const auto createDateEdit = [this](const char* name) {
        auto* edit = new QDateEdit(this);
        edit->setObjectName(name);
        edit->setDisplayFormat("dd.MM.yyyy");
        edit->setCalendarPopup(true);
        return edit;
    };
    eDateFrom = createDateEdit("eDateFrom");
    eDateTo = createDateEdit("eDateTo");
    lblFrom->setBuddy(eDateFrom);
    lblTo->setBuddy(eDateTo);

    actRefresh = new QAction(style()->standardIcon(QStyle::SP_BrowserReload), "Refresh", this);
    actRefresh->setObjectName("actRefresh");
    actRefresh->setShortcut(QKeySequence::Refresh);
    actRefresh->setToolTip("Read the runs of the chosen days again (F5)");
    connect(actRefresh, &QAction::triggered, this, guarded([this] { actRefreshExecute(); }));
    actionList1->add(actRefresh);
    addAction(actRefresh);

    btnRefresh = new QPushButton(actRefresh->icon(), actRefresh->text(), this);
    btnRefresh->setObjectName("btnRefresh");
    btnRefresh->setToolTip(actRefresh->toolTip());
    btnRefresh->setAutoDefault(false);
    connect(btnRefresh, &QPushButton::clicked, actRefresh, &QAction::trigger);

    fibdsLog = new LogModel(this);
    fibdsLog->setObjectName("fibdsLog");
    fibdsLogFilter = new TitleFilterModel(this);
    fibdsLogFilter->setSourceModel(fibdsLog);

    dbgrdLog = new QTableView(this);
    dbgrdLog->setObjectName("dbgrdLog");
    dbgrdLogHeader = new TitleFilterHeader(dbgrdLog);
    dbgrdLog->setHorizontalHeader(dbgrdLogHeader);
    dbgrdLog->setModel(fibdsLogFilter);
    dbgrdLog->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dbgrdLog->setSelectionBehavior(QAbstractItemView::SelectRows);
    dbgrdLog->setSelectionMode(QAbstractItemView::ExtendedSelection);
    dbgrdLog->setAlternatingRowColors(true);
    dbgrdLog->setWordWrap(false);
    dbgrdLog->setTextElideMode(Qt::ElideRight);
    dbgrdLog->verticalHeader()->setDefaultSectionSize(dbgrdLog->fontMetrics().height() + 6);
    dbgrdLog->verticalHeader()->hide();
    QPalette palette = dbgrdLog->palette();
    palette.setColor(QPalette::AlternateBase, moneyGreen);
    dbgrdLog->setPalette(palette);
    dbgrdLog->viewport()->installEventFilter(this);
    connect(dbgrdLogHeader, &TitleFilterHeader::filterChanged, fibdsLogFilter,
            &TitleFilterModel::setColumnFilter);

    // Each column as wide as its display width, its title and the values of
    // fixed form it shows, whichever is widest.
    const QFontMetrics metrics = dbgrdLog->fontMetrics();
    for (int column = 0; column < LogModel::ColumnCount; ++column) {
        QString sample = LogModel::title(column);
        if (column == LogModel::TIME_START || column == LogModel::TIME_END) sample = "00.00.0000 00:00";
        if (column == LogModel::DURATION) sample = "00:00.000";
        if (column == LogModel::ERROR_FLAG) sample = "ERROR";
        const int width = std::max({LogModel::displayWidth(column) * metrics.averageCharWidth(),
                                    metrics.horizontalAdvance(LogModel::title(column)),
                                    metrics.horizontalAdvance(sample)});
        dbgrdLog->setColumnWidth(column, width + 16);
    }

    actCopy = new QAction("Copy", this);
    actCopy->setObjectName("actCopy");
    actCopy->setShortcut(QKeySequence::Copy);
    actCopy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(actCopy, &QAction::triggered, this, guarded([this] { copySelectedRows(); }));
    actFind = new QAction("Find...", this);
    actFind->setObjectName("actFind");
    actFind->setShortcut(QKeySequence::Find);
    connect(actFind, &QAction::triggered, this, guarded([this] { find(); }));
    actFindNext = new QAction("Find Next", this);
    actFindNext->setObjectName("actFindNext");
    actFindNext->setShortcut(QKeySequence::FindNext);
    connect(actFindNext, &QAction::triggered, this, guarded([this] { findNext(); }));
    auto* selectAll = new QAction("Select All", this);
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(selectAll, &QAction::triggered, dbgrdLog, &QTableView::selectAll);
    for (QAction* action : {actCopy, actFind, actFindNext, selectAll}) {
        actionList1->add(action);
        dbgrdLog->addAction(action);
    }
    addAction(actFind);
    addAction(actFindNext);
    dbgrdLog->setContextMenuPolicy(Qt::ActionsContextMenu);

    auto* strip = new QHBoxLayout;
    strip->addWidget(lblFrom);
    strip->addWidget(eDateFrom);
    strip->addSpacing(12);
    strip->addWidget(lblTo);
    strip->addWidget(eDateTo);
    strip->addSpacing(12);
    strip->addWidget(btnRefresh);
    strip->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(strip);
    layout->addWidget(dbgrdLog, 1);
}

void LogViewer::prepareView(const QString& argument) {
    const QDate today = QDate::currentDate();
    eDateTo->setDate(today);
    eDateFrom->setDate(eDateTo->date());
    dbgrdLogHeader->setFilterText(LogModel::ID, argument);
    actRefreshExecute();
}

void LogViewer::actRefreshExecute() {
    if (query_) query_->close();
    fibdsLog->clear();
    const QDate from = eDateFrom->date();
    const QDate to = eDateTo->date();
    const DateTime d1 = DateTime::fromDate(from.year(), from.month(), from.day());
    const DateTime d2 = DateTime::fromDate(to.year(), to.month(), to.day()) + 1.0;

    if (!query_) {
        query_ = std::make_unique<fb::Query>(FDB1, TRO);
        query_->setAutoStartTransaction(true);
        query_->setSql(kLogSql);
    }
    query_->param("D1").setDateTime(d1);
    query_->param("D2").setDateTime(d2);
    query_->execute();
    fibdsLog->load(*query_);
    query_->close();
    // Every row is held in memory now; the read transaction need not stay open.
    TRO.commit();
    // The title filters apply to the new rows as they are loaded.
}

void LogViewer::showEvent(QShowEvent* event) {
    DatabaseWindow::showEvent(event);
    if (!fitted_) {
        fitted_ = true;
        fitColumns();
    }
}

bool LogViewer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == dbgrdLog->viewport() && event->type() == QEvent::Resize) fitColumns();
    return DatabaseWindow::eventFilter(watched, event);
}

// Fits the columns to the grid's width: the result column, which carries
// the error messages an administrator opens the log for, takes up what the
// others leave (never less than its own display width).
void LogViewer::fitColumns() {
    QHeaderView* header = dbgrdLog->horizontalHeader();
    const int available = dbgrdLog->viewport()->width();
    if (available <= 0 || header->isSectionHidden(LogModel::EXEC_RESULT)) return;
    int others = 0;
    for (int column = 0; column < header->count(); ++column)
        if (column != LogModel::EXEC_RESULT && !header->isSectionHidden(column)) others += header->sectionSize(column);
    const int minimum = LogModel::displayWidth(LogModel::EXEC_RESULT) * dbgrdLog->fontMetrics().averageCharWidth();
    header->resizeSection(LogModel::EXEC_RESULT, std::max(minimum, available - others));
}

void LogViewer::keyPressEvent(QKeyEvent* event) {
    formKeyPress(event);
    if (!event->isAccepted()) DatabaseWindow::keyPressEvent(event);
}

void LogViewer::formKeyPress(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        close();
        return;
    }
    event->ignore();
}

// The selected rows, top to bottom, as tab-separated lines of their shown
// texts, columns in the grid's order.
void LogViewer::copySelectedRows() {
    QHeaderView* header = dbgrdLog->horizontalHeader();
    QModelIndexList rows = dbgrdLog->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList lines;
    for (const QModelIndex& row : rows) {
        QStringList cells;
        for (int visual = 0; visual < header->count(); ++visual) {
            const int column = header->logicalIndex(visual);
            if (header->isSectionHidden(column)) continue;
            cells << fibdsLogFilter->index(row.row(), column).data(Qt::DisplayRole).toString();
        }
        lines << cells.join('\t');
    }
    if (!lines.isEmpty()) QGuiApplication::clipboard()->setText(lines.join('\n') + '\n');
}

void LogViewer::find() {
    bool ok = false;
    const QString text = QInputDialog::getText(this, "Find", "Text to find:", QLineEdit::Normal, findText_, &ok);
    if (!ok || text.isEmpty()) return;
    findText_ = text;
    findNext();
}

// The next row after the current one whose shown text contains the search
// text in any column, ignoring case; the search wraps around once.
void LogViewer::findNext() {
    if (findText_.isEmpty()) return find();
    const int rows = fibdsLogFilter->rowCount();
    const int start = dbgrdLog->currentIndex().isValid() ? dbgrdLog->currentIndex().row() : -1;
    for (int step = 1; step <= rows; ++step) {
        const int row = (start + step) % rows;
        for (int column = 0; column < fibdsLogFilter->columnCount(); ++column) {
            const QModelIndex index = fibdsLogFilter->index(row, column);
            if (index.data(Qt::DisplayRole).toString().contains(findText_, Qt::CaseInsensitive)) {
                dbgrdLog->setCurrentIndex(index);
                dbgrdLog->scrollTo(index);
                return;
            }
        }
    }
    QMessageBox::information(this, windowTitle(), QString("\"%1\" was not found.").arg(findText_));
}

}  // namespace tavrix
