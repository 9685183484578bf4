/*
 * Base dialog of the manager's forms. It owns one connection, FDB1, with two transactions on it:
 * the write transaction TRW and the read transaction TRO. It also owns an action list.
 * ConnectAndPrepare (re)connects and then calls the virtual PrepareView, through which a subclass
 * loads its data; ConnectAndShow adds a modal exec.
 */
#include "manager/tfm_parent_form.h"

#include <QScreen>
#include <QShowEvent>

TfmParentForm::TfmParentForm(QWidget* owner)
    : QDialog(owner),
      TRW(FDB1, {"write", "nowait", "concurrency"}),
      TRO(FDB1, {"nowait", "read_committed", "rec_version"}),
      ActionList1(new TActionList(this)) {
    // Character set and dialect are set here, once, ahead of every connect.
    FDB1.setCharset("WIN1251");
    FDB1.setSqlDialect(1);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

// The transactions roll back in their destructors, before the connection
// (declared first) is closed in its own.
TfmParentForm::~TfmParentForm() = default;

void TfmParentForm::ConnectAndPrepare(const QString& databaseName, const QString& userName,
                                      const QString& password, const QString& argument) {
    // On a reconnect, open work in either transaction is rolled back before disconnecting, never
    // committed.
    if (FDB1.connected()) {
        if (TRW.active()) TRW.rollback();
        if (TRO.active()) TRO.rollback();
        FDB1.disconnect();
    }
    FDB1.setDatabaseName(databaseName.toStdString());
    FDB1.setUser(userName.toStdString());
    FDB1.setPassword(password.toStdString());
    FPassword = password;
    FDB1.connect();
    PrepareView(argument);
}

int TfmParentForm::ConnectAndShow(const QString& databaseName, const QString& userName,
                                  const QString& password, const QString& argument) {
    ConnectAndPrepare(databaseName, userName, password, argument);
    return exec();
}

void TfmParentForm::PrepareView(const QString& argument) {
    Q_UNUSED(argument);
}

void TfmParentForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The form is centred on its screen only on its first show; later shows keep where the user
    // moved it.
    if (FPlaced) return;
    FPlaced = true;
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}
