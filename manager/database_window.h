#pragma once

#include <QDialog>
#include <QList>
#include <QSize>
#include <QString>

#include "fb/database.h"
#include "fb/transaction.h"

class QAction;

namespace tavrix {

// The command list of a form: the actions that its buttons, menus and keys
// run, with the size of their pictures.
class ActionList : public QObject {
    Q_OBJECT

  public:
    explicit ActionList(QObject* parent) : QObject(parent) {}
    void add(QAction* action) { actions_ << action; }
    const QList<QAction*>& actions() const { return actions_; }
    // The picture list's size (ImageList1).
    QSize imageSize{24, 24};

  private:
    QList<QAction*> actions_;
};

// The base of the windows bound to one database (the task editor and the log
// viewer). The form owns its connection FDB1 (WIN1251, dialect 1) and the two
// transactions on it: TRW writes, TRO reads. Neither waits for a lock.
//
// Usage: create the derived form, call connectAndShow, destroy the form when
// it returns, also when it throws; destroying it rolls back what is still
// open and closes the connection.
class DatabaseWindow : public QDialog {
    Q_OBJECT

  public:
    explicit DatabaseWindow(QWidget* owner);
    ~DatabaseWindow() override;

    // Connects with the given credentials (a connection already open is closed
    // first), lets the derived form prepare its view with the argument and
    // shows the form modally; returns its result when it is closed. A failing
    // connect or prepareView throws, and the form is never shown.
    int connectAndShow(const QString& databaseName, const QString& userName, const QString& password,
                       const QString& argument);
    // The steps of connectAndShow before the form is shown.
    void connectAndPrepare(const QString& databaseName, const QString& userName, const QString& password,
                           const QString& argument);

    // What the form connected with, for a window that opens another one on
    // the same database.
    QString databaseName() const { return QString::fromStdString(FDB1.databaseName()); }
    QString userName() const { return QString::fromStdString(FDB1.user()); }
    QString password() const { return password_; }

    // Components, in their order of creation (and of destruction, reversed).
    fb::Database FDB1;
    fb::Transaction TRW;
    fb::Transaction TRO;
    ActionList* actionList1;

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
