#include "manager/task_editor.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDataWidgetMapper>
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
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStringDecoder>
#include <QTableView>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <cmath>

#include "common/date_time.h"
#include "common/errors.h"
#include "common/task_kinds.h"
#include "config/config_types.h"
#include "config/smtp_password.h"
#include "fb/error.h"
#include "fb/query.h"
#include "manager/commands.h"
#include "manager/display.h"
#include "manager/idle_notifier.h"
#include "manager/log_viewer.h"
#include "manager/manager_application.h"
#include "manager/next_runs_preview.h"
#include "manager/run_now_watcher.h"
#include "manager/task_field_delegate.h"
#include "manager/task_grid_model.h"
#include "manager/task_model.h"
#include "manager/task_name_delegate.h"
#include "manager/wait_cursor.h"
#include "manager/win1251.h"

namespace tavrix {

namespace {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// DAY_OR_WEEK of a monthly task: a day of the month, or a weekday counted
// from the start or the end of the month.
constexpr qlonglong kDayOfMonthMode = 1;
constexpr qlonglong kDayOfWeekMode = 0;
// The day box's step that stands for an empty DAY_OF_MONTH.
constexpr int kNoDayOfMonth = -29;

bool hasScheduleKind(const TaskEditor& editor, ScheduleKind kind) {
    const QVariant value = editor.currentValue("SH_TYPE");
    return value.isValid() && value.toLongLong() == storedValue(kind);
}

bool hasTaskKind(const TaskEditor& editor, TaskKind kind) {
    const QVariant value = editor.currentValue("TASK_TYPE");
    return value.isValid() && value.toLongLong() == storedValue(kind);
}

DateTime today() {
    return DateTime::fromSystemTime(std::chrono::system_clock::now()).datePart();
}

// A field's caption; its Alt key (the letter after "&") moves to the field.
QLabel* caption(const QString& text, QWidget* field, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(field);
    return label;
}

TaskSchedule scheduleFieldsOf(const TaskModel& tasks, int row);

// The values the schedule rules look at, of one row of the model.
TaskRow scheduleOf(const TaskModel& tasks, int row) {
    TaskRow task;
    task.active = intOrZero(tasks.value(row, "TASK_ACTIVE"));
    task.schedule = scheduleFieldsOf(tasks, row);
    task.eventName = tasks.value(row, "EVENT_NAME").toString().toStdString();
    task.taskCode = tasks.value(row, "TASK_CODE").toString().toStdString();
    return task;
}

// The columns SHD$NEXT_TIME counts with, of one row of the model.
TaskSchedule scheduleFieldsOf(const TaskModel& tasks, int row) {
    const auto number = [&](const char* field) -> std::optional<int32_t> {
        const QVariant value = tasks.value(row, field);
        if (!value.isValid()) return std::nullopt;
        return static_cast<int32_t>(value.toLongLong());
    };
    const auto moment = [&](const char* field) -> std::optional<DateTime> {
        const QVariant value = tasks.value(row, field);
        if (!value.isValid()) return std::nullopt;
        return DateTime(value.toDouble());
    };
    TaskSchedule schedule;
    schedule.scheduleKind = number("SH_TYPE");
    schedule.firstRun = moment("FIRST_RUN");
    schedule.endRun = moment("END_RUN");
    schedule.absoluteTime = moment("ABSOLUTE_TIME");
    schedule.timeInterval = moment("TIME_INTERVAL");
    schedule.dateInterval = number("DATE_INTERVAL");
    schedule.weekDay = number("WEEK_DAY");
    schedule.months = number("MONTHS");
    schedule.dayOrWeek = number("DAY_OR_WEEK");
    schedule.dayOfMonth = number("DAY_OF_MONTH");
    return schedule;
}

// The columns whose change moves the next run moments.
bool isScheduleColumn(int column) {
    for (const char* name : {"SH_TYPE", "FIRST_RUN", "END_RUN", "ABSOLUTE_TIME", "TIME_INTERVAL",
                             "DATE_INTERVAL", "WEEK_DAY", "MONTHS", "DAY_OR_WEEK", "DAY_OF_MONTH"})
        if (TaskModel::column(name) == column) return true;
    return false;
}

// Holds the fields back while the editor changes the model or the fields
// itself: a spin box or a time field that the model's change refills must
// not submit the others half-refilled.
class Holding {
  public:
    explicit Holding(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~Holding() { flag_ = was_; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

  private:
    bool& flag_;
    bool was_;
};

QFrame* newPanel(const char* name, QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setFrameShape(QFrame::StyledPanel);
    return panel;
}

}  // namespace

TaskEditor::TaskEditor(QWidget* owner) : DatabaseWindow(owner), repository_(database_) {
    createComponents();
}

TaskEditor::~TaskEditor() {
    // The controls go first; nothing may write into the task model meanwhile.
    holding_ = true;
}

void TaskEditor::createComponents() {
    setObjectName("taskEditor");
    setWindowTitle("Tasks List");

    tasks_ = new TaskModel(this);
    tasks_->setObjectName("tasks");
    mapper_ = new QDataWidgetMapper(this);
    mapper_->setObjectName("taskMapper");
    mapper_->setModel(tasks_);
    fieldDelegate_ = new TaskFieldDelegate(mapper_);
    mapper_->setItemDelegate(fieldDelegate_);
    mapper_->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    scheduleTypes_ = new QStandardItemModel(this);
    scheduleTypes_->setObjectName("scheduleTypes");
    nextRuns_ = new NextRunsPreview(this);
    runNow_ = new RunNowWatcher(database_, this);
    createActions();
    const int gridWidth = createTaskGrid();

    // The left-hand pane: the grid, and below it the commands on the list.
    auto* left = new QWidget(this);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 4, 0);
    leftLayout->addWidget(taskGrid_, 1);
    auto* listButtons = new QHBoxLayout;
    newTaskButton_ = createActionButton(newTaskAction_, "newTaskButton", left);
    deleteTaskButton_ = createActionButton(deleteTaskAction_, "deleteTaskButton", left);
    runNowButton_ = createActionButton(runNowAction_, "runNowButton", left);
    for (QPushButton* button : {newTaskButton_, deleteTaskButton_, runNowButton_}) {
        button->setAutoDefault(false);
        listButtons->addWidget(button);
    }
    listButtons->addStretch(1);
    leftLayout->addLayout(listButtons);

    // The right-hand pane, scrolled where the screen is too small for it.
    auto* right = new QWidget(this);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(4, 0, 0, 0);
    rightLayout->addWidget(createGeneralPanel());
    createSchedulePanels(right);
    // The schedule, and beside it when it runs next.
    auto* scheduleRow = new QHBoxLayout;
    auto* schedulePanels = new QVBoxLayout;
    for (QFrame* panel : {eventPanel_, intervalPanel_, daysPanel_, weeksPanel_, monthsPanel_})
        schedulePanels->addWidget(panel);
    scheduleRow->addLayout(schedulePanels, 1);
    scheduleRow->addWidget(createNextRunsPanel(right));
    rightLayout->addLayout(scheduleRow);
    rightLayout->addWidget(createEMailPanel());
    rightLayout->addWidget(createCodePanel(), 1);
    auto* rightScroll = new QScrollArea(this);
    rightScroll->setObjectName("fieldsScroll");
    rightScroll->setWidget(right);
    rightScroll->setWidgetResizable(true);
    rightScroll->setFrameShape(QFrame::NoFrame);
    rightScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName("splitter");
    splitter_->addWidget(left);
    splitter_->addWidget(rightScroll);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 1);
    splitter_->setChildrenCollapsible(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter_, 1);
    layout->addWidget(createButtonBar());

    fitScreen(gridWidth,
              right->minimumSizeHint().width() + rightScroll->verticalScrollBar()->sizeHint().width());

    // The task model's hooks and signals.
    tasks_->onWriteFailed = [this](qlonglong id) { onSaveFailed(id); };
    connect(mapper_, &QDataWidgetMapper::currentIndexChanged, this,
            [this] { runHandler([this] { onCurrentTaskChanged(); }); });
    connect(tasks_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                runHandler([&] { onTaskDataChanged(from, to); });
            });
    connect(tasks_, &TaskModel::rowStatusChanged, this, [this](int row) {
        if (row == currentRow()) runHandler([this] { onRecordChanged(); });
    });
    connect(nextRuns_, &NextRunsPreview::counted, this,
            [this](const std::vector<DateTime>& runs) { runHandler([&] { showNextRuns(runs); }); });
    connect(nextRuns_, &NextRunsPreview::failed, this,
            [this](const QString& message) { nextRunsLabel_->setText("not counted:\n" + message); });

    connect(&IdleNotifier::instance(), &IdleNotifier::idle, this, [this] {
        if (isVisible()) runHandler([this] { updateWeekDayChoice(); });
    });
}

// As wide as the grid and the fields want, as high as most of the screen;
// never larger than the screen's free area, on which the window is centred.
// The fields get their width first; the grid gets the rest.
void TaskEditor::fitScreen(int gridWidth, int fieldsMinimum) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect free = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QMargins margins = layout() ? layout()->contentsMargins() : QMargins();
    // What the splitter does not hand out: the window's margins and its handle.
    const int chrome = margins.left() + margins.right() + splitter_->handleWidth() + 4;
    const int fieldsWidth = std::max(560, fieldsMinimum);
    const int width = std::min(std::max(gridWidth + 24 + fieldsWidth + chrome, 900), free.width());
    const int height = free.height() * 9 / 10;
    splitter_->setSizes({std::max(width - chrome - fieldsWidth, 200), fieldsWidth});
    resize(width, height);
    move(free.center() - QPoint(width / 2, height / 2));
}

void TaskEditor::createActions() {
    revertAction_ = createCommand(this, "revertAction", {}, "Revert Record",
                                  "Undo the unsaved changes of the current task", &TaskEditor::revertTask);
    okAction_ =
        createCommand(this, "okAction", {}, "OK", "Save all changes and close", &TaskEditor::saveAndClose);
    cancelAction_ = createCommand(this, "cancelAction", {}, "Cancel", "Discard all changes and close",
                                  &TaskEditor::reject);
    viewLogAction_ = createCommand(this, "viewLogAction", {}, "View Log",
                                   "Show the execution log of the current task", &TaskEditor::viewTaskLog);
    newTaskAction_ =
        createCommand(this, "newTaskAction", {}, "New Task", "Add a task (Ins)", &TaskEditor::addTask);
    deleteTaskAction_ = createCommand(this, "deleteTaskAction", {}, "Delete Task",
                                      "Delete the current task (Ctrl+Del)", &TaskEditor::deleteTask);
    runNowAction_ =
        createCommand(this, "runNowAction", {}, "Run Now",
                      "Ask the service to run the current task now (Ctrl+R)", &TaskEditor::runNow);
    runNowAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    newTaskAction_->setShortcut(QKeySequence(Qt::Key_Insert));
    deleteTaskAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
    revertAction_->setEnabled(false);
}

// The name takes the width the other columns leave, but never less than its
// minimum: a narrow grid scrolls instead.
void TaskEditor::fitNameColumn() {
    QHeaderView* header = taskGrid_->horizontalHeader();
    if (taskGrid_->viewport()->width() - otherColumnsWidth_ >= nameColumnMinimum_) {
        header->setSectionResizeMode(TaskGridModel::Name, QHeaderView::Stretch);
    } else {
        header->setSectionResizeMode(TaskGridModel::Name, QHeaderView::Interactive);
        taskGrid_->setColumnWidth(TaskGridModel::Name, nameColumnMinimum_);
    }
}

bool TaskEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == taskGrid_->viewport() && event->type() == QEvent::Resize) fitNameColumn();
    return DatabaseWindow::eventFilter(watched, event);
}

// Returns the width of the grid's columns together.
int TaskEditor::createTaskGrid() {
    taskGrid_ = new QTableView(this);
    taskGrid_->setObjectName("taskGrid");
    taskGridModel_ = new TaskGridModel(tasks_, this);
    taskGrid_->setModel(taskGridModel_);
    auto* nameDelegate = new TaskNameDelegate(taskGrid_);
    taskGrid_->setItemDelegateForColumn(TaskGridModel::Name, nameDelegate);
    connect(nameDelegate, &TaskNameDelegate::buttonClicked, viewLogAction_, &QAction::trigger);
    taskGrid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    taskGrid_->setSelectionMode(QAbstractItemView::SingleSelection);
    taskGrid_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                               QAbstractItemView::AnyKeyPressed);
    taskGrid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    taskGrid_->verticalHeader()->hide();
    taskGrid_->verticalHeader()->setDefaultSectionSize(taskGrid_->fontMetrics().height() + 6);
    taskGrid_->setWordWrap(false);
    taskGrid_->setTabKeyNavigation(false);  // Tab goes on to the task's fields
    const QFontMetrics metrics = taskGrid_->fontMetrics();
    const int dateWidth = metrics.horizontalAdvance("00.00.0000 00:00") + 12;
    const int widths[TaskGridModel::ColumnCount] = {
        std::max(27, metrics.horizontalAdvance("0000") + 12),
        std::max(35, metrics.horizontalAdvance("Active") + 12),
        std::max(128, metrics.horizontalAdvance("Task Name") + 12),
        std::max(82, dateWidth),
        std::max(21, metrics.horizontalAdvance("ERROR") + 12),
        std::max(76, dateWidth)};
    for (int column = 0; column < TaskGridModel::ColumnCount; ++column)
        taskGrid_->setColumnWidth(column, widths[column]);
    nameColumnMinimum_ = widths[TaskGridModel::Name];
    otherColumnsWidth_ = 0;
    for (int column = 0; column < TaskGridModel::ColumnCount; ++column)
        if (column != TaskGridModel::Name) otherColumnsWidth_ += widths[column];
    taskGrid_->viewport()->installEventFilter(this);
    fitNameColumn();
    for (QAction* action : {newTaskAction_, deleteTaskAction_, viewLogAction_, runNowAction_})
        taskGrid_->addAction(action);
    addAction(runNowAction_);
    taskGrid_->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(taskGrid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { onGridRowChanged(current.row()); });

    int width = 0;
    for (int w : widths) width += w;
    return width;
}

QWidget* TaskEditor::createGeneralPanel() {
    QFrame* panel = newPanel("generalPanel", this);
    nameEdit_ = new QLineEdit(panel);
    nameEdit_->setObjectName("nameEdit");
    scheduleTypeCombo_ = new QComboBox(panel);
    scheduleTypeCombo_->setObjectName("scheduleTypeCombo");
    scheduleTypeCombo_->setModel(scheduleTypes_);
    activeCheck_ = new QCheckBox("Task Acti&ve", panel);
    activeCheck_->setObjectName("activeCheck");
    firstRunEdit_ = new QDateEdit(panel);
    firstRunEdit_->setObjectName("firstRunEdit");
    lastRunEdit_ = new QDateEdit(panel);
    lastRunEdit_->setObjectName("lastRunEdit");
    sendEmailCheck_ = new QCheckBox("Send e-&mail report", panel);
    sendEmailCheck_->setObjectName("sendEmailCheck");

    auto* grid = new QGridLayout(panel);
    grid->addWidget(caption("Task &Name", nameEdit_, panel), 0, 0);
    grid->addWidget(nameEdit_, 0, 1, 1, 3);
    grid->addWidget(caption("Task T&ype", scheduleTypeCombo_, panel), 1, 0);
    grid->addWidget(scheduleTypeCombo_, 1, 1);
    grid->addWidget(activeCheck_, 1, 3);
    grid->addWidget(caption("&First Run", firstRunEdit_, panel), 2, 0);
    grid->addWidget(firstRunEdit_, 2, 1);
    grid->addWidget(caption("&Last Run", lastRunEdit_, panel), 2, 2);
    grid->addWidget(lastRunEdit_, 2, 3);
    grid->addWidget(newProblemLabel(TaskField::ScheduleKind, scheduleTypeCombo_, panel), 1, 2);
    grid->addWidget(sendEmailCheck_, 3, 0, 1, 3);
    grid->addWidget(newProblemLabel(TaskField::LastRun, lastRunEdit_, panel), 3, 3);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    bind(nameEdit_, "NAME");
    bind(scheduleTypeCombo_, "SH_TYPE");
    bind(activeCheck_, "TASK_ACTIVE");
    bind(firstRunEdit_, "FIRST_RUN");
    bind(lastRunEdit_, "END_RUN");
    bind(sendEmailCheck_, "SEND_EMAIL");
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

    eventPanel_ = newPanel("eventPanel", parent);
    eventNameEdit_ = new QLineEdit(eventPanel_);
    eventNameEdit_->setObjectName("eventNameEdit");
    auto* eventLayout = new QFormLayout(eventPanel_);
    eventLayout->addRow("&Event Name", eventNameEdit_);
    eventLayout->addRow(QString(), newProblemLabel(TaskField::EventName, eventNameEdit_, eventPanel_));
    bind(eventNameEdit_, "EVENT_NAME");

    intervalPanel_ = newPanel("intervalPanel", parent);
    intervalEdit_ = time(intervalPanel_, "intervalEdit");
    auto* dayLayout = new QHBoxLayout(intervalPanel_);
    dayLayout->addWidget(caption("&Interval (hour:min:sec)", intervalEdit_, intervalPanel_));
    dayLayout->addWidget(intervalEdit_);
    dayLayout->addWidget(new QLabel("(seconds are not used !!!)", intervalPanel_));
    dayLayout->addStretch(1);
    bind(intervalEdit_, "TIME_INTERVAL");

    daysPanel_ = newPanel("daysPanel", parent);
    dayCountSpin_ = spin(daysPanel_, "dayCountSpin", 1, 60);
    daysTimeEdit_ = time(daysPanel_, "daysTimeEdit");
    auto* nDaysLayout = new QFormLayout(daysPanel_);
    nDaysLayout->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    nDaysLayout->addRow("&Interval (days)", dayCountSpin_);
    nDaysLayout->addRow("Time of &Day", daysTimeEdit_);
    bind(dayCountSpin_, "DATE_INTERVAL");
    bind(daysTimeEdit_, "ABSOLUTE_TIME");

    weeksPanel_ = newPanel("weeksPanel", parent);
    weekCountSpin_ = spin(weeksPanel_, "weekCountSpin", 1, 60);
    weeksTimeEdit_ = time(weeksPanel_, "weeksTimeEdit");
    weeksWeekDayCombo_ = weekDays(weeksPanel_, "weeksWeekDayCombo");
    auto* nWeeksLayout = new QFormLayout(weeksPanel_);
    nWeeksLayout->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    nWeeksLayout->addRow("&Interval (weeks)", weekCountSpin_);
    nWeeksLayout->addRow("Time of &Day", weeksTimeEdit_);
    nWeeksLayout->addRow("Wee&k Day", weeksWeekDayCombo_);
    nWeeksLayout->addRow(QString(), newProblemLabel(TaskField::WeekDay, weeksWeekDayCombo_, weeksPanel_));
    bind(weekCountSpin_, "DATE_INTERVAL");
    bind(weeksTimeEdit_, "ABSOLUTE_TIME");
    bind(weeksWeekDayCombo_, "WEEK_DAY");

    monthsPanel_ = newPanel("monthsPanel", parent);
    monthList_ = new QListWidget(monthsPanel_);
    monthList_->setObjectName("monthList");
    monthList_->setFlow(QListView::LeftToRight);
    monthList_->setWrapping(true);
    monthList_->setResizeMode(QListView::Adjust);
    for (const char* month : kMonthNames) {
        auto* item = new QListWidgetItem(month, monthList_);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    int widestMonth = 0;
    for (const char* month : kMonthNames)
        widestMonth = std::max(widestMonth, monthList_->fontMetrics().horizontalAdvance(month));
    const int itemWidth = widestMonth + monthList_->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 28;
    const int itemHeight = monthList_->fontMetrics().height() + 8;
    monthList_->setGridSize(QSize(itemWidth, itemHeight));
    monthList_->setFixedHeight(itemHeight * 2 + 2 * monthList_->frameWidth() + 4);
    monthList_->setMinimumWidth(itemWidth * 6 + 2 * monthList_->frameWidth() + 4);
    monthList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    monthList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bind(monthList_, "MONTHS");
    monthsTimeEdit_ = time(monthsPanel_, "monthsTimeEdit");
    dayOfMonthRadio_ = new QRadioButton("Day of Mont&h", monthsPanel_);
    dayOfMonthRadio_->setObjectName("dayOfMonthRadio");
    dayOfMonthRadio_->setChecked(true);
    dayOfWeekRadio_ = new QRadioButton("Day of Wee&k", monthsPanel_);
    dayOfWeekRadio_->setObjectName("dayOfWeekRadio");
    connect(dayOfMonthRadio_, &QRadioButton::clicked, this, guarded([this] { onDayModeClicked(); }));
    connect(dayOfWeekRadio_, &QRadioButton::clicked, this, guarded([this] { onDayModeClicked(); }));
    // The step below -28 shows an empty day as such: the database never runs
    // a monthly task without one.
    dayOfMonthSpin_ = spin(monthsPanel_, "dayOfMonthSpin", kNoDayOfMonth, 28);
    dayOfMonthSpin_->setSpecialValueText("none");
    dayOfMonthSignLabel_ = new QLabel("from the start", monthsPanel_);
    dayOfMonthSignLabel_->setObjectName("dayOfMonthSignLabel");
    dayOfMonthSignLabel_->setMinimumWidth(
        dayOfMonthSignLabel_->fontMetrics().horizontalAdvance("INVALID!!!") + 8);
    connect(dayOfMonthSpin_, &QSpinBox::valueChanged, this, guarded([this] { onDayOfMonthChanged(); }));
    monthsWeekDayCombo_ = weekDays(monthsPanel_, "monthsWeekDayCombo");
    auto* months = new QGridLayout(monthsPanel_);
    months->addWidget(caption("M&onth", monthList_, monthsPanel_), 0, 0, Qt::AlignTop);
    months->addWidget(monthList_, 0, 1, 1, 4);
    months->addWidget(caption("Time of &Day", monthsTimeEdit_, monthsPanel_), 1, 0);
    months->addWidget(monthsTimeEdit_, 1, 1);
    months->addWidget(dayOfMonthRadio_, 2, 0);
    months->addWidget(dayOfWeekRadio_, 3, 0);
    months->addWidget(dayOfMonthSpin_, 2, 1);
    months->addWidget(dayOfMonthSignLabel_, 2, 2);
    months->addWidget(monthsWeekDayCombo_, 3, 1);
    months->addWidget(newProblemLabel(TaskField::Months, monthList_, monthsPanel_), 1, 2, 1, 3);
    months->addWidget(newProblemLabel(TaskField::DayOfMonth, dayOfMonthSpin_, monthsPanel_), 2, 3, 1, 2);
    months->addWidget(newProblemLabel(TaskField::WeekDay, monthsWeekDayCombo_, monthsPanel_), 3, 2, 1, 3);
    months->setColumnStretch(4, 1);
    bind(monthsTimeEdit_, "ABSOLUTE_TIME");
    TaskFieldDelegate::markNullAtMinimum(dayOfMonthSpin_);
    bind(dayOfMonthSpin_, "DAY_OF_MONTH");
    bind(monthsWeekDayCombo_, "WEEK_DAY");
}

QWidget* TaskEditor::createNextRunsPanel(QWidget* parent) {
    QFrame* panel = newPanel("nextRunsPanel", parent);
    auto* title = new QLabel("Next runs", panel);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    nextRunsLabel_ = new QLabel(panel);
    nextRunsLabel_->setObjectName("nextRunsLabel");
    nextRunsLabel_->setToolTip("The next run times of the schedule as edited, counted by the database");
    nextRunsLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    nextRunsLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const QFontMetrics metrics = nextRunsLabel_->fontMetrics();
    nextRunsLabel_->setMinimumSize(metrics.horizontalAdvance("00.00.0000 00:00") + 8,
                                   metrics.lineSpacing() * NextRunsPreview::kRunCount + 4);
    auto* layout = new QVBoxLayout(panel);
    layout->addWidget(title);
    layout->addWidget(nextRunsLabel_, 1);
    return panel;
}

QWidget* TaskEditor::createEMailPanel() {
    emailPanel_ = newPanel("emailPanel", this);
    const auto edit = [this](const char* name) {
        auto* field = new QLineEdit(emailPanel_);
        field->setObjectName(name);
        return field;
    };
    smtpServerEdit_ = edit("smtpServerEdit");
    smtpAccountEdit_ = edit("smtpAccountEdit");
    smtpPortSpin_ = new QSpinBox(emailPanel_);
    smtpPortSpin_->setObjectName("smtpPortSpin");
    smtpPortSpin_->setRange(0, 65535);
    smtpPortSpin_->setSpecialValueText(" ");  // 0: not set
    smtpPortSpin_->setToolTip("The SMTP server's port, 1 to 65535; empty when not set");
    smtpPasswordEdit_ = edit("smtpPasswordEdit");
    smtpPasswordEdit_->setEchoMode(QLineEdit::Password);
    smtpPasswordEdit_->setMaxLength(kSmtpPasswordMaxLength);
    repeatPasswordEdit_ = edit("repeatPasswordEdit");
    repeatPasswordEdit_->setEchoMode(QLineEdit::Password);
    repeatPasswordEdit_->setMaxLength(kSmtpPasswordMaxLength);
    connect(repeatPasswordEdit_, &QLineEdit::textChanged, this, guarded([this] { checkRequiredFields(); }));
    senderEdit_ = edit("senderEdit");
    recipientEdit_ = edit("recipientEdit");
    subjectEdit_ = edit("subjectEdit");
    bodyEdit_ = edit("bodyEdit");

    auto* grid = new QGridLayout(emailPanel_);
    grid->addWidget(caption("SMTP:&Server", smtpServerEdit_, emailPanel_), 0, 0);
    grid->addWidget(smtpServerEdit_, 0, 1);
    grid->addWidget(caption("&Port", smtpPortSpin_, emailPanel_), 0, 2);
    grid->addWidget(smtpPortSpin_, 0, 3);
    // Below the server and its port, one field a row.
    const std::pair<const char*, QLineEdit*> rows[] = {{"&Account", smtpAccountEdit_},
                                                       {"Pass&word", smtpPasswordEdit_},
                                                       {"Repea&t password", repeatPasswordEdit_},
                                                       {"Sende&r e-mail", senderEdit_},
                                                       {"Re&cipient e-mail", recipientEdit_},
                                                       {"S&ubject starts with", subjectEdit_},
                                                       {"&Body starts with", bodyEdit_}};
    int row = 1;
    for (const auto& [text, field] : rows) {
        grid->addWidget(caption(text, field, emailPanel_), row, 0);
        grid->addWidget(field, row++, 1, 1, 3);
    }
    grid->setColumnStretch(1, 1);

    bind(smtpServerEdit_, "SMTPServer");
    bind(smtpAccountEdit_, "SMTPAccount");
    TaskFieldDelegate::markNullAtMinimum(smtpPortSpin_);
    bind(smtpPortSpin_, "SMTPPort");
    TaskFieldDelegate::markPassword(smtpPasswordEdit_);
    bind(smtpPasswordEdit_, "SMTPPassword");
    bind(senderEdit_, "OwnEmailAddress");
    bind(recipientEdit_, "EMailToAddress");
    bind(subjectEdit_, "SubjectBeginTemplate");
    bind(bodyEdit_, "BodyBeginTemplate");
    emailPanel_->setVisible(false);
    return emailPanel_;
}

QWidget* TaskEditor::createCodePanel() {
    codePanel_ = newPanel("codePanel", this);
    codePanel_->setFrameShape(QFrame::NoFrame);
    codeTypeCombo_ = new QComboBox(codePanel_);
    codeTypeCombo_->setObjectName("codeTypeCombo");
    codeTypeCombo_->addItem("SQL", storedValue(TaskKind::Sql));
    codeTypeCombo_->addItem("Script", storedValue(TaskKind::Script));
    codeTypeCombo_->addItem("File", storedValue(TaskKind::File));
    loadCodeButton_ = new QPushButton("...", codePanel_);
    loadCodeButton_->setObjectName("loadCodeButton");
    loadCodeButton_->setToolTip("Load from file...");
    loadCodeButton_->setAutoDefault(false);
    loadCodeButton_->setFixedWidth(loadCodeButton_->fontMetrics().horizontalAdvance("...") + 24);
    connect(loadCodeButton_, &QPushButton::clicked, this, guarded([this] { loadCodeFromFile(); }));
    backupCheck_ = new QCheckBox("Bac&kup DB", codePanel_);
    backupCheck_->setObjectName("backupCheck");

    folderPanel_ = newPanel("folderPanel", codePanel_);
    folderPanel_->setFrameShape(QFrame::NoFrame);
    const auto folderRow = [this](const char* editName, const char* buttonName, const QString& field,
                                  QLineEdit*& edit, QPushButton*& button) {
        edit = new QLineEdit(folderPanel_);
        edit->setObjectName(editName);
        button = new QPushButton("...", folderPanel_);
        button->setObjectName(buttonName);
        button->setAutoDefault(false);
        button->setFixedWidth(button->fontMetrics().horizontalAdvance("...") + 24);
        connect(button, &QPushButton::clicked, this, guarded([this, field] { chooseFolder(field); }));
    };
    folderRow("scriptFolderEdit", "scriptFolderButton", "ScriptDir", scriptFolderEdit_, scriptFolderButton_);
    folderRow("doneFolderEdit", "doneFolderButton", "ScriptDoneDir", doneFolderEdit_, doneFolderButton_);
    auto* dirs = new QGridLayout(folderPanel_);
    dirs->setContentsMargins(0, 0, 0, 0);
    dirs->addWidget(caption("Temp di&r", scriptFolderEdit_, folderPanel_), 0, 0);
    dirs->addWidget(scriptFolderEdit_, 0, 1);
    dirs->addWidget(scriptFolderButton_, 0, 2);
    dirs->addWidget(caption("Temp Do&ne dir", doneFolderEdit_, folderPanel_), 1, 0);
    dirs->addWidget(doneFolderEdit_, 1, 1);
    dirs->addWidget(doneFolderButton_, 1, 2);
    folderPanel_->setVisible(false);

    codeEdit_ = new QPlainTextEdit(codePanel_);
    codeEdit_->setObjectName("codeEdit");
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    codeEdit_->setFont(fixed);
    codeEdit_->setLineWrapMode(QPlainTextEdit::NoWrap);

    auto* top = new QHBoxLayout;
    top->addWidget(caption("C&ode Type", codeTypeCombo_, codePanel_));
    top->addWidget(codeTypeCombo_);
    top->addWidget(loadCodeButton_);
    top->addSpacing(12);
    top->addWidget(backupCheck_);
    top->addWidget(newProblemLabel(TaskField::Code, codeEdit_, codePanel_));
    top->addStretch(1);
    auto* layout = new QVBoxLayout(codePanel_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(folderPanel_);
    layout->addWidget(caption("Code te&xt", codeEdit_, codePanel_));
    layout->addWidget(codeEdit_, 1);

    bind(codeTypeCombo_, "TASK_TYPE");
    bind(backupCheck_, "BACKUP_DB");
    bind(scriptFolderEdit_, "ScriptDir");
    bind(doneFolderEdit_, "ScriptDoneDir");
    bind(codeEdit_, "TASK_CODE");
    backupCheck_->setVisible(false);
    return codePanel_;
}

QWidget* TaskEditor::createButtonBar() {
    auto* bar = new QWidget(this);
    revertButton_ = createActionButton(revertAction_, "revertButton", bar);
    okButton_ = createActionButton(okAction_, "okButton", bar);
    cancelButton_ = createActionButton(cancelAction_, "cancelButton", bar);
    revertButton_->setAutoDefault(false);
    cancelButton_->setAutoDefault(false);
    okButton_->setDefault(true);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(revertButton_);
    runStatusLabel_ = new QLabel(bar);
    runStatusLabel_->setObjectName("runStatusLabel");
    runStatusLabel_->setWordWrap(true);
    runStatusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connect(runNow_, &RunNowWatcher::statusChanged, runStatusLabel_, &QLabel::setText);
    layout->addWidget(runStatusLabel_, 1);
    layout->addWidget(okButton_);
    layout->addWidget(cancelButton_);
    return bar;
}

// ---------------------------------------------------------------------------
// The task model and the fields

void TaskEditor::bind(QWidget* field, const char* column) {
    const int section = TaskModel::column(column);
    if (auto* edit = qobject_cast<QLineEdit*>(field)) {
        const int i = taskColumnIndex(column);
        // The password field holds the clear password, limited on its own.
        if (i >= 0 && taskColumns()[static_cast<size_t>(i)].maxLength > 0 &&
            edit->echoMode() == QLineEdit::Normal)
            edit->setMaxLength(taskColumns()[static_cast<size_t>(i)].maxLength);
        connect(edit, &QLineEdit::textEdited, this, [this] { onFieldEdited(); });
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(field)) {
        connect(text, &QPlainTextEdit::textChanged, this, [this] { onFieldEdited(); });
    } else if (auto* spin = qobject_cast<QSpinBox*>(field)) {
        connect(spin, &QSpinBox::valueChanged, this, [this] { onFieldEdited(); });
    } else if (auto* time = qobject_cast<QTimeEdit*>(field)) {
        connect(time, &QTimeEdit::timeChanged, this, [this] { onFieldEdited(); });
    } else if (auto* date = qobject_cast<QDateEdit*>(field)) {
        TaskFieldDelegate::prepareDateEdit(date);
        connect(date, &QDateEdit::dateChanged, this, [this] { onFieldEdited(); });
    } else if (auto* check = qobject_cast<QCheckBox*>(field)) {
        connect(check, &QCheckBox::clicked, this, [this] { onFieldEdited(); });
    } else if (auto* combo = qobject_cast<QComboBox*>(field)) {
        connect(combo, &QComboBox::activated, this, [this] { onFieldEdited(); });
    } else if (auto* list = qobject_cast<QListWidget*>(field)) {
        connect(list, &QListWidget::itemChanged, this, [this] { onFieldEdited(); });
    }
    mapper_->addMapping(field, section);
    boundFields_.emplace_back(field, section);
}

int TaskEditor::currentRow() const {
    const int row = mapper_->currentIndex();
    return row >= 0 && row < tasks_->recordCount() ? row : -1;
}

QVariant TaskEditor::currentValue(const QString& field) const {
    return tasks_->value(currentRow(), field);
}

// A value the editor sets itself; the fields follow the model.
void TaskEditor::setCurrentValue(const QString& field, const QVariant& value) {
    if (currentRow() < 0) return;
    Holding hold(holding_);
    tasks_->setValue(currentRow(), field, value);
}

// What the user changed in a field goes into the model at once, so that the
// grid, the OK rule and the next runs follow every keystroke.
void TaskEditor::onFieldEdited() {
    if (holding_ || currentRow() < 0) return;
    Holding hold(holding_);
    runHandler([this] { mapper_->submit(); });
}

void TaskEditor::prepareView(const QString& argument) {
    Q_UNUSED(argument);
    scheduleTypes_->clear();
    for (const auto& [id, name] : repository_.scheduleKinds()) {
        auto* item = new QStandardItem(win1251ToUnicode(name));
        item->setData(static_cast<qlonglong>(id), Qt::UserRole);
        scheduleTypes_->appendRow(item);
    }
    tasks_->load(repository_);
    for (const auto& [field, section] : boundFields_)
        field->setProperty("taskColumnPresent", section >= TaskModel::LastTime ||
                                                    repository_.hasColumn(static_cast<size_t>(section)));
    nextRuns_->setConnection(databaseName(), userName(), password());
    onTasksOpened();
}

void TaskEditor::onTasksOpened() {
    showRow(tasks_->recordCount() > 0 ? 0 : -1);
}

void TaskEditor::showRow(int row) {
    fillFields(row);
    syncGridToTasks();
}

void TaskEditor::fillFields(int row) {
    Holding hold(holding_);
    if (row >= 0 && row < tasks_->recordCount()) return mapper_->setCurrentIndex(row);
    // No task: every field empty, as for a NULL.
    mapper_->revert();
    for (const auto& [field, section] : boundFields_) fieldDelegate_->setEditorData(field, QModelIndex());
    onCurrentTaskChanged();
}

void TaskEditor::onCurrentTaskChanged() {
    showCurrentTask();
    onRecordChanged();
    requestNextRuns();
    syncGridToTasks();
    taskGrid_->viewport()->update();  // the name's button follows the current task
}

// What the mapper does not show: which fields there are, the panels of the
// schedule kind, the day mode, the repeated password.
void TaskEditor::showCurrentTask() {
    Holding hold(holding_);
    const bool hasTask = currentRow() >= 0;
    for (const auto& [field, section] : boundFields_)
        field->setEnabled(hasTask && field->property("taskColumnPresent").toBool());
    for (QWidget* field :
         {static_cast<QWidget*>(dayOfMonthRadio_), static_cast<QWidget*>(dayOfWeekRadio_),
          static_cast<QWidget*>(repeatPasswordEdit_), static_cast<QWidget*>(loadCodeButton_)})
        field->setEnabled(hasTask);
    runNowAction_->setEnabled(hasTask);
    showSchedulePanel();
    loadMonthControls();
    repeatPasswordEdit_->setText(smtpPasswordEdit_->text());
}

void TaskEditor::onTaskDataChanged(const QModelIndex& from, const QModelIndex& to) {
    const int row = currentRow();
    if (row < from.row() || row > to.row()) return;
    if (from.column() == to.column()) return onFieldChanged(from.column());
    // The whole task (reverted, saved): shown anew.
    onCurrentTaskChanged();
}

void TaskEditor::onFieldChanged(int column) {
    if (column == TaskModel::column("SH_TYPE")) {
        showSchedulePanel();
        // A monthly task starts on the first of the month rather than on no
        // day at all.
        if (hasScheduleKind(*this, ScheduleKind::Months) && !currentValue("DAY_OF_MONTH").isValid())
            setCurrentValue("DAY_OF_MONTH", kDefaultDayOfMonth);
    }
    if (column == TaskModel::column("DAY_OR_WEEK")) loadMonthControls();
    onRecordChanged();
    if (isScheduleColumn(column)) requestNextRuns();
}

void TaskEditor::onRecordChanged() {
    revertAction_->setEnabled(tasks_->rowStatus(currentRow()) != TaskModel::RowStatus::Unchanged);
    backupCheck_->setVisible(hasTaskKind(*this, TaskKind::File));
    checkRequiredFields();
}

// Two schedule values are normalised before a task is left or stored (see
// normaliseSchedule); the texts must fit their columns; a new task draws its
// ID from the generator.
void TaskEditor::finishCurrentTask() {
    const int row = currentRow();
    if (row < 0 || tasks_->rowStatus(row) == TaskModel::RowStatus::Unchanged) return;
    TaskSchedule schedule = scheduleFieldsOf(*tasks_, row);
    if (normaliseSchedule(schedule)) {
        setCurrentValue("TIME_INTERVAL",
                        schedule.timeInterval ? QVariant(schedule.timeInterval->days()) : QVariant());
        setCurrentValue("DAY_OF_MONTH", schedule.dayOfMonth
                                            ? QVariant(static_cast<qlonglong>(*schedule.dayOfMonth))
                                            : QVariant());
    }
    tasks_->taskRow(row);  // throws for a text the column cannot hold
    if (tasks_->rowStatus(row) == TaskModel::RowStatus::Inserted && !currentValue("ID").isValid())
        setCurrentValue("ID", static_cast<qlonglong>(repository_.newTaskId()));
}

void TaskEditor::onSaveFailed(qlonglong id) {
    failedTaskId_ = id;
}

void TaskEditor::showSchedulePanel() {
    const std::pair<QFrame*, ScheduleKind> panels[] = {{eventPanel_, ScheduleKind::Event},
                                                       {intervalPanel_, ScheduleKind::Interval},
                                                       {daysPanel_, ScheduleKind::Days},
                                                       {weeksPanel_, ScheduleKind::Weeks},
                                                       {monthsPanel_, ScheduleKind::Months}};
    for (const auto& [panel, kind] : panels) panel->setVisible(hasScheduleKind(*this, kind));
}

void TaskEditor::loadMonthControls() {
    Holding hold(holding_);
    if (intOrZero(currentValue("DAY_OR_WEEK")) != kDayOfWeekMode)
        dayOfMonthRadio_->setChecked(true);
    else
        dayOfWeekRadio_->setChecked(true);
}

int TaskEditor::monthMask(const QListWidget* list) {
    int mask = 0;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked) mask += 1 << i;
    return mask;
}

void TaskEditor::setMonthMask(QListWidget* list, int mask) {
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(mask & (1 << i) ? Qt::Checked : Qt::Unchecked);
}

void TaskEditor::onDayModeClicked() {
    if (holding_ || currentRow() < 0) return;
    setCurrentValue("DAY_OR_WEEK", dayOfMonthRadio_->isChecked() ? kDayOfMonthMode : kDayOfWeekMode);
}

void TaskEditor::updateWeekDayChoice() {
    monthsWeekDayCombo_->setVisible(dayOfWeekRadio_->isChecked());
}

void TaskEditor::onDayOfMonthChanged() {
    const int value = dayOfMonthSpin_->value();
    dayOfMonthSignLabel_->setText(value == kNoDayOfMonth ? ""
                                  : value > 0            ? "from START"
                                  : value < 0            ? "from END"
                                                         : "INVALID!!!");
}

// ---------------------------------------------------------------------------
// Next runs

void TaskEditor::requestNextRuns() {
    const int row = currentRow();
    if (row < 0) {
        nextRuns_->cancel();
        nextRunsLabel_->clear();
        return;
    }
    nextRuns_->request(scheduleFieldsOf(*tasks_, row));
}

void TaskEditor::showNextRuns(const std::vector<DateTime>& runs) {
    QStringList lines;
    for (DateTime run : runs) lines << dateTimeDisplayText(run.days());
    if (lines.isEmpty())
        lines << (hasScheduleKind(*this, ScheduleKind::Event) ? "on event" : "never");
    else if (static_cast<int>(runs.size()) < NextRunsPreview::kRunCount)
        lines << "then never";
    nextRunsLabel_->setText(lines.join('\n'));
}

// ---------------------------------------------------------------------------
// The OK rule

QLabel* TaskEditor::newProblemLabel(TaskField field, QWidget* control, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName("problemLabel");
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kProblemText);
    label->setPalette(palette);
    label->hide();
    problemSpots_.push_back({field, control, label});
    return label;
}

QLabel* TaskEditor::problemLabel(TaskField field, int which) const {
    for (const ProblemSpot& spot : problemSpots_)
        if (spot.field == field && which-- == 0) return spot.label;
    return nullptr;
}

bool TaskEditor::showScheduleProblems() {
    const std::vector<TaskProblem> problems =
        currentRow() >= 0 ? scheduleProblems(scheduleOf(*tasks_, currentRow())) : std::vector<TaskProblem>();
    for (const ProblemSpot& spot : problemSpots_) {
        QString message;
        for (const TaskProblem& problem : problems)
            if (problem.field == spot.field) message = QString::fromStdString(problem.message);
        markFieldFailed(spot.control, !message.isEmpty());
        spot.label->setText(message);
        spot.label->setVisible(!message.isEmpty());
    }
    return problems.empty();
}

int TaskEditor::firstRowWithProblems() const {
    for (int row = 0; row < tasks_->recordCount(); ++row) {
        if (tasks_->rowStatus(row) == TaskModel::RowStatus::Unchanged) continue;
        if (!scheduleProblems(scheduleOf(*tasks_, row)).empty()) return row;
    }
    return -1;
}

// The OK rule (missingEntries and scheduleProblems): the failing fields are
// light red, their problems named beside them, and OK waits.
void TaskEditor::checkRequiredFields() {
    const auto text = [this](const char* field) { return currentValue(field).toString().toStdString(); };
    TaskEntries entries;
    if (const QVariant kind = currentValue("TASK_TYPE"); kind.isValid())
        entries.taskKind = static_cast<int32_t>(kind.toLongLong());
    entries.code = text("TASK_CODE");
    entries.scriptDir = text("ScriptDir");
    entries.doneDir = text("ScriptDoneDir");
    entries.sendEmail = intOrZero(currentValue("SEND_EMAIL")) == 1;
    entries.smtpServer = text("SMTPServer");
    entries.smtpAccount = text("SMTPAccount");
    entries.sender = text("OwnEmailAddress");
    entries.recipient = text("EMailToAddress");
    entries.password = smtpPasswordEdit_->text().toStdString();
    entries.repeatedPassword = repeatPasswordEdit_->text().toStdString();
    const std::vector<EntryField> missing =
        currentRow() >= 0 ? missingEntries(entries) : std::vector<EntryField>();
    const auto fails = [&missing](EntryField field) {
        return std::find(missing.begin(), missing.end(), field) != missing.end();
    };
    emailPanel_->setVisible(currentRow() >= 0 && entries.sendEmail);
    folderPanel_->setVisible(currentRow() >= 0 && transfersByFtp(entries));
    const std::pair<QWidget*, EntryField> spots[] = {{scriptFolderEdit_, EntryField::ScriptDir},
                                                     {doneFolderEdit_, EntryField::DoneDir},
                                                     {smtpServerEdit_, EntryField::SmtpServer},
                                                     {smtpAccountEdit_, EntryField::SmtpAccount},
                                                     {smtpPasswordEdit_, EntryField::SmtpPassword},
                                                     {repeatPasswordEdit_, EntryField::SmtpPassword},
                                                     {senderEdit_, EntryField::Sender},
                                                     {recipientEdit_, EntryField::Recipient}};
    for (const auto& [field, entry] : spots) markFieldFailed(field, fails(entry));
    const bool scheduleRuns = showScheduleProblems();
    okAction_->setEnabled(missing.empty() && scheduleRuns);
}

// ---------------------------------------------------------------------------
// Grid and current task

void TaskEditor::syncGridToTasks() {
    if (syncingGrid_) return;
    syncingGrid_ = true;
    const int row = currentRow();
    if (row >= 0 && taskGrid_->currentIndex().row() != row) {
        const int column = std::max(taskGrid_->currentIndex().column(), 0);
        taskGrid_->setCurrentIndex(taskGridModel_->index(row, column));
    }
    if (row >= 0) taskGrid_->scrollTo(taskGridModel_->index(row, 0));
    syncingGrid_ = false;
}

bool TaskEditor::moveTo(int row) {
    if (row == currentRow()) return true;
    bool finished = false;
    runHandler([this, &finished] {
        finishCurrentTask();
        finished = true;
    });
    if (finished) showRow(row);
    return finished;
}

void TaskEditor::onGridRowChanged(int row) {
    if (syncingGrid_ || row < 0 || row == currentRow()) return;
    // A move refused (the edit could not be ended) puts the grid back.
    if (!moveTo(row))
        QMetaObject::invokeMethod(
            this, [this] { syncGridToTasks(); }, Qt::QueuedConnection);
}

void TaskEditor::addTask() {
    finishCurrentTask();
    const TaskRow defaults = newTaskRow(today());
    std::vector<std::pair<QString, QVariant>> values;
    for (size_t i = 1; i < taskColumns().size(); ++i) {  // no ID before the task is left or saved
        const TaskValue value = taskValue(defaults, i);
        if (const auto* number = std::get_if<int64_t>(&value))
            values.emplace_back(QLatin1String(taskColumns()[i].name), static_cast<qlonglong>(*number));
        else if (const auto* moment = std::get_if<DateTime>(&value))
            values.emplace_back(QLatin1String(taskColumns()[i].name), moment->days());
    }
    showRow(tasks_->appendTask(values));
    taskGrid_->setFocus();
}

bool TaskEditor::confirmDelete() {
    return QMessageBox::question(this, windowTitle(), "Delete record?", QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Ok;
}

void TaskEditor::deleteTask() {
    const int row = currentRow();
    if (row < 0 || !confirmDelete()) return;
    tasks_->removeTask(row);
    showRow(std::min(row, tasks_->recordCount() - 1));
}

// ---------------------------------------------------------------------------
// Actions

QString TaskEditor::selectCodeFile() {
    return QFileDialog::getOpenFileName(this, QString(), QString(),
                                        "All files (*);;*.sql (*.sql);;*.txt (*.txt)");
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

void TaskEditor::loadCodeFromFile() {
    if (currentRow() < 0) return;
    const QString path = selectCodeFile();
    if (path.isEmpty()) return;
    WaitCursor wait;
    const QVariant codeType = codeTypeCombo_->currentData();
    if (codeType.isValid() && codeType.toLongLong() == storedValue(TaskKind::File))
        setCurrentValue("TASK_CODE", QFileInfo(path).absoluteFilePath());
    else
        setCurrentValue("TASK_CODE", loadTextFile(path));
}

void TaskEditor::chooseFolder(const QString& field) {
    if (currentRow() < 0) return;
    const QString directory = selectDirectory(currentValue(field).toString());
    if (directory.isEmpty()) return;
    setCurrentValue(field, directory);
}

void TaskEditor::revertTask() {
    const int row = currentRow();
    if (row < 0) return;
    Holding hold(holding_);
    if (!tasks_->revertRow(row)) showRow(std::min(row, tasks_->recordCount() - 1));
}

void TaskEditor::viewTaskLog() {
    const QVariant id = currentValue("ID");
    LogViewer log(this);
    log.connectAndShow(databaseName(), userName(), password(),
                       id.isValid() ? QString::number(id.toLongLong()) : "");
}

bool TaskEditor::confirmSaveBeforeRun() {
    return QMessageBox::question(
               this, windowTitle(), "The service runs the task as saved. Save all changes now and run it?",
               QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes) == QMessageBox::Yes;
}

void TaskEditor::runNow() {
    if (currentRow() < 0) return;
    finishCurrentTask();  // an edit the model refuses fails here, before the question
    if (tasks_->updatesPending()) {
        if (const int row = firstRowWithProblems(); row >= 0) {
            showRow(row);
            throw UserError(
                "This changed task could never run: mend it (see beside its fields) or make it "
                "inactive, then run again.");
        }
        if (!confirmSaveBeforeRun()) return;
        saveChanges();
    }
    runNow_->request(static_cast<int>(currentValue("ID").toLongLong()));
}

void TaskEditor::saveChanges() {
    finishCurrentTask();
    if (!tasks_->updatesPending()) return;
    Holding hold(holding_);
    try {
        tasks_->saveAll(repository_, writeTransaction_);
        if (writeTransaction_.active()) writeTransaction_.commit();
        tasks_->acceptAll();
    } catch (const TaskLockedError&) {
        showFailedTask();
        // The editor shows the task itself; the message says what to do.
        throw UserError("The task is running; try again when it ends.");
    } catch (...) {
        showFailedTask();
        throw;
    }
    reloadKeepingCurrent();
}

// The saved tasks read again, for the next runs the database counted for
// them; the same task stays current.
void TaskEditor::reloadKeepingCurrent() {
    const QVariant id = currentValue("ID");
    tasks_->load(repository_);
    const int row = id.isValid() ? tasks_->locate(id.toLongLong()) : -1;
    showRow(row >= 0 ? row : (tasks_->recordCount() > 0 ? 0 : -1));
}

void TaskEditor::showFailedTask() {
    writeTransaction_.rollbackQuietly();  // the save's own error is the one to show
    const int failed = tasks_->locate(failedTaskId_);
    if (failed >= 0) showRow(failed);
}

void TaskEditor::discardChanges() {
    const QVariant id = currentValue("ID");
    Holding hold(holding_);
    tasks_->revertAll();
    if (writeTransaction_.active()) writeTransaction_.rollback();
    const int row = id.isValid() ? tasks_->locate(id.toLongLong()) : -1;
    showRow(row >= 0 ? row : (tasks_->recordCount() > 0 ? 0 : -1));
}

// ---------------------------------------------------------------------------
// Closing

// The current task's edit ended; true when some change waits to be saved. A
// value the model refuses (a character outside WIN1251) is shown and counts
// as a change.
bool TaskEditor::hasUnsavedChanges() {
    if (!tasks_->isLoaded()) return false;
    bool finished = false;
    runHandler([this, &finished] {
        finishCurrentTask();
        finished = true;
    });
    return !finished || tasks_->updatesPending();
}

bool TaskEditor::confirmDiscard() {
    return QMessageBox::question(this, windowTitle(), "Discard the unsaved changes?",
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

// OK: a task changed into one that could never run is shown, not saved; a
// failed save shows its error and keeps the window open with every change.
void TaskEditor::saveAndClose() {
    bool saved = false;
    runHandler([this, &saved] {
        finishCurrentTask();
        if (const int row = firstRowWithProblems(); row >= 0) return showRow(row);
        saveChanges();
        saved = true;
    });
    if (saved) QDialog::done(QDialog::Accepted);
}

// Cancel and Esc: unsaved changes are discarded only when the user says so.
void TaskEditor::reject() {
    if (hasUnsavedChanges() && !confirmDiscard()) return;
    runHandler([this] { discardChanges(); });
    QDialog::done(QDialog::Rejected);
}

// The window's close button: save (the default), discard, or stay.
void TaskEditor::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (hasUnsavedChanges()) {
        QMessageBox box(QMessageBox::Question, windowTitle(), "Do you want to save changes?",
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::Cancel);
        const int answer = box.exec();
        if (answer == QMessageBox::Cancel) return;
        if (answer == QMessageBox::Yes) {
            bool saved = false;
            runHandler([this, &saved] {
                saveChanges();
                saved = true;
            });
            if (!saved) return;
        } else {
            runHandler([this] { discardChanges(); });
        }
    }
    QDialog::done(QDialog::Rejected);
    event->accept();
}

}  // namespace tavrix
