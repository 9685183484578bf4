#pragma once

#include <QDialog>
#include <QFrame>

namespace tavrix {

class TaskFields;

// How a task's runs are bounded, repeated and ordered: the time limit, the
// retries of a failed run, the wait for locked rows, what happens to a run
// whose time passed while it could not start, the group whose tasks run one
// at a time, and the task this one runs after; then the notices that do not
// need the e-mail report (a warning while a run takes long, a webhook, an
// alarm when the task has not succeeded for long). A field left at its
// lowest value ("none", "default") stores NULL, the behaviour of a task
// without these columns.
// Fields by object name: maxRunSecondsSpin, retryCountSpin, retryDelaySpin,
// retryBackoffSpin, retryOnTimeoutCheck, lockWaitSpin, misfireCombo,
// startDeadlineSpin, exclusiveGroupEdit, afterTaskSpin, afterWhenCombo,
// warnAfterSpin, webhookEdit, alarmAfterSpin.
class TaskRunControlPanel : public QFrame {
    Q_OBJECT

  public:
    TaskRunControlPanel(TaskFields& fields, QWidget* parent);
};

// The panel in a window of its own beside the task editor, opened from the
// editor's "Run Control..." button: the editor's own fields use up the Alt
// keys, and these settings are seldom changed. Not modal; its fields follow
// the editor's current task like the others. Found by object name:
// runControlWindow, with runControlCloseButton.
class RunControlWindow : public QDialog {
    Q_OBJECT

  public:
    RunControlWindow(TaskFields& fields, QWidget* editor);
};

}  // namespace tavrix
