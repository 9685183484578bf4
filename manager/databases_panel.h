#pragma once

#include <QString>
#include <filesystem>
#include <memory>

#include "fb/database.h"
#include "manager/tab_panel.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace tavrix {

class RegistrationStore;
class Registration;
class DataSource;
class MemoryTable;

// The "Databases" tab: the database registrations of Tavrix.ini with the
// shared server name and protocol, their working windows, and the commands
// that save them, test a connection, create the scheduler tables and open
// the task editor and the log viewer of a database.
//
// The panel works on two copies of the registrations: the collection, which
// is what Save writes, and the table MT, which the grid and the registration
// dialog show and edit. Each row of MT carries the ID of its registration,
// and the table's events copy every change into the collection at once.
class DatabasesPanel : public TabPanel {
    Q_OBJECT

  public:
    // Reads Tavrix.ini beside the manager's executable.
    DatabasesPanel(QWidget* owner, QWidget* sheet);
    // Reads the given configuration file instead.
    DatabasesPanel(QWidget* owner, QWidget* sheet, const std::filesystem::path& iniFileName);
    ~DatabasesPanel() override;

    // Tavrix.ini and Script.Zql stand beside the manager's executable.
    static std::filesystem::path defaultIniFileName();
    static QString scriptFileName();

    void setPanelActive(bool active) override;
    void fillFromCollection();

    // Command handlers, public so that they can be driven one by one.
    void actNewExecute();
    void actEditExecute();
    void actDeleteExecute();
    void saveClick();
    void actTestExecute();
    void actCreateTablesExecute();
    void actTasksExecute();
    void actViewLogExecute();

    RegistrationStore& collection() const { return *collection_; }
    bool Modified() const { return modified_; }
    // Reading the file failed when the panel was created: the panel holds an
    // empty set, and saving asks before it replaces the file.
    bool readFailed() const { return readFailed_; }

    // Protocol list positions: "TCP/IP", "NetBEUI", "SPX", "Local".
    static constexpr int kProtocolCount = 4;

    QLabel* lblServer;
    QLineEdit* edtServer;
    QLabel* lblProtocol;
    QComboBox* cbbProtocol;
    QTableView* dbGridEh1;
    MemoryTable* MT;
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
    void createComponents();
    QAction* createAction(const char* name, const QString& caption, const QString& hint, const QIcon& icon,
                          void (DatabasesPanel::*handler)());
    QPushButton* createButton(QAction* action, const char* name);
    void formCreate(const std::filesystem::path& iniFileName);
    void createWorkTimeFields();
    void openDBForm();

    void dataChange();
    void mtBeforePost();
    void mtBeforeDelete();
    void mtAfterScroll();
    void mtToDateChange(const QString& fieldName);
    void gridCurrentRowChanged(int row);
    void fitColumns();

    // The registration of the current row; nullptr when the row has no ID.
    Registration* currentItem() const;
    // Connects FDB1 with the registration's current values.
    void connectFDB1(const Registration& item);
    void saveOverUnreadableFile();

    std::filesystem::path fileName_;
    std::unique_ptr<RegistrationStore> collection_;
    bool modified_ = false;
    bool loading_ = false;
    bool readFailed_ = false;
    bool syncingGrid_ = false;
};

}  // namespace tavrix
