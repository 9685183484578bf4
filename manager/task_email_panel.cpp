/*
 * Builds the e-mail report panel of the task editor. It lays out a grid of captioned fields whose
 * columns are tied to the task record through TaskFields, which fills them and writes user edits
 * back. The repeated password is the one field with no column: the panel keeps it, emits
 * repeatedPasswordChanged whenever its text changes, and leaves comparing it with the password to
 * callers of password() and repeatedPassword(). markMissing and enableForTask are called from
 * outside once the fields exist.
 */
#include "manager/task_email_panel.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <algorithm>
#include <utility>

#include "config/smtp_password.h"
#include "manager/display.h"
#include "manager/task_field_delegate.h"
#include "manager/task_fields.h"

namespace tavrix {

TaskEmailPanel::TaskEmailPanel(TaskFields& fields, QWidget* parent) : QFrame(parent) {
    preparePanel(this, "emailPanel");
    smtpServerEdit_ = newEdit("smtpServerEdit");
    smtpAccountEdit_ = newEdit("smtpAccountEdit");
    auto* smtpPortSpin = new QSpinBox(this);
    smtpPortSpin->setObjectName("smtpPortSpin");
    // 0 is kept in range as the "not set" state. With markNullAtMinimum below, a stored NULL shows
    // as 0, which the special text leaves blank, and choosing 0 stores NULL. Ports 1 to 65535 are
    // stored as they are.
    smtpPortSpin->setRange(0, 65535);
    smtpPortSpin->setSpecialValueText(" ");  // 0: not set
    smtpPortSpin->setToolTip("The SMTP server's port, 1 to 65535; empty when not set");
    smtpPasswordEdit_ = newEdit("smtpPasswordEdit");
    // The echo mode must be set before fields.bind. bind gives a line edit the column's length
    // limit only in Normal echo mode, so this field keeps the clear-password limit set next
    // instead of the encoded column's limit.
    smtpPasswordEdit_->setEchoMode(QLineEdit::Password);
    smtpPasswordEdit_->setMaxLength(kSmtpPasswordMaxLength);
    repeatPasswordEdit_ = newEdit("repeatPasswordEdit");
    repeatPasswordEdit_->setEchoMode(QLineEdit::Password);
    repeatPasswordEdit_->setMaxLength(kSmtpPasswordMaxLength);
    // textChanged also fires for programmatic setText, so repeatStoredPassword announces its
    // change as well.
    connect(repeatPasswordEdit_, &QLineEdit::textChanged, this, [this] { emit repeatedPasswordChanged(); });
    senderEdit_ = newEdit("senderEdit");
    recipientEdit_ = newEdit("recipientEdit");
    QLineEdit* subjectEdit = newEdit("subjectEdit");
    QLineEdit* bodyEdit = newEdit("bodyEdit");

    auto* grid = new QGridLayout(this);
    grid->addWidget(fieldCaption("SMTP:&Server", smtpServerEdit_, this), 0, 0);
    grid->addWidget(smtpServerEdit_, 0, 1);
    grid->addWidget(fieldCaption("&Port", smtpPortSpin, this), 0, 2);
    grid->addWidget(smtpPortSpin, 0, 3);
    // Below the server and its port, one field a row.
    const std::pair<const char*, QLineEdit*> rows[] = {{"&Account", smtpAccountEdit_},
                                                       {"Pass&word", smtpPasswordEdit_},
                                                       {"Repeat password", repeatPasswordEdit_},
                                                       {"Sender e-mai&l", senderEdit_},
                                                       {"&Recipient e-mail", recipientEdit_},
                                                       {"Subject starts wit&h", subjectEdit},
                                                       {"&Body starts with", bodyEdit}};
    // Row 0 holds the server and port. The seven listed fields take rows 1 to 7, each spanning
    // columns 1 to 3, so row reaches 8 for the reporting controls.
    int row = 1;
    for (const auto& [text, field] : rows) {
        grid->addWidget(fieldCaption(text, field, this), row, 0);
        grid->addWidget(field, row++, 1, 1, 3);
    }
    // Which runs are reported: SEND_EMAIL beyond on and off.
    auto* notifyCombo = new QComboBox(this);
    notifyCombo->setObjectName("notifyCombo");
    const std::pair<const char*, int> choices[] = {
        {"Never", 0}, {"Every run", 1}, {"Failures only", 2}, {"Failures and the recovery", 3}};
    // Each item's data is the stored SEND_EMAIL value. The delegate selects the item whose data
    // equals the column and writes that data back.
    for (const auto& [text, value] : choices) notifyCombo->addItem(text, static_cast<qlonglong>(value));
    notifyCombo->setToolTip("Which runs are reported; the recovery is the first success after a failure");
    auto* notifyAfterSpin = new QSpinBox(this);
    notifyAfterSpin->setObjectName("notifyAfterSpin");
    // 0 shows "the first" and, because it is marked null-at-minimum below, stores NULL. 1 to 1000
    // are stored as the failure number.
    notifyAfterSpin->setRange(0, 1000);
    notifyAfterSpin->setSpecialValueText("the first");  // 0: NULL, from the first failure
    notifyAfterSpin->setToolTip("Failures are reported from this one in a row on");
    grid->addWidget(fieldCaption("Reportin&g", notifyCombo, this), row, 0);
    grid->addWidget(notifyCombo, row, 1);
    grid->addWidget(fieldCaption("From failure in se&quence", notifyAfterSpin, this), row, 2);
    grid->addWidget(notifyAfterSpin, row++, 3);
    // Each problem label sits in the row under its control, two columns wide, and stays hidden
    // until showProblems gives it a message.
    grid->addWidget(fields.newProblemLabel(TaskField::SendEmail, notifyCombo, this), row, 0, 1, 2);
    grid->addWidget(fields.newProblemLabel(TaskField::NotifyAfterFailures, notifyAfterSpin, this), row, 2, 1,
                    2);
    // Only the text column stretches, so the port and failure-number spins keep their natural
    // width.
    grid->setColumnStretch(1, 1);

    fields.bind(smtpServerEdit_, TaskColumnId::SmtpServer);
    fields.bind(smtpAccountEdit_, TaskColumnId::SmtpAccount);
    // It is marked before binding, so the mapper's first fill of the spin already treats 0 as
    // NULL.
    TaskFieldDelegate::markNullAtMinimum(smtpPortSpin);
    fields.bind(smtpPortSpin, TaskColumnId::SmtpPort);
    TaskFieldDelegate::markPassword(smtpPasswordEdit_);
    fields.bind(smtpPasswordEdit_, TaskColumnId::SmtpPassword);
    fields.bind(senderEdit_, TaskColumnId::SenderAddress);
    fields.bind(recipientEdit_, TaskColumnId::RecipientAddress);
    fields.bind(subjectEdit, TaskColumnId::SubjectTemplate);
    fields.bind(bodyEdit, TaskColumnId::BodyTemplate);
    fields.bind(notifyCombo, TaskColumnId::SendEmail);
    TaskFieldDelegate::markNullAtMinimum(notifyAfterSpin);
    fields.bind(notifyAfterSpin, TaskColumnId::NotifyAfterFailures);
    // The panel starts hidden.
    setVisible(false);
}

QLineEdit* TaskEmailPanel::newEdit(const char* name) {
    auto* field = new QLineEdit(this);
    field->setObjectName(name);
    return field;
}

std::string TaskEmailPanel::password() const {
    return smtpPasswordEdit_->text().toStdString();
}

std::string TaskEmailPanel::repeatedPassword() const {
    return repeatPasswordEdit_->text().toStdString();
}

void TaskEmailPanel::repeatStoredPassword() {
    // Copies the clear text the bound password field shows, so an unchanged stored password
    // already matches its repetition.
    repeatPasswordEdit_->setText(smtpPasswordEdit_->text());
}

void TaskEmailPanel::markMissing(const std::vector<EntryField>& missing) {
    // The repeated field shares SmtpPassword with the password field, so both tint together.
    // Fields whose entry is absent from missing are untinted, so each call replaces the marks of
    // the previous one.
    const std::pair<QWidget*, EntryField> spots[] = {{smtpServerEdit_, EntryField::SmtpServer},
                                                     {smtpAccountEdit_, EntryField::SmtpAccount},
                                                     {smtpPasswordEdit_, EntryField::SmtpPassword},
                                                     {repeatPasswordEdit_, EntryField::SmtpPassword},
                                                     {senderEdit_, EntryField::Sender},
                                                     {recipientEdit_, EntryField::Recipient}};
    for (const auto& [field, entry] : spots)
        markFieldFailed(field, std::find(missing.begin(), missing.end(), entry) != missing.end());
}

void TaskEmailPanel::enableForTask(bool hasTask) {
    // The repeated field is not bound, so TaskFields::enable does not reach it. It follows only
    // whether there is a task.
    repeatPasswordEdit_->setEnabled(hasTask);
}

}  // namespace tavrix
