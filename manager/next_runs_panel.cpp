/*
 * Shows the next run times that NextRunsPreview counts for the schedule being edited. request
 * passes the schedule on, and the counted signal reaches showRuns, which keeps the list in
 * counted_ so refresh can redraw it when only the retry count changed. A failure replaces the text
 * with the message. clear stops the preview and forgets the list.
 */
#include "manager/next_runs_panel.h"

#include <QLabel>
#include <QVBoxLayout>

#include "manager/display.h"
#include "manager/manager_application.h"
#include "manager/next_runs_preview.h"
#include "manager/task_fields.h"
#include "manager/task_model.h"

namespace tavrix {

NextRunsPanel::NextRunsPanel(TaskFields& fields, QWidget* parent) : QFrame(parent), fields_(fields) {
    preparePanel(this, "nextRunsPanel");
    preview_ = new NextRunsPreview(this);
    auto* title = new QLabel("Next runs", this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    runsLabel_ = new QLabel(this);
    runsLabel_->setObjectName("nextRunsLabel");
    runsLabel_->setToolTip("The next run times of the schedule as edited, counted by the database");
    runsLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    runsLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const QFontMetrics metrics = runsLabel_->fontMetrics();
    // This leaves room for one date-time per line for kRunCount lines, plus a small margin.
    runsLabel_->setMinimumSize(metrics.horizontalAdvance("00.00.0000 00:00") + 8,
                               metrics.lineSpacing() * NextRunsPreview::kRunCount + 4);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(runsLabel_, 1);

    connect(preview_, &NextRunsPreview::counted, this,
            [this](const std::vector<DateTime>& runs) { runHandler([&] { showRuns(runs); }); });
    connect(preview_, &NextRunsPreview::failed, this,
            [this](const QString& message) { runsLabel_->setText("not counted:\n" + message); });
}

void NextRunsPanel::setConnection(const QString& databaseName, const QString& user, const QString& password) {
    preview_->setConnection(databaseName, user, password);
}

void NextRunsPanel::request(const TaskSchedule& schedule) {
    preview_->request(schedule);
}

void NextRunsPanel::clear() {
    preview_->cancel();
    // With no list kept, refresh shows nothing until the next answer.
    counted_.reset();
    runsLabel_->clear();
}

void NextRunsPanel::refresh() {
    if (counted_) showRuns(*counted_);
}

void NextRunsPanel::showRuns(const std::vector<DateTime>& runs) {
    counted_ = runs;
    QStringList lines;
    for (DateTime run : runs) lines << dateTimeDisplayText(run.days());
    // When no runs come back, an event task shows "on event" and any other task shows "never".
    // When fewer runs come back than kRunCount, the schedule ends after them, so "then never"
    // follows.
    const bool event = fields_.hasScheduleKind(ScheduleKind::Event);
    if (lines.isEmpty())
        lines << (event ? "on event" : "never");
    else if (static_cast<int>(runs.size()) < NextRunsPreview::kRunCount)
        lines << "then never";
    // A failed run is tried again; said where a run comes at all.
    const qlonglong retries = intOrZero(fields_.value(TaskColumnId::RetryCount));
    // A task that never runs gets no retry line. With three retries and at least one run, "then
    // retried up to 3 times" is added.
    if (retries > 0 && (!runs.empty() || event)) lines << QString("then retried up to %1 times").arg(retries);
    runsLabel_->setText(lines.join('\n'));
}

}  // namespace tavrix
