#pragma once

#include <QDialog>
#include <QList>
#include <QSize>
#include <QString>

#include "fb/database.h"
#include "fb/transaction.h"

class QAction;

// The command list of a form: the actions that its buttons, menus and keys
// run, with the size of their pictures.
class TActionList : public QObject {
    Q_OBJECT

  public:
    explicit TActionList(QObject* parent) : QObject(parent) {}
    void Add(QAction* action) { FActions << action; }
    const QList<QAction*>& Actions() const { return FActions; }
    // The picture list's size (ImageList1).
    QSize ImageSize{24, 24};

  private:
    QList<QAction*> FActions;
};

// The base of the windows bound to one database (the task editor and the log
// viewer). The form owns its connection FDB1 (WIN1251, dialect 1) and the two
// transactions on it: TRW writes, TRO reads. Neither waits for a lock.
//
// Usage: create the derived form, call ConnectAndShow, destroy the form when
// it returns, also when it throws; destroying it rolls back what is still
// open and closes the connection.
class TfmParentForm : public QDialog {
    Q_OBJECT

  public:
    explicit TfmParentForm(QWidget* owner);
    ~TfmParentForm() override;

    // Connects with the given credentials (a connection already open is closed
    // first), lets the derived form prepare its view with the argument and
    // shows the form modally; returns its result when it is closed. A failing
    // connect or PrepareView throws, and the form is never shown.
    int ConnectAndShow(const QString& databaseName, const QString& userName, const QString& password,
                       const QString& argument);
    // The steps of ConnectAndShow before the form is shown.
    void ConnectAndPrepare(const QString& databaseName, const QString& userName, const QString& password,
                           const QString& argument);

    // What the form connected with, for a window that opens another one on
    // the same database.
    QString DatabaseName() const { return QString::fromStdString(FDB1.databaseName()); }
    QString UserName() const { return QString::fromStdString(FDB1.user()); }
    QString Password() const { return FPassword; }

    // Components, in their order of creation (and of destruction, reversed).
    fb::Database FDB1;
    fb::Transaction TRW;
    fb::Transaction TRO;
    TActionList* ActionList1;

  protected:
    // Fills the view once connected; the base does nothing.
    virtual void PrepareView(const QString& argument);
    // The first show centres the window on its screen.
    void showEvent(QShowEvent* event) override;

  private:
    QString FPassword;
    bool FPlaced = false;
};
