/*
 * Shows the scheduler's run log for a range of days. TLogModel holds the rows of one executed
 * query as QVariants (NULL as invalid) and turns them into display text. A TTitleFilterModel sits
 * between the model and the grid, so the grid's row numbers are the filter's and not the model's.
 * TfmLog builds the widgets and actions, reads the log on Refresh through the read transaction
 * TRO, keeps the result column filling the grid's width, and offers copy and a wrapping text
 * search over the shown texts.
 */
#include "manager/tfm_log.h"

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

// The inner join leaves out runs whose task no longer exists in Shd$Tasks. The selected fields
// follow the order of TLogModel::TColumn, which Load relies on.
const char* const TfmLog::LogSql =
    "select\n"
    "  L.N, L.ID, T.Name, L.TIME_START, L.TIME_END, L.DURATION, L.EXEC_RESULT, L.ERROR_FLAG, L.INSERTED,\n"
    "  L.UPDATED, L.DELETED\n"
    "from shd$log l\n"
    "  join Shd$Tasks t on (t.Id = l.Id)\n"
    "where l.Time_Start >= :D1 and l.Time_Start < :D2\n"
    "order by L.N";

// ---------------------------------------------------------------------------
// TLogModel

namespace {

QVariant IntegerOf(const fb::Field& field) {
    return field.isNull() ? QVariant() : QVariant(static_cast<qlonglong>(field.asInt64()));
}

// A timestamp is kept as the day count DateTime::days gives, the same form DateTimeDisplayText
// takes.
QVariant DaysOf(const fb::Field& field) {
    return field.isNull() ? QVariant() : QVariant(field.asDateTime().days());
}

QVariant DoubleOf(const fb::Field& field) {
    return field.isNull() ? QVariant() : QVariant(field.asDouble());
}

QVariant TextOf(const fb::Field& field) {
    // Texts arrive in WIN1251, the connection's character set set in TfmParentForm.
    return field.isNull() ? QVariant() : QVariant(Win1251ToUnicode(field.asString()));
}

}  // namespace

// Field numbers equal the column enum because LogSql selects in that order. The reset brackets
// tell every attached view and the filter model to drop everything they hold. The query must
// already be executed, and it is read to eof.
void TLogModel::Load(fb::Query& query) {
    beginResetModel();
    FRows.clear();
    for (; !query.eof(); query.next()) {
        std::array<QVariant, ColumnCount> row;
        for (int column : {N, ID, ERROR_FLAG, INSERTED, UPDATED, DELETED}) row[column] = IntegerOf(query.field(column));
        row[NAME] = TextOf(query.field(NAME));
        row[EXEC_RESULT] = TextOf(query.field(EXEC_RESULT));
        row[TIME_START] = DaysOf(query.field(TIME_START));
        row[TIME_END] = DaysOf(query.field(TIME_END));
        row[DURATION] = DoubleOf(query.field(DURATION));
        FRows.push_back(std::move(row));
    }
    endResetModel();
}

void TLogModel::Clear() {
    beginResetModel();
    FRows.clear();
    endResetModel();
}

int TLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TLogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

// NULL shows as an empty cell in every column.
QString TLogModel::Text(int row, int column) const {
    const QVariant& value = FRows[static_cast<size_t>(row)][static_cast<size_t>(column)];
    if (!value.isValid()) return {};
    switch (column) {
        case TIME_START:
        case TIME_END:
            return DateTimeDisplayText(value.toDouble());
        case DURATION:
            return DurationDisplayText(value.toDouble());
        case ERROR_FLAG:
            return ErrorFlagText(value.toLongLong());
        default:
            return value.toString();
    }
}

QVariant TLogModel::data(const QModelIndex& index, int role) const {
    // The row check guards against a stale index reaching FRows after a reset.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return Text(index.row(), index.column());
        // The raw value (a number or day count, not the formatted text).
        case Qt::EditRole:
            return FRows[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
        case Qt::BackgroundRole:
            // Only a flag of exactly 1 is highlighted; NULL reads as 0 and gets no background.
            if (index.column() == ERROR_FLAG &&
                FRows[static_cast<size_t>(index.row())][ERROR_FLAG].toLongLong() == 1)
                return ErrorBackground;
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

QVariant TLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return Title(section);
    return {};
}

QString TLogModel::Title(int column) {
    static const char* const titles[ColumnCount] = {"N",        "ID",    "Task",     "Time Start",
                                                    "Time End", "Duration", "Execution Result", "Error",
                                                    "Inserted", "Updated", "Deleted"};
    return column >= 0 && column < ColumnCount ? QString(titles[column]) : QString();
}

int TLogModel::DisplayWidth(int column) {
    // In characters, in TColumn order; an unknown column gets 10.
    static const int widths[ColumnCount] = {4, 4, 20, 16, 16, 12, 10, 3, 5, 5, 5};
    return column >= 0 && column < ColumnCount ? widths[column] : 10;
}

// ---------------------------------------------------------------------------
// TfmLog

TfmLog::TfmLog(QWidget* owner) : TfmParentForm(owner) {
    CreateComponents();
}

TfmLog::~TfmLog() = default;

void TfmLog::CreateComponents() {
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
    // Guarded wraps the handler so that an error it throws does not escape the Qt slot.
    connect(actRefresh, &QAction::triggered, this, Guarded([this] { actRefreshExecute(); }));
    ActionList1->Add(actRefresh);
    addAction(actRefresh);

    btnRefresh = new QPushButton(actRefresh->icon(), actRefresh->text(), this);
    btnRefresh->setObjectName("btnRefresh");
    btnRefresh->setToolTip(actRefresh->toolTip());
    btnRefresh->setAutoDefault(false);
    // autoDefault is off so the button does not become the dialog's default button that Enter
    // would press.
    connect(btnRefresh, &QPushButton::clicked, actRefresh, &QAction::trigger);

    fibdsLog = new TLogModel(this);
    fibdsLog->setObjectName("fibdsLog");
    fibdsLogFilter = new TTitleFilterModel(this);
    // The grid sees only the filtered rows; the title header's FilterChanged feeds this model.
    fibdsLogFilter->setSourceModel(fibdsLog);

    dbgrdLog = new QTableView(this);
    dbgrdLog->setObjectName("dbgrdLog");
    dbgrdLogHeader = new TTitleFilterHeader(dbgrdLog);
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
    palette.setColor(QPalette::AlternateBase, MoneyGreen);
    dbgrdLog->setPalette(palette);
    // The viewport's resizes reach eventFilter, which refits the result column.
    dbgrdLog->viewport()->installEventFilter(this);
    connect(dbgrdLogHeader, &TTitleFilterHeader::FilterChanged, fibdsLogFilter,
            &TTitleFilterModel::SetColumnFilter);

    // Each column as wide as its display width, its title and the values of
    // fixed form it shows, whichever is widest.
    const QFontMetrics metrics = dbgrdLog->fontMetrics();
    for (int column = 0; column < TLogModel::ColumnCount; ++column) {
        QString sample = TLogModel::Title(column);
        // Fixed-form columns are measured by a sample as wide as their widest value. For example,
        // TIME_START takes the larger of 16 average characters, the advance of "Time Start" and
        // that of "00.00.0000 00:00", plus 16 pixels of margin.
        if (column == TLogModel::TIME_START || column == TLogModel::TIME_END) sample = "00.00.0000 00:00";
        if (column == TLogModel::DURATION) sample = "00:00.000";
        if (column == TLogModel::ERROR_FLAG) sample = "ERROR";
        const int width = std::max({TLogModel::DisplayWidth(column) * metrics.averageCharWidth(),
                                    metrics.horizontalAdvance(TLogModel::Title(column)),
                                    metrics.horizontalAdvance(sample)});
        dbgrdLog->setColumnWidth(column, width + 16);
    }

    actCopy = new QAction("Copy", this);
    actCopy->setObjectName("actCopy");
    actCopy->setShortcut(QKeySequence::Copy);
    // Because the action belongs to the grid, with this context Ctrl+C copies rows only while the
    // grid or a child has focus.
    actCopy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(actCopy, &QAction::triggered, this, Guarded([this] { CopySelectedRows(); }));
    actFind = new QAction("Find...", this);
    actFind->setObjectName("actFind");
    actFind->setShortcut(QKeySequence::Find);
    connect(actFind, &QAction::triggered, this, Guarded([this] { Find(); }));
    actFindNext = new QAction("Find Next", this);
    actFindNext->setObjectName("actFindNext");
    actFindNext->setShortcut(QKeySequence::FindNext);
    connect(actFindNext, &QAction::triggered, this, Guarded([this] { FindNext(); }));
    auto* selectAll = new QAction("Select All", this);
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(selectAll, &QAction::triggered, dbgrdLog, &QTableView::selectAll);
    for (QAction* action : {actCopy, actFind, actFindNext, selectAll}) {
        ActionList1->Add(action);
        dbgrdLog->addAction(action);
    }
    // Find and Find Next are also on the form itself, so their shortcuts work from the date fields
    // too.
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

// Both dates start at today, and the argument becomes the ID column's title filter before the
// first read, so the grid opens narrowed to that task.
void TfmLog::PrepareView(const QString& argument) {
    const QDate today = QDate::currentDate();
    eDateTo->setDate(today);
    eDateFrom->setDate(eDateTo->date());
    dbgrdLogHeader->SetFilterText(TLogModel::ID, argument);
    actRefreshExecute();
}

void TfmLog::actRefreshExecute() {
    // A query left open by an earlier failed refresh is closed before reuse.
    if (FQuery) FQuery->close();
    fibdsLog->Clear();
    const QDate from = eDateFrom->date();
    const QDate to = eDateTo->date();
    const DateTime d1 = DateTime::fromDate(from.year(), from.month(), from.day());
    // The upper bound is exclusive: From = To = a given day yields D1 at 00:00 of that day and D2
    // at 00:00 of the next, so every run started during that day matches.
    const DateTime d2 = DateTime::fromDate(to.year(), to.month(), to.day()) + 1.0;

    // The query is built once and kept; later refreshes only rebind D1 and D2. Its transaction is
    // TRO, started by execute when it is not active.
    if (!FQuery) {
        FQuery = std::make_unique<fb::Query>(FDB1, TRO);
        FQuery->setAutoStartTransaction(true);
        FQuery->setSql(LogSql);
    }
    FQuery->param("D1").setDateTime(d1);
    FQuery->param("D2").setDateTime(d2);
    FQuery->execute();
    fibdsLog->Load(*FQuery);
    FQuery->close();
    // Every row is held in memory now; the read transaction need not stay open.
    TRO.commit();
    // The title filters apply to the new rows as they are loaded.
}

// The first show is when the viewport first has its real width to fit to.
void TfmLog::showEvent(QShowEvent* event) {
    TfmParentForm::showEvent(event);
    if (!FFitted) {
        FFitted = true;
        FitColumns();
    }
}

bool TfmLog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == dbgrdLog->viewport() && event->type() == QEvent::Resize) FitColumns();
    return TfmParentForm::eventFilter(watched, event);
}

// Fits the columns to the grid's width: the result column, which carries
// the error messages an administrator opens the log for, takes up what the
// others leave (never less than its own display width).
void TfmLog::FitColumns() {
    QHeaderView* header = dbgrdLog->horizontalHeader();
    const int available = dbgrdLog->viewport()->width();
    // The fit is skipped while the viewport has no width yet or the result column is hidden.
    if (available <= 0 || header->isSectionHidden(TLogModel::EXEC_RESULT)) return;
    int others = 0;
    for (int column = 0; column < header->count(); ++column)
        if (column != TLogModel::EXEC_RESULT && !header->isSectionHidden(column)) others += header->sectionSize(column);
    const int minimum = TLogModel::DisplayWidth(TLogModel::EXEC_RESULT) * dbgrdLog->fontMetrics().averageCharWidth();
    // For example, with a viewport 1000 pixels wide, the others taking 700 and an average
    // character of 7 pixels, the result column gets max(70, 300) = 300. With the others taking 980
    // it gets 70, and the grid scrolls.
    header->resizeSection(TLogModel::EXEC_RESULT, std::max(minimum, available - others));
}

void TfmLog::keyPressEvent(QKeyEvent* event) {
    // Escape closes the form; any other key goes on to the default handling.
    FormKeyPress(event);
    if (!event->isAccepted()) TfmParentForm::keyPressEvent(event);
}

void TfmLog::FormKeyPress(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        close();
        return;
    }
    event->ignore();
}

// The selected rows, top to bottom, as tab-separated lines of their shown
// texts, columns in the grid's order.
void TfmLog::CopySelectedRows() {
    QHeaderView* header = dbgrdLog->horizontalHeader();
    // selectedRows gives one index per fully selected row, in selection order and in the filter
    // model's rows, hence the sort.
    QModelIndexList rows = dbgrdLog->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList lines;
    for (const QModelIndex& row : rows) {
        QStringList cells;
        for (int visual = 0; visual < header->count(); ++visual) {
            // Visual order follows columns the user has dragged; hidden columns are left out.
            const int column = header->logicalIndex(visual);
            if (header->isSectionHidden(column)) continue;
            cells << fibdsLogFilter->index(row.row(), column).data(Qt::DisplayRole).toString();
        }
        lines << cells.join('\t');
    }
    if (!lines.isEmpty()) QGuiApplication::clipboard()->setText(lines.join('\n') + '\n');
}

void TfmLog::Find() {
    bool ok = false;
    const QString text = QInputDialog::getText(this, "Find", "Text to find:", QLineEdit::Normal, FFindText, &ok);
    // A cancelled or empty entry keeps the previous search text and moves nothing.
    if (!ok || text.isEmpty()) return;
    FFindText = text;
    FindNext();
}

// The next row after the current one whose shown text contains the search
// text in any column, ignoring case; the search wraps around once.
void TfmLog::FindNext() {
    // With no search text yet, the user is asked for one first.
    if (FFindText.isEmpty()) return Find();
    const int rows = fibdsLogFilter->rowCount();
    const int start = dbgrdLog->currentIndex().isValid() ? dbgrdLog->currentIndex().row() : -1;
    for (int step = 1; step <= rows; ++step) {
        // Rows are visited after the current one and wrap around. For example, with 5 rows and row
        // 3 current, the order is 4, 0, 1, 2, 3. With no current row the search starts at row 0.
        // With no rows the loop is skipped and the message shows.
        const int row = (start + step) % rows;
        for (int column = 0; column < fibdsLogFilter->columnCount(); ++column) {
            const QModelIndex index = fibdsLogFilter->index(row, column);
            if (index.data(Qt::DisplayRole).toString().contains(FFindText, Qt::CaseInsensitive)) {
                dbgrdLog->setCurrentIndex(index);
                dbgrdLog->scrollTo(index);
                return;
            }
        }
    }
    QMessageBox::information(this, windowTitle(), QString("\"%1\" was not found.").arg(FFindText));
}
