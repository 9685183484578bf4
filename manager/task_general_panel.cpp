/*
 * Builds the general panel's fields and lays them out on a four-column grid with captions and two
 * problem labels. Each field is bound to its task model column through TaskFields, which shows the
 * current row in it and submits the user's edits. The Task Type combo lists the schedule kinds
 * held in the panel's own item model. setScheduleKinds refills that model, and each item carries
 * its kind's ID under Qt::UserRole beside its caption.
 */
#include "manager/task_general_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStandardItemModel>

#include "manager/task_field_delegate.h"
#include "manager/task_fields.h"
#include "manager/win1251.h"

namespace tavrix {

// Every field is created and named before the grid places it, because fieldCaption ties each
// caption's Alt key to a field that must already exist.
TaskGeneralPanel::TaskGeneralPanel(TaskFields& fields, QWidget* parent) : QFrame(parent) {
    preparePanel(this, "generalPanel");
    scheduleKinds_ = new QStandardItemModel(this);
    scheduleKinds_->setObjectName("scheduleTypes");
    auto* nameEdit = new QLineEdit(this);
    nameEdit->setObjectName("nameEdit");
    auto* scheduleTypeCombo = new QComboBox(this);
    scheduleTypeCombo->setObjectName("scheduleTypeCombo");
    scheduleTypeCombo->setModel(scheduleKinds_);
    auto* activeCheck = new QCheckBox("Task Acti&ve", this);
    activeCheck->setObjectName("activeCheck");
    auto* firstRunEdit = new QDateEdit(this);
    firstRunEdit->setObjectName("firstRunEdit");
    auto* lastRunEdit = new QDateEdit(this);
    lastRunEdit->setObjectName("lastRunEdit");
    auto* sendEmailCheck = new QCheckBox("Send e-&mail report", this);
    sendEmailCheck->setObjectName("sendEmailCheck");

    // Columns 0 and 2 hold captions and columns 1 and 3 hold fields. Only columns 1 and 3 stretch,
    // so the captions keep their own width. The name spans columns 1 to 3, and the Last Run
    // caption has no "&", so it has no Alt key.
    auto* grid = new QGridLayout(this);
    grid->addWidget(fieldCaption("Task &Name", nameEdit, this), 0, 0);
    grid->addWidget(nameEdit, 0, 1, 1, 3);
    grid->addWidget(fieldCaption("Tas&k Type", scheduleTypeCombo, this), 1, 0);
    grid->addWidget(scheduleTypeCombo, 1, 1);
    grid->addWidget(activeCheck, 1, 3);
    grid->addWidget(fieldCaption("&First Run", firstRunEdit, this), 2, 0);
    grid->addWidget(firstRunEdit, 2, 1);
    grid->addWidget(fieldCaption("Last Run", lastRunEdit, this), 2, 2);
    grid->addWidget(lastRunEdit, 2, 3);
    // The problem labels take the cells the fields leave free: the schedule kind's sits at row 1,
    // column 2, between the combo and the active box; Last Run's sits below its field at row 3,
    // column 3, beside the e-mail box that spans columns 0 to 2.
    grid->addWidget(fields.newProblemLabel(TaskField::ScheduleKind, scheduleTypeCombo, this), 1, 2);
    grid->addWidget(sendEmailCheck, 3, 0, 1, 3);
    grid->addWidget(fields.newProblemLabel(TaskField::LastRun, lastRunEdit, this), 3, 3);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    fields.bind(nameEdit, TaskColumnId::Name);
    fields.bind(scheduleTypeCombo, TaskColumnId::ScheduleKind);
    fields.bind(activeCheck, TaskColumnId::Active);
    fields.bind(firstRunEdit, TaskColumnId::FirstRun);
    // The Last Run field is bound to the EndRun column.
    fields.bind(lastRunEdit, TaskColumnId::EndRun);
    // On for every kind of report the e-mail panel offers (SEND_EMAIL 1 to 3).
    TaskFieldDelegate::markCheckedWhenSet(sendEmailCheck);
    fields.bind(sendEmailCheck, TaskColumnId::SendEmail);
}

void TaskGeneralPanel::setScheduleKinds(const std::vector<std::pair<int32_t, std::string>>& kinds) {
    // Clearing first drops the old kinds, so each call replaces the list rather than adding to it.
    scheduleKinds_->clear();
    for (const auto& [id, name] : kinds) {
        auto* item = new QStandardItem(win1251ToUnicode(name));
        // The ID is widened to qlonglong under Qt::UserRole. For example, kind 3 becomes an item
        // that shows its converted caption and holds 3.
        item->setData(static_cast<qlonglong>(id), Qt::UserRole);
        scheduleKinds_->appendRow(item);
    }
}

}  // namespace tavrix
