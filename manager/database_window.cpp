/*
 * Gives a dialog its own database connection with a write transaction and a read transaction,
 * reconnects on request, and centres the dialog once when first shown. connectAndShow runs
 * connectAndPrepare first, then shows the dialog modally. connectAndPrepare closes any open
 * connection, stores the credentials, connects, and lets the derived prepareView fill the view.
 */
#include "manager/database_window.h"

#include <QShowEvent>

#include "manager/display.h"

namespace tavrix {

DatabaseWindow::DatabaseWindow(QWidget* owner)
    : QDialog(owner),
      writeTransaction_(database_, {"write", "nowait", "concurrency"}),
      readTransaction_(database_, {"nowait", "read_committed", "rec_version"}) {
    database_.setCharset("WIN1251");
    database_.setSqlDialect(1);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

// The transactions roll back in their destructors, before the connection
// (declared first) is closed in its own.
DatabaseWindow::~DatabaseWindow() = default;

void DatabaseWindow::connectAndPrepare(const QString& databaseName, const QString& userName,
                                       const QString& password, const QString& argument) {
    if (database_.connected()) {
        // Open transactions are rolled back before the disconnect; the connect below then uses the
        // new credentials.
        if (writeTransaction_.active()) writeTransaction_.rollback();
        if (readTransaction_.active()) readTransaction_.rollback();
        database_.disconnect();
    }
    database_.setDatabaseName(databaseName.toStdString());
    database_.setUser(userName.toStdString());
    database_.setPassword(password.toStdString());
    password_ = password;
    database_.connect();
    prepareView(argument);
}

void DatabaseWindow::reconnect() {
    // Quiet rollbacks let the reconnect go ahead even when the old server connection is already
    // gone.
    writeTransaction_.rollbackQuietly();
    readTransaction_.rollbackQuietly();
    database_.disconnect();
    database_.connect();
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
    fitIntoScreen(this);
}

}  // namespace tavrix
