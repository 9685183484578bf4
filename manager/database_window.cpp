#include "manager/database_window.h"

#include <QScreen>
#include <QShowEvent>

namespace tavrix {

DatabaseWindow::DatabaseWindow(QWidget* owner)
    : QDialog(owner),
      TRW(FDB1, {"write", "nowait", "concurrency"}),
      TRO(FDB1, {"nowait", "read_committed", "rec_version"}),
      actionList1(new ActionList(this)) {
    FDB1.setCharset("WIN1251");
    FDB1.setSqlDialect(1);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

// The transactions roll back in their destructors, before the connection
// (declared first) is closed in its own.
DatabaseWindow::~DatabaseWindow() = default;

void DatabaseWindow::connectAndPrepare(const QString& databaseName, const QString& userName,
                                      const QString& password, const QString& argument) {
    if (FDB1.connected()) {
        if (TRW.active()) TRW.rollback();
        if (TRO.active()) TRO.rollback();
        FDB1.disconnect();
    }
    FDB1.setDatabaseName(databaseName.toStdString());
    FDB1.setUser(userName.toStdString());
    FDB1.setPassword(password.toStdString());
    password_ = password;
    FDB1.connect();
    prepareView(argument);
}

int DatabaseWindow::connectAndShow(const QString& databaseName, const QString& userName,
                                  const QString& password, const QString& argument) {
    connectAndPrepare(databaseName, userName, password, argument);
    return exec();
}

void DatabaseWindow::prepareView(const QString& argument) {
    Q_UNUSED(argument);
}

void DatabaseWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (placed_) return;
    placed_ = true;
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

}  // namespace tavrix
