#include "manager/task_editor.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStringDecoder>
#include <QTableView>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <cmath>

#include "common/date_time.h"
#include "config/config_types.h"
#include "config/smtp_password.h"
#include "fb/query.h"
#include "manager/db_display.h"
#include "manager/idle_notifier.h"
#include "manager/manager_application.h"
#include "manager/log_viewer.h"
#include "manager/win1251.h"

namespace tavrix {

namespace {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kTypesSql[] = "select * from SHD$TYPES";
constexpr char kTagProperty[] = "tag";
constexpr double kOneMinute = 1.0 / 1440.0;
const QDate kNullDate(1900, 1, 1);  // the date fields show an empty text for it

qlonglong intOf(const QVariant& value) {
    return value.isValid() ? value.toLongLong() : 0;
}

double daysOf(const QTime& time) {
    return time.msecsSinceStartOfDay() / 86400000.0;
}

QTime timeOf(const QVariant& days) {
    if (!days.isValid()) return QTime(0, 0);
    const double fraction = days.toDouble() - std::floor(days.toDouble());
    const auto ms = static_cast<int>(std::llround(fraction * 86400000.0)) % 86400000;
    return QTime::fromMSecsSinceStartOfDay(ms);
}

QDate dateOf(const QVariant& days) {
    if (!days.isValid()) return kNullDate;
    const DateTime::Parts p = DateTime(days.toDouble()).parts();
    return QDate(p.year, p.month, p.day);
}

double daysOf(const QDate& date) {
    return DateTime::fromDate(date.year(), date.month(), date.day()).days();
}

DateTime today() {
    return DateTime::fromSystemTime(std::chrono::system_clock::now()).datePart();
}

QLabel* caption(const QString& text, QWidget* parent) {
    return new QLabel(text, parent);
}

QFrame* newPanel(const char* name, QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setFrameShape(QFrame::StyledPanel);
    return panel;
}

void paintField(QWidget* field, bool failed) {
    QPalette palette = field->palette();
    const QColor colour = failed ? kFailedFieldBackground : QApplication::palette(field).color(QPalette::Base);
    if (palette.color(QPalette::Base) == colour) return;
    palette.setColor(QPalette::Base, colour);
    field->setPalette(palette);
}

// CR LF line ends, as the code memo keeps them.
QString withCrLf(const QString& text) {
    QString result = text;
    result.replace("\r\n", "\n").replace('\r', '\n');
    return result.replace('\n', "\r\n");
}

QString withoutCr(const QString& text) {
    QString result = text;
    return result.replace("\r\n", "\n").replace('\r', '\n');
}

void setButtonFromAction(QPushButton* button, QAction* action) {
    button->setText(action->text());
    button->setToolTip(action->toolTip());
    button->setEnabled(action->isEnabled());
    QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
}

}  // namespace

// ---------------------------------------------------------------------------
// TaskGridModel

TaskGridModel::TaskGridModel(TaskDataSet* dataSet, QObject* parent)
    : QAbstractTableModel(parent), dataSet_(dataSet) {
    connect(dataSet, &TaskDataSet::rowsReset, this, [this] {
        beginResetModel();
        endResetModel();
    });
    connect(dataSet, &TaskDataSet::rowInserted, this, [this](int row) {
        beginInsertRows({}, row, row);
        endInsertRows();
    });
    connect(dataSet, &TaskDataSet::rowRemoved, this, [this](int row) {
        beginRemoveRows({}, row, row);
        endRemoveRows();
    });
    connect(dataSet, &TaskDataSet::rowChanged, this,
            [this](int row) { emit dataChanged(index(row, 0), index(row, ColumnCount - 1)); });
    // The name's button follows the current row.
    connect(dataSet, &TaskDataSet::afterScroll, this, [this] {
        if (rowCount() > 0) emit dataChanged(index(0, NAME), index(rowCount() - 1, NAME));
    });
}

const char* TaskGridModel::fieldOf(int column) {
    static const char* const fields[ColumnCount] = {"ID", "TASK_ACTIVE", "NAME", "LAST_TIME", "ERROR_FLAG",
                                                    "NEXT_TIME"};
    return fields[column];
}

int TaskGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : dataSet_->recordCount();
}

int TaskGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TaskGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const QVariant value = dataSet_->value(index.row(), fieldOf(index.column()));
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            if (!value.isValid() || index.column() == TASK_ACTIVE) return {};
            if (index.column() == LAST_TIME || index.column() == NEXT_TIME) return dateTimeDisplayText(value.toDouble());
            if (index.column() == ERROR_FLAG) return errorFlagText(value.toLongLong());
            return value;
        case Qt::EditRole:
            return value;
        case Qt::CheckStateRole:
            if (index.column() != TASK_ACTIVE) return {};
            return intOf(value) == 1 ? Qt::Checked : Qt::Unchecked;
        case Qt::BackgroundRole:
            if (index.column() == ERROR_FLAG && intOf(value) == 1) return kErrorBackground;
            return {};
        case Qt::ForegroundRole: {
            const UpdateStatus status = dataSet_->updateStatus(index.row());
            if (status == UpdateStatus::Modified || status == UpdateStatus::Inserted) return kChangedRowText;
            return {};
        }
        case Qt::TextAlignmentRole:
            if (index.column() == ID) return QVariant(Qt::AlignRight | Qt::AlignVCenter);
            if (index.column() == ERROR_FLAG) return QVariant(Qt::AlignCenter);
            return {};
        default:
            return {};
    }
}

bool TaskGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    bool stored = false;
    runHandler([&] {
        if (index.row() != dataSet_->recNo()) dataSet_->moveTo(index.row());
        if (index.row() != dataSet_->recNo()) return;
        if (index.column() == NAME && role == Qt::EditRole) {
            dataSet_->Edit();
            dataSet_->setValue("NAME", value.toString());
            stored = true;
        } else if (index.column() == TASK_ACTIVE && role == Qt::CheckStateRole) {
            dataSet_->Edit();
            dataSet_->setValue("TASK_ACTIVE", value.toInt() == Qt::Checked ? 1 : 0);
            stored = true;
        }
    });
    return stored;
}

Qt::ItemFlags TaskGridModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == NAME) flags |= Qt::ItemIsEditable;
    if (index.column() == TASK_ACTIVE) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant TaskGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
    static const char* const titles[ColumnCount] = {"ID", "Active", "Task Name", "Last Executed", "Err",
                                                    "Next Execute"};
    return section >= 0 && section < ColumnCount ? QString(titles[section]) : QVariant();
}

// ---------------------------------------------------------------------------
// TaskNameDelegate

QRect TaskNameDelegate::buttonRect(const QRect& cell) {
    const int width = std::min(cell.height() + 4, cell.width() / 2);
    return QRect(cell.right() - width + 1, cell.top() + 1, width - 1, cell.height() - 2);
}

void TaskNameDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    const bool current = index.row() == dataSet_->recNo();
    QStyleOptionViewItem textOption = option;
    if (current) textOption.rect.setRight(buttonRect(option.rect).left() - 1);
    QStyledItemDelegate::paint(painter, textOption, index);
    if (!current) return;
    QStyleOptionButton button;
    button.rect = buttonRect(option.rect);
    button.text = "...";
    button.state = QStyle::State_Enabled | QStyle::State_Raised;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_PushButton, &button, painter, widget);
}

bool TaskNameDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
    if (event->type() == QEvent::MouseButtonRelease && index.row() == dataSet_->recNo()) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && buttonRect(option.rect).contains(mouse->position().toPoint())) {
            emit buttonClicked();
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

// ---------------------------------------------------------------------------
// TaskEditor: components

TaskEditor::TaskEditor(QWidget* owner) : DatabaseWindow(owner) {
    createComponents();
}

TaskEditor::~TaskEditor() {
    // The controls go first; nothing may write into the data set meanwhile.
    loading_ = refreshing_ = true;
}

void TaskEditor::createComponents() {
    setObjectName("fmTasks");
    setWindowTitle("Tasks List");

    fibdsTasks = new TaskDataSet(this);
    fibdsTasks->setObjectName("fibdsTasks");
    fibdsTypes = new QStandardItemModel(this);
    fibdsTypes->setObjectName("fibdsTypes");

    const auto createAction = [this](const char* name, const QString& caption, const QString& hint) {
        auto* action = new QAction(caption, this);
        action->setObjectName(name);
        action->setToolTip(hint);
        actionList1->add(action);
        return action;
    };
    actRevert = createAction("actRevert", "Revert Record", "Undo the unsaved changes of the current task");
    actOK = createAction("actOK", "OK", "Save all changes and close");
    actCancel = createAction("actCancel", "Cancel", "Discard all changes and close");
    actViewLog = createAction("actViewLog", "View Log", "Show the execution log of the current task");
    actInsert = createAction("actInsert", "New Task", "Add a task (Ins)");
    actDelete = createAction("actDelete", "Delete Task", "Delete the current task (Ctrl+Del)");
    actInsert->setShortcut(QKeySequence(Qt::Key_Insert));
    actDelete->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
    actRevert->setEnabled(false);
    connect(actRevert, &QAction::triggered, this, guarded([this] { actRevertExecute(); }));
    connect(actViewLog, &QAction::triggered, this, guarded([this] { actViewLogExecute(); }));
    connect(actInsert, &QAction::triggered, this, guarded([this] { actInsertExecute(); }));
    connect(actDelete, &QAction::triggered, this, guarded([this] { actDeleteExecute(); }));
    // OK and Cancel close the window after their work, also when it failed.
    connect(actOK, &QAction::triggered, this, [this] {
        runHandler([this] { actOKExecute(); });
        closeWithResult(QDialog::Accepted);
    });
    connect(actCancel, &QAction::triggered, this, [this] { reject(); });

    // The task grid.
    dbgrd1 = new QTableView(this);
    dbgrd1->setObjectName("dbgrd1");
    dbgrd1Model = new TaskGridModel(fibdsTasks, this);
    dbgrd1->setModel(dbgrd1Model);
    auto* nameDelegate = new TaskNameDelegate(fibdsTasks, dbgrd1);
    dbgrd1->setItemDelegateForColumn(TaskGridModel::NAME, nameDelegate);
    connect(nameDelegate, &TaskNameDelegate::buttonClicked, actViewLog, &QAction::trigger);
    dbgrd1->setSelectionBehavior(QAbstractItemView::SelectRows);
    dbgrd1->setSelectionMode(QAbstractItemView::SingleSelection);
    dbgrd1->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::AnyKeyPressed);
    dbgrd1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    dbgrd1->verticalHeader()->hide();
    dbgrd1->verticalHeader()->setDefaultSectionSize(dbgrd1->fontMetrics().height() + 6);
    dbgrd1->setWordWrap(false);
    const QFontMetrics metrics = dbgrd1->fontMetrics();
    const int dateWidth = metrics.horizontalAdvance("00.00.0000 00:00") + 12;
    const int widths[TaskGridModel::ColumnCount] = {
        std::max(27, metrics.horizontalAdvance("0000") + 12), std::max(35, metrics.horizontalAdvance("Active") + 12),
        std::max(128, metrics.horizontalAdvance("Task Name") + 12), std::max(82, dateWidth),
        std::max(21, metrics.horizontalAdvance("ERROR") + 12), std::max(76, dateWidth)};
    for (int column = 0; column < TaskGridModel::ColumnCount; ++column)
        dbgrd1->setColumnWidth(column, widths[column]);
    dbgrd1->horizontalHeader()->setSectionResizeMode(TaskGridModel::NAME, QHeaderView::Stretch);
    for (QAction* action : {actInsert, actDelete, actViewLog}) dbgrd1->addAction(action);
    dbgrd1->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(dbgrd1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { gridCurrentRowChanged(current.row()); });

    // The right-hand pane.
    auto* right = new QWidget(this);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(4, 0, 0, 0);
    rightLayout->addWidget(createGeneralPanel());
    createSchedulePanels(right);
    for (QFrame* panel : {pnlEvent, pnlDay, pnlNDays, pnlNWeeks, pnlNMonths}) rightLayout->addWidget(panel);
    rightLayout->addWidget(createEMailPanel());
    rightLayout->addWidget(createCodePanel(), 1);
    rightLayout->addWidget(createButtonBar());

    spl1 = new QSplitter(Qt::Horizontal, this);
    spl1->setObjectName("spl1");
    spl1->addWidget(dbgrd1);
    spl1->addWidget(right);
    spl1->setStretchFactor(0, 1);
    spl1->setStretchFactor(1, 1);
    spl1->setChildrenCollapsible(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(spl1);

    int width = 0;
    for (int w : widths) width += w;
    spl1->setSizes({width + 24, 520});
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int screenHeight = screen ? screen->geometry().height() : 768;
    resize(std::max(width + 24 + 560, 900), screenHeight * 9 / 10);

    // The data set's events.
    fibdsTasks->onNewRecord = [this] { fibdsTasksNewRecord(); };
    fibdsTasks->onBeforePost = [this] { fibdsTasksBeforePost(); };
    fibdsTasks->onGenerateId = [this] { return nextTaskId(); };
    fibdsTasks->onUpdateError = [this](qlonglong id) { fibdsTasksUpdateError(id); };
    connect(fibdsTasks, &TaskDataSet::afterScroll, this, [this] { runHandler([this] { fibdsTasksAfterScroll(); }); });
    connect(fibdsTasks, &TaskDataSet::dataChange, this,
            [this](const QString& field) { runHandler([this, field] { dataChange(field); }); });

    connect(&IdleNotifier::instance(), &IdleNotifier::idle, this, [this] {
        if (isVisible()) runHandler([this] { actionList1Update(); });
    });
}

QWidget* TaskEditor::createGeneralPanel() {
    QFrame* panel = newPanel("pnlGeneral", this);
    edtName = new QLineEdit(panel);
    edtName->setObjectName("edtName");
    cbbTaskType = new QComboBox(panel);
    cbbTaskType->setObjectName("cbbTaskType");
    cbbTaskType->setModel(fibdsTypes);
    chkTaskActive = new QCheckBox("Task Active", panel);
    chkTaskActive->setObjectName("chkTaskActive");
    edtFirstRun = new QDateEdit(panel);
    edtFirstRun->setObjectName("edtFirstRun");
    edtLastRun = new QDateEdit(panel);
    edtLastRun->setObjectName("edtLastRun");
    chkSendEmail = new QCheckBox("Send e-mail report", panel);
    chkSendEmail->setObjectName("chkSendEmail");

    auto* grid = new QGridLayout(panel);
    grid->addWidget(caption("Task Name", panel), 0, 0);
    grid->addWidget(edtName, 0, 1, 1, 3);
    grid->addWidget(caption("Task Type", panel), 1, 0);
    grid->addWidget(cbbTaskType, 1, 1);
    grid->addWidget(chkTaskActive, 1, 3);
    grid->addWidget(caption("First Run", panel), 2, 0);
    grid->addWidget(edtFirstRun, 2, 1);
    grid->addWidget(caption("Last Run", panel), 2, 2);
    grid->addWidget(edtLastRun, 2, 3);
    grid->addWidget(chkSendEmail, 3, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    bindLineEdit(edtName, "NAME");
    bindCombo(cbbTaskType, "SH_TYPE");
    bindCheck(chkTaskActive, "TASK_ACTIVE");
    bindDate(edtFirstRun, "FIRST_RUN");
    bindDate(edtLastRun, "END_RUN");
    bindCheck(chkSendEmail, "SEND_EMAIL");
    connect(chkSendEmail, &QCheckBox::clicked, this, guarded([this] { edParamsChange(); }));
    return panel;
}

void TaskEditor::createSchedulePanels(QWidget* parent) {
    const auto spin = [](QWidget* owner, const char* name, int minimum, int maximum) {
        auto* box = new QSpinBox(owner);
        box->setObjectName(name);
        box->setRange(minimum, maximum);
        return box;
    };
    const auto time = [](QWidget* owner, const char* name) {
        auto* edit = new QTimeEdit(owner);
        edit->setObjectName(name);
        edit->setDisplayFormat("HH:mm:ss");
        return edit;
    };
    const auto weekDays = [](QWidget* owner, const char* name) {
        auto* combo = new QComboBox(owner);
        combo->setObjectName(name);
        for (int day = 0; day < 7; ++day)
            combo->addItem(QString::fromUtf8(kWeekDays[day].data(), kWeekDays[day].size()), day);
        return combo;
    };

    pnlEvent = newPanel("pnlEvent", parent);
    edtEventName = new QLineEdit(pnlEvent);
    edtEventName->setObjectName("edtEventName");
    auto* eventLayout = new QFormLayout(pnlEvent);
    eventLayout->addRow("Event Name", edtEventName);
    bindLineEdit(edtEventName, "EVENT_NAME");

    pnlDay = newPanel("pnlDay", parent);
    edtTimeInterval = time(pnlDay, "edtTimeInterval");
    auto* dayLayout = new QHBoxLayout(pnlDay);
    dayLayout->addWidget(caption("Interval (hour:min:sec)", pnlDay));
    dayLayout->addWidget(edtTimeInterval);
    dayLayout->addWidget(caption("(seconds are not used !!!)", pnlDay));
    dayLayout->addStretch(1);
    bindTime(edtTimeInterval, "TIME_INTERVAL");

    pnlNDays = newPanel("pnlNDays", parent);
    edtNDays = spin(pnlNDays, "edtNDays", 1, 60);
    edtNDaysTime = time(pnlNDays, "edtNDaysTime");
    auto* nDaysLayout = new QFormLayout(pnlNDays);
    nDaysLayout->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    nDaysLayout->addRow("Interval (days)", edtNDays);
    nDaysLayout->addRow("Time of Day", edtNDaysTime);
    bindSpin(edtNDays, "DATE_INTERVAL");
    bindTime(edtNDaysTime, "ABSOLUTE_TIME");

    pnlNWeeks = newPanel("pnlNWeeks", parent);
    edtNWeeks = spin(pnlNWeeks, "edtNWeeks", 1, 60);
    edtNWeeksTime = time(pnlNWeeks, "edtNWeeksTime");
    cbbWeekDay1 = weekDays(pnlNWeeks, "cbbWeekDay1");
    auto* nWeeksLayout = new QFormLayout(pnlNWeeks);
    nWeeksLayout->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    nWeeksLayout->addRow("Interval (weeks)", edtNWeeks);
    nWeeksLayout->addRow("Time of Day", edtNWeeksTime);
    nWeeksLayout->addRow("Week Day", cbbWeekDay1);
    bindSpin(edtNWeeks, "DATE_INTERVAL");
    bindTime(edtNWeeksTime, "ABSOLUTE_TIME");
    bindCombo(cbbWeekDay1, "WEEK_DAY");

    pnlNMonths = newPanel("pnlNMonths", parent);
    chklstMonth = new QListWidget(pnlNMonths);
    chklstMonth->setObjectName("chklstMonth");
    chklstMonth->setFlow(QListView::LeftToRight);
    chklstMonth->setWrapping(true);
    chklstMonth->setResizeMode(QListView::Adjust);
    for (const char* month : kMonthNames) {
        auto* item = new QListWidgetItem(month, chklstMonth);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    int widestMonth = 0;
    for (const char* month : kMonthNames)
        widestMonth = std::max(widestMonth, chklstMonth->fontMetrics().horizontalAdvance(month));
    const int itemWidth = widestMonth + chklstMonth->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 28;
    const int itemHeight = chklstMonth->fontMetrics().height() + 8;
    chklstMonth->setGridSize(QSize(itemWidth, itemHeight));
    chklstMonth->setFixedHeight(itemHeight * 2 + 2 * chklstMonth->frameWidth() + 4);
    chklstMonth->setMinimumWidth(itemWidth * 6 + 2 * chklstMonth->frameWidth() + 4);
    chklstMonth->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chklstMonth->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(chklstMonth, &QListWidget::itemChanged, this,
            [this](QListWidgetItem* item) { runHandler([this, item] { chklstMonthClickCheck(item); }); });
    edtNMonthsTime = time(pnlNMonths, "edtNMonthsTime");
    rbDayOfMonth = new QRadioButton("Day of Month", pnlNMonths);
    rbDayOfMonth->setObjectName("rbDayOfMonth");
    rbDayOfMonth->setChecked(true);
    rbDayOfWeek = new QRadioButton("Day of Week", pnlNMonths);
    rbDayOfWeek->setObjectName("rbDayOfWeek");
    connect(rbDayOfMonth, &QRadioButton::clicked, this, guarded([this] { rbDayOfMonthClick(); }));
    connect(rbDayOfWeek, &QRadioButton::clicked, this, guarded([this] { rbDayOfMonthClick(); }));
    edtDayOfMonth = spin(pnlNMonths, "edtDayOfMonth", -28, 28);
    lblDayOfMonthSign = new QLabel("from the start", pnlNMonths);
    lblDayOfMonthSign->setObjectName("lblDayOfMonthSign");
    lblDayOfMonthSign->setMinimumWidth(lblDayOfMonthSign->fontMetrics().horizontalAdvance("INVALID!!!") + 8);
    connect(edtDayOfMonth, &QSpinBox::valueChanged, this, guarded([this] { edtDayOfMonthChange(); }));
    cbbWeekDay2 = weekDays(pnlNMonths, "cbbWeekDay2");
    auto* months = new QGridLayout(pnlNMonths);
    months->addWidget(caption("Month", pnlNMonths), 0, 0, Qt::AlignTop);
    months->addWidget(chklstMonth, 0, 1, 1, 4);
    months->addWidget(caption("Time of Day", pnlNMonths), 1, 0);
    months->addWidget(edtNMonthsTime, 1, 1);
    months->addWidget(rbDayOfMonth, 2, 0);
    months->addWidget(rbDayOfWeek, 3, 0);
    months->addWidget(edtDayOfMonth, 2, 1);
    months->addWidget(lblDayOfMonthSign, 2, 2);
    months->addWidget(cbbWeekDay2, 3, 1);
    months->setColumnStretch(4, 1);
    bindTime(edtNMonthsTime, "ABSOLUTE_TIME");
    bindSpin(edtDayOfMonth, "DAY_OF_MONTH");
    bindCombo(cbbWeekDay2, "WEEK_DAY");
}

QWidget* TaskEditor::createEMailPanel() {
    pnlEMail = newPanel("pnlEMail", this);
    const auto edit = [this](const char* name) {
        auto* field = new QLineEdit(pnlEMail);
        field->setObjectName(name);
        connect(field, &QLineEdit::textChanged, this, guarded([this] { edParamsChange(); }));
        return field;
    };
    edtSMTPServer = edit("edtSMTPServer");
    edtSMTPAccount = edit("edtSMTPAccount");
    edtSMTPPort = new QSpinBox(pnlEMail);
    edtSMTPPort->setObjectName("edtSMTPPort");
    edtSMTPPort->setRange(0, 65535);
    edtSMTPPort->setSpecialValueText(" ");  // 0: not set
    edtSMTPPort->setToolTip("The SMTP server's port, 1 to 65535; empty when not set");
    edtSMTPPassword = edit("edtSMTPPassword");
    edtSMTPPassword->setEchoMode(QLineEdit::Password);
    edtSMTPPassword->setMaxLength(kSmtpPasswordMaxLength);
    edtRepeatPassword = edit("edtRepeatPassword");
    edtRepeatPassword->setEchoMode(QLineEdit::Password);
    edtRepeatPassword->setMaxLength(kSmtpPasswordMaxLength);
    edtOwnEMailAddress = edit("edtOwnEMailAddress");
    edtEMailToAddress = edit("edtEMailToAddress");
    edtSubjectBeginTemplate = edit("edtSubjectBeginTemplate");
    edtBodyBeginTemplate = edit("edtBodyBeginTemplate");

    auto* grid = new QGridLayout(pnlEMail);
    grid->addWidget(caption("SMTP:Server", pnlEMail), 0, 0);
    grid->addWidget(edtSMTPServer, 0, 1);
    grid->addWidget(caption("Port", pnlEMail), 0, 2);
    grid->addWidget(edtSMTPPort, 0, 3);
    grid->addWidget(caption("Account", pnlEMail), 1, 0);
    grid->addWidget(edtSMTPAccount, 1, 1, 1, 3);
    grid->addWidget(caption("Password", pnlEMail), 2, 0);
    grid->addWidget(edtSMTPPassword, 2, 1, 1, 3);
    grid->addWidget(caption("Repeat password", pnlEMail), 3, 0);
    grid->addWidget(edtRepeatPassword, 3, 1, 1, 3);
    grid->addWidget(caption("Sender e-mail", pnlEMail), 4, 0);
    grid->addWidget(edtOwnEMailAddress, 4, 1, 1, 3);
    grid->addWidget(caption("Recipient e-mail", pnlEMail), 5, 0);
    grid->addWidget(edtEMailToAddress, 5, 1, 1, 3);
    grid->addWidget(caption("Subject starts with", pnlEMail), 6, 0);
    grid->addWidget(edtSubjectBeginTemplate, 6, 1, 1, 3);
    grid->addWidget(caption("Body starts with", pnlEMail), 7, 0);
    grid->addWidget(edtBodyBeginTemplate, 7, 1, 1, 3);
    grid->setColumnStretch(1, 1);

    bindLineEdit(edtSMTPServer, "SMTPServer");
    bindLineEdit(edtSMTPAccount, "SMTPAccount");
    bindSpin(edtSMTPPort, "SMTPPort", true);
    bindPassword(edtSMTPPassword, "SMTPPassword");
    bindLineEdit(edtOwnEMailAddress, "OwnEmailAddress");
    bindLineEdit(edtEMailToAddress, "EMailToAddress");
    bindLineEdit(edtSubjectBeginTemplate, "SubjectBeginTemplate");
    bindLineEdit(edtBodyBeginTemplate, "BodyBeginTemplate");
    pnlEMail->setVisible(false);
    return pnlEMail;
}

QWidget* TaskEditor::createCodePanel() {
    pnlCode = newPanel("pnlCode", this);
    pnlCode->setFrameShape(QFrame::NoFrame);
    cbbSQLType = new QComboBox(pnlCode);
    cbbSQLType->setObjectName("cbbSQLType");
    cbbSQLType->addItem("SQL", 0);
    cbbSQLType->addItem("Script", 1);
    cbbSQLType->addItem("File", 2);
    btLoadFromFile = new QPushButton("...", pnlCode);
    btLoadFromFile->setObjectName("btLoadFromFile");
    btLoadFromFile->setToolTip("Загрузить из файла...");
    btLoadFromFile->setAutoDefault(false);
    btLoadFromFile->setFixedWidth(btLoadFromFile->fontMetrics().horizontalAdvance("...") + 24);
    connect(btLoadFromFile, &QPushButton::clicked, this, guarded([this] { btLoadFromFileClick(); }));
    chkBackupDB = new QCheckBox("Backup DB", pnlCode);
    chkBackupDB->setObjectName("chkBackupDB");

    pnlTmpDir = newPanel("pnlTmpDir", pnlCode);
    pnlTmpDir->setFrameShape(QFrame::NoFrame);
    const auto dirRow = [this](const char* editName, const char* buttonName, int tag, QLineEdit*& edit,
                               QPushButton*& button) {
        edit = new QLineEdit(pnlTmpDir);
        edit->setObjectName(editName);
        connect(edit, &QLineEdit::textChanged, this, guarded([this] { edParamsChange(); }));
        button = new QPushButton("...", pnlTmpDir);
        button->setObjectName(buttonName);
        button->setProperty(kTagProperty, tag);
        button->setAutoDefault(false);
        button->setFixedWidth(button->fontMetrics().horizontalAdvance("...") + 24);
        connect(button, &QPushButton::clicked, this, guarded([this, button] {
                    btSetDirClick(button->property(kTagProperty).toInt());
                }));
    };
    dirRow("edtTmpDir", "btTmpDir", 1, edtTmpDir, btTmpDir);
    dirRow("edtTmpDoneDir", "btTmpDoneDir", 2, edtTmpDoneDir, btTmpDoneDir);
    auto* dirs = new QGridLayout(pnlTmpDir);
    dirs->setContentsMargins(0, 0, 0, 0);
    dirs->addWidget(caption("Temp dir", pnlTmpDir), 0, 0);
    dirs->addWidget(edtTmpDir, 0, 1);
    dirs->addWidget(btTmpDir, 0, 2);
    dirs->addWidget(caption("Temp Done dir", pnlTmpDir), 1, 0);
    dirs->addWidget(edtTmpDoneDir, 1, 1);
    dirs->addWidget(btTmpDoneDir, 1, 2);
    pnlTmpDir->setVisible(false);

    mmoCode = new QPlainTextEdit(pnlCode);
    mmoCode->setObjectName("mmoCode");
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mmoCode->setFont(fixed);
    mmoCode->setLineWrapMode(QPlainTextEdit::NoWrap);
    connect(mmoCode, &QPlainTextEdit::textChanged, this, guarded([this] { edParamsChange(); }));

    auto* top = new QHBoxLayout;
    top->addWidget(caption("Code Type", pnlCode));
    top->addWidget(cbbSQLType);
    top->addWidget(btLoadFromFile);
    top->addSpacing(12);
    top->addWidget(chkBackupDB);
    top->addStretch(1);
    auto* layout = new QVBoxLayout(pnlCode);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(pnlTmpDir);
    layout->addWidget(mmoCode, 1);

    bindCombo(cbbSQLType, "TASK_TYPE");
    bindCheck(chkBackupDB, "BACKUP_DB");
    bindLineEdit(edtTmpDir, "ScriptDir");
    bindLineEdit(edtTmpDoneDir, "ScriptDoneDir");
    bindMemo(mmoCode, "TASK_CODE");
    chkBackupDB->setVisible(false);
    return pnlCode;
}

QWidget* TaskEditor::createButtonBar() {
    auto* bar = new QWidget(this);
    btnRevert = new QPushButton(bar);
    btnRevert->setObjectName("btnRevert");
    btnOK = new QPushButton(bar);
    btnOK->setObjectName("btnOK");
    btnCancel = new QPushButton(bar);
    btnCancel->setObjectName("btnCancel");
    setButtonFromAction(btnRevert, actRevert);
    setButtonFromAction(btnOK, actOK);
    setButtonFromAction(btnCancel, actCancel);
    btnRevert->setAutoDefault(false);
    btnCancel->setAutoDefault(false);
    btnOK->setDefault(true);
    connect(btnRevert, &QPushButton::clicked, actRevert, &QAction::trigger);
    connect(btnOK, &QPushButton::clicked, actOK, &QAction::trigger);
    connect(btnCancel, &QPushButton::clicked, actCancel, &QAction::trigger);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(btnRevert);
    layout->addStretch(1);
    layout->addWidget(btnOK);
    layout->addWidget(btnCancel);
    return bar;
}

// ---------------------------------------------------------------------------
// Bound controls

void TaskEditor::storeField(const QString& field, const QVariant& value) {
    if (refreshing_ || loading_ || !fibdsTasks->active()) return;
    runHandler([&] {
        fibdsTasks->Edit();
        fibdsTasks->setValue(field, value);
    });
}

void TaskEditor::refreshControls() {
    const bool wasRefreshing = refreshing_;
    refreshing_ = true;
    const bool hasRecord = fibdsTasks->recNo() >= 0;
    for (const Binding& binding : fBindings) {
        binding.control->setEnabled(hasRecord && fibdsTasks->hasField(binding.Field));
        binding.load();
    }
    refreshing_ = wasRefreshing;
}

void TaskEditor::bindLineEdit(QLineEdit* edit, const QString& field) {
    if (const TaskColumn* column = TaskDataSet::Column(field); column && column->maxLength > 0)
        edit->setMaxLength(column->maxLength);
    fBindings.push_back({field, edit, [this, edit, field] {
                             const QString text = fibdsTasks->value(field).toString();
                             if (edit->text() != text) edit->setText(text);
                         }});
    connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) { storeField(field, text); });
}

// The field shows and takes the clear password; the column holds its
// encoded form.
void TaskEditor::bindPassword(QLineEdit* edit, const QString& field) {
    fBindings.push_back({field, edit, [this, edit, field] {
                             QString clear;
                             try {
                                 const std::string stored =
                                     unicodeToWin1251(fibdsTasks->value(field).toString(), field);
                                 clear = win1251ToUnicode(decodeSmtpPassword(stored));
                             } catch (const std::exception&) {
                                 clear.clear();  // unreadable: the user types it anew
                             }
                             if (edit->text() != clear) edit->setText(clear);
                         }});
    connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) {
        if (refreshing_ || loading_) return;
        runHandler([&] {
            const std::string clear = unicodeToWin1251(text, "Password");
            storeField(field, QString::fromLatin1(encodeSmtpPassword(clear)));
        });
    });
}

void TaskEditor::bindSpin(QSpinBox* spin, const QString& field, bool nullAtMinimum) {
    fBindings.push_back({field, spin, [this, spin, field] {
                             const QVariant value = fibdsTasks->value(field);
                             spin->setValue(value.isValid() ? static_cast<int>(value.toLongLong()) : spin->minimum());
                         }});
    connect(spin, &QSpinBox::valueChanged, this, [this, spin, field, nullAtMinimum](int value) {
        storeField(field, nullAtMinimum && value == spin->minimum() ? QVariant() : QVariant(value));
    });
}

void TaskEditor::bindTime(QTimeEdit* edit, const QString& field) {
    fBindings.push_back({field, edit, [this, edit, field] { edit->setTime(timeOf(fibdsTasks->value(field))); }});
    connect(edit, &QTimeEdit::timeChanged, this, [this, field](const QTime& time) { storeField(field, daysOf(time)); });
}

void TaskEditor::bindDate(QDateEdit* edit, const QString& field) {
    edit->setDisplayFormat("dd.MM.yyyy");
    edit->setCalendarPopup(true);
    edit->setMinimumDate(kNullDate);
    edit->setSpecialValueText(" ");
    fBindings.push_back({field, edit, [this, edit, field] { edit->setDate(dateOf(fibdsTasks->value(field))); }});
    connect(edit, &QDateEdit::dateChanged, this, [this, field](const QDate& date) {
        storeField(field, date == kNullDate ? QVariant() : QVariant(daysOf(date)));
    });
}

void TaskEditor::bindCheck(QCheckBox* check, const QString& field) {
    fBindings.push_back({field, check, [this, check, field] {
                             check->setChecked(intOf(fibdsTasks->value(field)) == 1);
                         }});
    connect(check, &QCheckBox::clicked, this, [this, field](bool checked) { storeField(field, checked ? 1 : 0); });
}

// A list of keys (the items' data) and texts; the column holds the key.
void TaskEditor::bindCombo(QComboBox* combo, const QString& field) {
    fBindings.push_back({field, combo, [this, combo, field] {
                             const QVariant value = fibdsTasks->value(field);
                             combo->setCurrentIndex(value.isValid() ? combo->findData(value.toLongLong()) : -1);
                         }});
    connect(combo, &QComboBox::activated, this,
            [this, combo, field](int index) { storeField(field, combo->itemData(index).toLongLong()); });
}

void TaskEditor::bindMemo(QPlainTextEdit* memo, const QString& field) {
    fBindings.push_back({field, memo, [this, memo, field] {
                             const QString text = withoutCr(fibdsTasks->value(field).toString());
                             if (memo->toPlainText() != text) memo->setPlainText(text);
                         }});
    connect(memo, &QPlainTextEdit::textChanged, this, [this, memo, field] {
        if (refreshing_ || loading_) return;
        storeField(field, withCrLf(memo->toPlainText()));
    });
}

// ---------------------------------------------------------------------------
// Data set events

void TaskEditor::prepareView(const QString& argument) {
    Q_UNUSED(argument);
    fb::Query types(FDB1, TRO);
    types.setAutoStartTransaction(true);
    types.setSql(kTypesSql);
    types.execute();
    fibdsTypes->clear();
    for (; !types.eof(); types.next()) {
        auto* item = new QStandardItem(win1251ToUnicode(types.field("NAME").asString()));
        item->setData(static_cast<qlonglong>(types.field("ID").asInt64()), Qt::UserRole);
        fibdsTypes->appendRow(item);
    }
    types.close();
    TRO.commit();
    fibdsTasks->open(FDB1, TRO);
    fibdsTasksAfterOpen();
}

void TaskEditor::fibdsTasksAfterOpen() {
    loading_ = true;
    SH_TYPEChange();
    loadScheduleControls();
    loading_ = false;
    syncGridToDataSet();
}

void TaskEditor::fibdsTasksAfterScroll() {
    loading_ = true;
    const UpdateStatus status = fibdsTasks->updateStatus();
    actRevert->setEnabled(status == UpdateStatus::Modified || status == UpdateStatus::Inserted);
    SH_TYPEChange();
    refreshControls();
    loadScheduleControls();
    edtRepeatPassword->setText(edtSMTPPassword->text());
    loading_ = false;
    syncGridToDataSet();
}

void TaskEditor::fibdsTasksNewRecord() {
    const DateTime today = tavrix::today();
    fibdsTasks->setValue("FIRST_RUN", today.days());
    fibdsTasks->setValue("END_RUN", (today + 365.0).days());
    fibdsTasks->setValue("DAY_OR_WEEK", 1);
    fibdsTasks->setValue("TASK_ACTIVE", 0);
    fibdsTasks->setValue("TIME_INTERVAL", 0.0);
    fibdsTasks->setValue("DATE_INTERVAL", 1);
    fibdsTasks->setValue("ABSOLUTE_TIME", 0.0);
    SH_TYPEChange();
}

// Two schedule values are normalised before a record is stored: an interval
// of under a minute becomes one minute, and the week-day mode of a monthly
// task counts at most four occurrences either way.
void TaskEditor::fibdsTasksBeforePost() {
    const qlonglong type = intOf(fibdsTasks->value("SH_TYPE"));
    const QVariant interval = fibdsTasks->value("TIME_INTERVAL");
    if (fibdsTasks->value("SH_TYPE").isValid() && type == 1 &&
        std::llround((interval.isValid() ? interval.toDouble() : 0.0) * 86400000.0) < 60000) {
        fibdsTasks->setValue("TIME_INTERVAL", kOneMinute);
    }
    if (fibdsTasks->value("SH_TYPE").isValid() && type == 4 && intOf(fibdsTasks->value("DAY_OR_WEEK")) == 0) {
        const qlonglong day = intOf(fibdsTasks->value("DAY_OF_MONTH"));
        if (day > 4) fibdsTasks->setValue("DAY_OF_MONTH", 4);
        if (day < -4) fibdsTasks->setValue("DAY_OF_MONTH", -4);
    }
}

void TaskEditor::fibdsTasksUpdateError(qlonglong id) {
    failedID_ = id;
}

qlonglong TaskEditor::nextTaskId() {
    fb::Query generator(FDB1, TRO);
    generator.setAutoStartTransaction(true);
    generator.setSql(TaskDataSet::kGeneratorSql);
    generator.execute();
    const qlonglong id = generator.field(size_t{0}).asInt64();
    generator.close();
    TRO.commit();
    return id;
}

void TaskEditor::dataChange(const QString& field) {
    if (field.compare("SH_TYPE", Qt::CaseInsensitive) == 0) SH_TYPEChange();
    refreshControls();
    if (field.isEmpty()) {
        // Another record, or the record's values replaced as a whole.
        loading_ = true;
        loadScheduleControls();
        loading_ = false;
    }
    ds1DataChange();
}

void TaskEditor::ds1DataChange() {
    chkBackupDB->setVisible(fibdsTasks->value("TASK_TYPE").isValid() && intOf(fibdsTasks->value("TASK_TYPE")) == 2);
    edParamsChange();
}

void TaskEditor::SH_TYPEChange() {
    const QVariant type = fibdsTasks->value("SH_TYPE");
    const QFrame* const panels[] = {pnlEvent, pnlDay, pnlNDays, pnlNWeeks, pnlNMonths};
    for (int kind = 0; kind < 5; ++kind)
        const_cast<QFrame*>(panels[kind])->setVisible(type.isValid() && type.toLongLong() == kind);
}

void TaskEditor::loadScheduleControls() {
    setChecksFromMask(chklstMonth, static_cast<int>(intOf(fibdsTasks->value("MONTHS"))));
    if (intOf(fibdsTasks->value("DAY_OR_WEEK")) != 0)
        rbDayOfMonth->setChecked(true);
    else
        rbDayOfWeek->setChecked(true);
}

int TaskEditor::getMaskFromChecks(const QListWidget* list) {
    int mask = 0;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked) mask += 1 << i;
    return mask;
}

void TaskEditor::setChecksFromMask(QListWidget* list, int mask) {
    for (int i = 0; i < list->count(); ++i) list->item(i)->setCheckState(mask & (1 << i) ? Qt::Checked : Qt::Unchecked);
}

void TaskEditor::chklstMonthClickCheck(QListWidgetItem* item) {
    Q_UNUSED(item);
    if (loading_ || refreshing_ || !fibdsTasks->active() || fibdsTasks->recNo() < 0) return;
    fibdsTasks->Edit();
    fibdsTasks->setValue("MONTHS", getMaskFromChecks(chklstMonth));
}

void TaskEditor::rbDayOfMonthClick() {
    if (loading_ || !fibdsTasks->active() || fibdsTasks->recNo() < 0) return;
    fibdsTasks->Edit();
    fibdsTasks->setValue("DAY_OR_WEEK", rbDayOfMonth->isChecked() ? 1 : 0);
}

void TaskEditor::actionList1Update() {
    cbbWeekDay2->setVisible(rbDayOfWeek->isChecked());
}

void TaskEditor::edtDayOfMonthChange() {
    const int value = edtDayOfMonth->value();
    lblDayOfMonthSign->setText(value > 0 ? "from START" : value < 0 ? "from END" : "INVALID!!!");
}

// The OK rule: OK stays disabled while a File task that transfers by ftp has
// no temporary folders, or while the e-mail report lacks its server,
// account, addresses or has differing passwords. Failing fields are light red.
void TaskEditor::edParamsChange() {
    const QVariant taskType = fibdsTasks->value("TASK_TYPE");
    const bool ftpFile = mmoCode->toPlainText().contains("ftp") && taskType.isValid() && taskType.toLongLong() == 2;
    bool failed = false;
    const auto test = [&failed](QWidget* field, bool fails) {
        paintField(field, fails);
        failed = failed || fails;
    };
    test(edtTmpDir, edtTmpDir->text().isEmpty() && ftpFile);
    test(edtTmpDoneDir, edtTmpDoneDir->text().isEmpty() && ftpFile);
    pnlEMail->setVisible(chkSendEmail->isChecked());
    pnlTmpDir->setVisible(ftpFile);
    if (chkSendEmail->isChecked()) {
        const bool passwordFails = edtSMTPPassword->text() != edtRepeatPassword->text();
        test(edtSMTPPassword, passwordFails);
        paintField(edtRepeatPassword, passwordFails);
        test(edtSMTPServer, edtSMTPServer->text().isEmpty());
        test(edtSMTPAccount, edtSMTPAccount->text().isEmpty());
        test(edtOwnEMailAddress, edtOwnEMailAddress->text().isEmpty());
        test(edtEMailToAddress, edtEMailToAddress->text().isEmpty());
    } else {
        for (QWidget* field : {static_cast<QWidget*>(edtSMTPPassword), static_cast<QWidget*>(edtRepeatPassword),
                               static_cast<QWidget*>(edtSMTPServer), static_cast<QWidget*>(edtSMTPAccount),
                               static_cast<QWidget*>(edtOwnEMailAddress), static_cast<QWidget*>(edtEMailToAddress)})
            paintField(field, false);
    }
    actOK->setEnabled(!failed);
}

// ---------------------------------------------------------------------------
// Grid and current record

void TaskEditor::syncGridToDataSet() {
    if (syncingGrid_) return;
    syncingGrid_ = true;
    const int row = fibdsTasks->recNo();
    if (row >= 0 && dbgrd1->currentIndex().row() != row) {
        const int column = std::max(dbgrd1->currentIndex().column(), 0);
        dbgrd1->setCurrentIndex(dbgrd1Model->index(row, column));
    }
    if (row >= 0) dbgrd1->scrollTo(dbgrd1Model->index(row, 0));
    syncingGrid_ = false;
}

void TaskEditor::gridCurrentRowChanged(int row) {
    if (syncingGrid_ || row < 0 || row == fibdsTasks->recNo()) return;
    runHandler([&] { fibdsTasks->moveTo(row); });
    // A move refused (the edit could not be stored) puts the grid back.
    if (fibdsTasks->recNo() != row) QMetaObject::invokeMethod(this, [this] { syncGridToDataSet(); }, Qt::QueuedConnection);
}

void TaskEditor::actInsertExecute() {
    fibdsTasks->append();
    dbgrd1->setFocus();
}

bool TaskEditor::confirmDelete() {
    return QMessageBox::question(this, windowTitle(), "Delete record?", QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Ok;
}

void TaskEditor::actDeleteExecute() {
    if (fibdsTasks->recNo() < 0 || !confirmDelete()) return;
    fibdsTasks->remove();
}

// ---------------------------------------------------------------------------
// Actions

QString TaskEditor::selectCodeFile() {
    return QFileDialog::getOpenFileName(this, QString(), QString(), "Все (*);;*.sql (*.sql);;*.txt (*.txt)");
}

QString TaskEditor::selectDirectory(const QString& start) {
    return QFileDialog::getExistingDirectory(this, QString(), start);
}

QString TaskEditor::loadTextFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return {};
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) text = win1251ToUnicode(bytes.toStdString());
    QString result;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        result += QStringView(text).mid(start, i - start);
        result += "\r\n";
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) {
        result += QStringView(text).mid(start);
        result += "\r\n";
    }
    return result;
}

void TaskEditor::btLoadFromFileClick() {
    const QString path = selectCodeFile();
    if (path.isEmpty()) return;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    struct RestoreCursor {
        ~RestoreCursor() { QGuiApplication::restoreOverrideCursor(); }
    } restore;
    fibdsTasks->Edit();
    if (cbbSQLType->currentData().isValid() && cbbSQLType->currentData().toLongLong() == 2)
        fibdsTasks->setValue("TASK_CODE", QFileInfo(path).absoluteFilePath());
    else
        fibdsTasks->setValue("TASK_CODE", loadTextFile(path));
}

void TaskEditor::btSetDirClick(int tag) {
    const QString field = tag == 1 ? "ScriptDir" : tag == 2 ? "ScriptDoneDir" : QString();
    if (field.isEmpty() || !fibdsTasks->hasField(field) || fibdsTasks->recNo() < 0) return;
    const QString directory = selectDirectory(fibdsTasks->value(field).toString());
    if (directory.isEmpty()) return;
    fibdsTasks->Edit();
    fibdsTasks->setValue(field, directory);
}

void TaskEditor::actRevertExecute() {
    fibdsTasks->revertRecord();
}

void TaskEditor::actViewLogExecute() {
    const QVariant id = fibdsTasks->value("ID");
    LogViewer log(this);
    log.connectAndShow(databaseName(), userName(), password(), id.isValid() ? QString::number(id.toLongLong()) : "");
}

void TaskEditor::actOKExecute() {
    fibdsTasks->post();
    if (!fibdsTasks->updatesPending()) return;
    try {
        fibdsTasks->applyUpdates(FDB1, TRW);
        if (TRW.active()) TRW.commit();
        fibdsTasks->commitUpdates();
    } catch (...) {
        if (TRW.active()) {
            try {
                TRW.rollback();
            } catch (const std::exception&) {
                // The save's own error is the one to show.
            }
        }
        const int failed = fibdsTasks->locate(failedID_);
        if (failed >= 0) fibdsTasks->moveTo(failed);
        throw;
    }
}

void TaskEditor::actCancelExecute() {
    fibdsTasks->cancel();
    fibdsTasks->cancelUpdates();
    if (TRW.active()) TRW.rollback();
}

// ---------------------------------------------------------------------------
// Closing

// Runs on every close: a pending edit is stored, and pending changes are
// saved (Yes) or discarded (No). A failing save keeps the window open.
void TaskEditor::formCloseQuery(bool& canClose) {
    canClose = true;
    if (!fibdsTasks->active()) return;
    fibdsTasks->post();
    if (!fibdsTasks->updatesPending()) return;
    const auto answer = QMessageBox::question(this, windowTitle(), "Do you want to save changes?",
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes)
        actOKExecute();
    else
        actCancelExecute();
}

// A close query that fails (its save failed) keeps the window open; the
// error is shown.
bool TaskEditor::closeQueryAllows() {
    bool canClose = false;
    runHandler([&] {
        bool allowed = false;
        formCloseQuery(allowed);
        canClose = allowed;
    });
    return canClose;
}

void TaskEditor::closeWithResult(int result) {
    if (closeQueryAllows()) QDialog::done(result);
}

void TaskEditor::reject() {
    runHandler([this] { actCancelExecute(); });
    closeWithResult(QDialog::Rejected);
}

void TaskEditor::closeEvent(QCloseEvent* event) {
    if (!closeQueryAllows()) {
        event->ignore();
        return;
    }
    QDialog::done(QDialog::Rejected);
    event->accept();
}

}  // namespace tavrix
