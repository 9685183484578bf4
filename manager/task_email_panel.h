#pragma once

#include <QFrame>
#include <string>
#include <vector>

#include "tasks/task_rules.h"

class QLineEdit;

namespace tavrix {

class TaskFields;

// The e-mail report of a task: the SMTP server, its port and account, the
// password typed twice, the addresses and the beginnings of the subject and
// the body. The password is stored encoded and shown in clear.
// Which runs it reports (SEND_EMAIL: every run, failures only, or failures
// and the first success after one) and from which failure in a row on.
// Fields by object name: smtpServerEdit, smtpPortSpin, smtpAccountEdit,
// smtpPasswordEdit, repeatPasswordEdit, senderEdit, recipientEdit,
// subjectEdit, bodyEdit, notifyCombo, notifyAfterSpin.
class TaskEmailPanel : public QFrame {
    Q_OBJECT

  public:
    TaskEmailPanel(TaskFields& fields, QWidget* parent);

    // The password as typed, and its repetition.
    std::string password() const;
    std::string repeatedPassword() const;
    // The repetition starts as the task's stored password.
    void repeatStoredPassword();
    // Tints the fields of the missing entries, and gives the others their
    // colour back.
    void markMissing(const std::vector<EntryField>& missing);
    // The controls that are no field of their own follow whether there is a
    // task.
    void enableForTask(bool hasTask);

  signals:
    void repeatedPasswordChanged();

  private:
    QLineEdit* newEdit(const char* name);

    QLineEdit* smtpServerEdit_;
    QLineEdit* smtpAccountEdit_;
    QLineEdit* smtpPasswordEdit_;
    QLineEdit* repeatPasswordEdit_;
    QLineEdit* senderEdit_;
    QLineEdit* recipientEdit_;
};

}  // namespace tavrix
