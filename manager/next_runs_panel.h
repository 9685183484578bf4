#pragma once

#include <QFrame>
#include <optional>
#include <vector>

#include "common/date_time.h"
#include "tasks/task_repository.h"

class QLabel;

namespace tavrix {

class NextRunsPreview;
class TaskFields;

// Beside the schedule, when the task runs next as edited (saved or not),
// counted by the database: "never" when it never runs again, "on event" for
// an event task, and "then retried up to N times" for a task that retries a
// failed run. The runs are shown in the label "nextRunsLabel".
class NextRunsPanel : public QFrame {
    Q_OBJECT

  public:
    NextRunsPanel(TaskFields& fields, QWidget* parent);

    // The database that counts.
    void setConnection(const QString& databaseName, const QString& user, const QString& password);
    // Counts the schedule anew; the old runs stay until the answer.
    void request(const TaskSchedule& schedule);
    // No task: nothing counted, nothing shown.
    void clear();
    // Shows the runs counted last again, for a change that needs no count
    // (the retries).
    void refresh();

  private:
    void showRuns(const std::vector<DateTime>& runs);

    TaskFields& fields_;
    NextRunsPreview* preview_;
    QLabel* runsLabel_;
    std::optional<std::vector<DateTime>> counted_;  // the last answer, nothing before one
};

}  // namespace tavrix
