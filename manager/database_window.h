#pragma once

#include <QDialog>
#include <QString>

#include "fb/database.h"
#include "fb/transaction.h"

namespace tavrix {

// The base of the windows bound to one database (the task editor and the log
// viewer). The window owns its connection (WIN1251, dialect 1) and the two
// transactions on it: one writes, one reads. Neither waits for a lock.
//
// Usage: create the derived window, call connectAndShow, destroy the window
// when it returns, also when it throws; destroying it rolls back what is
// still open and closes the connection.
class DatabaseWindow : public QDialog {
    Q_OBJECT

  public:
    explicit DatabaseWindow(QWidget* owner);
    ~DatabaseWindow() override;

    // Connects with the given credentials (a connection already open is closed
    // first), lets the derived window prepare its view with the argument and
    // shows the window modally; returns its result when it is closed. A
    // failing connect or prepareView throws, and the window is never shown.
    int connectAndShow(const QString& databaseName, const QString& userName, const QString& password,
                       const QString& argument);
    // The steps of connectAndShow before the window is shown.
    void connectAndPrepare(const QString& databaseName, const QString& userName, const QString& password,
                           const QString& argument);

    // Drops the connection (one whose server has gone, quietly) with what
    // was open on it, and connects again with the same credentials. Throws
    // fb::Error when the server cannot be reached.
    void reconnect();

    // What the window connected with, for a window that opens another one on
    // the same database.
    QString databaseName() const { return QString::fromStdString(database_.databaseName()); }
    QString userName() const { return QString::fromStdString(database_.user()); }
    QString password() const { return password_; }

    // Declared in their order of creation (and of destruction, reversed);
    // public so that tests can look at the transactions.
    fb::Database database_;
    fb::Transaction writeTransaction_;
    fb::Transaction readTransaction_;

  protected:
    // Fills the view once connected; the base does nothing.
    virtual void prepareView(const QString& argument);
    // The first show centres the window on its screen.
    void showEvent(QShowEvent* event) override;

  private:
    QString password_;
    bool placed_ = false;
};

}  // namespace tavrix
