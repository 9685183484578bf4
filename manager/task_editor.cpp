/*
 * Runs the task editor dialog, where a grid of tasks and panels of fields are both bound, through
 * TaskFields, to one TaskModel that a repository loads and saves over the window's database
 * connection. Leaving a task, adding one, running one or saving first calls finishCurrentTask,
 * which normalises the schedule, checks the texts and draws a new task's ID. After each field
 * change checkRequiredFields reruns the entry, schedule, run-control and chain rules, and enables
 * OK only when they all pass. Saving writes every cached change in writeTransaction_, commits,
 * accepts the changes and reloads, and OK, Cancel and the close button each choose between saving,
 * discarding and staying.
 */
#include "manager/task_editor.h"

#include <QAction>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>

#include "common/date_time.h"
#include "common/errors.h"
#include "fb/error.h"
#include "manager/commands.h"
#include "manager/display.h"
#include "manager/idle_notifier.h"
#include "manager/log_viewer.h"
#include "manager/task_history_view.h"
#include "manager/manager_application.h"
#include "manager/next_runs_panel.h"
#include "manager/run_now_watcher.h"
#include "manager/task_code_panel.h"
#include "manager/task_email_panel.h"
#include "manager/task_fields.h"
#include "manager/task_general_panel.h"
#include "manager/task_list_pane.h"
#include "manager/task_model.h"
#include "manager/task_run_control_panel.h"
#include "manager/task_schedule_panel.h"

namespace tavrix {

namespace {

using Column = TaskColumnId;

DateTime today() {
    // Today with no time part, the start that newTaskRow fills into a new task's defaults.
    return DateTime::fromSystemTime(std::chrono::system_clock::now()).datePart();
}

QVariant rowValue(const TaskModel& tasks, int row, Column column) {
    return tasks.value(row, QLatin1String(taskColumnName(column)));
}

// NULL gives nullopt; any other value is narrowed to 32 bits.
std::optional<int32_t> rowNumber(const TaskModel& tasks, int row, Column column) {
    const QVariant value = rowValue(tasks, row, column);
    if (!value.isValid()) return std::nullopt;
    return static_cast<int32_t>(value.toLongLong());
}

std::optional<double> rowDays(const TaskModel& tasks, int row, Column column) {
    const QVariant value = rowValue(tasks, row, column);
    if (!value.isValid()) return std::nullopt;
    return value.toDouble();
}

// Declared ahead because scheduleOf uses it before its definition.
TaskSchedule scheduleFieldsOf(const TaskModel& tasks, int row);

// The values the schedule rules look at, of one row of the model.
TaskRow scheduleOf(const TaskModel& tasks, int row) {
    TaskRow task;
    task.active = intOrZero(rowValue(tasks, row, Column::Active));
    task.schedule = scheduleFieldsOf(tasks, row);
    // A NULL text becomes an empty string, since an invalid QVariant converts to an empty QString.
    task.eventName = rowValue(tasks, row, Column::EventName).toString().toStdString();
    task.taskCode = rowValue(tasks, row, Column::TaskCode).toString().toStdString();
    return task;
}

// The run-control and notice values the save rule looks at, of one row of
// the model, with the task's ID for its chain.
TaskRow runControlOf(const TaskModel& tasks, int row) {
    const auto number = [&](Column column) { return rowNumber(tasks, row, column); };
    TaskRow task;
    // A new task draws its ID when it is left.
    task.id = rowNumber(tasks, row, Column::Id).value_or(kNewTaskId);
    task.sendEmail = number(Column::SendEmail);
    task.maxRunSeconds = number(Column::MaxRunSeconds);
    task.retryCount = number(Column::RetryCount);
    task.retryDelay = number(Column::RetryDelay);
    task.retryBackoff = rowDays(tasks, row, Column::RetryBackoff);
    task.retryOnTimeout = number(Column::RetryOnTimeout);
    task.lockWaitSeconds = number(Column::LockWaitSeconds);
    task.misfirePolicy = number(Column::MisfirePolicy);
    task.startDeadline = number(Column::StartDeadline);
    task.afterTask = number(Column::AfterTask);
    task.afterWhen = number(Column::AfterWhen);
    task.notifyAfterFailures = number(Column::NotifyAfterFailures);
    task.warnRunSeconds = number(Column::WarnRunSeconds);
    task.webhookUrl = rowValue(tasks, row, Column::WebhookUrl).toString().toStdString();
    task.alarmAfterMinutes = number(Column::AlarmAfterMinutes);
    return task;
}

// Every task's AFTER_TASK as the editor would save it; a new task without
// its ID yet is in no chain.
TaskChains chainsOf(const TaskModel& tasks) {
    // Built anew from the whole model on every call, so an AFTER_TASK edit in any row shows at
    // once. Rows with a NULL ID (new tasks) are left out; a NULL AFTER_TASK is stored as nullopt.
    TaskChains chains;
    for (int row = 0; row < tasks.recordCount(); ++row)
        if (const std::optional<int32_t> id = rowNumber(tasks, row, Column::Id))
            chains[*id] = rowNumber(tasks, row, Column::AfterTask);
    return chains;
}

// What keeps one row of the model from being saved, field by field: its
// schedule, its run-control values and its place in the chains.
std::vector<TaskProblem> problemsOf(const TaskModel& tasks, int row) {
    // Schedule problems come first, then run-control problems, then chain problems;
    // showScheduleProblems takes the first run-control problem in this order for the label beside
    // the button.
    std::vector<TaskProblem> problems = scheduleProblems(scheduleOf(tasks, row));
    const TaskRow control = runControlOf(tasks, row);
    for (std::vector<TaskProblem> more :
         {runControlProblems(control), chainProblems(control, chainsOf(tasks))})
        problems.insert(problems.end(), more.begin(), more.end());
    return problems;
}

// The columns SHD$NEXT_TIME counts with, of one row of the model.
TaskSchedule scheduleFieldsOf(const TaskModel& tasks, int row) {
    const auto number = [&](Column column) { return rowNumber(tasks, row, column); };
    const auto moment = [&](Column column) -> std::optional<DateTime> {
        // A day count becomes a DateTime; NULL stays nullopt.
        if (const std::optional<double> days = rowDays(tasks, row, column)) return DateTime(*days);
        return std::nullopt;
    };
    TaskSchedule schedule;
    schedule.scheduleKind = number(Column::ScheduleKind);
    schedule.firstRun = moment(Column::FirstRun);
    schedule.endRun = moment(Column::EndRun);
    schedule.absoluteTime = moment(Column::AbsoluteTime);
    schedule.timeInterval = moment(Column::TimeInterval);
    schedule.dateInterval = number(Column::DateInterval);
    schedule.weekDay = number(Column::WeekDay);
    schedule.months = number(Column::Months);
    schedule.dayOrWeek = number(Column::DayOrWeek);
    schedule.dayOfMonth = number(Column::DayOfMonth);
    return schedule;
}

// The columns whose change moves the next run moments.
bool isScheduleColumn(int column) {
    // Compares model column indexes, ten schedule columns in all; onFieldChanged asks for new next
    // runs only when one of them changed.
    for (Column schedule :
         {Column::ScheduleKind, Column::FirstRun, Column::EndRun, Column::AbsoluteTime, Column::TimeInterval,
          Column::DateInterval, Column::WeekDay, Column::Months, Column::DayOrWeek, Column::DayOfMonth})
        if (taskModelColumn(schedule) == column) return true;
    return false;
}

}  // namespace

// The base class is built before members, so database_ exists when repository_ is built on it.
TaskEditor::TaskEditor(QWidget* owner) : DatabaseWindow(owner), repository_(database_) {
    createComponents();
}

TaskEditor::~TaskEditor() {
    // The controls go first; nothing may write into the task model meanwhile.
    fields_->holdForGood();
}

void TaskEditor::createComponents() {
    setObjectName("taskEditor");
    setWindowTitle("Tasks List");

    // The model and TaskFields come first, since every panel and the list are built on them, and
    // the actions before the list pane, which takes them.
    tasks_ = new TaskModel(this);
    tasks_->setObjectName("tasks");
    fields_ = new TaskFields(tasks_, this);
    runNow_ = new RunNowWatcher(database_, this);
    createActions();
    taskList_ =
        new TaskListPane(tasks_, {newTaskAction_, deleteTaskAction_, viewLogAction_, runNowAction_}, this);
    connect(taskList_, &TaskListPane::rowPicked, this, &TaskEditor::onListRowPicked);
    // Added to the window too, so Ctrl+R works wherever focus is in the dialog.
    addAction(runNowAction_);
    QWidget* right = createFieldsPane();
    // The fields pane, scrolled where the screen is too small for it.
    auto* rightScroll = new QScrollArea(this);
    rightScroll->setObjectName("fieldsScroll");
    rightScroll->setWidget(right);
    rightScroll->setWidgetResizable(true);
    rightScroll->setFrameShape(QFrame::NoFrame);
    rightScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fieldsScroll_ = rightScroll;
    // Resizes of the viewport reach eventFilter, which moves the next runs beside or below the
    // schedule.
    rightScroll->viewport()->installEventFilter(this);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName("splitter");
    splitter_->addWidget(taskList_);
    splitter_->addWidget(rightScroll);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 1);
    splitter_->setChildrenCollapsible(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter_, 1);
    layout->addWidget(createButtonBar());

    // The scroll bar's width is added because the scroll area may show one beside the fields.
    fitScreen(taskList_->columnsWidth(),
              right->minimumSizeHint().width() + rightScroll->verticalScrollBar()->sizeHint().width());
    connectTaskModel();
    // The week-day choice is refreshed when the application is idle, but only while the editor is
    // visible.
    connect(&IdleNotifier::instance(), &IdleNotifier::idle, this, [this] {
        if (isVisible()) runHandler([this] { updateWeekDayChoice(); });
    });
}

// The current task's fields: the general ones; the schedule, and beside it
// when it runs next; the e-mail report; the run control (in a window of its
// own); the code.
QWidget* TaskEditor::createFieldsPane() {
    auto* right = new QWidget(this);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(4, 0, 0, 0);
    generalPanel_ = new TaskGeneralPanel(*fields_, this);
    rightLayout->addWidget(generalPanel_);
    schedulePanel_ = new TaskSchedulePanel(*fields_, right);
    nextRunsPanel_ = new NextRunsPanel(*fields_, right);
    scheduleRow_ = new QBoxLayout(QBoxLayout::LeftToRight);
    scheduleRow_->addWidget(schedulePanel_, 1);
    scheduleRow_->addWidget(nextRunsPanel_);
    rightLayout->addLayout(scheduleRow_);
    emailPanel_ = new TaskEmailPanel(*fields_, this);
    // The repeated password is not a model column, so its changes would not otherwise rerun the OK
    // rule.
    connect(emailPanel_, &TaskEmailPanel::repeatedPasswordChanged, this,
            guarded([this] { checkRequiredFields(); }));
    rightLayout->addWidget(emailPanel_);
    rightLayout->addLayout(createRunControlRow(right));
    // The code panel opens its file and folder dialogs through these two callbacks, with this
    // window as their parent.
    codePanel_ = new TaskCodePanel(*fields_,
                                   {[this] { return selectCodeFile(); },
                                    [this](const QString& start) { return selectDirectory(start); }},
                                   this);
    rightLayout->addWidget(codePanel_, 1);
    return right;
}

// The button that opens the run control window, and beside it the first
// problem of its fields while the window may be closed.
QBoxLayout* TaskEditor::createRunControlRow(QWidget* pane) {
    runControlWindow_ = new RunControlWindow(*fields_, this);
    runControlButton_ = new QPushButton("Run Control...", pane);
    runControlButton_->setObjectName("runControlButton");
    runControlButton_->setAutoDefault(false);
    runControlButton_->setToolTip(
        "Time limit, retries, lock wait, missed runs, exclusive group, the task this one runs after, and "
        "notices");
    // When the dialog finishes, the run control window is hidden with it.
    connect(this, &QDialog::finished, runControlWindow_, &QWidget::hide);
    connect(runControlButton_, &QPushButton::clicked, this, [this] {
        runControlWindow_->show();
        runControlWindow_->raise();
        runControlWindow_->activateWindow();
    });
    runControlProblem_ = new QLabel(pane);
    runControlProblem_->setObjectName("runControlProblemLabel");
    runControlProblem_->setWordWrap(true);
    QPalette palette = runControlProblem_->palette();
    palette.setColor(QPalette::WindowText, textColourFor(kProblemText, palette));
    runControlProblem_->setPalette(palette);
    auto* row = new QHBoxLayout;
    row->addWidget(runControlButton_);
    row->addWidget(runControlProblem_, 1);
    return row;
}

// As wide as the grid and the fields want, as high as most of the screen;
// never larger than the screen's free area, on which the window is centred.
// The fields get their width first; the grid gets the rest.
// The next runs stand beside the schedule where the pane is wide enough for
// both, else below it, so that the fields never need a sideways scroll bar.
void TaskEditor::arrangeScheduleRow() {
    // Worked example: a schedule panel at 420, next runs at 200 and a spacing of 6 need a
    // 634-pixel viewport; at 600 the runs go below. The direction is set only when it changes,
    // which avoids a needless relayout.
    const int spacing = std::max(scheduleRow_->spacing(), 0);
    const int sideBySide = schedulePanel_->minimumSizeHint().width() + spacing +
                           nextRunsPanel_->minimumSizeHint().width() + 8;
    const QBoxLayout::Direction direction = fieldsScroll_->viewport()->width() >= sideBySide
                                                ? QBoxLayout::LeftToRight
                                                : QBoxLayout::TopToBottom;
    if (scheduleRow_->direction() != direction) scheduleRow_->setDirection(direction);
}

bool TaskEditor::eventFilter(QObject* watched, QEvent* event) {
    // Only viewport resizes rearrange the row; every event still passes on to the base class.
    if (watched == fieldsScroll_->viewport() && event->type() == QEvent::Resize) arrangeScheduleRow();
    return DatabaseWindow::eventFilter(watched, event);
}

// Example: a 1920x1040 free area with chrome 27, a grid of 500 and fields at 600 gives width
// max(1151, 900) = 1151, fields 600, grid 524, height 936. On a screen 800 wide, the width is 800,
// the fields get min(600, 573) = 573 and the grid keeps 200. With no screen, the fallback is
// 1024x768.
void TaskEditor::fitScreen(int gridWidth, int fieldsMinimum) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect free = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QMargins margins = layout() ? layout()->contentsMargins() : QMargins();
    // What the splitter does not hand out: the window's margins and its handle.
    const int chrome = margins.left() + margins.right() + splitter_->handleWidth() + 4;
    const int width = std::min(std::max(gridWidth + 24 + std::max(560, fieldsMinimum) + chrome, 900), free.width());
    // On a narrow screen the grid keeps a useful width; the next runs then go below the schedule.
    const int fieldsWidth = std::min(std::max(560, fieldsMinimum), width - chrome - 200);
    const int height = free.height() * 9 / 10;
    splitter_->setSizes({std::max(width - chrome - fieldsWidth, 200), fieldsWidth});
    resize(width, height);
    move(free.center() - QPoint(width / 2, height / 2));
}

void TaskEditor::createActions() {
    revertAction_ = createCommand(this, "revertAction", {}, "Revert Record",
                                  "Undo the unsaved changes of the current task", &TaskEditor::revertTask);
    okAction_ =
        createCommand(this, "okAction", {}, "&OK", "Save all changes and close", &TaskEditor::saveAndClose);
    cancelAction_ = createCommand(this, "cancelAction", {}, "&Cancel", "Discard all changes and close",
                                  &TaskEditor::reject);
    viewLogAction_ = createCommand(this, "viewLogAction", {}, "View Log",
                                   "Show the execution log of the current task", &TaskEditor::viewTaskLog);
    historyAction_ = createCommand(this, "historyAction", {}, "History",
                                   "Show who changed the current task, when and how", &TaskEditor::viewTaskHistory);
    newTaskAction_ =
        createCommand(this, "newTaskAction", {}, "New Task", "Add a task (Ins)", &TaskEditor::addTask);
    deleteTaskAction_ = createCommand(this, "deleteTaskAction", {}, "Delete Task",
                                      "Delete the current task (Ctrl+Del)", &TaskEditor::deleteTask);
    runNowAction_ =
        createCommand(this, "runNowAction", {}, "Run Now",
                      "Ask the service to run the current task now (Ctrl+R)", &TaskEditor::runNow);
    runNowAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    saveAction_ = createCommand(this, "saveAction", {}, "Save", "Save all changes (Ctrl+S)", &TaskEditor::saveChanges);
    saveAction_->setShortcut(QKeySequence::Save);
    addAction(saveAction_);
    newTaskAction_->setShortcut(QKeySequence(Qt::Key_Insert));
    deleteTaskAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
    // Revert stays off until onRecordChanged finds the current task changed.
    revertAction_->setEnabled(false);
}

QWidget* TaskEditor::createButtonBar() {
    auto* bar = new QWidget(this);
    QPushButton* revertButton = createActionButton(revertAction_, "revertButton", bar);
    QPushButton* okButton = createActionButton(okAction_, "okButton", bar);
    QPushButton* cancelButton = createActionButton(cancelAction_, "cancelButton", bar);
    revertButton->setAutoDefault(false);
    cancelButton->setAutoDefault(false);
    // OK is the default button, so Enter saves and closes. The other buttons do not become default
    // when they have focus.
    okButton->setDefault(true);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(revertButton);
    QPushButton* historyButton = createActionButton(historyAction_, "historyButton", bar);
    historyButton->setAutoDefault(false);
    layout->addWidget(historyButton);
    runStatusLabel_ = new QLabel(bar);
    runStatusLabel_->setObjectName("runStatusLabel");
    runStatusLabel_->setWordWrap(true);
    runStatusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    connect(runNow_, &RunNowWatcher::statusChanged, runStatusLabel_, &QLabel::setText);
    layout->addWidget(runStatusLabel_, 1);
    layout->addWidget(okButton);
    layout->addWidget(cancelButton);
    return bar;
}

// The task model's hooks and signals.
void TaskEditor::connectTaskModel() {
    // Records which task's write failed, so that showFailedTask can bring it into view.
    tasks_->onWriteFailed = [this](qlonglong id) { failedTaskId_ = id; };
    connect(fields_, &TaskFields::currentRowChanged, this,
            [this] { runHandler([this] { onCurrentTaskChanged(); }); });
    connect(tasks_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                runHandler([&] { onTaskDataChanged(from, to); });
            });
    // Only a status change of the current row updates the revert action and the OK rule.
    connect(tasks_, &TaskModel::rowStatusChanged, this, [this](int row) {
        if (row == currentRow()) runHandler([this] { onRecordChanged(); });
    });
}

// ---------------------------------------------------------------------------
// The task model and the fields

int TaskEditor::currentRow() const {
    return fields_->currentRow();
}

QVariant TaskEditor::currentValue(TaskColumnId column) const {
    return fields_->value(column);
}

void TaskEditor::prepareView(const QString& argument) {
    Q_UNUSED(argument);
    // Several editors may be open on different databases.
    setWindowTitle("Tasks List - " + databaseName());
    // The schedule kinds are set before the rows are loaded; present columns are noted after the
    // load, and the first task (or none) is then shown.
    generalPanel_->setScheduleKinds(repository_.scheduleKinds());
    tasks_->load(repository_);
    fields_->notePresentColumns(repository_);
    nextRunsPanel_->setConnection(databaseName(), userName(), password());
    showRow(tasks_->recordCount() > 0 ? 0 : -1);
}

void TaskEditor::showRow(int row) {
    fillFields(row);
    taskList_->follow(currentRow());
}

void TaskEditor::fillFields(int row) {
    // With no row in range, the fields are cleared and the panels updated directly, since no
    // current task is left to show.
    TaskFields::Hold hold(*fields_);
    if (row >= 0 && row < tasks_->recordCount()) return fields_->showRow(row);
    fields_->clear();
    onCurrentTaskChanged();
}

void TaskEditor::onCurrentTaskChanged() {
    showCurrentTask();
    onRecordChanged();
    requestNextRuns();
    taskList_->follow(currentRow());
    taskList_->redrawRows();  // the name's button follows the current task
}

// What the mapper does not show: which fields there are, the panels of the
// schedule kind, the day mode, the repeated password.
void TaskEditor::showCurrentTask() {
    TaskFields::Hold hold(*fields_);
    const bool hasTask = currentRow() >= 0;
    fields_->enable(hasTask);
    schedulePanel_->enableForTask(hasTask);
    emailPanel_->enableForTask(hasTask);
    codePanel_->enableForTask(hasTask);
    runNowAction_->setEnabled(hasTask);
    historyAction_->setEnabled(hasTask);
    schedulePanel_->showScheduleKind();
    schedulePanel_->showDayMode();
    emailPanel_->repeatStoredPassword();
}

void TaskEditor::onTaskDataChanged(const QModelIndex& from, const QModelIndex& to) {
    const int row = currentRow();
    // Changes outside the current row are ignored; a range of one column is a single field.
    if (row < from.row() || row > to.row()) return;
    if (from.column() == to.column()) return onFieldChanged(from.column());
    // The whole task (reverted, saved): shown anew.
    onCurrentTaskChanged();
}

void TaskEditor::onFieldChanged(int column) {
    if (column == taskModelColumn(Column::ScheduleKind)) {
        schedulePanel_->showScheduleKind();
        // A monthly task starts on the first of the month rather than on no
        // day at all.
        if (fields_->hasScheduleKind(ScheduleKind::Months) && !currentValue(Column::DayOfMonth).isValid())
            fields_->setValue(Column::DayOfMonth, kDefaultDayOfMonth);
    }
    if (column == taskModelColumn(Column::DayOrWeek)) schedulePanel_->showDayMode();
    // The next runs panel also depends on the retry count, so it is refreshed without a new
    // request.
    if (column == taskModelColumn(Column::RetryCount)) nextRunsPanel_->refresh();
    onRecordChanged();
    if (isScheduleColumn(column)) requestNextRuns();
}

void TaskEditor::onRecordChanged() {
    // The backup switch is shown only for the File task kind; the OK rule is rerun for every
    // change.
    revertAction_->setEnabled(tasks_->rowStatus(currentRow()) != TaskModel::RowStatus::Unchanged);
    codePanel_->showBackupSwitch(fields_->hasTaskKind(TaskKind::File));
    checkRequiredFields();
}

// Two schedule values are normalised before a task is left or stored (see
// normaliseSchedule); the texts must fit their columns; a new task draws its
// ID from the generator.
void TaskEditor::finishCurrentTask() {
    const int row = currentRow();
    // No task or an unchanged task needs nothing, so moving through unedited tasks never touches
    // the model.
    if (row < 0 || tasks_->rowStatus(row) == TaskModel::RowStatus::Unchanged) return;
    TaskSchedule schedule = scheduleFieldsOf(*tasks_, row);
    // Both values are written back when normaliseSchedule reports a change, an empty one as NULL.
    if (normaliseSchedule(schedule)) {
        fields_->setValue(Column::TimeInterval,
                          schedule.timeInterval ? QVariant(schedule.timeInterval->days()) : QVariant());
        fields_->setValue(Column::DayOfMonth, schedule.dayOfMonth
                                                  ? QVariant(static_cast<qlonglong>(*schedule.dayOfMonth))
                                                  : QVariant());
    }
    tasks_->taskRow(row);  // throws for a text the column cannot hold
    // A new task draws its ID only once; after that the ID is already set, so leaving it again
    // draws none.
    if (tasks_->rowStatus(row) == TaskModel::RowStatus::Inserted && !currentValue(Column::Id).isValid())
        fields_->setValue(Column::Id, static_cast<qlonglong>(repository_.newTaskId()));
}

void TaskEditor::updateWeekDayChoice() {
    schedulePanel_->updateWeekDayChoice();
}

void TaskEditor::requestNextRuns() {
    const int row = currentRow();
    // With no current task, the panel is cleared rather than asked.
    if (row < 0) return nextRunsPanel_->clear();
    nextRunsPanel_->request(scheduleFieldsOf(*tasks_, row));
}

// ---------------------------------------------------------------------------
// The OK rule

QLabel* TaskEditor::problemLabel(TaskField field, int which) const {
    return fields_->problemLabel(field, which);
}

bool TaskEditor::showScheduleProblems() {
    const std::vector<TaskProblem> problems =
        currentRow() >= 0 ? problemsOf(*tasks_, currentRow()) : std::vector<TaskProblem>();
    fields_->showProblems(problems);
    // Run-control window fields are those from MaxRunSeconds on in TaskField's order, apart from
    // NotifyAfterFailures; the first of their problems is named beside the button.
    const auto inRunControlWindow = std::find_if(problems.begin(), problems.end(), [](const TaskProblem& p) {
        return p.field >= TaskField::MaxRunSeconds && p.field != TaskField::NotifyAfterFailures;
    });
    const bool controlFails = inRunControlWindow != problems.end();
    runControlProblem_->setText(controlFails ? QString::fromStdString(inRunControlWindow->message)
                                             : QString());
    markFieldFailed(runControlButton_, controlFails);
    return problems.empty();
}

int TaskEditor::firstRowWithProblems() const {
    // Unchanged rows are skipped, so only tasks about to be saved are held to the rules.
    for (int row = 0; row < tasks_->recordCount(); ++row) {
        if (tasks_->rowStatus(row) == TaskModel::RowStatus::Unchanged) continue;
        if (!problemsOf(*tasks_, row).empty()) return row;
    }
    return -1;
}

// The OK rule (missingEntries and scheduleProblems): the failing fields are
// light red, their problems named beside them, and OK waits.
void TaskEditor::checkRequiredFields() {
    const auto text = [this](Column column) { return currentValue(column).toString().toStdString(); };
    // A NULL task type leaves taskKind at its default value. A NULL text is taken as an empty
    // string.
    TaskEntries entries;
    if (const QVariant kind = currentValue(Column::TaskType); kind.isValid())
        entries.taskKind = static_cast<int32_t>(kind.toLongLong());
    entries.code = text(Column::TaskCode);
    entries.scriptDir = text(Column::ScriptDir);
    entries.doneDir = text(Column::ScriptDoneDir);
    entries.sendEmail = intOrZero(currentValue(Column::SendEmail)) != 0;
    entries.smtpServer = text(Column::SmtpServer);
    entries.smtpAccount = text(Column::SmtpAccount);
    entries.sender = text(Column::SenderAddress);
    entries.recipient = text(Column::RecipientAddress);
    entries.password = emailPanel_->password();
    entries.repeatedPassword = emailPanel_->repeatedPassword();
    entries.serverByDefault = mailDefaults_.server;
    entries.senderByDefault = mailDefaults_.sender;
    // With no current task nothing is missing, the e-mail panel is hidden, and the folders are not
    // shown.
    const std::vector<EntryField> missing =
        currentRow() >= 0 ? missingEntries(entries) : std::vector<EntryField>();
    emailPanel_->setVisible(currentRow() >= 0 && entries.sendEmail);
    codePanel_->showFolders(currentRow() >= 0 && transfersByFtp(entries));
    codePanel_->markMissing(missing);
    emailPanel_->markMissing(missing);
    const bool scheduleRuns = showScheduleProblems();
    // OK needs both the entries and the problems to pass; showScheduleProblems runs every time, so
    // its marks stay current.
    okAction_->setEnabled(missing.empty() && scheduleRuns);
}

// ---------------------------------------------------------------------------
// Grid and current task

bool TaskEditor::moveTo(int row) {
    if (row == currentRow()) return true;
    // finished is set only when finishCurrentTask returns; if it throws, the flag stays false and
    // the same task stays shown.
    bool finished = false;
    runHandler([this, &finished] {
        finishCurrentTask();
        finished = true;
    });
    if (finished) showRow(row);
    return finished;
}

void TaskEditor::onListRowPicked(int row) {
    if (row < 0 || row == currentRow()) return;
    // A move refused (the edit could not be ended) puts the list back.
    if (!moveTo(row))
        QMetaObject::invokeMethod(
            this, [this] { taskList_->follow(currentRow()); }, Qt::QueuedConnection);
}

void TaskEditor::addTask() {
    // A current task the model refuses throws here, before any row is added.
    finishCurrentTask();
    const TaskRow defaults = newTaskRow(today());
    std::vector<std::pair<QString, QVariant>> values;
    // Only number and DateTime defaults go into the new row, as qlonglong and as day counts; other
    // defaults are left NULL.
    for (size_t i = 1; i < taskColumns().size(); ++i) {  // no ID before the task is left or saved
        const TaskValue value = taskValue(defaults, i);
        if (const auto* number = std::get_if<int64_t>(&value))
            values.emplace_back(QLatin1String(taskColumns()[i].name), static_cast<qlonglong>(*number));
        else if (const auto* moment = std::get_if<DateTime>(&value))
            values.emplace_back(QLatin1String(taskColumns()[i].name), moment->days());
    }
    showRow(tasks_->appendTask(values));
    taskList_->focusList();
}

bool TaskEditor::confirmDelete() {
    // Cancel is the default, so Enter does not delete.
    return QMessageBox::question(this, windowTitle(), "Delete record?", QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Cancel) == QMessageBox::Ok;
}

void TaskEditor::deleteTask() {
    const int row = currentRow();
    if (row < 0 || !confirmDelete()) return;
    tasks_->removeTask(row);
    // Shows the row that took the deleted one's place, or the new last one. For example, deleting
    // row 4 of 5 leaves 4 rows and shows row 3. Deleting the only task shows -1.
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

void TaskEditor::revertTask() {
    const int row = currentRow();
    if (row < 0) return;
    TaskFields::Hold hold(*fields_);
    // When revertRow returns false, the task is shown at the same index or at the new last one.
    if (!tasks_->revertRow(row)) showRow(std::min(row, tasks_->recordCount() - 1));
}

void TaskEditor::viewTaskLog() {
    // A new task with no ID yet opens the log with an empty task filter.
    const QVariant id = currentValue(Column::Id);
    LogViewer log(this);
    log.connectAndShow(databaseName(), userName(), password(),
                       id.isValid() ? QString::number(id.toLongLong()) : "");
}

void TaskEditor::viewTaskHistory() {
    const QVariant id = currentValue(Column::Id);
    // A task without an ID has no history to show.
    if (!id.isValid()) return;
    TaskHistoryView history(this);
    history.connectAndShow(databaseName(), userName(), password(), QString::number(id.toLongLong()));
}

bool TaskEditor::confirmSaveBeforeRun() {
    return QMessageBox::question(
               this, windowTitle(), "The service runs the task as saved. Save all changes now and run it?",
               QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes) == QMessageBox::Yes;
}

void TaskEditor::runNow() {
    if (currentRow() < 0) return;
    // The service runs only what is saved, so pending changes must pass the rules and be saved
    // first.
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
    // The ID is narrowed to int; after a save the reload kept this task current, so a new task's
    // drawn ID is the one sent.
    runNow_->request(static_cast<int>(currentValue(Column::Id).toLongLong()));
}

void TaskEditor::saveChanges() {
    finishCurrentTask();
    // Nothing pending means no reconnect and no transaction.
    if (!tasks_->updatesPending()) return;
    reconnectIfLost();
    TaskFields::Hold hold(*fields_);
    try {
        tasks_->saveAll(repository_, writeTransaction_);
        // The commit comes before acceptAll, so a failed commit leaves every change cached for
        // another try.
        if (writeTransaction_.active()) writeTransaction_.commit();
        tasks_->acceptAll();
    } catch (const TaskLockedError&) {
        showFailedTask();
        // The editor shows the task itself; the message says what to do.
        throw UserError("The task is running; try again when it ends.");
    } catch (const TaskChangedError& changed) {
        showFailedTask();
        // Cancel in the choice aborts without a message; otherwise the save runs again with the
        // chosen values.
        if (!chooseBetweenStoredAndEdited(changed)) throw SilentAbort();
        saveChanges();  // with what the user chose
        return;
    } catch (const fb::Error& error) {
        showFailedTask();
        if (!error.isConnectionLost()) throw;
        // The flag makes the next save reconnect first through reconnectIfLost.
        connectionLost_ = true;
        throw UserError("The connection to the database was lost:\n" + std::string(error.what()) +
                        "\n\nNothing was saved, and your changes are kept. Save again once the server is "
                        "back: the editor connects anew first.");
    } catch (...) {
        showFailedTask();
        throw;
    }
    // Reached only after a successful save, so the database's next runs are read back in.
    reloadKeepingCurrent();
}

namespace {

// A value for the user to compare: dates and times readable, a password never.
QString shownValue(size_t column, const QVariant& value) {
    // An ISO string gives "YYYY-MM-DD" from its first 10 characters and "hh:mm:ss" from characters
    // 11 to 18.
    if (!value.isValid()) return "(empty)";
    if (column == static_cast<size_t>(TaskColumnId::SmtpPassword)) return "(a password, not shown)";
    switch (taskColumns()[column].type) {
        case TaskColumnType::Date:
            return QString::fromStdString(DateTime(value.toDouble()).toIsoString()).left(10);
        case TaskColumnType::Time:
            return QString::fromStdString(DateTime(value.toDouble()).toIsoString()).mid(11, 8);
        default:
            return value.toString();
    }
}

}  // namespace

bool TaskEditor::chooseBetweenStoredAndEdited(const TaskChangedError& changed) {
    const int row = tasks_->locate(changed.taskId());
    // A task missing from the model cannot be compared, which the caller treats like Cancel.
    if (row < 0) return false;
    for (const TaskChangedError::StoredValue& stored : changed.stored()) {
        const int column = static_cast<int>(stored.column);
        // One question per column the database changed. Keep Mine and Take the Database's are
        // applied column by column, so a Cancel partway keeps the answers already given.
        QMessageBox box(QMessageBox::Question, windowTitle(), kChangedMeanwhileText,
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
        box.setInformativeText(QString("Task %1, column %2\n\nIn the database now:\n%3\n\nYours:\n%4")
                                   .arg(changed.taskId())
                                   .arg(taskColumns()[stored.column].name)
                                   .arg(shownValue(stored.column, TaskModel::variantOf(stored.value)))
                                   .arg(shownValue(stored.column, tasks_->index(row, column).data(Qt::EditRole))));
        box.button(QMessageBox::Yes)->setText("&Keep Mine");
        box.button(QMessageBox::No)->setText("&Take the Database's");
        box.setDefaultButton(QMessageBox::Cancel);
        const int answer = box.exec();
        if (answer == QMessageBox::Cancel) return false;
        tasks_->takeStoredValue(row, column, stored.value, answer == QMessageBox::Yes);
    }
    showRow(row);
    return true;
}

void TaskEditor::reconnectIfLost() {
    // The flag is cleared only after a successful reconnect; a failure keeps it, so the next save
    // tries again.
    if (!connectionLost_) return;
    try {
        reconnect();
    } catch (const fb::Error& error) {
        throw UserError("The database cannot be reached yet:\n" + std::string(error.what()) +
                        "\n\nNothing was saved, and your changes are kept. Save again once the server is back.");
    }
    connectionLost_ = false;
}

// The saved tasks read again, for the next runs the database counted for
// them; the same task stays current.
void TaskEditor::reloadKeepingCurrent() {
    // The ID is taken before the load; a new task drew its ID in finishCurrentTask, so it is found
    // after the reload.
    const QVariant id = currentValue(Column::Id);
    tasks_->load(repository_);
    const int row = id.isValid() ? tasks_->locate(id.toLongLong()) : -1;
    showRow(row >= 0 ? row : (tasks_->recordCount() > 0 ? 0 : -1));
}

void TaskEditor::showFailedTask() {
    // The write transaction is rolled back, and then the task recorded by onWriteFailed is shown;
    // a task not in the model leaves the current one in place.
    writeTransaction_.rollbackQuietly();  // the save's own error is the one to show
    const int failed = tasks_->locate(failedTaskId_);
    if (failed >= 0) showRow(failed);
}

void TaskEditor::discardChanges() {
    // The ID is read before reverting. A new task vanishes on revert, so showing then falls back
    // to the first task.
    const QVariant id = currentValue(Column::Id);
    TaskFields::Hold hold(*fields_);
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
    // Before the first load, there is nothing to lose.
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
    // A task that fails the rules is shown and the window stays open. saved is set only when
    // saveChanges returns, so a failed save also keeps the window and every change.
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
    // Without changes no question is asked, and the discard still rolls back any active write
    // transaction.
    if (hasUnsavedChanges() && !confirmDiscard()) return;
    runHandler([this] { discardChanges(); });
    QDialog::done(QDialog::Rejected);
}

// The window's close button: save (the default), discard, or stay.
void TaskEditor::closeEvent(QCloseEvent* event) {
    // The event is ignored first, so every early return leaves the window open; it is accepted
    // only after done.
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
            // A failed save keeps the window open with its changes.
            if (!saved) return;
        } else {
            runHandler([this] { discardChanges(); });
        }
    }
    QDialog::done(QDialog::Rejected);
    event->accept();
}

}  // namespace tavrix
