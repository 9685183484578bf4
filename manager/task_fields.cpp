/*
 * Ties the task editor's fields to a TaskModel row through a QDataWidgetMapper that uses
 * TaskFieldDelegate and manual submit. bind() registers a field with the mapper and connects its
 * change signal to submitEdit, so each user change is submitted at once; setValue writes one
 * column directly. The holding_ flag stops the fills caused by the mapper and the model from
 * submitting back. Problem labels made by newProblemLabel are filled by showProblems, and
 * notePresentColumns must run before enable, which reads the property it sets.
 */
#include "manager/task_fields.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDataWidgetMapper>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTimeEdit>

#include "manager/display.h"
#include "manager/manager_application.h"
#include "manager/task_field_delegate.h"
#include "manager/task_model.h"
#include "tasks/task_repository.h"

namespace tavrix {

TaskFields::TaskFields(TaskModel* tasks, QObject* parent) : QObject(parent), tasks_(tasks) {
    setObjectName("taskFields");
    mapper_ = new QDataWidgetMapper(this);
    mapper_->setObjectName("taskMapper");
    mapper_->setModel(tasks_);
    // It is parented to the mapper, so it lives as long as the mapper does.
    delegate_ = new TaskFieldDelegate(mapper_);
    mapper_->setItemDelegate(delegate_);
    // Nothing is submitted on focus loss; submitEdit submits after each change instead.
    mapper_->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    connect(mapper_, &QDataWidgetMapper::currentIndexChanged, this, [this] { emit currentRowChanged(); });
}

int TaskFields::currentRow() const {
    const int row = mapper_->currentIndex();
    // A mapper index outside the model's records counts as no row (-1), so setValue and submitEdit
    // then do nothing.
    return row >= 0 && row < tasks_->recordCount() ? row : -1;
}

QVariant TaskFields::value(TaskColumnId column) const {
    return tasks_->value(currentRow(), QLatin1String(taskColumnName(column)));
}

bool TaskFields::hasScheduleKind(ScheduleKind kind) const {
    const QVariant stored = value(TaskColumnId::ScheduleKind);
    // A NULL kind matches no kind.
    return stored.isValid() && stored.toLongLong() == storedValue(kind);
}

bool TaskFields::hasTaskKind(TaskKind kind) const {
    const QVariant stored = value(TaskColumnId::TaskType);
    return stored.isValid() && stored.toLongLong() == storedValue(kind);
}

void TaskFields::setValue(TaskColumnId column, const QVariant& value) {
    if (currentRow() < 0) return;
    // While held, submitEdit returns early, so fields refilled by the model change are not
    // submitted back.
    Hold hold(*this);
    tasks_->setValue(currentRow(), QLatin1String(taskColumnName(column)), value);
}

void TaskFields::bind(QWidget* field, TaskColumnId column) {
    // The mapper section comes from taskModelColumn. It is separate from the index in the task
    // column list that is used below for the length limit.
    const int section = taskModelColumn(column);
    const auto edited = [this] { submitEdit(); };
    if (auto* edit = qobject_cast<QLineEdit*>(field)) {
        const int i = taskColumnIndex(taskColumnName(column));
        // The password field holds the clear password, limited on its own.
        if (i >= 0 && taskColumns()[static_cast<size_t>(i)].maxLength > 0 &&
            edit->echoMode() == QLineEdit::Normal)
            edit->setMaxLength(taskColumns()[static_cast<size_t>(i)].maxLength);
        connect(edit, &QLineEdit::textEdited, this, edited);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(field)) {
        connect(text, &QPlainTextEdit::textChanged, this, edited);
    } else if (auto* spin = qobject_cast<QSpinBox*>(field)) {
        connect(spin, &QSpinBox::valueChanged, this, edited);
    } else if (auto* real = qobject_cast<QDoubleSpinBox*>(field)) {
        connect(real, &QDoubleSpinBox::valueChanged, this, edited);
    } else if (auto* time = qobject_cast<QTimeEdit*>(field)) {
        connect(time, &QTimeEdit::timeChanged, this, edited);
    } else if (auto* date = qobject_cast<QDateEdit*>(field)) {
        TaskFieldDelegate::prepareDateEdit(date);
        connect(date, &QDateEdit::dateChanged, this, edited);
    } else if (auto* check = qobject_cast<QCheckBox*>(field)) {
        connect(check, &QCheckBox::clicked, this, edited);
    } else if (auto* combo = qobject_cast<QComboBox*>(field)) {
        connect(combo, &QComboBox::activated, this, edited);
    } else if (auto* list = qobject_cast<QListWidget*>(field)) {
        connect(list, &QListWidget::itemChanged, this, edited);
    }
    // addMapping fills the field from the current row at once, so marks and preparation must come
    // before bind.
    mapper_->addMapping(field, section);
    boundFields_.emplace_back(field, section);
}

// What the user changed in a field goes into the model at once.
void TaskFields::submitEdit() {
    // Without a row there is nothing to submit. The holding check also stops a submit whose model
    // change refills fields from submitting again.
    if (holding_ || currentRow() < 0) return;
    Hold hold(*this);
    // mapper_->submit runs the delegate's setModelData for each mapped field, which writes only
    // the fields whose shown state differs from the model.
    runHandler([this] { mapper_->submit(); });
}

void TaskFields::notePresentColumns(TaskRepository& repository) {
    for (const auto& [field, section] : boundFields_)
        field->setProperty("taskColumnPresent", section >= TaskModel::LastTime ||
                                                    repository.hasColumn(static_cast<size_t>(section)));
}

void TaskFields::enable(bool hasTask) {
    for (const auto& [field, section] : boundFields_)
        field->setEnabled(hasTask && field->property("taskColumnPresent").toBool());
}

void TaskFields::showRow(int row) {
    mapper_->setCurrentIndex(row);
}

void TaskFields::clear() {
    mapper_->revert();
    // An invalid index gives invalid data, so every field shows its NULL form: empty text, the
    // minimum number, no combo item, or a blank date.
    for (const auto& [field, section] : boundFields_) delegate_->setEditorData(field, QModelIndex());
}

QLabel* TaskFields::newProblemLabel(TaskField field, QWidget* control, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName("problemLabel");
    // A long problem wraps instead of widening the fields beyond the window.
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, textColourFor(kProblemText, palette));
    label->setPalette(palette);
    label->hide();
    problemSpots_.push_back({field, control, label});
    return label;
}

QLabel* TaskFields::problemLabel(TaskField field, int which) const {
    for (const ProblemSpot& spot : problemSpots_)
        if (spot.field == field && which-- == 0) return spot.label;
    return nullptr;
}

void TaskFields::showProblems(const std::vector<TaskProblem>& problems) {
    for (const ProblemSpot& spot : problemSpots_) {
        QString message;
        for (const TaskProblem& problem : problems)
            if (problem.field == spot.field) message = QString::fromStdString(problem.message);
        // Every call resets each spot, so labels without a problem are emptied, hidden and
        // untinted.
        markFieldFailed(spot.control, !message.isEmpty());
        spot.label->setText(message);
        spot.label->setVisible(!message.isEmpty());
    }
}

QLabel* fieldCaption(const QString& text, QWidget* field, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // The buddy lets the caption's & mnemonic move focus to the field.
    label->setBuddy(field);
    return label;
}

void preparePanel(QFrame* panel, const char* name) {
    panel->setObjectName(name);
    panel->setFrameShape(QFrame::StyledPanel);
}

}  // namespace tavrix
