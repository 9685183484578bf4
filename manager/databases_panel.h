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
class SaveConflictError;
class RecordTable;

// The "Databases" tab: the database registrations of Tavrix.ini with the
// shared server name and protocol, their working windows, and the commands
// that save them, test a connection, create the scheduler tables and open
// the task editor and the log viewer of a database.
//
// The panel works on two copies of the registrations: the store, which is
// what Save writes, and the record table, which the grid and the
// registration dialog show and edit. Each row of the table carries the ID of
// its registration, and the table's hooks copy every change into the store
// at once. The grid's ID column shows the registration's number in the file
// instead, which is what the service's log names.
class DatabasesPanel : public TabPanel {
    Q_OBJECT

  public:
    // Reads the Tavrix.ini of defaultIniFileName().
    DatabasesPanel(QWidget* owner, QWidget* sheet);
    // Reads the given configuration file instead.
    DatabasesPanel(QWidget* owner, QWidget* sheet, const std::filesystem::path& iniFileName);
    ~DatabasesPanel() override;

    // Script.Zql stands beside the manager's executable, and Tavrix.ini too
    // unless the manager is installed (file_layout.h).
    static std::filesystem::path defaultIniFileName();
    static QString scriptFileName();

    void setPanelActive(bool active) override;
    void fillFromStore();

    // Command handlers, public so that they can be driven one by one.
    void addRegistration();
    void editRegistration();
    void deleteRegistration();
    void save();
    void testConnection();
    void createTables();
    void openTaskEditor();
    void openLogViewer();

    RegistrationStore& store() const { return *store_; }
    bool modified() const { return modified_; }
    // Reading the file failed when the panel was created: the panel holds an
    // empty set, and saving asks before it replaces the file.
    bool readFailed() const { return readFailed_; }

    // The warning when another program saved clashing changes meanwhile.
    static constexpr const char* kSaveConflictText =
        "The settings were not saved: another program changed the same settings since they were read.";

    // What the connection test adds to its "Success!".
    static constexpr const char* kTablesThereText = "The scheduler's tables are there.";
    static constexpr const char* kNoTablesText =
        "The scheduler's tables are not there yet: create them with Create Tables.";

    // Protocol list positions: "TCP/IP", "NetBEUI", "SPX", "Local".
    static constexpr int kProtocolCount = 4;

    // The controls, public so that tests can fill and press them.
    QLabel* serverLabel_;
    QLineEdit* serverEdit_;
    QLabel* protocolLabel_;
    QComboBox* protocolCombo_;
    QTableView* registrationGrid_;
    RecordTable* registrations_;
    QAction* newAction_;
    QAction* editAction_;
    QAction* deleteAction_;
    QAction* saveAction_;
    QAction* testAction_;
    QAction* tasksAction_;
    QAction* createTablesAction_;
    QAction* viewLogAction_;
    QPushButton* newButton_;
    QPushButton* editButton_;
    QPushButton* deleteButton_;
    QPushButton* saveButton_;
    QPushButton* testButton_;
    QPushButton* createTablesButton_;
    QPushButton* tasksButton_;
    QPushButton* viewLogButton_;
    // Used by the connection test and by Create Tables: WIN1251, dialect 3.
    fb::Database database_;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void insertRegistration();
    void checkServerName() const;
    template <typename Window>
    void openDatabaseWindow();
    void createComponents();
    void openStore(const std::filesystem::path& iniFileName);
    void createSettingFields();
    void editCurrentRecord();

    // The table's hooks and the server fields' handler.
    void onServerChanged();
    void storeCurrentRecord();
    void removeCurrentRegistration();
    void onCurrentRecordChanged();
    void keepWorkTimeOrdered(const QString& fieldName);
    void onGridRowChanged(int row);
    void fitColumns();

    // The registration of the current row; nullptr when the row has no ID.
    Registration* currentRegistration() const;
    // Connects database_ with the registration's current values.
    void connectTo(const Registration& item);
    bool hasSchedulerTables();
    void saveOverUnreadableFile();
    void offerToReadAgain(const SaveConflictError& conflict);

    std::filesystem::path fileName_;
    std::unique_ptr<RegistrationStore> store_;
    bool modified_ = false;
    bool loading_ = false;
    bool readFailed_ = false;
    bool syncingGrid_ = false;
};

}  // namespace tavrix
