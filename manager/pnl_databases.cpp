/*
 * The editor for the database registrations kept in a configuration file, shown as one tab of the
 * manager. A TDatabaseCollection read from the file is what Save writes, and the in-memory table
 * MT is what the grid and the registration dialog show. Each MT row carries its item's ID, and the
 * table's BeforePost, BeforeDelete and AfterScroll events copy edits into the collection at once,
 * while server and protocol edits go straight to it. FLoading keeps refills from counting as
 * edits, and FSyncingGrid stops the grid and the table from re-entering each other. The commands
 * connect FDB1 to test a database or run the table script, or open the task and log windows for
 * the current item.
 */
#include "manager/pnl_databases.h"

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

#include "config/database_collection.h"
#include "config/exceptions.h"
#include "manager/db_form.h"
#include "manager/manager_application.h"
#include "manager/mem_table.h"
#include "manager/db_windows.h"
#include "manager/tab_order.h"
#include "schema/dm_db_create.h"

namespace {

namespace fs = std::filesystem;

// The key that ties an MT row to its collection item through FindItemID.
constexpr char IDField[] = "ID";
// Resolved beside the executable by ScriptFileName, never against the working directory.
constexpr char ScriptName[] = "Script.Zql";

// Caption positions are DBProtocol values: ProtocolIndex and ProtocolAt cast between the two
// directly, so this order must follow the enum's.
const char* const ProtocolCaptions[TpnlDatabases::ProtocolCount] = {"TCP/IP", "NetBEUI", "SPX", "Local"};

// The list position of a protocol; -1 (no selection) for a name that the
// file reader did not recognise.
int ProtocolIndex(DBProtocol protocol) {
    // The cast relies on the valid enum values running from 0 to ProtocolCount - 1 in caption
    // order.
    return IsValidDBProtocol(protocol) ? static_cast<int>(protocol) : -1;
}

// Without a selection the protocol stays unrecognised, and saving keeps the
// name that the file holds.
DBProtocol ProtocolAt(int index) {
    // For example, -1 (the combo box cleared) or 4 both give InvalidDBProtocol.
    return index >= 0 && index < TpnlDatabases::ProtocolCount ? static_cast<DBProtocol>(index)
                                                              : InvalidDBProtocol;
}

QString Text(const std::string& value) {
    return QString::fromStdString(value);
}

// An invalid variant, such as an unset field, gives an empty string.
std::string Std(const QVariant& value) {
    return value.toString().toStdString();
}

// A time field as a time of day; an empty field is 00:00.
DateTime TimeOf(const QVariant& value) {
    // The value is a fraction of a day, as stored by FillFromCollection from days(): 0.5 is 12:00.
    return DateTime(value.isValid() ? value.toDouble() : 0.0);
}

// Disconnects a connection when the scope ends, however it ends.
class TDisconnectGuard {
  public:
    explicit TDisconnectGuard(fb::Database& db) : FDB(db) {}
    // A destructor is noexcept by default, so a failed disconnect must not escape while another
    // exception may already be unwinding.
    ~TDisconnectGuard() {
        try {
            if (FDB.connected()) FDB.disconnect();
        } catch (const std::exception&) {
            // The command's own outcome is what the user needs to see.
        }
    }
    TDisconnectGuard(const TDisconnectGuard&) = delete;
    TDisconnectGuard& operator=(const TDisconnectGuard&) = delete;

  private:
    // Held by reference, so the guard must not outlive the connection; here it guards the member
    // FDB1.
    fb::Database& FDB;
};

// The window does not respond while a connection or the script runs.
class TWaitCursor {
  public:
    TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// A file name beside the configuration file that does not exist: the empty
// set that stands in for an unreadable file is kept there until it is saved.
fs::path UnusedFileNameBeside(const fs::path& fileName) {
    // Each try appends a random 32-bit number; a candidate is taken only when exists() reports
    // false without an error, so a name that cannot be checked is skipped.
    for (;;) {
        fs::path candidate = fileName;
        candidate += ".unsaved-" + std::to_string(QRandomGenerator::global()->generate());
        std::error_code error;
        if (!fs::exists(candidate, error) && !error) return candidate;
    }
}

}  // namespace

// Delegates, so both constructors build the panel the same way.
TpnlDatabases::TpnlDatabases(QWidget* owner, QWidget* sheet) : TpnlDatabases(owner, sheet, DefaultIniFileName()) {}

TpnlDatabases::TpnlDatabases(QWidget* owner, QWidget* sheet, const fs::path& iniFileName)
    : TChildForm(owner, sheet) {
    // Must come first: FormCreate adds fields to MT and calls MTAfterScroll, which needs the
    // actions and the grid.
    CreateComponents();
    FormCreate(iniFileName);
}

// FormDestroy: the collection goes with the panel; nothing is saved.
TpnlDatabases::~TpnlDatabases() = default;

fs::path TpnlDatabases::DefaultIniFileName() {
    // encodeName gives the path in the local file-name encoding before std::filesystem takes it.
    return fs::path(QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString()) / ININame;
}

// Beside the executable, where the build and the installation put it: a
// script in whatever directory the manager was started from is never run.
QString TpnlDatabases::ScriptFileName() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(ScriptName);
}

void TpnlDatabases::CreateComponents() {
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
    // The caption's position is the protocol value, so the list is filled in the order of
    // ProtocolCaptions.
    for (const char* caption : ProtocolCaptions) cbbProtocol->addItem(caption);
    cbbProtocol->setCurrentIndex(0);
    // Both feed DataChange, which FillFromCollection silences with FLoading while it sets these
    // widgets.
    connect(edtServer, &QLineEdit::textChanged, this, Guarded([this] { DataChange(); }));
    connect(cbbProtocol, &QComboBox::currentIndexChanged, this, Guarded([this] { DataChange(); }));

    MT = new TMemTable(this);
    MT->setObjectName("MT");
    // The order of AddField gives the column numbers that FitColumns and the header's stretch
    // section use: 0 ID, 1 path, 2 login.
    MT->AddField({IDField, TMemTable::TFieldType::Integer, 0, "ID", true, {}});
    MT->AddField({DatabasePathField, TMemTable::TFieldType::Text, 500, "Database Path", true, {}});
    MT->AddField({LoginField, TMemTable::TFieldType::Text, 64, "Login", true, {}});
    MT->AddField({PassField, TMemTable::TFieldType::Text, 64, "Password", false, {}});
    MT->BeforePost = [this] { MTBeforePost(); };
    // After a post the row has an ID, so the command states are worked out again.
    MT->AfterPost = [this] { MTAfterScroll(); };
    MT->AfterScroll = [this] { MTAfterScroll(); };
    // Runs while the current row still names the item to remove.
    MT->BeforeDelete = [this] { MTBeforeDelete(); };

    DBGridEh1 = new QTableView(this);
    DBGridEh1->setObjectName("DBGridEh1");
    DBGridEh1->setModel(MT);
    DBGridEh1->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGridEh1->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells are never edited in place: every change goes through TDBForm and so through
    // MTBeforePost.
    DBGridEh1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGridEh1->setAlternatingRowColors(true);
    DBGridEh1->setWordWrap(false);
    DBGridEh1->verticalHeader()->setVisible(false);
    DBGridEh1->verticalHeader()->setDefaultSectionSize(DBGridEh1->fontMetrics().height() + 6);
    QHeaderView* header = DBGridEh1->horizontalHeader();
    header->setHighlightSections(false);
    // The path takes what ID and Login leave of the grid's width.
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setMinimumSectionSize(48);
    connect(MT, &QAbstractItemModel::rowsInserted, this, [this] { FitColumns(); });
    connect(MT, &QAbstractItemModel::dataChanged, this, [this] { FitColumns(); });
    connect(MT, &QAbstractItemModel::modelReset, this, [this] { FitColumns(); });
    // The grid gets the key presses and its viewport gets the mouse, so both are filtered for
    // eventFilter.
    DBGridEh1->installEventFilter(this);
    DBGridEh1->viewport()->installEventFilter(this);
    connect(DBGridEh1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { RunHandler([&] { GridCurrentRowChanged(current.row()); }); });

    const auto icon = [this](QStyle::StandardPixmap pixmap) { return style()->standardIcon(pixmap); };
    actNew = CreateAction("actNew", "New", "Register New Database", icon(QStyle::SP_FileIcon),
                          &TpnlDatabases::actNewExecute);
    actEdit = CreateAction("actEdit", "Edit", "Edit Database Registration",
                           icon(QStyle::SP_FileDialogDetailedView), &TpnlDatabases::actEditExecute);
    actDelete = CreateAction("actDelete", "Delete", "Delete Database Registration", icon(QStyle::SP_TrashIcon),
                             &TpnlDatabases::actDeleteExecute);
    actSave = CreateAction("actSave", "Save", "Save Settings", icon(QStyle::SP_DialogSaveButton),
                           &TpnlDatabases::SaveClick);
    actTest = CreateAction("actTest", "Connection Test", {}, icon(QStyle::SP_DialogApplyButton),
                           &TpnlDatabases::actTestExecute);
    actCreateTables = CreateAction("actCreateTables", "Create Tables", {}, icon(QStyle::SP_FileDialogNewFolder),
                                   &TpnlDatabases::actCreateTablesExecute);
    actTasks = CreateAction("actTasks", "Edit Tasks", {}, icon(QStyle::SP_FileDialogContentsView),
                            &TpnlDatabases::actTasksExecute);
    actViewLog = CreateAction("actViewLog", "View Log", {}, icon(QStyle::SP_FileDialogInfoView),
                              &TpnlDatabases::actViewLogExecute);
    // Buttons mirror their actions, so enabling an action in MTAfterScroll also enables its
    // button.
    btnNew = CreateButton(actNew, "btnNew");
    btnEdit = CreateButton(actEdit, "btnEdit");
    btnDelete = CreateButton(actDelete, "btnDelete");
    btnSave = CreateButton(actSave, "btnSave");
    btnTest = CreateButton(actTest, "btnTest");
    btnCreateTables = CreateButton(actCreateTables, "btnCreateTables");
    btnTasks = CreateButton(actTasks, "btnTasks");
    btnViewLog = CreateButton(actViewLog, "btnViewLog");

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
    layout->addWidget(DBGridEh1, 1);

    SetTabOrder({edtServer, btnSave, cbbProtocol, btnNew, btnEdit, btnDelete, btnTest, btnCreateTables, btnTasks,
                 btnViewLog, DBGridEh1});
}

QAction* TpnlDatabases::CreateAction(const char* name, const QString& caption, const QString& hint,
                                     const QIcon& icon, void (TpnlDatabases::*handler)()) {
    auto* action = new QAction(icon, caption, this);
    action->setObjectName(name);
    action->setToolTip(hint);
    // The member-function pointer is called on this panel, so every action runs its handler in the
    // same way.
    connect(action, &QAction::triggered, this, Guarded([this, handler] { (this->*handler)(); }));
    return action;
}

// A button that shows its command: caption, picture, hint and enabled state.
QPushButton* TpnlDatabases::CreateButton(QAction* action, const char* name) {
    auto* button = new QPushButton(action->icon(), action->text(), this);
    button->setObjectName(name);
    // QAction::toolTip returns the caption when no hint is set, so a command with an empty hint,
    // such as Connection Test, gets no tooltip on its button.
    button->setToolTip(action->toolTip() == action->text() ? QString() : action->toolTip());
    // The initial state is copied here; enabledChanged keeps the two in step after that.
    button->setEnabled(action->isEnabled());
    connect(action, &QAction::enabledChanged, button, &QPushButton::setEnabled);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    return button;
}

// FormCreate. An unreadable file is reported once; the panel then goes on
// with an empty set kept under another name, so that nothing is written over
// the file unless the administrator confirms it when saving.
void TpnlDatabases::FormCreate(const fs::path& iniFileName) {
    // FFileName stays the real file even when the collection works under another name, so
    // SaveOverUnreadableFile can rename onto it.
    FFileName = iniFileName;
    try {
        FCollection = std::make_unique<TDatabaseCollection>(FFileName);
    } catch (const std::exception& error) {
        FReadFailed = true;
        TManagerApplication::ShowException(std::runtime_error(
            std::string(error.what()) + "\n\nThe list of databases starts empty. Saving it replaces " +
            FFileName.string() + " only after you confirm it."));
        FCollection = std::make_unique<TDatabaseCollection>(UnusedFileNameBeside(FFileName));
    }
    // DataChange and SaveOverUnreadableFile set this again on their collections.
    FCollection->SetSyncItems(true);
    // The fourteen work-time fields, seven days by start and end, are added before MT is opened.
    CreateWorkTimeFields();
    MT->Open();
    // Sets the command states for the table as it starts, with no current row.
    MTAfterScroll();
}

void TpnlDatabases::CreateWorkTimeFields() {
    for (int day = 0; day < 7; ++day) {
        for (const bool start : {true, false}) {
            MT->AddField({WorkTimeField(day, start), TMemTable::TFieldType::DateTime, 0, {}, false,
                          [this](const QString& name) { MTToDateChange(name); }});
        }
    }
}

void TpnlDatabases::SetPanelActive(bool active) {
    TChildForm::SetPanelActive(active);
    if (active) {
        FillFromCollection();
        return;
    }
    // Throwing EAbort when the user stays leaves the collection unreloaded, so the unsaved changes
    // remain.
    MT->CheckBrowseMode();
    if (FModified &&
        QMessageBox::warning(this, "Warning", "Changes are not saved! Exit anyway?",
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        throw EAbort();
    }
    // Drops every unsaved change: the document in memory holds the last save.
    FCollection->LoadData();
}

void TpnlDatabases::FillFromCollection() {
    // FLoading mutes DataChange while the server and protocol widgets are set, so loading is
    // neither written back nor counted as a change.
    FLoading = true;
    try {
        edtServer->setText(Text(FCollection->Server()));
        // A protocol the file reader did not recognise gives -1, which leaves the combo box empty.
        cbbProtocol->setCurrentIndex(ProtocolIndex(FCollection->Protocol()));
        if (!MT->Active()) MT->Open();
        // An unfinished insert or edit is dropped before the table is emptied.
        MT->Cancel();
        MT->EmptyTable();
        for (int i = 0; i < FCollection->Count(); ++i) {
            const TDatabaseItem& item = FCollection->Items(i);
            MT->Insert();
            // The ID is set before Post, so MTBeforePost finds the existing item instead of adding
            // a new one.
            MT->SetValue(IDField, item.ID());
            MT->SetValue(DatabasePathField, Text(item.DBPath()));
            MT->SetValue(LoginField, Text(item.Login()));
            MT->SetValue(PassField, Text(item.Password()));
            for (int day = 0; day < 7; ++day) {
                const TTimeInterval window = GetWorkTime(item, day);
                MT->SetValue(WorkTimeField(day, true), window.TimeFrom.days());
                MT->SetValue(WorkTimeField(day, false), window.TimeTo.days());
            }
            MT->Post();
        }
        // Starts on the first row so that the grid and the commands follow it.
        if (!MT->IsEmpty()) MT->MoveTo(0);
        MTAfterScroll();
    } catch (...) {
        // Cleared on failure too, or later edits would never be recorded; FModified keeps its
        // value then.
        FLoading = false;
        throw;
    }
    FLoading = false;
    // Cleared only after the loop, since each Post passes MTBeforePost, which can set it.
    FModified = false;
}

void TpnlDatabases::DataChange() {
    if (FLoading) return;
    // Every edit goes into the collection at once, because the collection is what Save writes.
    FCollection->SetServer(edtServer->text().toStdString());
    // With no selection, InvalidDBProtocol keeps the name that the file holds.
    FCollection->SetProtocol(ProtocolAt(cbbProtocol->currentIndex()));
    FCollection->SetSyncItems(true);
    FModified = true;
}

TDatabaseItem* TpnlDatabases::CurrentItem() const {
    // A row that was just inserted has no ID yet and so no item.
    const QVariant id = MT->Value(IDField);
    return id.isValid() ? FCollection->FindItemID(id.toInt()) : nullptr;
}

void TpnlDatabases::MTBeforePost() {
    // An empty path would end the list when the file is read, hiding every
    // registration saved after it.
    if (MT->Value(DatabasePathField).toString().trimmed().isEmpty())
        throw EMyException("Enter the database path: a registration without one cannot be stored.");
    // A new row gets a new collection item, and its ID links the two from then on.
    if (!MT->Value(IDField).isValid()) MT->SetValue(IDField, FCollection->Add().ID());
    if (!MT->Modified()) return;
    TDatabaseItem* item = CurrentItem();
    if (!item)
        throw EMyException("The registration with ID " + Std(MT->Value(IDField)) +
                           " is no longer in the list; leave the tab and come back to see the saved list.");
    item->SetDBPath(Std(MT->Value(DatabasePathField)));
    item->SetLogin(Std(MT->Value(LoginField)));
    item->SetPassword(Std(MT->Value(PassField)));
    for (int day = 0; day < 7; ++day) {
        // Each day's window comes from its two fields; an empty field counts as 00:00 through
        // TimeOf.
        SetWorkTime(*item, day,
                    {TimeOf(MT->Value(WorkTimeField(day, true))), TimeOf(MT->Value(WorkTimeField(day, false)))});
    }
    FModified = true;
}

void TpnlDatabases::MTBeforeDelete() {
    // A row without an ID has no item to remove, yet the panel is still marked modified.
    if (TDatabaseItem* item = CurrentItem()) FCollection->Delete(item->Index());
    FModified = true;
}

void TpnlDatabases::MTAfterScroll() {
    // Commands need a row that has an ID, that is, a registration in the collection; an empty
    // table or an unposted row disables them.
    const bool hasID = MT->Value(IDField).isValid();
    actTest->setEnabled(hasID);
    actTasks->setEnabled(actTest->isEnabled());
    actCreateTables->setEnabled(actTest->isEnabled());
    actViewLog->setEnabled(actTest->isEnabled());

    // The grid follows the table's current row.
    if (FSyncingGrid) return;
    FSyncingGrid = true;
    const int row = MT->RecNo();
    if (row >= 0) {
        // Keeps the column the user was on; before any selection the column is -1, and 0 is used.
        DBGridEh1->setCurrentIndex(MT->index(row, std::max(DBGridEh1->currentIndex().column(), 0)));
    } else {
        DBGridEh1->setCurrentIndex({});
    }
    FSyncingGrid = false;
}

// ID and Login as wide as their texts; the path stretches.
void TpnlDatabases::FitColumns() {
    // Column 0 is ID and column 2 is Login, as set by the order of AddField.
    DBGridEh1->resizeColumnToContents(0);
    DBGridEh1->resizeColumnToContents(2);
}

void TpnlDatabases::GridCurrentRowChanged(int row) {
    // Rows outside the table are ignored, such as -1 when the selection is cleared.
    if (FSyncingGrid || row < 0 || row >= MT->RecordCount()) return;
    FSyncingGrid = true;
    try {
        MT->MoveTo(row);
    } catch (...) {
        // Reset on failure, or the grid would never move the table again.
        FSyncingGrid = false;
        throw;
    }
    FSyncingGrid = false;
}

// The working window never ends before it starts: a start later than its end
// by more than one second moves the end, an end earlier than its start moves
// the start. An emptied field is 00:00.
void TpnlDatabases::MTToDateChange(const QString& fieldName) {
    const QVariant value = MT->Value(fieldName);
    if (!value.isValid()) {
        MT->SetValue(fieldName, 0.0);  // runs this handler again with the value
        return;
    }
    // Example: start 18:00 (0.75) with end 09:00 (0.375) differs by 32,400,000 ms, more than 1000,
    // so the end becomes 18:00; a difference of exactly one second is left alone.
    const bool isStart = fieldName.contains("_Start", Qt::CaseInsensitive);
    // The partner shares this name's first three characters and takes the other suffix.
    const QString partner = fieldName.left(3) + (isStart ? "_End" : "_Start");
    const double start = isStart ? value.toDouble() : TimeOf(MT->Value(partner)).days();
    const double end = isStart ? TimeOf(MT->Value(partner)).days() : value.toDouble();
    // Compared in whole milliseconds: day fractions carry rounding noise.
    if (std::llround((start - end) * 86400000.0) <= 1000) return;
    // Setting the partner runs this handler for it; start and end are then equal, so it returns at
    // once.
    MT->SetValue(partner, isStart ? start : end);
}

void TpnlDatabases::OpenDBForm() {
    // The dialog works on MT's current record, and it is destroyed when EditRecord returns.
    auto form = std::make_unique<TDBForm>(this);
    form->EditRecord(*MT);
}

void TpnlDatabases::actNewExecute() {
    MT->Insert();
    OpenDBForm();
}

void TpnlDatabases::actEditExecute() {
    if (MT->IsEmpty()) {
        // An empty table has no record to edit, so Edit becomes a new registration.
        MT->Insert();
    } else {
        MT->Edit();
    }
    OpenDBForm();
}

void TpnlDatabases::actDeleteExecute() {
    if (MT->IsEmpty()) return;  // nothing that could be deleted
    if (QMessageBox::warning(this, "Confirm", "Delete record?", QMessageBox::Ok | QMessageBox::Cancel,
                             QMessageBox::Cancel) != QMessageBox::Ok) {
        return;
    }
    // Delete fires BeforeDelete, which removes the collection item.
    MT->Delete();
}

void TpnlDatabases::SaveClick() {
    // An edit in progress reaches the collection before it is written.
    MT->CheckBrowseMode();
    if (FReadFailed) {
        SaveOverUnreadableFile();
    } else {
        FCollection->SaveData();
    }
    QMessageBox::warning(this, QGuiApplication::applicationDisplayName(),
                         "You have changed settings. Please, restart the service.", QMessageBox::Ok);
    // Cleared only after a successful save: a refusal or an error throws first and leaves it set.
    FModified = false;
}

// The file could not be read at start: the list shown replaces it only when
// the administrator agrees. The set is written beside the file and renamed
// over it; the panel then works on the file itself again.
void TpnlDatabases::SaveOverUnreadableFile() {
    const QString question =
        QString("The file %1 could not be read when the manager started, so the list shown here does not hold "
                "its registrations. Saving replaces the file with this list. Save anyway?")
            .arg(QString::fromStdString(FFileName.string()));
    if (QMessageBox::warning(this, "Warning", question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
        QMessageBox::Yes) {
        // EAbort stops SaveClick before its message, and FModified stays set.
        throw EAbort();
    }
    // The name beside the file that the empty set was created under.
    const fs::path written = FCollection->Document().FileName();
    FCollection->SaveData();
    std::error_code error;
    // On failure the file beside it is removed, so no stray copy remains.
    fs::rename(written, FFileName, error);
    if (error) {
        fs::remove(written, error);
        throw EOperationError("The settings could not be saved as " + FFileName.string() + ": " +
                              std::system_category().message(error.value()));
    }
    // Reopened on the real file, so later saves write there directly; the new collection is built
    // before it replaces the old one.
    auto collection = std::make_unique<TDatabaseCollection>(FFileName);
    collection->SetSyncItems(true);
    FCollection = std::move(collection);
    FReadFailed = false;
    // Refills the table from the file as written and clears FModified.
    FillFromCollection();
}

void TpnlDatabases::ConnectFDB1(const TDatabaseItem& item) {
    // Disconnects first, since the parameters change for each registration.
    if (FDB1.connected()) FDB1.disconnect();
    FDB1.setCharset("WIN1251");
    FDB1.setSqlDialect(3);
    FDB1.setDatabaseName(item.FullPath());
    FDB1.setUser(item.Login());
    FDB1.setPassword(item.Password());
    FDB1.connect();
}

void TpnlDatabases::actTestExecute() {
    const TDatabaseItem* item = CurrentItem();
    if (!item) return;
    // Declared before the cursor, so the connection outlives the message box and is closed on
    // every exit, even a failed connect.
    TDisconnectGuard disconnect(FDB1);
    {
        // The wait cursor covers only the connect and is restored before the message appears.
        TWaitCursor wait;
        ConnectFDB1(*item);
    }
    QMessageBox::information(this, QGuiApplication::applicationDisplayName(), "Success!", QMessageBox::Ok);
}

void TpnlDatabases::actCreateTablesExecute() {
    const TDatabaseItem* item = CurrentItem();
    if (!item) return;
    TDisconnectGuard disconnect(FDB1);
    // Held through both the connect and the script; the guard was made first, so the cursor is
    // restored before the disconnect.
    TWaitCursor wait;
    ConnectFDB1(*item);
    TdmDBCreate dmDBCreate;
    // The script's path is passed in the local file-name encoding.
    dmDBCreate.RunScript(FDB1, QFile::encodeName(ScriptFileName()).toStdString());
}

void TpnlDatabases::actTasksExecute() {
    const TDatabaseItem* item = CurrentItem();
    if (!item) return;
    // Uses the item's stored values, which the current row shares once it is posted.
    ShowTasksWindow(this, Text(item->FullPath()), Text(item->Login()), Text(item->Password()));
}

void TpnlDatabases::actViewLogExecute() {
    const TDatabaseItem* item = CurrentItem();
    if (!item) return;
    ShowLogWindow(this, Text(item->FullPath()), Text(item->Login()), Text(item->Password()));
}

bool TpnlDatabases::eventFilter(QObject* watched, QEvent* event) {
    // A double click lands on the viewport, not the view, and opens the registration for editing;
    // returning true consumes it.
    if (watched == DBGridEh1->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        RunHandler([this] { actEditExecute(); });
        return true;
    }
    if (watched == DBGridEh1 && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Delete asks before removing the current registration.
        if (key->key() == Qt::Key_Delete) {
            RunHandler([this] { actDeleteExecute(); });
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            RunHandler([this] { actEditExecute(); });
            return true;
        }
    }
    // All other events go to the base class.
    return TChildForm::eventFilter(watched, event);
}
