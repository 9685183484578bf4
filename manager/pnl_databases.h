#pragma once

#include <QString>
#include <filesystem>
#include <memory>

#include "fb/database.h"
#include "manager/child_form.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class TDatabaseCollection;
class TDatabaseItem;
class TDataSource;
class TMemTable;

// The "Databases" tab: the database registrations of Tavrix.ini with the
// shared server name and protocol, their working windows, and the commands
// that save them, test a connection, create the scheduler tables and open
// the task editor and the log viewer of a database.
//
// The panel works on two copies of the registrations: the collection, which
// is what Save writes, and the table MT, which the grid and the registration
// dialog show and edit. Each row of MT carries the ID of its registration,
// and the table's events copy every change into the collection at once.
class TpnlDatabases : public TChildForm {
    Q_OBJECT

  public:
    // Reads Tavrix.ini beside the manager's executable.
    TpnlDatabases(QWidget* owner, QWidget* sheet);
    // Reads the given configuration file instead.
    TpnlDatabases(QWidget* owner, QWidget* sheet, const std::filesystem::path& iniFileName);
    ~TpnlDatabases() override;

    // Tavrix.ini and Script.Zql stand beside the manager's executable.
    static std::filesystem::path DefaultIniFileName();
    static QString ScriptFileName();

    void SetPanelActive(bool active) override;
    void FillFromCollection();

    // Command handlers, public so that they can be driven one by one.
    void actNewExecute();
    void actEditExecute();
    void actDeleteExecute();
    void SaveClick();
    void actTestExecute();
    void actCreateTablesExecute();
    void actTasksExecute();
    void actViewLogExecute();

    TDatabaseCollection& Collection() const { return *FCollection; }
    bool Modified() const { return FModified; }
    // Reading the file failed when the panel was created: the panel holds an
    // empty set, and saving asks before it replaces the file.
    bool ReadFailed() const { return FReadFailed; }

    // Protocol list positions: "TCP/IP", "NetBEUI", "SPX", "Local".
    static constexpr int ProtocolCount = 4;

    QLabel* lblServer;
    QLineEdit* edtServer;
    QLabel* lblProtocol;
    QComboBox* cbbProtocol;
    QTableView* DBGridEh1;
    TMemTable* MT;
    QAction* actNew;
    QAction* actEdit;
    QAction* actDelete;
    QAction* actSave;
    QAction* actTest;
    QAction* actTasks;
    QAction* actCreateTables;
    QAction* actViewLog;
    QPushButton* btnNew;
    QPushButton* btnEdit;
    QPushButton* btnDelete;
    QPushButton* btnSave;
    QPushButton* btnTest;
    QPushButton* btnCreateTables;
    QPushButton* btnTasks;
    QPushButton* btnViewLog;
    // Used by the connection test and by Create Tables: WIN1251, dialect 3.
    fb::Database FDB1;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CreateComponents();
    QAction* CreateAction(const char* name, const QString& caption, const QString& hint, const QIcon& icon,
                          void (TpnlDatabases::*handler)());
    QPushButton* CreateButton(QAction* action, const char* name);
    void FormCreate(const std::filesystem::path& iniFileName);
    void CreateWorkTimeFields();
    void OpenDBForm();

    void DataChange();
    void MTBeforePost();
    void MTBeforeDelete();
    void MTAfterScroll();
    void MTToDateChange(const QString& fieldName);
    void GridCurrentRowChanged(int row);
    void FitColumns();

    // The registration of the current row; nullptr when the row has no ID.
    TDatabaseItem* CurrentItem() const;
    // Connects FDB1 with the registration's current values.
    void ConnectFDB1(const TDatabaseItem& item);
    void SaveOverUnreadableFile();

    std::filesystem::path FFileName;
    std::unique_ptr<TDatabaseCollection> FCollection;
    bool FModified = false;
    bool FLoading = false;
    bool FReadFailed = false;
    bool FSyncingGrid = false;
};
