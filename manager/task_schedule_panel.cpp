/*
 * Builds the schedule part of the task editor: one frame per schedule kind, stacked in a single
 * vertical layout, each holding widgets tied to task columns through the shared TaskFields.
 * Several frames bind the same column (DATE_INTERVAL, ABSOLUTE_TIME, WEEK_DAY), and
 * showScheduleKind keeps only the frame that matches the current task visible. The monthly frame
 * also has controls that are not bound columns. Its two radio buttons write DAY_OR_WEEK through
 * onDayModeClicked, and showDayMode sets them back from the task. The sign label beside the day
 * spin is redrawn from the spin's value on each change.
 */
#include "manager/task_schedule_panel.h"

#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "common/task_kinds.h"
#include "config/config_types.h"
#include "manager/manager_application.h"
#include "manager/task_field_delegate.h"
#include "manager/task_fields.h"
#include "manager/task_model.h"

namespace tavrix {

namespace {

// Month names in list order; monthMask relies on position i being month i + 1.
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// DAY_OR_WEEK of a monthly task: a day of the month, or a weekday counted
// from the start or the end of the month.
constexpr qlonglong kDayOfMonthMode = 1;
// showDayMode checks the week-day radio only for this exact value; any other stored value shows
// day-of-month mode.
constexpr qlonglong kDayOfWeekMode = 0;
// The day box's step that stands for an empty DAY_OF_MONTH.
constexpr int kNoDayOfMonth = -29;

// A frame prepared by preparePanel under the given object name.
QFrame* newFrame(const char* name, QWidget* parent) {
    auto* frame = new QFrame(parent);
    preparePanel(frame, name);
    return frame;
}

// A named spin box limited to the closed range from minimum to maximum.
QSpinBox* newSpin(QWidget* owner, const char* name, int minimum, int maximum) {
    auto* box = new QSpinBox(owner);
    box->setObjectName(name);
    box->setRange(minimum, maximum);
    return box;
}

QTimeEdit* newTimeEdit(QWidget* owner, const char* name) {
    auto* edit = new QTimeEdit(owner);
    edit->setObjectName(name);
    // Every time field shows seconds, though the interval frame tells the user they are not used.
    edit->setDisplayFormat("HH:mm:ss");
    return edit;
}

// The items are the seven kWeekDays names in order, each carrying its index 0..6 as item data.
QComboBox* newWeekDayCombo(QWidget* owner, const char* name) {
    auto* combo = new QComboBox(owner);
    combo->setObjectName(name);
    for (int day = 0; day < 7; ++day)
        combo->addItem(QString::fromUtf8(kWeekDays[day].data(), kWeekDays[day].size()), day);
    return combo;
}

}  // namespace

TaskSchedulePanel::TaskSchedulePanel(TaskFields& fields, QWidget* parent) : QWidget(parent), fields_(fields) {
    setObjectName("schedulePanel");
    // The frames must exist before the loop below adds them; the loop's order is their
    // top-to-bottom order on screen.
    createEventFrame();
    createIntervalFrame();
    createDaysFrame();
    createWeeksFrame();
    createMonthsFrame();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QFrame* frame : {eventPanel_, intervalPanel_, daysPanel_, weeksPanel_, monthsPanel_})
        layout->addWidget(frame);
}

void TaskSchedulePanel::createEventFrame() {
    eventPanel_ = newFrame("eventPanel", this);
    auto* eventNameEdit = new QLineEdit(eventPanel_);
    eventNameEdit->setObjectName("eventNameEdit");
    auto* layout = new QFormLayout(eventPanel_);
    layout->addRow("&Event Name", eventNameEdit);
    // The problem label gets its own row under the edit, with an empty caption.
    layout->addRow(QString(), fields_.newProblemLabel(TaskField::EventName, eventNameEdit, eventPanel_));
    fields_.bind(eventNameEdit, TaskColumnId::EventName);
}

void TaskSchedulePanel::createIntervalFrame() {
    intervalPanel_ = newFrame("intervalPanel", this);
    QTimeEdit* intervalEdit = newTimeEdit(intervalPanel_, "intervalEdit");
    auto* layout = new QHBoxLayout(intervalPanel_);
    layout->addWidget(fieldCaption("In&terval (hour:min:sec)", intervalEdit, intervalPanel_));
    layout->addWidget(intervalEdit);
    layout->addWidget(new QLabel("(seconds are not used !!!)", intervalPanel_));
    layout->addStretch(1);
    fields_.bind(intervalEdit, TaskColumnId::TimeInterval);
}

void TaskSchedulePanel::createDaysFrame() {
    daysPanel_ = newFrame("daysPanel", this);
    // Day and week counts run from 1 to 60. Both count spins bind DATE_INTERVAL, which works
    // because only one of the two frames shows for a task.
    QSpinBox* dayCountSpin = newSpin(daysPanel_, "dayCountSpin", 1, 60);
    QTimeEdit* daysTimeEdit = newTimeEdit(daysPanel_, "daysTimeEdit");
    auto* layout = new QFormLayout(daysPanel_);
    layout->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    layout->addRow("In&terval (days)", dayCountSpin);
    layout->addRow("Time of &Day", daysTimeEdit);
    fields_.bind(dayCountSpin, TaskColumnId::DateInterval);
    fields_.bind(daysTimeEdit, TaskColumnId::AbsoluteTime);
}

void TaskSchedulePanel::createWeeksFrame() {
    weeksPanel_ = newFrame("weeksPanel", this);
    QSpinBox* weekCountSpin = newSpin(weeksPanel_, "weekCountSpin", 1, 60);
    QTimeEdit* weeksTimeEdit = newTimeEdit(weeksPanel_, "weeksTimeEdit");
    QComboBox* weeksWeekDayCombo = newWeekDayCombo(weeksPanel_, "weeksWeekDayCombo");
    auto* layout = new QFormLayout(weeksPanel_);
    layout->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    layout->addRow("In&terval (weeks)", weekCountSpin);
    layout->addRow("Time of &Day", weeksTimeEdit);
    layout->addRow("W&eek Day", weeksWeekDayCombo);
    layout->addRow(QString(), fields_.newProblemLabel(TaskField::WeekDay, weeksWeekDayCombo, weeksPanel_));
    // The count and time columns are shared with the days frame, and WEEK_DAY is also bound by the
    // monthly frame's week-day combo.
    fields_.bind(weekCountSpin, TaskColumnId::DateInterval);
    fields_.bind(weeksTimeEdit, TaskColumnId::AbsoluteTime);
    fields_.bind(weeksWeekDayCombo, TaskColumnId::WeekDay);
}

// Twelve check boxes in two rows of six.
QListWidget* TaskSchedulePanel::createMonthList() {
    // The items can be checked but not selected, since the flags leave out ItemIsSelectable.
    auto* monthList = new QListWidget(monthsPanel_);
    monthList->setObjectName("monthList");
    // Left-to-right flow with wrapping and Adjust resizing lays the items out in rows that re-flow
    // when the list's width changes.
    monthList->setFlow(QListView::LeftToRight);
    monthList->setWrapping(true);
    monthList->setResizeMode(QListView::Adjust);
    for (const char* month : kMonthNames) {
        auto* item = new QListWidgetItem(month, monthList);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    int widestMonth = 0;
    for (const char* month : kMonthNames)
        widestMonth = std::max(widestMonth, monthList->fontMetrics().horizontalAdvance(month));
    // Each grid cell fits the widest name plus the check indicator and 28 px of padding. For a
    // widest name of 24 px and a 13 px indicator, a cell is 65 px wide.
    const int itemWidth = widestMonth + monthList->style()->pixelMetric(QStyle::PM_IndicatorWidth) + 28;
    const int itemHeight = monthList->fontMetrics().height() + 8;
    monthList->setGridSize(QSize(itemWidth, itemHeight));
    // The height fits exactly two rows plus both frame edges and 4 px of slack, and the minimum
    // width fits six cells the same way. With scroll bars off, the twelve months fall into two
    // rows of six.
    monthList->setFixedHeight(itemHeight * 2 + 2 * monthList->frameWidth() + 4);
    monthList->setMinimumWidth(itemWidth * 6 + 2 * monthList->frameWidth() + 4);
    monthList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    monthList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return monthList;
}

void TaskSchedulePanel::createMonthsFrame() {
    monthsPanel_ = newFrame("monthsPanel", this);
    QListWidget* monthList = createMonthList();
    fields_.bind(monthList, TaskColumnId::Months);
    QTimeEdit* monthsTimeEdit = newTimeEdit(monthsPanel_, "monthsTimeEdit");
    dayOfMonthRadio_ = new QRadioButton("Day of Month", monthsPanel_);
    dayOfMonthRadio_->setObjectName("dayOfMonthRadio");
    // Day of month stays checked until showDayMode sets the mode of a task.
    dayOfMonthRadio_->setChecked(true);
    dayOfWeekRadio_ = new QRadioButton("Day of W&eek", monthsPanel_);
    dayOfWeekRadio_->setObjectName("dayOfWeekRadio");
    // Both buttons share one handler, which reads dayOfMonthRadio_ to choose the value it writes.
    connect(dayOfMonthRadio_, &QRadioButton::clicked, this, guarded([this] { onDayModeClicked(); }));
    connect(dayOfWeekRadio_, &QRadioButton::clicked, this, guarded([this] { onDayModeClicked(); }));
    // The step below -28 shows an empty day as such: the database never runs
    // a monthly task without one.
    dayOfMonthSpin_ = newSpin(monthsPanel_, "dayOfMonthSpin", kNoDayOfMonth, 28);
    dayOfMonthSpin_->setSpecialValueText("none");
    dayOfMonthSignLabel_ = new QLabel("from the start", monthsPanel_);
    dayOfMonthSignLabel_->setObjectName("dayOfMonthSignLabel");
    // The label is wide enough for its longest text, "INVALID!!!", so switching texts does not
    // resize the grid column.
    dayOfMonthSignLabel_->setMinimumWidth(
        dayOfMonthSignLabel_->fontMetrics().horizontalAdvance("INVALID!!!") + 8);
    // QSpinBox emits valueChanged for typed values and for values set from code, so the label
    // follows both.
    connect(dayOfMonthSpin_, &QSpinBox::valueChanged, this, guarded([this] { onDayOfMonthChanged(); }));
    monthsWeekDayCombo_ = newWeekDayCombo(monthsPanel_, "monthsWeekDayCombo");
    auto* grid = new QGridLayout(monthsPanel_);
    grid->addWidget(fieldCaption("Mon&th", monthList, monthsPanel_), 0, 0, Qt::AlignTop);
    grid->addWidget(monthList, 0, 1, 1, 4);
    grid->addWidget(fieldCaption("Time of &Day", monthsTimeEdit, monthsPanel_), 1, 0);
    grid->addWidget(monthsTimeEdit, 1, 1);
    grid->addWidget(dayOfMonthRadio_, 2, 0);
    grid->addWidget(dayOfWeekRadio_, 3, 0);
    grid->addWidget(dayOfMonthSpin_, 2, 1);
    grid->addWidget(dayOfMonthSignLabel_, 2, 2);
    grid->addWidget(monthsWeekDayCombo_, 3, 1);
    // Problem labels sit to the right of their fields and span the free columns; column 4
    // stretches to take the spare width.
    grid->addWidget(fields_.newProblemLabel(TaskField::Months, monthList, monthsPanel_), 1, 2, 1, 3);
    grid->addWidget(fields_.newProblemLabel(TaskField::DayOfMonth, dayOfMonthSpin_, monthsPanel_), 2, 3, 1,
                    2);
    grid->addWidget(fields_.newProblemLabel(TaskField::WeekDay, monthsWeekDayCombo_, monthsPanel_), 3, 2, 1,
                    3);
    grid->setColumnStretch(4, 1);
    fields_.bind(monthsTimeEdit, TaskColumnId::AbsoluteTime);
    // The spin is marked before it is bound; its minimum step, kNoDayOfMonth, is the one displayed
    // as "none".
    TaskFieldDelegate::markNullAtMinimum(dayOfMonthSpin_);
    fields_.bind(dayOfMonthSpin_, TaskColumnId::DayOfMonth);
    fields_.bind(monthsWeekDayCombo_, TaskColumnId::WeekDay);
}

void TaskSchedulePanel::showScheduleKind() {
    // Each frame is paired with its kind and shown only when fields_ reports that the current task
    // has that kind, so with no match every frame hides.
    const std::pair<QFrame*, ScheduleKind> frames[] = {{eventPanel_, ScheduleKind::Event},
                                                       {intervalPanel_, ScheduleKind::Interval},
                                                       {daysPanel_, ScheduleKind::Days},
                                                       {weeksPanel_, ScheduleKind::Weeks},
                                                       {monthsPanel_, ScheduleKind::Months}};
    for (const auto& [frame, kind] : frames) frame->setVisible(fields_.hasScheduleKind(kind));
}

void TaskSchedulePanel::showDayMode() {
    // The radios are set while fields_ is held, and onDayModeClicked returns early while holding,
    // so showing the mode never writes DAY_OR_WEEK back.
    TaskFields::Hold hold(fields_);
    // For example, DAY_OR_WEEK of 1 checks Day of Month and 0 checks Day of Week.
    if (intOrZero(fields_.value(TaskColumnId::DayOrWeek)) != kDayOfWeekMode)
        dayOfMonthRadio_->setChecked(true);
    else
        dayOfWeekRadio_->setChecked(true);
}

void TaskSchedulePanel::updateWeekDayChoice() {
    // Only the combo hides; the day-of-month spin and its sign label stay visible in both modes.
    monthsWeekDayCombo_->setVisible(dayOfWeekRadio_->isChecked());
}

void TaskSchedulePanel::enableForTask(bool hasTask) {
    // Only the two radio buttons are enabled or disabled here.
    dayOfMonthRadio_->setEnabled(hasTask);
    dayOfWeekRadio_->setEnabled(hasTask);
}

int TaskSchedulePanel::monthMask(const QListWidget* list) {
    int mask = 0;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked) mask += 1 << i;
    return mask;
}

void TaskSchedulePanel::onDayModeClicked() {
    // Nothing is written while fields_ is held or when there is no current task row.
    if (fields_.holding() || fields_.currentRow() < 0) return;
    fields_.setValue(TaskColumnId::DayOrWeek,
                     dayOfMonthRadio_->isChecked() ? kDayOfMonthMode : kDayOfWeekMode);
}

void TaskSchedulePanel::onDayOfMonthChanged() {
    const int value = dayOfMonthSpin_->value();
    // kNoDayOfMonth clears the label; 5 gives "from START", -3 gives "from END" and 0 gives
    // "INVALID!!!".
    dayOfMonthSignLabel_->setText(value == kNoDayOfMonth ? ""
                                  : value > 0            ? "from START"
                                  : value < 0            ? "from END"
                                                         : "INVALID!!!");
}

}  // namespace tavrix
