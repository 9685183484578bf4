#pragma once

#include <QWidget>

class QComboBox;
class QFrame;
class QLabel;
class QListWidget;
class QRadioButton;
class QSpinBox;

namespace tavrix {

class TaskFields;

// When the task runs, one frame for each schedule kind of which only the
// current task's shows: the event's name; the interval; every n days; every
// n weeks on a week day; in chosen months on a day of the month or a week
// day counted from the month's start or end.
// Frames by object name: eventPanel, intervalPanel, daysPanel, weeksPanel,
// monthsPanel. Fields: eventNameEdit; intervalEdit; dayCountSpin,
// daysTimeEdit; weekCountSpin, weeksTimeEdit, weeksWeekDayCombo; monthList,
// monthsTimeEdit, dayOfMonthRadio, dayOfWeekRadio, dayOfMonthSpin (with
// dayOfMonthSignLabel), monthsWeekDayCombo.
class TaskSchedulePanel : public QWidget {
    Q_OBJECT

  public:
    TaskSchedulePanel(TaskFields& fields, QWidget* parent);

    // Shows the frame of the current task's schedule kind only.
    void showScheduleKind();
    // Checks the day mode (day of month or day of week) of the current task.
    void showDayMode();
    // Shows the week-day choice of a monthly task only in week-day mode.
    void updateWeekDayChoice();
    // The controls that are no field of their own follow whether there is a
    // task.
    void enableForTask(bool hasTask);

    // The months checked in the list: bit i is month i + 1.
    static int monthMask(const QListWidget* list);

  private:
    void createEventFrame();
    void createIntervalFrame();
    void createDaysFrame();
    void createWeeksFrame();
    void createMonthsFrame();
    QListWidget* createMonthList();
    void onDayModeClicked();
    void onDayOfMonthChanged();

    TaskFields& fields_;
    QFrame* eventPanel_;
    QFrame* intervalPanel_;
    QFrame* daysPanel_;
    QFrame* weeksPanel_;
    QFrame* monthsPanel_;
    QRadioButton* dayOfMonthRadio_;
    QRadioButton* dayOfWeekRadio_;
    QSpinBox* dayOfMonthSpin_;
    QLabel* dayOfMonthSignLabel_;
    QComboBox* monthsWeekDayCombo_;
};

}  // namespace tavrix
