#include "manager/databases_panel.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <system_error>
#include <type_traits>

#include "common/errors.h"
#include "fb/error.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "config/file_layout.h"
#include "config/file_lock.h"
#include "config/registration_store.h"
#include "manager/commands.h"
#include "manager/display.h"
#include "manager/log_viewer.h"
#include "manager/manager_application.h"
#include "manager/record_table.h"
#include "platform/service_manager.h"
#include "platform/service_status.h"
#include "manager/registration_dialog.h"
#include "manager/tab_order.h"
#include "manager/task_editor.h"
#include "manager/wait_cursor.h"
#include "schema/schema_installer.h"
#include "tasks/scheduler_tables.h"

namespace tavrix {

namespace {

namespace fs = std::filesystem;

constexpr char kIdField[] = "ID";
constexpr char kScriptName[] = "Script.Zql";

const char* const kProtocolCaptions[DatabasesPanel::kProtocolCount] = {"TCP/IP", "NetBEUI", "SPX", "Local"};

// The list position of a protocol; -1 (no selection) for a name that the
// file reader did not recognise.
int protocolIndex(DbProtocol protocol) {
    return isValidDbProtocol(protocol) ? static_cast<int>(protocol) : -1;
}

// Without a selection the protocol stays unrecognised, and saving keeps the
// name that the file holds.
DbProtocol protocolAt(int index) {
    return index >= 0 && index < DatabasesPanel::kProtocolCount ? static_cast<DbProtocol>(index)
                                                                : kInvalidDbProtocol;
}

QString toQString(const std::string& value) {
    return QString::fromStdString(value);
}

// Opens a window bound to the registration's database, modally; the window
// is destroyed when it closes, and also when connecting or preparing its
// view fails, whose error then propagates.
template <typename Window>
void showDatabaseWindow(QWidget* owner, const Registration& registration, const MailDefaultsGiven& mail) {
    Window window(owner);
    if constexpr (std::is_same_v<Window, TaskEditor>) window.setMailDefaults(mail);
    window.connectAndShow(toQString(registration.fullPath()), toQString(registration.login()),
                          toQString(registration.password()), QString());
}

std::string toStdString(const QVariant& value) {
    return value.toString().toStdString();
}

// A time field as a time of day; an empty field is 00:00.
DateTime timeOf(const QVariant& value) {
    return DateTime(value.isValid() ? value.toDouble() : 0.0);
}

// The grid's view of the registrations: the ID column shows the number the
// registration has in Tavrix.ini and in the service's log ("Database_<n>"),
// which stays the same each time the tab is entered, instead of the list's
// internal key.
class RegistrationNumbers : public QIdentityProxyModel {
  public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override {
        if (index.column() == 0 && (role == Qt::DisplayRole || role == Qt::ToolTipRole))
            return QString::number(index.row());
        return QIdentityProxyModel::data(index, role);
    }
};

// Disconnects a connection when the scope ends, however it ends.
class DisconnectGuard {
  public:
    explicit DisconnectGuard(fb::Database& database) : database_(database) {}
    ~DisconnectGuard() {
        try {
            if (database_.connected()) database_.disconnect();
        } catch (const std::exception&) {
            // The command's own outcome is what the user needs to see.
        }
    }
    DisconnectGuard(const DisconnectGuard&) = delete;
    DisconnectGuard& operator=(const DisconnectGuard&) = delete;

  private:
    fb::Database& database_;
};

// A file name beside the configuration file that does not exist: the empty
// set that stands in for an unreadable file is kept there until it is saved.
fs::path unusedFileNameBeside(const fs::path& fileName) {
    for (;;) {
        fs::path candidate = fileName;
        candidate += ".unsaved-" + std::to_string(QRandomGenerator::global()->generate());
        std::error_code error;
        if (!fs::exists(candidate, error) && !error) return candidate;
    }
}

}  // namespace

DatabasesPanel::DatabasesPanel(QWidget* owner, QWidget* sheet)
    : DatabasesPanel(owner, sheet, defaultIniFileName()) {}

DatabasesPanel::DatabasesPanel(QWidget* owner, QWidget* sheet, const fs::path& iniFileName)
    : TabPanel(owner, sheet) {
    createComponents();
    openStore(iniFileName);
}

// The store goes with the panel; nothing is saved.
DatabasesPanel::~DatabasesPanel() = default;

// Where the service reads it: beside the program, or in /etc/tavrix when installed.
fs::path DatabasesPanel::defaultIniFileName() {
    return fileLayoutFor(fs::path(QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString())).iniFile();
}

// Beside the executable, where the build and the installation put it: a
// script in whatever directory the manager was started from is never run.
QString DatabasesPanel::scriptFileName() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(kScriptName);
}

void DatabasesPanel::createComponents() {
    setObjectName("databasesPanel");
    setMinimumSize(500, 254);

    QFont bold = font();
    bold.setBold(true);
    serverLabel_ = new QLabel("Firebird &Server Name", this);
    serverLabel_->setObjectName("serverLabel");
    serverLabel_->setFont(bold);
    serverEdit_ = new QLineEdit(this);
    serverEdit_->setObjectName("serverEdit");
    // Room for a host with its port.
    serverEdit_->setMinimumWidth(serverEdit_->fontMetrics().horizontalAdvance("localhost/3999") + 24);
    protocolLabel_ = new QLabel("Pr&otocol", this);
    protocolLabel_->setObjectName("protocolLabel");
    protocolLabel_->setFont(bold);
    protocolCombo_ = new QComboBox(this);
    protocolCombo_->setObjectName("protocolCombo");
    for (const char* caption : kProtocolCaptions) protocolCombo_->addItem(caption);
    protocolCombo_->setCurrentIndex(0);
    serverLabel_->setBuddy(serverEdit_);
    protocolLabel_->setBuddy(protocolCombo_);
    connect(serverEdit_, &QLineEdit::textChanged, this, guarded([this] { onServerChanged(); }));
    connect(protocolCombo_, &QComboBox::currentIndexChanged, this, guarded([this] { onServerChanged(); }));

    registrations_ = new RecordTable(this);
    registrations_->setObjectName("registrations");
    registrations_->addField({kIdField, RecordTable::FieldType::Integer, 0, "ID", true, {}});
    registrations_->addField(
        {kDatabasePathField, RecordTable::FieldType::Text, 500, "Database Path", true, {}});
    registrations_->addField({kLoginField, RecordTable::FieldType::Text, 64, "Login", true, {}});
    registrations_->addField({kPasswordField, RecordTable::FieldType::Text, 64, "Password", false, {}});
    registrations_->beforePost = [this] { storeCurrentRecord(); };
    registrations_->afterPost = [this] { onCurrentRecordChanged(); };
    registrations_->afterMove = [this] { onCurrentRecordChanged(); };
    registrations_->beforeDelete = [this] { removeCurrentRegistration(); };

    registrationGrid_ = new QTableView(this);
    registrationGrid_->setObjectName("registrationGrid");
    auto* numbers = new RegistrationNumbers(registrationGrid_);
    numbers->setSourceModel(registrations_);
    registrationGrid_->setModel(numbers);
    registrationGrid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    registrationGrid_->setSelectionMode(QAbstractItemView::SingleSelection);
    registrationGrid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    registrationGrid_->setAlternatingRowColors(true);
    registrationGrid_->setWordWrap(false);
    registrationGrid_->setTabKeyNavigation(false);
    registrationGrid_->verticalHeader()->setVisible(false);
    registrationGrid_->verticalHeader()->setDefaultSectionSize(registrationGrid_->fontMetrics().height() + 6);
    QHeaderView* header = registrationGrid_->horizontalHeader();
    header->setHighlightSections(false);
    // The path takes what ID and Login leave of the grid's width.
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setMinimumSectionSize(48);
    connect(registrations_, &QAbstractItemModel::rowsInserted, this, [this] { fitColumns(); });
    connect(registrations_, &QAbstractItemModel::dataChanged, this, [this] { fitColumns(); });
    connect(registrations_, &QAbstractItemModel::modelReset, this, [this] { fitColumns(); });
    registrationGrid_->installEventFilter(this);
    registrationGrid_->viewport()->installEventFilter(this);
    connect(registrationGrid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { runHandler([&] { onGridRowChanged(current.row()); }); });

    const auto icon = [this](QStyle::StandardPixmap pixmap) { return style()->standardIcon(pixmap); };
    newAction_ = createCommand(this, "newAction", icon(QStyle::SP_FileIcon), "&New", "Register New Database",
                               &DatabasesPanel::addRegistration);
    editAction_ = createCommand(this, "editAction", icon(QStyle::SP_FileDialogDetailedView), "&Edit",
                                "Edit Database Registration", &DatabasesPanel::editRegistration);
    deleteAction_ = createCommand(this, "deleteAction", icon(QStyle::SP_TrashIcon), "&Delete",
                                  "Delete Database Registration", &DatabasesPanel::deleteRegistration);
    saveAction_ = createCommand(this, "saveAction", icon(QStyle::SP_DialogSaveButton), "Sa&ve",
                                "Save Settings (Ctrl+S)", &DatabasesPanel::save);
    saveAction_->setShortcut(QKeySequence::Save);
    saveAction_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(saveAction_);
    testAction_ = createCommand(this, "testAction", icon(QStyle::SP_DialogApplyButton), "Connection Test", {},
                                &DatabasesPanel::testConnection);
    createTablesAction_ = createCommand(this, "createTablesAction", icon(QStyle::SP_FileDialogNewFolder),
                                        "Create Tables", {}, &DatabasesPanel::createTables);
    tasksAction_ = createCommand(this, "tasksAction", icon(QStyle::SP_FileDialogContentsView), "Edit Tasks",
                                 {}, &DatabasesPanel::openTaskEditor);
    viewLogAction_ = createCommand(this, "viewLogAction", icon(QStyle::SP_FileDialogInfoView), "View Log", {},
                                   &DatabasesPanel::openLogViewer);
    newButton_ = createActionButton(newAction_, "newButton", this);
    editButton_ = createActionButton(editAction_, "editButton", this);
    deleteButton_ = createActionButton(deleteAction_, "deleteButton", this);
    saveButton_ = createActionButton(saveAction_, "saveButton", this);
    testButton_ = createActionButton(testAction_, "testButton", this);
    createTablesButton_ = createActionButton(createTablesAction_, "createTablesButton", this);
    tasksButton_ = createActionButton(tasksAction_, "tasksButton", this);
    viewLogButton_ = createActionButton(viewLogAction_, "viewLogButton", this);

    // Top strip: server and Save; protocol and New, Edit, Delete; then the
    // commands on the selected database.
    auto* strip = new QGridLayout;
    strip->setHorizontalSpacing(6);
    strip->setVerticalSpacing(4);
    strip->addWidget(serverLabel_, 0, 0);
    strip->addWidget(serverEdit_, 0, 1, 1, 2);
    strip->addWidget(saveButton_, 0, 3, Qt::AlignRight);
    strip->addWidget(protocolLabel_, 1, 0);
    strip->addWidget(protocolCombo_, 1, 1);
    auto* registration = new QHBoxLayout;
    registration->setSpacing(4);
    for (QPushButton* button : {newButton_, editButton_, deleteButton_}) registration->addWidget(button);
    strip->addLayout(registration, 1, 3);
    auto* database = new QHBoxLayout;
    database->setSpacing(4);
    for (QPushButton* button : {testButton_, createTablesButton_, tasksButton_, viewLogButton_})
        database->addWidget(button);
    database->addStretch(1);
    strip->addLayout(database, 2, 0, 1, 4);
    strip->setColumnStretch(2, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(6);
    layout->addLayout(strip);
    layout->addWidget(registrationGrid_, 1);

    chainTabOrder({serverEdit_, saveButton_, protocolCombo_, newButton_, editButton_, deleteButton_,
                   testButton_, createTablesButton_, tasksButton_, viewLogButton_, registrationGrid_});
}

// An unreadable file is reported once; the panel then goes on
// with an empty set kept under another name, so that nothing is written over
// the file unless the administrator confirms it when saving.
void DatabasesPanel::openStore(const fs::path& iniFileName) {
    fileName_ = iniFileName;
    try {
        store_ = std::make_unique<RegistrationStore>(fileName_);
    } catch (const std::exception& error) {
        readFailed_ = true;
        ManagerApplication::showException(std::runtime_error(
            std::string(error.what()) + "\n\nThe list of databases starts empty. Saving it replaces " +
            fileName_.string() + " only after you confirm it."));
        store_ = std::make_unique<RegistrationStore>(unusedFileNameBeside(fileName_));
    }
    store_->setSyncItems(true);
    createSettingFields();
    registrations_->open();
    onCurrentRecordChanged();
}

// The hidden fields the registration dialog edits besides path, user and
// password: whether tasks keep their connections, the days of run history
// the service keeps, and the working windows.
void DatabasesPanel::createSettingFields() {
    registrations_->addField({kKeepConnectedField, RecordTable::FieldType::Integer, 0, {}, false, {}});
    registrations_->addField({kKeepLogDaysField, RecordTable::FieldType::Integer, 0, {}, false, {}});
    registrations_->addField({kMaxParallelRunsField, RecordTable::FieldType::Integer, 0, {}, false, {}});
    registrations_->addField({kSqlDialectField, RecordTable::FieldType::Integer, 0, {}, false, {}});
    registrations_->addField({kCharsetField, RecordTable::FieldType::Text, 0, {}, false, {}});
    for (int day = 0; day < 7; ++day) {
        for (const bool start : {true, false}) {
            registrations_->addField({workTimeField(day, start),
                                      RecordTable::FieldType::DateTime,
                                      0,
                                      {},
                                      false,
                                      [this](const QString& name) { keepWorkTimeOrdered(name); }});
        }
    }
}

void DatabasesPanel::setPanelActive(bool active) {
    TabPanel::setPanelActive(active);
    if (active) {
        fillFromStore();
        return;
    }
    registrations_->postPending();
    if (modified_) {
        // Save keeps the changes, Discard drops them, Cancel stays on the tab.
        const int answer =
            QMessageBox::warning(this, "Warning", "Changes are not saved! Exit anyway?",
                                 QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Cancel);
        if (answer == QMessageBox::Cancel) throw SilentAbort();
        if (answer == QMessageBox::Save) {
            save();
            if (modified_) throw SilentAbort();  // not saved: the tab stays
            return;
        }
    }
    // Drops every unsaved change: the document in memory holds the last save.
    store_->loadData();
}

void DatabasesPanel::fillFromStore() {
    loading_ = true;
    try {
        serverEdit_->setText(toQString(store_->server()));
        protocolCombo_->setCurrentIndex(protocolIndex(store_->protocol()));
        if (!registrations_->isOpen()) registrations_->open();
        registrations_->cancel();
        registrations_->clear();
        for (int i = 0; i < store_->count(); ++i) {
            const Registration& item = store_->at(i);
            registrations_->insert();
            registrations_->setValue(kIdField, item.id());
            registrations_->setValue(kDatabasePathField, toQString(item.dbPath()));
            registrations_->setValue(kLoginField, toQString(item.login()));
            registrations_->setValue(kPasswordField, toQString(item.password()));
            registrations_->setValue(kKeepConnectedField, item.keepConnected() ? 1 : 0);
            registrations_->setValue(kKeepLogDaysField, item.keepLogDays());
            registrations_->setValue(kMaxParallelRunsField, item.maxParallelRuns());
            registrations_->setValue(kSqlDialectField, item.sqlDialect());
            registrations_->setValue(kCharsetField, toQString(item.charset()));
            for (int day = 0; day < 7; ++day) {
                const TimeInterval window = getWorkTime(item, day);
                registrations_->setValue(workTimeField(day, true), window.timeFrom.days());
                registrations_->setValue(workTimeField(day, false), window.timeTo.days());
            }
            registrations_->post();
        }
        if (!registrations_->isEmpty()) registrations_->moveTo(0);
        onCurrentRecordChanged();
    } catch (...) {
        loading_ = false;
        throw;
    }
    loading_ = false;
    modified_ = false;
}

void DatabasesPanel::onServerChanged() {
    if (loading_) return;
    store_->setServer(serverEdit_->text().toStdString());
    store_->setProtocol(protocolAt(protocolCombo_->currentIndex()));
    store_->setSyncItems(true);
    modified_ = true;
}

Registration* DatabasesPanel::currentRegistration() const {
    const QVariant id = registrations_->value(kIdField);
    return id.isValid() ? store_->findById(id.toInt()) : nullptr;
}

void DatabasesPanel::storeCurrentRecord() {
    // An empty path would end the list when the file is read, hiding every
    // registration saved after it.
    if (registrations_->value(kDatabasePathField).toString().trimmed().isEmpty())
        throw UserError("Enter the database path: a registration without one cannot be stored.");
    if (!registrations_->value(kIdField).isValid()) registrations_->setValue(kIdField, store_->add().id());
    if (!registrations_->modified()) return;
    Registration* item = currentRegistration();
    if (!item)
        throw UserError("The registration with ID " + toStdString(registrations_->value(kIdField)) +
                        " is no longer in the list; leave the tab and come back to see the saved list.");
    item->setDbPath(toStdString(registrations_->value(kDatabasePathField)));
    item->setLogin(toStdString(registrations_->value(kLoginField)));
    item->setPassword(toStdString(registrations_->value(kPasswordField)));
    item->setKeepConnected(registrations_->value(kKeepConnectedField).toLongLong() == 1);
    item->setKeepLogDays(registrations_->value(kKeepLogDaysField).toInt());
    item->setMaxParallelRuns(registrations_->value(kMaxParallelRunsField).toInt());
    // A record the dialog never showed the lists of keeps the defaults.
    const QVariant dialect = registrations_->value(kSqlDialectField);
    item->setSqlDialect(dialect.isValid() && !dialect.isNull() ? dialect.toInt() : kDefaultSqlDialect);
    const QString charset = registrations_->value(kCharsetField).toString();
    item->setCharset(charset.isEmpty() ? std::string(kDefaultCharset) : charset.toStdString());
    for (int day = 0; day < 7; ++day) {
        setWorkTime(*item, day,
                    {timeOf(registrations_->value(workTimeField(day, true))),
                     timeOf(registrations_->value(workTimeField(day, false)))});
    }
    modified_ = true;
}

void DatabasesPanel::removeCurrentRegistration() {
    if (Registration* item = currentRegistration()) store_->remove(item->index());
    modified_ = true;
}

void DatabasesPanel::onCurrentRecordChanged() {
    const bool hasID = registrations_->value(kIdField).isValid();
    testAction_->setEnabled(hasID);
    tasksAction_->setEnabled(testAction_->isEnabled());
    createTablesAction_->setEnabled(testAction_->isEnabled());
    viewLogAction_->setEnabled(testAction_->isEnabled());

    // The grid follows the table's current row.
    if (syncingGrid_) return;
    syncingGrid_ = true;
    const int row = registrations_->currentRow();
    if (row >= 0) {
        registrationGrid_->setCurrentIndex(
            registrationGrid_->model()->index(row, std::max(registrationGrid_->currentIndex().column(), 0)));
    } else {
        registrationGrid_->setCurrentIndex({});
    }
    syncingGrid_ = false;
}

// ID and Login as wide as their texts; the path stretches.
void DatabasesPanel::fitColumns() {
    registrationGrid_->resizeColumnToContents(0);
    registrationGrid_->resizeColumnToContents(2);
}

void DatabasesPanel::onGridRowChanged(int row) {
    if (syncingGrid_ || row < 0 || row >= registrations_->recordCount()) return;
    syncingGrid_ = true;
    try {
        registrations_->moveTo(row);
    } catch (...) {
        syncingGrid_ = false;
        throw;
    }
    syncingGrid_ = false;
}

// The working window never ends before it starts: a start later than its end
// by more than one second moves the end, an end earlier than its start moves
// the start. An emptied field is 00:00.
void DatabasesPanel::keepWorkTimeOrdered(const QString& fieldName) {
    const QVariant value = registrations_->value(fieldName);
    if (!value.isValid()) {
        registrations_->setValue(fieldName, 0.0);  // runs this handler again with the value
        return;
    }
    const bool isStart = fieldName.contains("_Start", Qt::CaseInsensitive);
    const QString partner = fieldName.left(3) + (isStart ? "_End" : "_Start");
    const double start = isStart ? value.toDouble() : timeOf(registrations_->value(partner)).days();
    const double end = isStart ? timeOf(registrations_->value(partner)).days() : value.toDouble();
    // Compared in whole milliseconds: day fractions carry rounding noise.
    if (std::llround((start - end) * 86400000.0) <= 1000) return;
    registrations_->setValue(partner, isStart ? start : end);
}

void DatabasesPanel::editCurrentRecord() {
    RegistrationDialog dialog(this);
    dialog.editRecord(*registrations_);
}

// A new registration is served all day long, from 00:00 to 23:59, until the
// administrator narrows its window: an empty window would never serve it.
void DatabasesPanel::insertRegistration() {
    registrations_->insert();
    for (int day = 0; day < 7; ++day) {
        registrations_->setValue(workTimeField(day, true), 0.0);
        registrations_->setValue(workTimeField(day, false), dayFraction(QTime(23, 59)));
    }
}

void DatabasesPanel::addRegistration() {
    insertRegistration();
    RegistrationDialog dialog(this);
    dialog.setWindowTitle("New Database");
    dialog.editRecord(*registrations_);
}

void DatabasesPanel::editRegistration() {
    if (registrations_->isEmpty()) {
        insertRegistration();
    } else {
        registrations_->edit();
    }
    editCurrentRecord();
}

void DatabasesPanel::deleteRegistration() {
    if (registrations_->isEmpty()) return;  // nothing that could be deleted
    if (QMessageBox::warning(this, "Confirm", "Delete record?", QMessageBox::Ok | QMessageBox::Cancel,
                             QMessageBox::Cancel) != QMessageBox::Ok) {
        return;
    }
    registrations_->remove();
}

void DatabasesPanel::save() {
    registrations_->postPending();
    std::vector<std::string> takenOver;
    if (readFailed_) {
        saveOverUnreadableFile();
    } else {
        try {
            takenOver = store_->saveData();
        } catch (const SaveConflictError& conflict) {
            offerToReadAgain(conflict);
            return;
        }
    }
    modified_ = false;
    // Registrations saved meanwhile by another program are in the list now.
    if (!takenOver.empty()) fillFromStore();
    QString kept;
    if (!takenOver.empty()) {
        kept = "Changes saved meanwhile by another program were kept:";
        for (const std::string& line : takenOver) kept += "\n" + QString::fromStdString(line);
    }
    // The reminder only where there is a service that reads the file.
    if (findUnitFile(kSchedulerServiceName)) {
        QMessageBox box(QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
                        "You have changed settings. Please, restart the service.", QMessageBox::Ok, this);
        box.setInformativeText(kept);
        box.exec();
    } else if (!kept.isEmpty()) {
        QMessageBox::information(this, QGuiApplication::applicationDisplayName(), kept);
    }
}

// Nothing was written: the edits stay until the administrator chooses to
// read the file again instead.
void DatabasesPanel::offerToReadAgain(const SaveConflictError& conflict) {
    QMessageBox box(QMessageBox::Warning, "Warning", kSaveConflictText, QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setInformativeText(QString::fromStdString(conflict.what()) +
                           "\n\nRead the file again now? The changes made here since the last save are dropped.");
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    store_->reload();
    store_->setSyncItems(true);
    fillFromStore();
}

// The file could not be read at start: the list shown replaces it only when
// the administrator agrees. The set is written beside the file and renamed
// over it; the panel then works on the file itself again.
void DatabasesPanel::saveOverUnreadableFile() {
    const QString question =
        QString(
            "The file %1 could not be read when the manager started, so the list shown here does not hold "
            "its registrations. Saving replaces the file with this list. Save anyway?")
            .arg(QString::fromStdString(fileName_.string()));
    if (QMessageBox::warning(this, "Warning", question, QMessageBox::Yes | QMessageBox::No,
                             QMessageBox::No) != QMessageBox::Yes) {
        throw SilentAbort();
    }
    const fs::path written = store_->document().fileName();
    store_->saveData();
    std::error_code error;
    fs::remove(lockFileNameOf(written), error);  // the temporary name's lock guards nothing now
    fs::rename(written, fileName_, error);
    if (error) {
        fs::remove(written, error);
        throw ConfigError("The settings could not be saved as " + fileName_.string() + ": " +
                          std::system_category().message(error.value()));
    }
    auto store = std::make_unique<RegistrationStore>(fileName_);
    store->setSyncItems(true);
    store_ = std::move(store);
    readFailed_ = false;
    fillFromStore();
}

// Without a name the client library reports only an I/O error on a strange
// path.
void DatabasesPanel::checkServerName() const {
    if (store_->protocol() != DbProtocol::Local && store_->server().empty())
        throw UserError("Enter the Firebird server name, or choose the Local protocol.");
}

void DatabasesPanel::connectTo(const Registration& item) {
    checkServerName();
    if (database_.connected()) database_.disconnect();
    database_.setCharset("WIN1251");
    database_.setSqlDialect(3);
    database_.setDatabaseName(item.fullPath());
    database_.setUser(item.login());
    database_.setPassword(item.password());
    database_.connect();
}

void DatabasesPanel::testConnection() {
    const Registration* item = currentRegistration();
    if (!item) return;
    DisconnectGuard disconnect(database_);
    bool tablesThere = false;
    {
        WaitCursor wait;
        connectTo(*item);
        tablesThere = hasSchedulerTables();
    }
    QMessageBox box(QMessageBox::Information, QGuiApplication::applicationDisplayName(), "Success!",
                    QMessageBox::Ok, this);
    box.setInformativeText(tablesThere ? kTablesThereText : kNoTablesText);
    box.exec();
}

// Whether the connected database has the scheduler's task, state and log tables.
bool DatabasesPanel::hasSchedulerTables() {
    fb::Transaction transaction(database_, {"read", "read_committed", "rec_version", "nowait"});
    transaction.start();
    fb::Query query(database_, transaction);
    query.setSql(
        "select count(*) from RDB$RELATIONS where RDB$RELATION_NAME in ('SHD$TASKS', 'SHD$LAST', 'SHD$LOG')");
    query.execute();
    const bool there = query.field(size_t{0}).asInt64() == 3;
    query.close();
    transaction.commit();
    return there;
}

void DatabasesPanel::createTables() {
    const Registration* item = currentRegistration();
    if (!item) return;
    {
        DisconnectGuard disconnect(database_);
        WaitCursor wait;
        connectTo(*item);
        SchemaInstaller().runScript(database_, QFile::encodeName(scriptFileName()).toStdString());
    }
    QMessageBox::information(this, QGuiApplication::applicationDisplayName(),
                             "The scheduler's tables are in place.", QMessageBox::Ok);
}

// A database without the scheduler's tables: the user may create them, and
// the window opens on them.
template <typename Window>
void DatabasesPanel::openDatabaseWindow() {
    const Registration* item = currentRegistration();
    if (!item) return;
    checkServerName();
    try {
        showDatabaseWindow<Window>(this, *item, mailDefaultsGiven(store_->document()));
    } catch (const fb::Error& error) {
        if (!isMissingSchedulerTable(error)) throw;
        if (QMessageBox::question(this, QGuiApplication::applicationDisplayName(),
                                  "This database has no scheduler tables yet. Create them now?",
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes)
            return;
        createTables();
        showDatabaseWindow<Window>(this, *item, mailDefaultsGiven(store_->document()));
    }
}

void DatabasesPanel::openTaskEditor() {
    openDatabaseWindow<TaskEditor>();
}

void DatabasesPanel::openLogViewer() {
    openDatabaseWindow<LogViewer>();
}

bool DatabasesPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == registrationGrid_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        runHandler([this] { editRegistration(); });
        return true;
    }
    if (watched == registrationGrid_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete) {
            runHandler([this] { deleteRegistration(); });
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            runHandler([this] { editRegistration(); });
            return true;
        }
    }
    return TabPanel::eventFilter(watched, event);
}

}  // namespace tavrix
