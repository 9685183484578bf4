// The Databases panel and the registration dialog against real files: the
// panel's own Tavrix.ini in a temporary folder, read back with the service's
// loader, and real databases on the local server.
#include "manager/databases_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTableView>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <functional>
#include <optional>

#include "config/cipher_key.h"
#include "config/registration.h"
#include "config/registration_store.h"
#include "fake_system.h"
#include "fb/error.h"
#include "manager/display.h"
#include "manager/main_window.h"
#include "manager/manager_application.h"
#include "manager/record_table.h"
#include "manager/registration_dialog.h"
#include "mnemonics.h"
#include "modal_guard.h"
#include "schema/schema_installer.h"
#include "service/database_set.h"
#include "tests/service/service_test_support.h"
#include "tests/support/firebird_fixture.h"
#include "when_modal.h"

namespace tavrix {

namespace {

using tavrix::test::FbCredentials;

// One second as a fraction of a day, the unit of DateTime::days() that the grid's WT fields hold;
// 17:45 is 63900/86400 and one second more adds 1/86400.
constexpr double kOneSecond = 1.0 / 86400.0;

// A time of day as a day fraction, the form in which the record table holds the work-time fields.
double at(int hour, int minute, int second = 0) {
    return DateTime::fromTime(hour, minute, second).days();
}

// The Options value for a password, encoded with the program's cipher key as the store and the
// service read it back.
QString stored(const std::string& password) {
    return QString::fromStdString(encodeStoredPassword(password, cipherKey()));
}

// One registration: /data/a.fdb on fbhost, SYSDBA, "secret", Monday 08:30
// to 17:45 and the default window on the other days.
QString sampleIni() {
    // Keys carry the registration index and, for work times, the day number; the panel reads this
    // layout and the service's DatabaseSet loads it back.
    return "[Server]\nServer=fbhost\nProtocol=TCP\n\n[Databases]\nDBPath_0=/data/a.fdb\nUser_0=SYSDBA\n"
           "Options_0=" +
           stored("secret") + "\nWeekDayStart_0_1=08:30\nWeekDayEnd_0_1=17:45\n";
}

// A registration of the store as plain values, to compare before and
// after.
struct Snapshot {
    // The strings compared before and after a cancelled edit; fullPath includes the server prefix.
    std::string dbPath, fullPath, login, password;
    // One window per day, indexed 0 to 6 as getWorkTime takes them.
    std::array<TimeInterval, 7> workTime{};
    // The defaulted equality compares every field memberwise, work times included.
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Registration& item) {
    // workTime starts empty here and is filled day by day below.
    Snapshot snapshot{item.dbPath(), item.fullPath(), item.login(), item.password(), {}};
    for (int day = 0; day < 7; ++day) snapshot.workTime[day] = getWorkTime(item, day);
    return snapshot;
}

// The panel embedded in a sheet of the test's own, on a Tavrix.ini in a
// temporary folder, its tab entered.
struct Panel {
    // std::nullopt writes no file, so the panel starts with no registrations; any other value,
    // even an empty string, is written as the file.
    explicit Panel(const std::optional<QString>& ini = sampleIni()) {
        // An installed service, which the restart reminder is for.
        system.installUnit(FakeSystem::serviceProgram());
        if (ini) {
            QFile file(iniName());
            file.open(QIODevice::WriteOnly);
            file.write(ini->toUtf8());
        }
        // The panel is a child of sheet, which deletes it; the unreadable-file test shows that the
        // panel's read error already appears while Panel is being built.
        panel = new DatabasesPanel(&sheet, &sheet, iniName().toStdString());
        sheet.resize(560, 360);
        sheet.show();
        // Tests start with the tab entered; setPanelActive(false) is leaving it, which asks about
        // unsaved changes.
        panel->setPanelActive(true);
    }
    QString iniName() const { return dir.filePath("Tavrix.ini"); }
    QByteArray iniBytes() const {
        QFile file(iniName());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }
    // Reaches the panel's private members, which the test class is allowed to use.
    RegistrationStore& store() { return panel->store(); }
    RecordTable& registrations() { return *panel->registrations_; }
    // Saves, answering the restart warning that a changed file brings; what
    // went otherwise with the modal windows.
    QStringList saveThroughTheRestartWarning() {
        ModalGuard guard;
        guard.expect(QMessageBox::Warning, "You have changed settings. Please, restart the service.");
        // The save runs synchronously inside trigger, while the guard answers the restart warning
        // and collects any box that was missing or unexpected.
        panel->saveAction_->trigger();
        return guard.problems();
    }
    // The saved file holds the line saved, or no key at all when saved is empty.
    bool savedKeyIs(const char* saved, const char* key) const {
        // A non-empty saved must appear as a line in the file; an empty one means key must not
        // appear anywhere in the file.
        return *saved ? iniBytes().contains(saved) : !iniBytes().contains(key);
    }

    // Declared first, so the fake system is in place before the panel is built and destroyed last;
    // sheet, and the panel with it, goes before dir.
    FakeSystem system;
    QTemporaryDir dir;
    QWidget sheet;
    DatabasesPanel* panel = nullptr;
};

// The widget that Tab leads to from w, past the parts of w itself (a spin
// box's line edit) and the widgets Tab does not stop at (labels).
QWidget* nextInTabOrder(QWidget* w) {
    // Walks the focus chain, skipping w's own children and widgets without Tab focus, and stops if
    // the chain comes back round to w.
    QWidget* next = w->nextInFocusChain();
    while (next != w && (w->isAncestorOf(next) || !(next->focusPolicy() & Qt::TabFocus)))
        next = next->nextInFocusChain();
    return next;
}

// Clears the field the way a user would, by select all and Backspace, so the edit's change
// handling runs just as it does for typing.
void type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    // Character by character, as typed; also letters that have no key here.
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// Answers the next message box with the button and notes its icon and
// text (for boxes that come while another modal window is open).
struct BoxAnswer {
    // WhenModal runs the lambda when a QMessageBox comes up; the lambda records its icon and text,
    // then clicks the given button, which must be one that the box actually shows.
    explicit BoxAnswer(QMessageBox::StandardButton button = QMessageBox::Ok)
        : when([this, button](QMessageBox* box) {
              icon = box->icon();
              text = box->text();
              box->button(button)->click();
          }) {}
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    WhenModal<QMessageBox> when;
};

// The databases panel in the main window, over a sample Tavrix.ini of its own.
struct PanelInWindow {
    // dir and ini are initialized before window, whose factory reads ini, and panel is declared
    // before window so that its null initializer runs first and the factory's assignment stands.
    PanelInWindow()
        : window([this](QWidget* owner, QWidget* sheet) {
              panel = new DatabasesPanel(owner, sheet, ini.toStdString());
              return panel;
          }) {}

    // Writes the sample and returns the name, so it can serve as the initializer of ini.
    static QString writtenSample(const QString& file) {
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(sampleIni().toUtf8());
        return file;
    }

    QTemporaryDir dir;
    QString ini = writtenSample(dir.filePath("Tavrix.ini"));
    DatabasesPanel* panel = nullptr;
    MainWindow window;
};

// The commands that act on the selected registration, expected to be off while the grid is empty.
QList<QAction*> databaseCommands(const DatabasesPanel& panel) {
    return {panel.testAction_, panel.createTablesAction_, panel.tasksAction_, panel.viewLogAction_};
}

// The registration of the given database on the local server.
QString localIni(const std::string& path, const std::string& password) {
    // The login comes from the test server's credentials and every day gets a 00:00 to 23:59
    // window, so the registration is served whenever the test runs.
    QString ini =
        "[Server]\nServer=localhost\nProtocol=TCP\n\n[Databases]\nDBPath_0=" + QString::fromStdString(path) +
        "\nUser_0=" + QString::fromStdString(FbCredentials::get().user) + "\nOptions_0=" + stored(password) +
        "\n";
    for (int day = 0; day < 7; ++day)
        ini += QString("WeekDayStart_0_%1=00:00\nWeekDayEnd_0_%1=23:59\n").arg(day);
    return ini;
}

}  // namespace

class DatabasesPanelTest : public QObject {
    Q_OBJECT

  private slots:
    void withoutRegistrationsTheDatabaseCommandsAreOffAndEditAddsOne() {
        // No file is written, so the store and the grid start empty.
        Panel p(std::nullopt);
        for (QAction* command : databaseCommands(*p.panel))
            QVERIFY2(!command->isEnabled(), qPrintable(command->text()));
        QVERIFY(!p.panel->testButton_->isEnabled());
        for (QAction* command :
             {p.panel->newAction_, p.panel->editAction_, p.panel->deleteAction_, p.panel->saveAction_})
            QVERIFY(command->isEnabled());

        // Edit on an empty grid opens the dialog in insert mode; withModalWindow triggers the
        // action, runs the lambda while the dialog is shown and reports whether it appeared.
        const bool shown =
            withModalWindow<RegistrationDialog>(p.panel->editAction_, [&](RegistrationDialog* dialog) {
                QCOMPARE(p.registrations().state(), RecordTable::State::Insert);
                QCOMPARE(dialog->databaseEdit_->text(), QString());
                type(dialog->databaseEdit_, "/data/first.fdb");
                dialog->okButton_->click();
            });
        QVERIFY(shown);
        QCOMPARE(p.store().count(), 1);
        QCOMPARE(p.registrations().recordCount(), 1);
        // The grid's ID column and the store's id agree for the new row.
        QCOMPARE(p.registrations().value("ID").toInt(), p.store().at(0).id());
        QCOMPARE(p.store().at(0).dbPath(), std::string("/data/first.fdb"));
        QVERIFY(p.panel->modified());
        for (QAction* command : databaseCommands(*p.panel))
            QVERIFY2(command->isEnabled(), qPrintable(command->text()));
    }

    void cancellingLeavesTheCollectionAsItWas() {
        Panel p;
        // Taken before the two cancelled dialogs, to compare with what they leave.
        const Snapshot before = snapshot(p.store().at(0));

        QVERIFY(withModalWindow<RegistrationDialog>(p.panel->newAction_, [&](RegistrationDialog* dialog) {
            type(dialog->databaseEdit_, "/data/new.fdb");
            type(dialog->userEdit_, "OTHER");
            dialog->startEdits_[2]->setTime(QTime(6, 0));
            dialog->cancelButton_->click();
        }));
        QVERIFY(withModalWindow<RegistrationDialog>(p.panel->editAction_, [&](RegistrationDialog* dialog) {
            QCOMPARE(dialog->databaseEdit_->text(), QString("/data/a.fdb"));
            type(dialog->databaseEdit_, "/data/changed.fdb");
            type(dialog->passwordEdit_, "other");
            type(dialog->repeatPasswordEdit_, "other");
            dialog->endEdits_[1]->setTime(QTime(23, 0));
            dialog->reject();  // Escape, or the window's close button
        }));

        QCOMPARE(p.store().count(), 1);
        // Neither the cancelled New nor the cancelled Edit left a trace: the grid is back to
        // browsing the original row, with Monday's end still at 17:45.
        QVERIFY(snapshot(p.store().at(0)) == before);
        QCOMPARE(p.registrations().recordCount(), 1);
        QCOMPARE(p.registrations().state(), RecordTable::State::Browse);
        QCOMPARE(p.registrations().value("DatabasePath").toString(), QString("/data/a.fdb"));
        QCOMPARE(p.registrations().value("WT1_End").toDouble(), at(17, 45));
        QVERIFY(!p.panel->modified());

        {
            ModalGuard guard;
            // Cancel on the delete question keeps the registration and leaves the panel
            // unmodified.
            guard.expect(QMessageBox::Warning, "Delete record?", QMessageBox::Cancel);
            p.panel->deleteAction_->trigger();
            VERIFY_MODALS(guard);
        }
        QCOMPARE(p.store().count(), 1);
        QVERIFY(!p.panel->modified());

        ModalGuard guard;
        guard.expect(QMessageBox::Warning, "Delete record?", QMessageBox::Ok);
        p.panel->deleteAction_->trigger();
        VERIFY_MODALS(guard);
        QCOMPARE(p.store().count(), 0);
        QVERIFY(p.panel->modified());
        // With the last registration deleted, the database commands turn off again.
        for (QAction* command : databaseCommands(*p.panel)) QVERIFY(!command->isEnabled());
    }

    void theDialogStoresWhatIsEnteredAndRefusesAnEmptyPath() {
        Panel p;
        QVERIFY(withModalWindow<RegistrationDialog>(p.panel->editAction_, [&](RegistrationDialog* dialog) {
            // An existing registration starts with both password fields equal.
            QCOMPARE(dialog->passwordEdit_->text(), QString("secret"));
            QCOMPARE(dialog->repeatPasswordEdit_->text(), QString("secret"));
            QVERIFY(dialog->okButton_->isEnabled());
            dialog->cancelButton_->click();
        }));

        QVERIFY(withModalWindow<RegistrationDialog>(p.panel->newAction_, [&](RegistrationDialog* dialog) {
            QVERIFY(dialog->okButton_->isEnabled());  // two empty passwords are equal
            {
                BoxAnswer box;
                dialog->okButton_->click();  // no path yet
                QCOMPARE(box.icon, QMessageBox::Critical);
                QCOMPARE(box.text,
                         QString("Enter the database path: a registration without one cannot be stored."));
            }
            // The refusal keeps the dialog open and adds nothing to the store.
            QVERIFY(dialog->isVisible());
            QCOMPARE(p.store().count(), 1);

            type(dialog->databaseEdit_, "/data/b.fdb");
            type(dialog->userEdit_, "scheduler");
            // The user field turns whatever is typed into upper case.
            QCOMPARE(dialog->userEdit_->text(), QString("SCHEDULER"));
            type(dialog->passwordEdit_, "Pw1");
            // Passwords that differ only in case do not match: OK turns off and both fields get
            // the failure background until they agree again.
            type(dialog->repeatPasswordEdit_, "pw1");
            QVERIFY(!dialog->okButton_->isEnabled());
            for (QLineEdit* edit : {dialog->passwordEdit_, dialog->repeatPasswordEdit_})
                QCOMPARE(edit->palette().color(QPalette::Base), kFailedFieldBackground);
            type(dialog->repeatPasswordEdit_, "Pw1");
            QVERIFY(dialog->okButton_->isEnabled());
            QVERIFY(dialog->passwordEdit_->palette().color(QPalette::Base) != kFailedFieldBackground);
            dialog->okButton_->click();
        }));

        QCOMPARE(p.store().count(), 2);
        const Registration& added = p.store().at(1);
        QCOMPARE(added.dbPath(), std::string("/data/b.fdb"));
        // fullPath puts the server name from the [Server] section in front of the path.
        QCOMPARE(added.fullPath(), std::string("fbhost:/data/b.fdb"));
        QCOMPARE(added.login(), std::string("SCHEDULER"));
        QCOMPARE(added.password(), std::string("Pw1"));
        // Times left alone: served all day, every day.
        for (int day = 0; day < 7; ++day)
            QVERIFY(getWorkTime(added, day) == (TimeInterval{DateTime(at(0, 0)), DateTime(at(23, 59))}));
        // The grid's current row is the added registration.
        QCOMPARE(p.registrations().value("ID").toInt(), added.id());
    }

    void startAndEndPushEachOtherBeyondOneSecond_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        // Monday's window is 08:30 to 17:45.
        const double end = at(17, 45), start = at(8, 30);
        // Each row sets one of Monday's fields and gives the start and end expected afterwards: a
        // start up to and including one second past the end leaves the end alone, and beyond that
        // the end moves to it; an end one second before the start stays, and an earlier one pulls
        // the start down; an emptied field is 0, and an emptied end also brings the start to 0.
        QTest::newRow("start half a second after the end")
            << "WT1_Start" << QVariant(end + kOneSecond / 2) << end + kOneSecond / 2 << end;
        QTest::newRow("start one second after the end")
            << "WT1_Start" << QVariant(end + kOneSecond) << end + kOneSecond << end;
        QTest::newRow("start two seconds after the end")
            << "WT1_Start" << QVariant(end + 2 * kOneSecond) << end + 2 * kOneSecond << end + 2 * kOneSecond;
        QTest::newRow("start later") << "WT1_Start" << QVariant(at(20, 0)) << at(20, 0) << at(20, 0);
        QTest::newRow("end one second before the start")
            << "WT1_End" << QVariant(start - kOneSecond) << start << start - kOneSecond;
        QTest::newRow("end earlier") << "WT1_End" << QVariant(at(7, 0)) << at(7, 0) << at(7, 0);
        QTest::newRow("emptied start") << "WT1_Start" << QVariant() << 0.0 << end;
        QTest::newRow("emptied end") << "WT1_End" << QVariant() << 0.0 << 0.0;
    }

    void startAndEndPushEachOtherBeyondOneSecond() {
        QFETCH(QString, field);
        QFETCH(QVariant, value);
        QFETCH(double, start);
        QFETCH(double, end);
        Panel p;
        // Values are checked before post, showing that the push happens on setValue, and after
        // post in the store.
        p.registrations().edit();
        p.registrations().setValue(field, value);
        QCOMPARE(p.registrations().value("WT1_Start").toDouble(), start);
        QCOMPARE(p.registrations().value("WT1_End").toDouble(), end);
        p.registrations().post();
        QVERIFY(getWorkTime(p.store().at(0), 1) == (TimeInterval{DateTime(start), DateTime(end)}));
    }

    void theDialogsTimeEditorsPushEachOther() {
        Panel p("[Databases]\nDBPath_0=/data/a.fdb\nWeekDayStart_0_3=18:00\nWeekDayEnd_0_3=09:00\n");
        // A stored window that starts after its end is an empty window at its end.
        QCOMPARE(p.registrations().value("WT3_Start").toDouble(), at(9, 0));
        QCOMPARE(p.registrations().value("WT3_End").toDouble(), at(9, 0));
        QVERIFY(getWorkTime(p.store().at(0), 3) == (TimeInterval{DateTime(at(9, 0)), DateTime(at(9, 0))}));

        QVERIFY(withModalWindow<RegistrationDialog>(p.panel->editAction_, [&](RegistrationDialog* dialog) {
            // Day 2 has no stored keys, so its editor shows the default window of 10:00 to 19:00.
            QCOMPARE(dialog->startEdits_[2]->time(), QTime(10, 0));
            QCOMPARE(dialog->endEdits_[2]->time(), QTime(19, 0));
            // Days with an empty window are named under the work time.
            QCOMPARE(dialog->closedDaysLabel_->text(), QString("Not served on Wednesday."));
            QVERIFY(!dialog->closedDaysLabel_->isHidden());
            // Moving the start past the end drags the end along, which empties that day's window.
            dialog->startEdits_[2]->setTime(QTime(20, 30));
            QCOMPARE(dialog->endEdits_[2]->time(), QTime(20, 30));
            // The editor's down button, eleven hours.
            dialog->endEdits_[4]->setCurrentSection(QDateTimeEdit::HourSection);
            // 19:00 less eleven hours is 08:00, earlier than the 10:00 start, so the start follows
            // and that day becomes empty as well.
            dialog->endEdits_[4]->stepBy(-11);
            QCOMPARE(dialog->startEdits_[4]->time(), QTime(8, 0));
            QCOMPARE(dialog->closedDaysLabel_->text(), QString("Not served on Tuesday, Wednesday, Thursday."));
            dialog->okButton_->click();
        }));
        // OK carries the dialog's times into the grid and the store.
        QCOMPARE(p.registrations().value("WT4_End").toDouble(), at(8, 0));
        const Registration& item = p.store().at(0);
        QVERIFY(getWorkTime(item, 2) == (TimeInterval{DateTime(at(20, 30)), DateTime(at(20, 30))}));
        QVERIFY(getWorkTime(item, 4) == (TimeInterval{DateTime(at(8, 0)), DateTime(at(8, 0))}));
    }

    void leavingWithUnsavedChangesAsksAndYesRestoresTheSavedState() {
        // Created before the window, so the window's panels see the fake system.
        FakeSystem system;
        PanelInWindow shown;
        DatabasesPanel* const panel = shown.panel;
        MainWindow& window = shown.window;
        window.show();
        QTabBar* bar = window.tabs_->tabBar();
        const auto clickTab = [&](QWidget* sheet) {
            // Clicks the centre of the sheet's tab in the tab bar, as a user would.
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(window.tabs_->indexOf(sheet)).center());
        };

        clickTab(window.databasesSheet_);
        QCOMPARE(window.tabs_->currentWidget(), window.databasesSheet_);
        {
            ModalGuard guard;  // nothing changed: nothing asked
            clickTab(window.serviceSheet_);
            VERIFY_MODALS(guard);
            QCOMPARE(window.tabs_->currentWidget(), window.serviceSheet_);
        }
        clickTab(window.databasesSheet_);
        panel->serverEdit_->setFocus();
        panel->serverEdit_->end(false);
        // Appending a character changes the store's server at once, and the full path of each
        // registration follows it.
        QTest::keyClicks(panel->serverEdit_, "2");
        QCOMPARE(panel->store().server(), std::string("fbhost2"));
        QCOMPARE(panel->store().at(0).fullPath(), std::string("fbhost2:/data/a.fdb"));
        {
            ModalGuard guard;
            // Cancel keeps the databases tab current.
            guard.expect(QMessageBox::Warning, "Changes are not saved! Exit anyway?", QMessageBox::Cancel);
            clickTab(window.serviceSheet_);
            VERIFY_MODALS(guard);
            QCOMPARE(window.tabs_->currentWidget(), window.databasesSheet_);
        }
        {
            ModalGuard guard;
            // A delete adds to the pending changes; Discard then leaves the tab and throws away
            // both the server edit and the delete.
            guard.expect(QMessageBox::Warning, "Delete record?", QMessageBox::Ok);
            panel->deleteAction_->trigger();
            guard.expect(QMessageBox::Warning, "Changes are not saved! Exit anyway?", QMessageBox::Discard);
            clickTab(window.serviceSheet_);
            VERIFY_MODALS(guard);
            QCOMPARE(window.tabs_->currentWidget(), window.serviceSheet_);
        }
        // The store is back to what the file holds.
        QCOMPARE(panel->store().server(), std::string("fbhost"));
        QCOMPARE(panel->store().count(), 1);

        clickTab(window.databasesSheet_);
        QCOMPARE(panel->serverEdit_->text(), QString("fbhost"));
        QCOMPARE(panel->registrations_->recordCount(), 1);
        QCOMPARE(panel->registrations_->value("DatabasePath").toString(), QString("/data/a.fdb"));
        QCOMPARE(panel->store().at(0).fullPath(), std::string("fbhost:/data/a.fdb"));
        QVERIFY(!panel->modified());
        // With nothing modified, deactivateCurrentPanel agrees to leave the tab.
        QCOMPARE(window.deactivateCurrentPanel(), true);
    }

    // Leaving the tab with changes, Save writes them and leaves.
    void leavingWithUnsavedChangesMaySaveThem() {
        FakeSystem system;
        PanelInWindow shown;
        DatabasesPanel* const panel = shown.panel;
        MainWindow& window = shown.window;
        const QString& ini = shown.ini;
        // With a service installed, the save brings the restart warning.
        system.installUnit(FakeSystem::serviceProgram());
        window.show();
        window.tabs_->setCurrentWidget(window.databasesSheet_);
        type(panel->serverEdit_, "other");
        ModalGuard guard;
        // Save in the leave question writes the file, brings the restart warning and lets the tab
        // change go ahead.
        guard.expect(QMessageBox::Warning, "Changes are not saved! Exit anyway?", QMessageBox::Save);
        guard.expect(QMessageBox::Warning, "You have changed settings. Please, restart the service.");
        window.tabs_->setCurrentWidget(window.serviceSheet_);
        VERIFY_MODALS(guard);
        QCOMPARE(window.tabs_->currentWidget(), window.serviceSheet_);
        // A fresh store reading the file shows that the server really was written.
        QCOMPARE(RegistrationStore(ini.toStdString()).server(), std::string("other"));
    }

    // Without an installed service there is nothing to restart: Save says nothing.
    void noRestartReminderWithoutAService() {
        Panel p;
        // Removing the unit file that installUnit wrote makes the service count as not installed.
        QFile::remove(p.system.unitDir() + "/TavrixService.service");
        type(p.panel->serverEdit_, "other");
        ModalGuard guard;
        p.panel->saveAction_->trigger();
        VERIFY_MODALS(guard);
        QVERIFY(!p.panel->modified());
        QVERIFY(p.iniBytes().contains("Server=other\n"));
    }

    // Each Alt key stands for one control of the tab and of the dialog; New,
    // Edit, Delete, Save, OK and Cancel have theirs; Ctrl+S saves; a new
    // registration's dialog says so in its title.
    void keysAndTitles() {
        Panel p;
        // No two controls on the sheet share an Alt key.
        const QStringList clashes = clashingMnemonics(&p.sheet);
        QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(" | ")));
        for (QPushButton* button : {p.panel->newButton_, p.panel->editButton_, p.panel->deleteButton_,
                                    p.panel->saveButton_})
            QVERIFY2(!mnemonicOf(button->text()).isEmpty(), qPrintable(button->text()));
        QVERIFY(withModalWindow<RegistrationDialog>(p.panel->newAction_, [&](RegistrationDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("New Database"));
            const QStringList dialogClashes = clashingMnemonics(dialog);
            QVERIFY2(dialogClashes.isEmpty(), qPrintable(dialogClashes.join(" | ")));
            QCOMPARE(mnemonicOf(dialog->okButton_->text()), QString("O"));
            QCOMPARE(mnemonicOf(dialog->cancelButton_->text()), QString("C"));
            dialog->cancelButton_->click();
        }));
        QVERIFY(withModalWindow<RegistrationDialog>(p.panel->editAction_, [&](RegistrationDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QString("Edit Database"));
            dialog->cancelButton_->click();
        }));

        // The sheet has to be the active window for the Ctrl+S shortcut to reach it.
        p.sheet.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&p.sheet));
        // A server change gives the save something to write.
        type(p.panel->serverEdit_, "ctrl-s");
        p.panel->serverEdit_->setFocus();
        ModalGuard guard;
        guard.expect(QMessageBox::Warning, "You have changed settings. Please, restart the service.");
        QTest::keyClick(p.panel->serverEdit_, Qt::Key_S, Qt::ControlModifier);
        VERIFY_MODALS(guard);
        QVERIFY(!p.panel->modified());
        QVERIFY(p.iniBytes().contains("Server=ctrl-s\n"));
    }

    // A registration that tavrixctl adds while the panel has the file open
    // survives the panel's Save with its password, and shows in the grid; a
    // change of the same registration on both sides is refused, the edits
    // kept, until the administrator reads the file again.
    void saveKeepsWhatAnotherProgramSavedMeanwhile() {
        Panel p;
        // Opens, changes and saves the same file through a second store within the call, between
        // the panel's read and its save.
        const auto otherWriter = [&](const std::function<void(RegistrationStore&)>& change) {
            RegistrationStore other(p.iniName().toStdString());
            other.setSyncItems(true);
            change(other);
            other.saveData();
        };
        otherWriter([](RegistrationStore& other) {
            Registration& added = other.add();
            added.setDbPath("/data/b.fdb");
            added.setLogin("BOB");
            added.setPassword("bobs secret");
        });
        p.registrations().edit();
        p.registrations().setValue(kLoginField, "ALICE");
        p.registrations().post();
        {
            ModalGuard guard;
            guard.expect(QMessageBox::Warning, "You have changed settings. Please, restart the service.");
            // The panel's change to the first registration and the other writer's added second one
            // both end up in the file, and the grid grows to two rows.
            p.panel->saveAction_->trigger();
            VERIFY_MODALS(guard);
        }
        RegistrationStore saved(p.iniName().toStdString());
        QCOMPARE(saved.count(), 2);
        QCOMPARE(saved.at(0).login(), std::string("ALICE"));
        // The password written by the other program survives the panel's save.
        QCOMPARE(saved.at(1).password(), std::string("bobs secret"));
        QCOMPARE(p.registrations().recordCount(), 2);
        QVERIFY(!p.panel->modified());

        // Both sides now change the same field of the same registration.
        otherWriter([](RegistrationStore& other) { other.at(0).setLogin("CAROL"); });
        p.registrations().moveTo(0);
        p.registrations().edit();
        p.registrations().setValue(kLoginField, "DAVE");
        p.registrations().post();
        const QByteArray carols = p.iniBytes();
        {
            ModalGuard guard;
            // No writes nothing: the file keeps the other writer's bytes, and the panel stays
            // modified with its own login.
            guard.expect(QMessageBox::Warning, DatabasesPanel::kSaveConflictText, QMessageBox::No);
            p.panel->saveAction_->trigger();
            VERIFY_MODALS(guard);
        }
        QCOMPARE(p.iniBytes(), carols);
        QVERIFY(p.panel->modified());
        QCOMPARE(p.store().at(0).login(), std::string("DAVE"));
        {
            ModalGuard guard;
            // Yes takes the file's version instead of writing: the file is unchanged, the panel is
            // no longer modified and the grid shows the login from the file.
            guard.expect(QMessageBox::Warning, DatabasesPanel::kSaveConflictText, QMessageBox::Yes);
            p.panel->saveAction_->trigger();
            VERIFY_MODALS(guard);
        }
        QCOMPARE(p.iniBytes(), carols);
        QVERIFY(!p.panel->modified());
        QCOMPARE(p.registrations().value(kLoginField).toString(), QString("CAROL"));
    }

    void savedSettingsAreWhatTheServiceReads_data() {
        // The protocol combo index and the connection string that the service builds from it
        // together with the server and the path.
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("connection");
        QTest::newRow("TCP/IP") << 0 << "dbhost:/data/a.fdb";
        QTest::newRow("NetBEUI") << 1 << "\\\\dbhost\\/data/a.fdb";
        QTest::newRow("SPX") << 2 << "dbhost@/data/a.fdb";
        QTest::newRow("Local") << 3 << "/data/a.fdb";
    }

    void savedSettingsAreWhatTheServiceReads() {
        QFETCH(int, protocol);
        QFETCH(QString, connection);
        tavrix::test::TempLogFile serviceLog;
        Panel p;
        type(p.panel->serverEdit_, "dbhost");
        p.panel->protocolCombo_->setCurrentIndex(protocol);
        QVERIFY(withModalWindow<RegistrationDialog>(p.panel->newAction_, [&](RegistrationDialog* dialog) {
            // A non-ASCII path and password check that text survives the round trip through the
            // file.
            type(dialog->databaseEdit_, "/data/новая.fdb");
            type(dialog->userEdit_, "KASSIR");
            type(dialog->passwordEdit_, "P@ss wörd");
            type(dialog->repeatPasswordEdit_, "P@ss wörd");
            dialog->startEdits_[1]->setTime(QTime(7, 30));
            dialog->endEdits_[1]->setTime(QTime(20, 0));
            dialog->okButton_->click();
        }));
        const QStringList problems = p.saveThroughTheRestartWarning();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(" | ")));
        QVERIFY(!p.panel->modified());
        {
            ModalGuard guard;  // saved: leaving asks nothing
            p.panel->setPanelActive(false);
            VERIFY_MODALS(guard);
        }

        // The service's own loader, so this compares what the panel wrote with what the service
        // will run with.
        DatabaseSet service;
        service.loadData(p.iniName().toStdString());
        QCOMPARE(service.count(), size_t{2});
        const DatabaseSettings& first = service.databases(0).dbParams();
        QCOMPARE(QString::fromStdString(first.dbPath), connection);
        QCOMPARE(first.dbLogin, std::string("SYSDBA"));
        QCOMPARE(first.dbPass, std::string("secret"));
        QVERIFY(first.weekTime[1] == (TimeInterval{DateTime(at(8, 30)), DateTime(at(17, 45))}));
        // Day 0, never set in the sample, is read back with 10:00 to 19:00.
        QVERIFY(first.weekTime[0] == (TimeInterval{DateTime(at(10, 0)), DateTime(at(19, 0))}));
        const DatabaseSettings& second = service.databases(1).dbParams();
        QCOMPARE(QString::fromStdString(second.dbPath), QString(connection).replace("a.fdb", "новая.fdb"));
        QCOMPARE(second.dbLogin, std::string("KASSIR"));
        QCOMPARE(QString::fromStdString(second.dbPass), QString("P@ss wörd"));
        QVERIFY(second.weekTime[1] == (TimeInterval{DateTime(at(7, 30)), DateTime(at(20, 0))}));
        // A new registration is served all day unless told otherwise.
        QVERIFY(second.weekTime[5] == (TimeInterval{DateTime(at(0, 0)), DateTime(at(23, 59))}));
    }

    // The dialog shows the stored choice; what it is left at is what the
    // file holds after saving.
    void keepConnectedIsShownAndSaved() {
        // A click flips the stored choice, and an unticked choice writes no key at all.
        const struct {
            const char* stored;  // the line in the file, if any
            bool shown;
            bool clicked;
            const char* saved;  // the line after saving, empty for none
        } cases[] = {
            {"", false, false, ""},
            {"", false, true, "KeepConnected_0=1\n"},
            {"KeepConnected_0=1\n", true, false, "KeepConnected_0=1\n"},
            {"KeepConnected_0=1\n", true, true, ""},
        };
        for (const auto& c : cases) {
            Panel p(QString("[Databases]\nDBPath_0=/data/a.fdb\n") + c.stored);
            QVERIFY(withModalWindow<RegistrationDialog>(p.panel->editAction_, [&](RegistrationDialog* dialog) {
                QCOMPARE(dialog->keepConnectedCheck_->isChecked(), c.shown);
                QVERIFY(dialog->closedDaysLabel_->isHidden());  // every day has its window
                if (c.clicked) dialog->keepConnectedCheck_->click();
                dialog->okButton_->click();
            }));
            // Kept is the shown value flipped once for a click.
            QCOMPARE(p.store().at(0).keepConnected(), c.shown != c.clicked);
            const QStringList problems = p.saveThroughTheRestartWarning();
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(" | ")));
            QVERIFY2(p.savedKeyIs(c.saved, "KeepConnected"), p.iniBytes().constData());
        }
    }

    // The days of run history: shown as stored, typed into the spin box
    // (Alt key, after Keep connected in the tab order), saved; 0 writes no key.
    void keepLogDaysIsShownAndSaved() {
        const struct {
            const char* stored;
            int shown;
            const char* typed;  // nullptr: left as shown
            int kept;
            const char* saved;  // empty: no KeepLogDays key
        } cases[] = {
            {"", 0, nullptr, 0, ""},
            {"", 0, "30", 30, "KeepLogDays_0=30\n"},
            {"KeepLogDays_0=7\n", 7, nullptr, 7, "KeepLogDays_0=7\n"},
            {"KeepLogDays_0=7\n", 7, "0", 0, ""},
        };
        for (const auto& c : cases) {
            Panel p(QString("[Databases]\nDBPath_0=/data/a.fdb\n") + c.stored);
            QVERIFY(withModalWindow<RegistrationDialog>(p.panel->editAction_, [&](RegistrationDialog* dialog) {
                QCOMPARE(dialog->keepLogDaysSpin_->value(), c.shown);
                QCOMPARE(dialog->keepLogDaysLabel_->buddy(), dialog->keepLogDaysSpin_);
                QVERIFY(dialog->keepLogDaysLabel_->text().contains('&'));
                // Tab order runs from keep connected to run history, then parallel runs, then
                // dialect.
                QCOMPARE(nextInTabOrder(dialog->keepConnectedCheck_), dialog->keepLogDaysSpin_);
                QCOMPARE(nextInTabOrder(dialog->keepLogDaysSpin_), dialog->maxParallelRunsSpin_);
                QCOMPARE(nextInTabOrder(dialog->maxParallelRunsSpin_), dialog->dialectCombo_);
                if (c.typed) {
                    dialog->keepLogDaysSpin_->setFocus();
                    dialog->keepLogDaysSpin_->selectAll();
                    // Select all and typing replace the value, and Enter commits it to the spin
                    // box.
                    QTest::keyClicks(dialog->keepLogDaysSpin_, c.typed);
                    QTest::keyClick(dialog->keepLogDaysSpin_, Qt::Key_Enter);
                }
                dialog->okButton_->click();
            }));
            QCOMPARE(p.store().at(0).keepLogDays(), c.kept);
            const QStringList problems = p.saveThroughTheRestartWarning();
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(" | ")));
            QVERIFY2(p.savedKeyIs(c.saved, "KeepLogDays"), p.iniBytes().constData());
        }
    }

    // The bound on runs at once: shown as stored ("any" for none), typed,
    // saved; 0 writes no key.
    void maxParallelRunsIsShownAndSaved() {
        const struct {
            const char* stored;
            int shown;
            const char* typed;  // nullptr: left as shown
            int kept;
            const char* saved;  // empty: no MaxParallelRuns key
        } cases[] = {
            {"", 0, "4", 4, "MaxParallelRuns_0=4\n"},
            {"MaxParallelRuns_0=8\n", 8, nullptr, 8, "MaxParallelRuns_0=8\n"},
            {"MaxParallelRuns_0=8\n", 8, "0", 0, ""},
        };
        for (const auto& c : cases) {
            Panel p(QString("[Databases]\nDBPath_0=/data/a.fdb\n") + c.stored);
            QVERIFY(withModalWindow<RegistrationDialog>(p.panel->editAction_, [&](RegistrationDialog* dialog) {
                QCOMPARE(dialog->maxParallelRunsSpin_->value(), c.shown);
                QCOMPARE(dialog->maxParallelRunsLabel_->buddy(), dialog->maxParallelRunsSpin_);
                // Zero is shown as the special value text instead of a number.
                if (c.shown == 0) QCOMPARE(dialog->maxParallelRunsSpin_->text(), QString("any"));
                if (c.typed) {
                    dialog->maxParallelRunsSpin_->setFocus();
                    dialog->maxParallelRunsSpin_->selectAll();
                    QTest::keyClicks(dialog->maxParallelRunsSpin_, c.typed);
                    QTest::keyClick(dialog->maxParallelRunsSpin_, Qt::Key_Enter);
                }
                dialog->okButton_->click();
            }));
            QCOMPARE(p.store().at(0).maxParallelRuns(), c.kept);
            const QStringList problems = p.saveThroughTheRestartWarning();
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(" | ")));
            QVERIFY2(p.savedKeyIs(c.saved, "MaxParallelRuns"), p.iniBytes().constData());
        }
    }

    // The SQL dialect and the character set: shown as stored (the defaults
    // for a new registration and for absent keys), chosen from their lists
    // (Alt keys, after the run history in the tab order), saved only when
    // not the default.
    void dialectAndCharsetAreShownChosenAndSaved() {
        const struct {
            const char* stored;  // nullptr: a new registration
            const char* shownDialect;
            const char* shownCharset;
            const char* chosenDialect;  // nullptr: left as shown
            const char* chosenCharset;
            int keptDialect;
            const char* keptCharset;
        } cases[] = {
            {nullptr, "1", "NONE", nullptr, nullptr, 1, "NONE"},
            {nullptr, "1", "NONE", "3", "UTF8", 3, "UTF8"},
            {"", "1", "NONE", nullptr, "WIN1251", 1, "WIN1251"},
            {"SqlDialect_0=3\nCharset_0=UTF8\n", "3", "UTF8", nullptr, nullptr, 3, "UTF8"},
            {"SqlDialect_0=3\nCharset_0=UTF8\n", "3", "UTF8", "1", "NONE", 1, "NONE"},
        };
        for (const auto& c : cases) {
            // Without stored text the panel starts on an empty file and the dialog is opened by
            // New.
            const bool added = c.stored == nullptr;
            Panel p(added ? QString() : QString("[Databases]\nDBPath_0=/data/a.fdb\n") + c.stored);
            QAction* action = added ? p.panel->newAction_ : p.panel->editAction_;
            QVERIFY(withModalWindow<RegistrationDialog>(action, [&](RegistrationDialog* dialog) {
                QCOMPARE(dialog->dialectCombo_->currentText(), QString(c.shownDialect));
                QCOMPARE(dialog->charsetCombo_->currentText(), QString(c.shownCharset));
                QCOMPARE(dialog->dialectLabel_->buddy(), dialog->dialectCombo_);
                QCOMPARE(dialog->charsetLabel_->buddy(), dialog->charsetCombo_);
                QVERIFY(dialog->dialectLabel_->text().contains('&'));
                QVERIFY(dialog->charsetLabel_->text().contains('&'));
                QCOMPARE(nextInTabOrder(dialog->dialectCombo_), dialog->charsetCombo_);
                QCOMPARE(nextInTabOrder(dialog->charsetCombo_), dialog->startEdits_[0]);
                QCOMPARE(dialog->charsetCombo_->count(), 3);  // nothing else can be chosen
                if (added) {
                    type(dialog->databaseEdit_, "/data/b.fdb");
                    type(dialog->userEdit_, "SYSDBA");
                }
                if (c.chosenDialect) dialog->dialectCombo_->setCurrentText(c.chosenDialect);
                if (c.chosenCharset) dialog->charsetCombo_->setCurrentText(c.chosenCharset);
                dialog->okButton_->click();
            }));
            QCOMPARE(p.store().count(), 1);
            QCOMPARE(p.store().at(0).sqlDialect(), c.keptDialect);
            QCOMPARE(p.store().at(0).charset(), std::string(c.keptCharset));
            const QStringList problems = p.saveThroughTheRestartWarning();
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join(" | ")));
            const std::string dialectLine = "SqlDialect_0=" + std::to_string(c.keptDialect) + "\n";
            const std::string charsetLine = std::string("Charset_0=") + c.keptCharset + "\n";
            // Dialect 1 and charset NONE are the defaults and must leave no key; any other value
            // must appear as its line.
            QVERIFY2(p.savedKeyIs(c.keptDialect == 1 ? "" : dialectLine.c_str(), "SqlDialect"),
                     p.iniBytes().constData());
            QVERIFY2(p.savedKeyIs(std::string(c.keptCharset) == "NONE" ? "" : charsetLine.c_str(), "Charset"),
                     p.iniBytes().constData());
        }
    }

    void aProtocolTheListLacksIsKeptWhenSaving() {
        Panel p("[Server]\nServer=fbhost\nProtocol=IPX\n\n[Databases]\nDBPath_0=/data/a.fdb\n");
        // IPX is not among the combo's entries, so nothing is selected.
        QCOMPARE(p.panel->protocolCombo_->currentIndex(), -1);
        type(p.panel->serverEdit_, "other");
        const QStringList problems = p.saveThroughTheRestartWarning();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(" | ")));
        // The protocol the list could not show is written back unchanged alongside the new server.
        QVERIFY(p.iniBytes().contains("Protocol=IPX\n"));
        QVERIFY(p.iniBytes().contains("Server=other\n"));
    }

    void anUnreadableFileIsReplacedOnlyWhenConfirmed() {
        // Options_0=A is a value the store fails on, so reading this file throws.
        const QString unreadable =
            "[Server]\nServer=fbhost\n\n[Databases]\nDBPath_0=/data/a.fdb\nOptions_0=A\n";
        QTemporaryDir probe;
        QString expected;
        {
            QFile file(probe.filePath("Tavrix.ini"));
            file.open(QIODevice::WriteOnly);
            file.write(unreadable.toUtf8());
        }
        // The store's own error message is the expected start of the panel's error box.
        try {
            RegistrationStore store(probe.filePath("Tavrix.ini").toStdString());
            QFAIL("the sample file should not be readable");
        } catch (const std::exception& error) {
            expected = QString::fromUtf8(error.what());
        }

        std::unique_ptr<Panel> p;
        {
            BoxAnswer box;
            // The error box comes up while the Panel is being built, so BoxAnswer has to be armed
            // first.
            p = std::make_unique<Panel>(unreadable);
            QCOMPARE(box.icon, QMessageBox::Critical);
            QVERIFY2(box.text.startsWith(expected + "\n\n"), qPrintable(box.text));
        }
        // readFailed marks that the list shown is not the file's contents, and the store is empty.
        QVERIFY(p->panel->readFailed());
        QCOMPARE(p->store().count(), 0);
        QVERIFY(withModalWindow<RegistrationDialog>(p->panel->newAction_, [&](RegistrationDialog* dialog) {
            type(dialog->databaseEdit_, "/data/b.fdb");
            dialog->okButton_->click();
        }));

        const QString question =
            "The file " + p->iniName() +
            " could not be read when the manager started, so the list shown here does not "
            "hold its registrations. Saving replaces the file with this list. Save anyway?";
        {
            ModalGuard guard;
            // No keeps the unreadable file byte for byte and the changes pending.
            guard.expect(QMessageBox::Warning, question, QMessageBox::No);
            p->panel->saveAction_->trigger();
            VERIFY_MODALS(guard);
        }
        QCOMPARE(QString::fromUtf8(p->iniBytes()), unreadable);
        QVERIFY(p->panel->modified());
        {
            ModalGuard guard;
            guard.expect(QMessageBox::Warning, question, QMessageBox::Yes);
            guard.expect(QMessageBox::Warning, "You have changed settings. Please, restart the service.");
            p->panel->saveAction_->trigger();
            VERIFY_MODALS(guard);
        }
        QVERIFY(!p->panel->readFailed());
        // Only the ini file is left in the folder: replacing it leaves no backup or temporary file
        // beside it.
        QCOMPARE(QDir(p->dir.path()).entryList(QDir::Files), QStringList({"Tavrix.ini"}));
        RegistrationStore reread(p->iniName().toStdString());
        QCOMPARE(reread.count(), 1);
        QCOMPARE(reread.at(0).dbPath(), std::string("/data/b.fdb"));
        QCOMPARE(p->registrations().value("ID").toInt(), p->store().at(0).id());
        // The panel now works on the file itself: a save asks nothing but the restart warning.
        const QStringList problems = p->saveThroughTheRestartWarning();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(" | ")));
    }

    void createTablesInstallsTheSchemaOnceFromBesideTheProgram() {
        tavrix::test::TempDatabase db;
        Panel p(localIni(db.path(), FbCredentials::get().password));
        const auto schemaObjects = [&] {
            return db.isql(
                "set heading off; select count(*) from rdb$relations where rdb$relation_name starting "
                "'SHD$'; select count(*) from rdb$triggers where rdb$system_flag = 0; select count(*) "
                "from rdb$procedures; select count(*) from rdb$generators where rdb$system_flag = 0;"
                "select count(*) from SHD$TYPES;");
        };

        // A script in the current directory is never the one that runs.
        QTemporaryDir elsewhere;
        {
            // A planted script that would drop the database if it were taken from the current
            // directory.
            QFile planted(elsewhere.filePath("Script.Zql"));
            planted.open(QIODevice::WriteOnly);
            planted.write("drop database;\n");
        }
        const QString previous = QDir::currentPath();
        // Makes the planted folder current, so a lookup by relative name would find the planted
        // script.
        QDir::setCurrent(elsewhere.path());
        const QString ready = "The scheduler's tables are in place.";
        {
            ModalGuard guard;
            guard.expect(QMessageBox::Information, ready);
            p.panel->createTablesAction_->trigger();
            VERIFY_MODALS(guard);
        }
        // Restores the working directory before any check can fail and leave it changed.
        QDir::setCurrent(previous);
        // The panel disconnects again after installing.
        QVERIFY(!p.panel->database_.connected());
        const std::string first = schemaObjects();
        // SHD$TASKS, SHD$LAST, SHD$LOG, SHD$TYPES, SHD$RUN_NOW, SHD$TASKS_AUDIT.
        QVERIFY2(QString::fromStdString(first).simplified().startsWith("6 "), first.c_str());

        ModalGuard guard;
        guard.expect(QMessageBox::Information, ready);
        p.panel->createTablesAction_->trigger();
        VERIFY_MODALS(guard);
        // A second run reports the same success and leaves every count unchanged, so installing
        // twice adds nothing.
        QCOMPARE(schemaObjects(), first);
    }

    // Edit Tasks and View Log on a database without the scheduler's tables
    // offer to create them, then open on them; No leaves the database as it
    // is.
    void aDatabaseWithoutTablesOffersToCreateThem() {
        const QString question = "This database has no scheduler tables yet. Create them now?";
        for (const bool agree : {false, true}) {
            for (const bool log : {false, true}) {
                tavrix::test::TempDatabase db;
                Panel p(localIni(db.path(), FbCredentials::get().password));
                // Boxes answered Yes (or No) and OK; the database window closed.
                QStringList boxes;
                QString window;
                // The trigger below blocks in nested event loops, so a 10 ms timer answers
                // whatever modal window is up: message boxes get Yes or No when they offer it and
                // OK otherwise, and an opened editor or log window is recorded by class name and
                // rejected.
                QTimer answer;
                answer.setInterval(10);
                connect(&answer, &QTimer::timeout, [&] {
                    QWidget* modal = QApplication::activeModalWidget();
                    if (!modal || !modal->isVisible()) return;
                    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                        boxes << box->text();
                        QAbstractButton* button = box->button(agree ? QMessageBox::Yes : QMessageBox::No);
                        (button ? button : box->button(QMessageBox::Ok))->click();
                    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                        window = dialog->metaObject()->className();
                        dialog->reject();
                    }
                });
                answer.start();
                (log ? p.panel->viewLogAction_ : p.panel->tasksAction_)->trigger();
                answer.stop();
                QStringList expected{question};
                if (agree) expected << "The scheduler's tables are in place.";
                QCOMPARE(boxes, expected);
                // The editor or log window opens only after Yes, once the tables exist.
                QCOMPARE(window, agree ? QString(log ? "tavrix::LogViewer" : "tavrix::TaskEditor") : QString());
                const std::string tables = db.isql(
                    "set heading off; select count(*) from rdb$relations where rdb$relation_name = "
                    "'SHD$TASKS';");
                // No leaves the database without the tasks table.
                QCOMPARE(QString::fromStdString(tables).simplified(), QString(agree ? "1" : "0"));
            }
        }
    }

    // Without a server name the commands that connect say what is missing
    // instead of the client library's I/O error.
    void anEmptyServerNameIsAskedFor() {
        Panel p("[Server]\nServer=\nProtocol=TCP\n\n[Databases]\nDBPath_0=/data/a.fdb\n");
        for (QAction* command : {p.panel->testAction_, p.panel->createTablesAction_, p.panel->tasksAction_,
                                 p.panel->viewLogAction_}) {
            ModalGuard guard;
            guard.expect(QMessageBox::Critical, "Enter the Firebird server name, or choose the Local protocol.");
            command->trigger();
            VERIFY_MODALS(guard);
        }
    }

    // The ID column shows the number the file and the service's log use, the
    // same each time the tab is entered; the server field holds a host and
    // its port.
    void theIdColumnKeepsTheFileNumbersAndTheServerFits() {
        Panel p(sampleIni() + "DBPath_1=/data/b.fdb\nDBPath_2=/data/c.fdb\n");
        const auto shownIds = [&] {
            QStringList ids;
            const QAbstractItemModel* model = p.panel->registrationGrid_->model();
            for (int row = 0; row < model->rowCount(); ++row) ids << model->index(row, 0).data().toString();
            return ids;
        };
        // Three rounds of leaving and re-entering the tab must keep the file indexes 0, 1 and 2.
        for (int entered = 0; entered < 3; ++entered) {
            QCOMPARE(shownIds(), QStringList({"0", "1", "2"}));
            p.panel->setPanelActive(false);
            p.panel->setPanelActive(true);
        }
        type(p.panel->serverEdit_, "localhost/3999");
        // The field is wide enough to show a host with a port plus some margin.
        QVERIFY(p.panel->serverEdit_->width() >
                p.panel->serverEdit_->fontMetrics().horizontalAdvance("localhost/3999") + 8);
    }

    void connectionTestShowsSuccessOrFirebirdsMessage() {
        tavrix::test::TempDatabase db;
        std::string refusal;
        // The client library's own refusal for a wrong password, which the panel must show
        // unchanged.
        try {
            fb::Database probe;
            probe.setDatabaseName(db.connectionString());
            probe.setUser(FbCredentials::get().user);
            probe.setPassword("wrong password");
            probe.connect();
        } catch (const fb::Error& error) {
            refusal = error.what();
        }
        QVERIFY(!refusal.empty());

        {
            Panel p(localIni(db.path(), "wrong password"));
            ModalGuard guard;
            guard.expect(QMessageBox::Critical, QString::fromStdString(refusal));
            p.panel->testAction_->trigger();
            VERIFY_MODALS(guard);
            // The panel does not stay connected after a failed test.
            QVERIFY(!p.panel->database_.connected());
        }
        // It says whether the scheduler's tables are there.
        Panel p(localIni(db.path(), FbCredentials::get().password));
        ModalGuard guard;
        guard.expect(QMessageBox::Information, "Success!");
        p.panel->testAction_->trigger();
        // Installs the schema between the two tests, so the second Success box must report the
        // tables as present.
        SchemaInstaller().runScript(*db.connect("WIN1251", 3), TAVRIX_SOURCE_DIR "/schema/Script.Zql");
        guard.expect(QMessageBox::Information, "Success!");
        p.panel->testAction_->trigger();
        VERIFY_MODALS(guard);
        // The informative texts, in box order, say first that the tables are missing and then that
        // they are there.
        QCOMPARE(guard.informativeTexts(),
                 QStringList({DatabasesPanel::kNoTablesText, DatabasesPanel::kTablesThereText}));
        QVERIFY(!p.panel->database_.connected());
    }
};

int runDatabasesPanelTests(int argc, char** argv) {
    // Runs the suite through QTest::qExec with the program's arguments.
    DatabasesPanelTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "databases_panel_test.moc"
