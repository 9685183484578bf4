#include "manager/databases_panel.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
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

#include "config/registration_store.h"
#include "common/errors.h"
#include "manager/registration_dialog.h"
#include "manager/manager_application.h"
#include "manager/memory_table.h"
#include "manager/db_windows.h"
#include "manager/tab_order.h"
#include "schema/schema_installer.h"

namespace tavrix {

namespace {

namespace fs = std::filesystem;

constexpr char kIDField[] = "ID";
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

QString Text(const std::string& value) {
    return QString::fromStdString(value);
}

std::string toStdString(const QVariant& value) {
    return value.toString().toStdString();
}

// A time field as a time of day; an empty field is 00:00.
DateTime timeOf(const QVariant& value) {
    return DateTime(value.isValid() ? value.toDouble() : 0.0);
}

// Disconnects a connection when the scope ends, however it ends.
class DisconnectGuard {
  public:
    explicit DisconnectGuard(fb::Database& db) : FDB(db) {}
    ~DisconnectGuard() {
        try {
            if (FDB.connected()) FDB.disconnect();
        } catch (const std::exception&) {
            // The command's own outcome is what the user needs to see.
        }
    }
    DisconnectGuard(const DisconnectGuard&) = delete;
    DisconnectGuard& operator=(const DisconnectGuard&) = delete;

  private:
    fb::Database& FDB;
};

// The window does not respond while a connection or the script runs.
class WaitCursor {
  public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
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

DatabasesPanel::DatabasesPanel(QWidget* owner, QWidget* sheet) : DatabasesPanel(owner, sheet, defaultIniFileName()) {}

DatabasesPanel::DatabasesPanel(QWidget* owner, QWidget* sheet, const fs::path& iniFileName)
    : TabPanel(owner, sheet) {
    createComponents();
    formCreate(iniFileName);
}

// FormDestroy: the collection goes with the panel; nothing is saved.
DatabasesPanel::~DatabasesPanel() = default;

fs::path DatabasesPanel::defaultIniFileName() {
    return fs::path(QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString()) / kIniFileName;
}

// Beside the executable, where the build and the installation put it: a
// script in whatever directory the manager was started from is never run.
QString DatabasesPanel::scriptFileName() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(kScriptName);
}

void DatabasesPanel::createComponents() {
    setObjectName("pnlDatabases");
    setMinimumSize(500, 254);

    QFont bold = font();
    bold.setBold(true);
    lblServer = new QLabel("Firebird Server Name", this);
    lblServer->setObjectName("lblServer");
    lblServer->setFont(bold);
    edtServer = new QLineEdit(this);
    edtServer->setObjectName("edtServer");
    lblProtocol = new QLabel("Protocol", this);
    lblProtocol->setObjectName("lblProtocol");
    lblProtocol->setFont(bold);
    cbbProtocol = new QComboBox(this);
    cbbProtocol->setObjectName("cbbProtocol");
    for (const char* caption : kProtocolCaptions) cbbProtocol->addItem(caption);
    cbbProtocol->setCurrentIndex(0);
    connect(edtServer, &QLineEdit::textChanged, this, guarded([this] { dataChange(); }));
    connect(cbbProtocol, &QComboBox::currentIndexChanged, this, guarded([this] { dataChange(); }));

    MT = new MemoryTable(this);
    MT->setObjectName("MT");
    MT->addField({kIDField, MemoryTable::FieldType::Integer, 0, "ID", true, {}});
    MT->addField({kDatabasePathField, MemoryTable::FieldType::Text, 500, "Database Path", true, {}});
    MT->addField({kLoginField, MemoryTable::FieldType::Text, 64, "Login", true, {}});
    MT->addField({kPassField, MemoryTable::FieldType::Text, 64, "Password", false, {}});
    MT->beforePost = [this] { mtBeforePost(); };
    MT->afterPost = [this] { mtAfterScroll(); };
    MT->afterScroll = [this] { mtAfterScroll(); };
    MT->beforeDelete = [this] { mtBeforeDelete(); };

    dbGridEh1 = new QTableView(this);
    dbGridEh1->setObjectName("DBGridEh1");
    dbGridEh1->setModel(MT);
    dbGridEh1->setSelectionBehavior(QAbstractItemView::SelectRows);
    dbGridEh1->setSelectionMode(QAbstractItemView::SingleSelection);
    dbGridEh1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dbGridEh1->setAlternatingRowColors(true);
    dbGridEh1->setWordWrap(false);
    dbGridEh1->verticalHeader()->setVisible(false);
    dbGridEh1->verticalHeader()->setDefaultSectionSize(dbGridEh1->fontMetrics().height() + 6);
    QHeaderView* header = dbGridEh1->horizontalHeader();
    header->setHighlightSections(false);
    // The path takes what ID and Login leave of the grid's width.
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setMinimumSectionSize(48);
    connect(MT, &QAbstractItemModel::rowsInserted, this, [this] { fitColumns(); });
    connect(MT, &QAbstractItemModel::dataChanged, this, [this] { fitColumns(); });
    connect(MT, &QAbstractItemModel::modelReset, this, [this] { fitColumns(); });
    dbGridEh1->installEventFilter(this);
    dbGridEh1->viewport()->installEventFilter(this);
    connect(dbGridEh1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { runHandler([&] { gridCurrentRowChanged(current.row()); }); });

    const auto icon = [this](QStyle::StandardPixmap pixmap) { return style()->standardIcon(pixmap); };
    actNew = createAction("actNew", "New", "Register New Database", icon(QStyle::SP_FileIcon),
                          &DatabasesPanel::actNewExecute);
    actEdit = createAction("actEdit", "Edit", "Edit Database Registration",
                           icon(QStyle::SP_FileDialogDetailedView), &DatabasesPanel::actEditExecute);
    actDelete = createAction("actDelete", "Delete", "Delete Database Registration", icon(QStyle::SP_TrashIcon),
                             &DatabasesPanel::actDeleteExecute);
    actSave = createAction("actSave", "Save", "Save Settings", icon(QStyle::SP_DialogSaveButton),
                           &DatabasesPanel::saveClick);
    actTest = createAction("actTest", "Connection Test", {}, icon(QStyle::SP_DialogApplyButton),
                           &DatabasesPanel::actTestExecute);
    actCreateTables = createAction("actCreateTables", "Create Tables", {}, icon(QStyle::SP_FileDialogNewFolder),
                                   &DatabasesPanel::actCreateTablesExecute);
    actTasks = createAction("actTasks", "Edit Tasks", {}, icon(QStyle::SP_FileDialogContentsView),
                            &DatabasesPanel::actTasksExecute);
    actViewLog = createAction("actViewLog", "View Log", {}, icon(QStyle::SP_FileDialogInfoView),
                              &DatabasesPanel::actViewLogExecute);
    btnNew = createButton(actNew, "btnNew");
    btnEdit = createButton(actEdit, "btnEdit");
    btnDelete = createButton(actDelete, "btnDelete");
    btnSave = createButton(actSave, "btnSave");
    btnTest = createButton(actTest, "btnTest");
    btnCreateTables = createButton(actCreateTables, "btnCreateTables");
    btnTasks = createButton(actTasks, "btnTasks");
    btnViewLog = createButton(actViewLog, "btnViewLog");

    // Top strip: server and Save; protocol and New, Edit, Delete; then the
    // commands on the selected database.
    auto* strip = new QGridLayout;
    strip->setHorizontalSpacing(6);
    strip->setVerticalSpacing(4);
    strip->addWidget(lblServer, 0, 0);
    strip->addWidget(edtServer, 0, 1, 1, 2);
    strip->addWidget(btnSave, 0, 3, Qt::AlignRight);
    strip->addWidget(lblProtocol, 1, 0);
    strip->addWidget(cbbProtocol, 1, 1);
    auto* registration = new QHBoxLayout;
    registration->setSpacing(4);
    for (QPushButton* button : {btnNew, btnEdit, btnDelete}) registration->addWidget(button);
    strip->addLayout(registration, 1, 3);
    auto* database = new QHBoxLayout;
    database->setSpacing(4);
    for (QPushButton* button : {btnTest, btnCreateTables, btnTasks, btnViewLog}) database->addWidget(button);
    database->addStretch(1);
    strip->addLayout(database, 2, 0, 1, 4);
    strip->setColumnStretch(2, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(6);
    layout->addLayout(strip);
    layout->addWidget(dbGridEh1, 1);

    chainTabOrder({edtServer, btnSave, cbbProtocol, btnNew, btnEdit, btnDelete, btnTest, btnCreateTables, btnTasks,
                 btnViewLog, dbGridEh1});
}

QAction* DatabasesPanel::createAction(const char* name, const QString& caption, const QString& hint,
                                     const QIcon& icon, void (DatabasesPanel::*handler)()) {
    auto* action = new QAction(icon, caption, this);
    action->setObjectName(name);
    action->setToolTip(hint);
    connect(action, &QAction::triggered, this, guarded([this, handler] { (this->*handler)(); }));
    return action;
}

// A button that shows its command: caption, picture, hint and enabled state.
QPushButton* DatabasesPanel::createButton(QAction* action, const char* name) {
    auto* button = new QPushButton(action->icon(), action->text(), this);
    button->setObjectName(name);
    button->setToolTip(action->toolTip() == action->text() ? QString() : action->toolTip());
    button->setEnabled(action->isEnabled());
    connect(action, &QAction::enabledChanged, button, &QPushButton::setEnabled);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    return button;
}

// formCreate. An unreadable file is reported once; the panel then goes on
// with an empty set kept under another name, so that nothing is written over
// the file unless the administrator confirms it when saving.
void DatabasesPanel::formCreate(const fs::path& iniFileName) {
    fileName_ = iniFileName;
    try {
        collection_ = std::make_unique<RegistrationStore>(fileName_);
    } catch (const std::exception& error) {
        readFailed_ = true;
        ManagerApplication::showException(std::runtime_error(
            std::string(error.what()) + "\n\nThe list of databases starts empty. Saving it replaces " +
            fileName_.string() + " only after you confirm it."));
        collection_ = std::make_unique<RegistrationStore>(unusedFileNameBeside(fileName_));
    }
    collection_->setSyncItems(true);
    createWorkTimeFields();
    MT->open();
    mtAfterScroll();
}

void DatabasesPanel::createWorkTimeFields() {
    for (int day = 0; day < 7; ++day) {
        for (const bool start : {true, false}) {
            MT->addField({workTimeField(day, start), MemoryTable::FieldType::DateTime, 0, {}, false,
                          [this](const QString& name) { mtToDateChange(name); }});
        }
    }
}

void DatabasesPanel::setPanelActive(bool active) {
    TabPanel::setPanelActive(active);
    if (active) {
        fillFromCollection();
        return;
    }
    MT->checkBrowseMode();
    if (modified_ &&
        QMessageBox::warning(this, "Warning", "Changes are not saved! Exit anyway?",
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        throw SilentAbort();
    }
    // Drops every unsaved change: the document in memory holds the last save.
    collection_->loadData();
}

void DatabasesPanel::fillFromCollection() {
    loading_ = true;
    try {
        edtServer->setText(Text(collection_->server()));
        cbbProtocol->setCurrentIndex(protocolIndex(collection_->protocol()));
        if (!MT->active()) MT->open();
        MT->cancel();
        MT->emptyTable();
        for (int i = 0; i < collection_->count(); ++i) {
            const Registration& item = collection_->item(i);
            MT->Insert();
            MT->setValue(kIDField, item.id());
            MT->setValue(kDatabasePathField, Text(item.dbPath()));
            MT->setValue(kLoginField, Text(item.login()));
            MT->setValue(kPassField, Text(item.password()));
            for (int day = 0; day < 7; ++day) {
                const TimeInterval window = getWorkTime(item, day);
                MT->setValue(workTimeField(day, true), window.timeFrom.days());
                MT->setValue(workTimeField(day, false), window.timeTo.days());
            }
            MT->post();
        }
        if (!MT->isEmpty()) MT->moveTo(0);
        mtAfterScroll();
    } catch (...) {
        loading_ = false;
        throw;
    }
    loading_ = false;
    modified_ = false;
}

void DatabasesPanel::dataChange() {
    if (loading_) return;
    collection_->setServer(edtServer->text().toStdString());
    collection_->setProtocol(protocolAt(cbbProtocol->currentIndex()));
    collection_->setSyncItems(true);
    modified_ = true;
}

Registration* DatabasesPanel::currentItem() const {
    const QVariant id = MT->value(kIDField);
    return id.isValid() ? collection_->findById(id.toInt()) : nullptr;
}

void DatabasesPanel::mtBeforePost() {
    // An empty path would end the list when the file is read, hiding every
    // registration saved after it.
    if (MT->value(kDatabasePathField).toString().trimmed().isEmpty())
        throw UserError("Enter the database path: a registration without one cannot be stored.");
    if (!MT->value(kIDField).isValid()) MT->setValue(kIDField, collection_->add().id());
    if (!MT->Modified()) return;
    Registration* item = currentItem();
    if (!item)
        throw UserError("The registration with ID " + toStdString(MT->value(kIDField)) +
                           " is no longer in the list; leave the tab and come back to see the saved list.");
    item->setDbPath(toStdString(MT->value(kDatabasePathField)));
    item->setLogin(toStdString(MT->value(kLoginField)));
    item->setPassword(toStdString(MT->value(kPassField)));
    for (int day = 0; day < 7; ++day) {
        setWorkTime(*item, day,
                    {timeOf(MT->value(workTimeField(day, true))), timeOf(MT->value(workTimeField(day, false)))});
    }
    modified_ = true;
}

void DatabasesPanel::mtBeforeDelete() {
    if (Registration* item = currentItem()) collection_->remove(item->index());
    modified_ = true;
}

void DatabasesPanel::mtAfterScroll() {
    const bool hasID = MT->value(kIDField).isValid();
    actTest->setEnabled(hasID);
    actTasks->setEnabled(actTest->isEnabled());
    actCreateTables->setEnabled(actTest->isEnabled());
    actViewLog->setEnabled(actTest->isEnabled());

    // The grid follows the table's current row.
    if (syncingGrid_) return;
    syncingGrid_ = true;
    const int row = MT->recNo();
    if (row >= 0) {
        dbGridEh1->setCurrentIndex(MT->index(row, std::max(dbGridEh1->currentIndex().column(), 0)));
    } else {
        dbGridEh1->setCurrentIndex({});
    }
    syncingGrid_ = false;
}

// ID and Login as wide as their texts; the path stretches.
void DatabasesPanel::fitColumns() {
    dbGridEh1->resizeColumnToContents(0);
    dbGridEh1->resizeColumnToContents(2);
}

void DatabasesPanel::gridCurrentRowChanged(int row) {
    if (syncingGrid_ || row < 0 || row >= MT->recordCount()) return;
    syncingGrid_ = true;
    try {
        MT->moveTo(row);
    } catch (...) {
        syncingGrid_ = false;
        throw;
    }
    syncingGrid_ = false;
}

// The working window never ends before it starts: a start later than its end
// by more than one second moves the end, an end earlier than its start moves
// the start. An emptied field is 00:00.
void DatabasesPanel::mtToDateChange(const QString& fieldName) {
    const QVariant value = MT->value(fieldName);
    if (!value.isValid()) {
        MT->setValue(fieldName, 0.0);  // runs this handler again with the value
        return;
    }
    const bool isStart = fieldName.contains("_Start", Qt::CaseInsensitive);
    const QString partner = fieldName.left(3) + (isStart ? "_End" : "_Start");
    const double start = isStart ? value.toDouble() : timeOf(MT->value(partner)).days();
    const double end = isStart ? timeOf(MT->value(partner)).days() : value.toDouble();
    // Compared in whole milliseconds: day fractions carry rounding noise.
    if (std::llround((start - end) * 86400000.0) <= 1000) return;
    MT->setValue(partner, isStart ? start : end);
}

void DatabasesPanel::openDBForm() {
    auto form = std::make_unique<RegistrationDialog>(this);
    form->editRecord(*MT);
}

void DatabasesPanel::actNewExecute() {
    MT->Insert();
    openDBForm();
}

void DatabasesPanel::actEditExecute() {
    if (MT->isEmpty()) {
        MT->Insert();
    } else {
        MT->Edit();
    }
    openDBForm();
}

void DatabasesPanel::actDeleteExecute() {
    if (MT->isEmpty()) return;  // nothing that could be deleted
    if (QMessageBox::warning(this, "Confirm", "Delete record?", QMessageBox::Ok | QMessageBox::Cancel,
                             QMessageBox::Cancel) != QMessageBox::Ok) {
        return;
    }
    MT->remove();
}

void DatabasesPanel::saveClick() {
    MT->checkBrowseMode();
    if (readFailed_) {
        saveOverUnreadableFile();
    } else {
        collection_->saveData();
    }
    QMessageBox::warning(this, QGuiApplication::applicationDisplayName(),
                         "You have changed settings. Please, restart the service.", QMessageBox::Ok);
    modified_ = false;
}

// The file could not be read at start: the list shown replaces it only when
// the administrator agrees. The set is written beside the file and renamed
// over it; the panel then works on the file itself again.
void DatabasesPanel::saveOverUnreadableFile() {
    const QString question =
        QString("The file %1 could not be read when the manager started, so the list shown here does not hold "
                "its registrations. Saving replaces the file with this list. Save anyway?")
            .arg(QString::fromStdString(fileName_.string()));
    if (QMessageBox::warning(this, "Warning", question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
        QMessageBox::Yes) {
        throw SilentAbort();
    }
    const fs::path written = collection_->document().fileName();
    collection_->saveData();
    std::error_code error;
    fs::rename(written, fileName_, error);
    if (error) {
        fs::remove(written, error);
        throw ConfigError("The settings could not be saved as " + fileName_.string() + ": " +
                              std::system_category().message(error.value()));
    }
    auto collection = std::make_unique<RegistrationStore>(fileName_);
    collection->setSyncItems(true);
    collection_ = std::move(collection);
    readFailed_ = false;
    fillFromCollection();
}

void DatabasesPanel::connectFDB1(const Registration& item) {
    if (FDB1.connected()) FDB1.disconnect();
    FDB1.setCharset("WIN1251");
    FDB1.setSqlDialect(3);
    FDB1.setDatabaseName(item.fullPath());
    FDB1.setUser(item.login());
    FDB1.setPassword(item.password());
    FDB1.connect();
}

void DatabasesPanel::actTestExecute() {
    const Registration* item = currentItem();
    if (!item) return;
    DisconnectGuard disconnect(FDB1);
    {
        WaitCursor wait;
        connectFDB1(*item);
    }
    QMessageBox::information(this, QGuiApplication::applicationDisplayName(), "Success!", QMessageBox::Ok);
}

void DatabasesPanel::actCreateTablesExecute() {
    const Registration* item = currentItem();
    if (!item) return;
    DisconnectGuard disconnect(FDB1);
    WaitCursor wait;
    connectFDB1(*item);
    SchemaInstaller dmDBCreate;
    dmDBCreate.runScript(FDB1, QFile::encodeName(scriptFileName()).toStdString());
}

void DatabasesPanel::actTasksExecute() {
    const Registration* item = currentItem();
    if (!item) return;
    showTasksWindow(this, Text(item->fullPath()), Text(item->login()), Text(item->password()));
}

void DatabasesPanel::actViewLogExecute() {
    const Registration* item = currentItem();
    if (!item) return;
    showLogWindow(this, Text(item->fullPath()), Text(item->login()), Text(item->password()));
}

bool DatabasesPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == dbGridEh1->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        runHandler([this] { actEditExecute(); });
        return true;
    }
    if (watched == dbGridEh1 && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete) {
            runHandler([this] { actDeleteExecute(); });
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            runHandler([this] { actEditExecute(); });
            return true;
        }
    }
    return TabPanel::eventFilter(watched, event);
}

}  // namespace tavrix
