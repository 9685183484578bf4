/*
 * Builds the task editor's run-control fields in a grid of two fields per row, each field with its
 * caption and, where there is one, a problem label below it. These cover the time limit, retries,
 * missed runs, the exclusive group, running after another task, warnings and a webhook. Each
 * control is then bound to its task column through the TaskFields shared with the editor.
 * RunControlWindow holds the panel in a modeless dialog whose Close button only hides it, so the
 * bound controls stay alive between showings.
 */
#include "manager/task_run_control_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <climits>
#include <initializer_list>
#include <optional>
#include <utility>

#include "manager/task_field_delegate.h"
#include "manager/task_fields.h"

namespace tavrix {

namespace {

// A count or a time whose lowest value stores NULL, shown as `nullText`.
QSpinBox* newNullableSpin(QWidget* parent, const char* name, int minimum, int maximum,
                          const QString& nullText, const QString& suffix, const QString& tip) {
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(name);
    spin->setRange(minimum, maximum);
    // At its minimum, the spin box shows this text in place of the number.
    spin->setSpecialValueText(nullText);
    spin->setSuffix(suffix);
    spin->setToolTip(tip);
    TaskFieldDelegate::markNullAtMinimum(spin);
    return spin;
}

// Each item's data is its stored integer as a qlonglong, the form in which the model holds
// integers.
QComboBox* newChoice(QWidget* parent, const char* name,
                     std::initializer_list<std::pair<const char*, int>> items) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    for (const auto& [text, value] : items) combo->addItem(text, static_cast<qlonglong>(value));
    return combo;
}

}  // namespace

TaskRunControlPanel::TaskRunControlPanel(TaskFields& fields, QWidget* parent) : QFrame(parent) {
    preparePanel(this, "runControlPanel");
    using Column = TaskColumnId;
    // The minimum of 0 stands for "none" here, so a limit of zero seconds cannot be entered.
    auto* maxRun = newNullableSpin(this, "maxRunSecondsSpin", 0, INT_MAX, "none", " s",
                                   "A run still going after this long is cut off and logged as failed");
    auto* retries = newNullableSpin(this, "retryCountSpin", 0, 1000, "none", "",
                                    "A failed run is tried again up to this many times");
    // 0 is a delay of its own: the lowest value, below it, is the default.
    auto* retryDelay = newNullableSpin(this, "retryDelaySpin", -1, INT_MAX, "default (60 s)", " s",
                                       "How long a failed run waits before it is tried again");
    auto* backoff = new QDoubleSpinBox(this);
    backoff->setObjectName("retryBackoffSpin");
    // The factor has no NULL value: the lowest setting, 1.0, is an actual factor, under which
    // retries wait equally long.
    backoff->setRange(1.0, 1000.0);
    backoff->setDecimals(2);
    backoff->setSingleStep(0.5);
    backoff->setPrefix("x ");
    backoff->setToolTip(
        "Each further retry waits this many times longer than the one before, at most an hour");
    auto* retryOnTimeout = new QCheckBox("Retry &after the time limit", this);
    retryOnTimeout->setObjectName("retryOnTimeoutCheck");
    auto* lockWait = newNullableSpin(this, "lockWaitSpin", 0, 3600, "none, fail at once", " s",
                                     "How long the run waits for a row another transaction holds");
    // Item data 0 and 1 are the stored values of the two policies.
    auto* misfire = newChoice(this, "misfireCombo", {{"Run once, late", 0}, {"Skip to the next time", 1}});
    misfire->setToolTip("A run whose time passed while it could not start (service down, window closed)");
    auto* deadline = newNullableSpin(this, "startDeadlineSpin", 0, INT_MAX, "none", " min",
                                     "A run not started this long after its time is skipped");
    auto* group = new QLineEdit(this);
    group->setObjectName("exclusiveGroupEdit");
    group->setToolTip("At most one run of the tasks of this group at a time, across every service");
    // Task IDs from 0 on; the lowest value is no task.
    auto* afterTask = newNullableSpin(this, "afterTaskSpin", -1, INT_MAX, "none", "",
                                      "The ID of the task after which this one runs");
    auto* afterWhen =
        newChoice(this, "afterWhenCombo", {{"on success", 0}, {"on failure", 1}, {"either way", 2}});
    auto* warnAfter = newNullableSpin(this, "warnAfterSpin", 0, INT_MAX, "none", " s",
                                      "One notice when a run is still going after this long");
    auto* webhook = new QLineEdit(this);
    webhook->setObjectName("webhookEdit");
    webhook->setToolTip("An http or https address the notices are posted to as well");
    auto* alarmAfter = newNullableSpin(this, "alarmAfterSpin", 0, INT_MAX, "none", " min",
                                       "One alarm when the task's last success is older than this");

    auto* grid = new QGridLayout(this);
    // Two fields a row, each with its caption; a problem below the row's fields.
    int row = 0;
    // problems names the TaskField whose problem label goes below the control; nullopt gives no
    // label.
    struct Field {
        const char* caption;  // nullptr: the control needs none (a check box)
        QWidget* control;
        std::optional<TaskField> problems;
    };
    // Each call takes two grid rows: captions in columns 0 and 2, controls in 1 and 3, and the
    // problem labels on the following row, each spanning its field's two columns. For example, the
    // third call fills row 4 and puts its labels in row 5. A field without a control leaves its
    // two columns empty.
    const auto addRow = [&](const Field& left, const Field& right) {
        int column = 0;
        for (const Field& field : {left, right}) {
            if (!field.control) continue;
            if (field.caption) grid->addWidget(fieldCaption(field.caption, field.control, this), row, column);
            grid->addWidget(field.control, row, column + 1);
            if (field.problems)
                grid->addWidget(fields.newProblemLabel(*field.problems, field.control, this), row + 1, column,
                                1, 2);
            column += 2;
        }
        row += 2;
    };
    using F = TaskField;
    addRow({"&Time limit", maxRun, F::MaxRunSeconds}, {"&Lock wait", lockWait, F::LockWait});
    addRow({"Retri&es", retries, F::RetryCount}, {"Retry &delay", retryDelay, F::RetryDelay});
    addRow({"&Backoff", backoff, F::RetryBackoff}, {nullptr, retryOnTimeout, F::RetryOnTimeout});
    addRow({"&Missed runs", misfire, F::MisfirePolicy}, {"&Start deadline", deadline, F::StartDeadline});
    // The group has no problem label, and the right half of the row stays empty.
    addRow({"Exclusive &group", group, std::nullopt}, {nullptr, nullptr, std::nullopt});
    addRow({"Run after tas&k", afterTask, F::AfterTask}, {"&When", afterWhen, F::AfterWhen});
    addRow({"Wa&rn after", warnAfter, F::WarnRunSeconds}, {"Alarm a&fter", alarmAfter, F::AlarmAfterMinutes});
    addRow({"Web&hook", webhook, F::WebhookUrl}, {nullptr, nullptr, std::nullopt});
    // Only the control columns stretch, so extra width goes to the controls while the captions
    // keep their size.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    fields.bind(maxRun, Column::MaxRunSeconds);
    fields.bind(retries, Column::RetryCount);
    fields.bind(retryDelay, Column::RetryDelay);
    fields.bind(backoff, Column::RetryBackoff);
    fields.bind(retryOnTimeout, Column::RetryOnTimeout);
    fields.bind(lockWait, Column::LockWaitSeconds);
    fields.bind(misfire, Column::MisfirePolicy);
    fields.bind(deadline, Column::StartDeadline);
    fields.bind(group, Column::ExclusiveGroup);
    fields.bind(afterTask, Column::AfterTask);
    fields.bind(afterWhen, Column::AfterWhen);
    fields.bind(warnAfter, Column::WarnRunSeconds);
    fields.bind(webhook, Column::WebhookUrl);
    fields.bind(alarmAfter, Column::AlarmAfterMinutes);
}

RunControlWindow::RunControlWindow(TaskFields& fields, QWidget* editor) : QDialog(editor) {
    setObjectName("runControlWindow");
    setWindowTitle("Run Control and Notices");
    setModal(false);
    auto* close = new QPushButton("&Close", this);
    close->setObjectName("runControlCloseButton");
    // Without autoDefault, pressing Enter in a field does not press Close.
    close->setAutoDefault(false);
    // Hiding instead of closing keeps the dialog and its bound controls, so reopening shows the
    // same fields.
    connect(close, &QPushButton::clicked, this, &QDialog::hide);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new TaskRunControlPanel(fields, this));
    layout->addLayout(buttons);
}

}  // namespace tavrix
