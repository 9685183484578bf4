// The Databases panel and the registration dialog against real files: the
// panel's own Tavrix.ini in a temporary folder, read back with the service's
// loader, and real databases on the local server.
#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <functional>
#include <optional>

#include "config/database_collection.h"
#include "config/key1.h"
#include "config/registration.h"
#include "fb/error.h"
#include "manager/db_form.h"
#include "manager/manager_application.h"
#include "manager/mem_table.h"
#include "manager/pnl_databases.h"
#include "manager/shd_main_fm.h"
#include "fake_system.h"
#include "modal_guard.h"
#include "service/db_collection.h"
#include "tests/service/service_test_support.h"
#include "tests/support/firebird_fixture.h"
#include "when_modal.h"

namespace {

using tavrix::test::FbCredentials;

constexpr double OneSecond = 1.0 / 86400.0;

double At(int hour, int minute, int second = 0) {
    return DateTime::fromTime(hour, minute, second).days();
}

QString Stored(const std::string& password) {
    return QString::fromStdString(EncodeStoredPassword(password, Key1()));
}

// One registration: /data/a.fdb on fbhost, SYSDBA, "secret", Monday 08:30
// to 17:45 and the default window on the other days.
QString SampleIni() {
    return "[Server]\nServer=fbhost\nProtocol=TCP\n\n[Databases]\nDBPath_0=/data/a.fdb\nUser_0=SYSDBA\n"
           "Options_0=" + Stored("secret") + "\nWeekDayStart_0_1=08:30\nWeekDayEnd_0_1=17:45\n";
}

// A registration of the collection as plain values, to compare before and
// after.
struct TSnapshot {
    std::string DBPath, FullPath, Login, Password;
    std::array<TTimeInterval, 7> WorkTime{};
    bool operator==(const TSnapshot&) const = default;
};

TSnapshot Snapshot(const TDatabaseItem& item) {
    TSnapshot snapshot{item.DBPath(), item.FullPath(), item.Login(), item.Password(), {}};
    for (int day = 0; day < 7; ++day) snapshot.WorkTime[day] = GetWorkTime(item, day);
    return snapshot;
}

// The panel embedded in a sheet of the test's own, on a Tavrix.ini in a
// temporary folder, its tab entered.
struct TPanel {
    explicit TPanel(const std::optional<QString>& ini = SampleIni()) {
        if (ini) {
            QFile file(IniName());
            file.open(QIODevice::WriteOnly);
            file.write(ini->toUtf8());
        }
        Panel = new TpnlDatabases(&Sheet, &Sheet, IniName().toStdString());
        Sheet.resize(560, 360);
        Sheet.show();
        Panel->SetPanelActive(true);
    }
    QString IniName() const { return Dir.filePath("Tavrix.ini"); }
    QByteArray IniBytes() const {
        QFile file(IniName());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }
    TDatabaseCollection& Collection() { return Panel->Collection(); }
    TMemTable& MT() { return *Panel->MT; }

    // Runs the command, which opens the registration dialog, and the action
    // on the dialog while it is shown; the action closes it.
    bool WithDialog(QAction* command, const std::function<void(TDBForm*)>& action) {
        // A failed check leaves the action early: the dialog is closed anyway.
        TWhenModal<TDBForm> dialog([&action](TDBForm* form) {
            action(form);
            if (form->isVisible()) form->reject();
        });
        command->trigger();
        return dialog.Ran();
    }

    QTemporaryDir Dir;
    QWidget Sheet;
    TpnlDatabases* Panel = nullptr;
};

void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    // Character by character, as typed; also letters that have no key here.
    for (const QChar ch : text) QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// Answers the next message box with the button and notes its icon and
// text (for boxes that come while another modal window is open).
struct TBoxAnswer {
    explicit TBoxAnswer(QMessageBox::StandardButton button = QMessageBox::Ok)
        : When([this, button](QMessageBox* box) {
              Icon = box->icon();
              Text = box->text();
              box->button(button)->click();
          }) {}
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QString Text;
    TWhenModal<QMessageBox> When;
};

QList<QAction*> DatabaseCommands(const TpnlDatabases& panel) {
    return {panel.actTest, panel.actCreateTables, panel.actTasks, panel.actViewLog};
}

// The registration of the given database on the local server.
QString LocalIni(const std::string& path, const std::string& password) {
    QString ini = "[Server]\nServer=localhost\nProtocol=TCP\n\n[Databases]\nDBPath_0=" +
                  QString::fromStdString(path) + "\nUser_0=" + QString::fromStdString(FbCredentials::get().user) +
                  "\nOptions_0=" + Stored(password) + "\n";
    for (int day = 0; day < 7; ++day) ini += QString("WeekDayStart_0_%1=00:00\nWeekDayEnd_0_%1=23:59\n").arg(day);
    return ini;
}

}  // namespace

class TDatabasesPanelTest : public QObject {
    Q_OBJECT

  private slots:
    void WithoutRegistrationsTheDatabaseCommandsAreOffAndEditAddsOne() {
        TPanel p(std::nullopt);
        for (QAction* command : DatabaseCommands(*p.Panel)) QVERIFY2(!command->isEnabled(), qPrintable(command->text()));
        QVERIFY(!p.Panel->btnTest->isEnabled());
        for (QAction* command : {p.Panel->actNew, p.Panel->actEdit, p.Panel->actDelete, p.Panel->actSave})
            QVERIFY(command->isEnabled());

        const bool shown = p.WithDialog(p.Panel->actEdit, [&](TDBForm* form) {
            QCOMPARE(p.MT().State(), TMemTable::TState::Insert);
            QCOMPARE(form->edtDatabase->text(), QString());
            Type(form->edtDatabase, "/data/first.fdb");
            form->btnOK->click();
        });
        QVERIFY(shown);
        QCOMPARE(p.Collection().Count(), 1);
        QCOMPARE(p.MT().RecordCount(), 1);
        QCOMPARE(p.MT().Value("ID").toInt(), p.Collection().Items(0).ID());
        QCOMPARE(p.Collection().Items(0).DBPath(), std::string("/data/first.fdb"));
        QVERIFY(p.Panel->Modified());
        for (QAction* command : DatabaseCommands(*p.Panel)) QVERIFY2(command->isEnabled(), qPrintable(command->text()));
    }

    void CancellingLeavesTheCollectionAsItWas() {
        TPanel p;
        const TSnapshot before = Snapshot(p.Collection().Items(0));

        QVERIFY(p.WithDialog(p.Panel->actNew, [&](TDBForm* form) {
            Type(form->edtDatabase, "/data/new.fdb");
            Type(form->edtUSER, "OTHER");
            form->edtStart[2]->setTime(QTime(6, 0));
            form->btnCancel->click();
        }));
        QVERIFY(p.WithDialog(p.Panel->actEdit, [&](TDBForm* form) {
            QCOMPARE(form->edtDatabase->text(), QString("/data/a.fdb"));
            Type(form->edtDatabase, "/data/changed.fdb");
            Type(form->edtPassword, "other");
            Type(form->edtPassword2, "other");
            form->edtEnd[1]->setTime(QTime(23, 0));
            form->reject();  // Escape, or the window's close button
        }));

        QCOMPARE(p.Collection().Count(), 1);
        QVERIFY(Snapshot(p.Collection().Items(0)) == before);
        QCOMPARE(p.MT().RecordCount(), 1);
        QCOMPARE(p.MT().State(), TMemTable::TState::Browse);
        QCOMPARE(p.MT().Value("DatabasePath").toString(), QString("/data/a.fdb"));
        QCOMPARE(p.MT().Value("WT1_End").toDouble(), At(17, 45));
        QVERIFY(!p.Panel->Modified());

        {
            TModalGuard guard;
            guard.Expect(QMessageBox::Warning, "Delete record?", QMessageBox::Cancel);
            p.Panel->actDelete->trigger();
            VERIFY_MODALS(guard);
        }
        QCOMPARE(p.Collection().Count(), 1);
        QVERIFY(!p.Panel->Modified());

        TModalGuard guard;
        guard.Expect(QMessageBox::Warning, "Delete record?", QMessageBox::Ok);
        p.Panel->actDelete->trigger();
        VERIFY_MODALS(guard);
        QCOMPARE(p.Collection().Count(), 0);
        QVERIFY(p.Panel->Modified());
        for (QAction* command : DatabaseCommands(*p.Panel)) QVERIFY(!command->isEnabled());
    }

    void TheDialogStoresWhatIsEnteredAndRefusesAnEmptyPath() {
        TPanel p;
        QVERIFY(p.WithDialog(p.Panel->actEdit, [&](TDBForm* form) {
            // An existing registration starts with both password fields equal.
            QCOMPARE(form->edtPassword->text(), QString("secret"));
            QCOMPARE(form->edtPassword2->text(), QString("secret"));
            QVERIFY(form->btnOK->isEnabled());
            form->btnCancel->click();
        }));

        QVERIFY(p.WithDialog(p.Panel->actNew, [&](TDBForm* form) {
            QVERIFY(form->btnOK->isEnabled());  // two empty passwords are equal
            {
                TBoxAnswer box;
                form->btnOK->click();  // no path yet
                QCOMPARE(box.Icon, QMessageBox::Critical);
                QCOMPARE(box.Text,
                         QString("Enter the database path: a registration without one cannot be stored."));
            }
            QVERIFY(form->isVisible());
            QCOMPARE(p.Collection().Count(), 1);

            Type(form->edtDatabase, "/data/b.fdb");
            Type(form->edtUSER, "scheduler");
            QCOMPARE(form->edtUSER->text(), QString("SCHEDULER"));
            Type(form->edtPassword, "Pw1");
            Type(form->edtPassword2, "pw1");
            QVERIFY(!form->btnOK->isEnabled());
            for (QLineEdit* edit : {form->edtPassword, form->edtPassword2})
                QCOMPARE(edit->palette().color(QPalette::Base), PasswordMismatchColor);
            Type(form->edtPassword2, "Pw1");
            QVERIFY(form->btnOK->isEnabled());
            QVERIFY(form->edtPassword->palette().color(QPalette::Base) != PasswordMismatchColor);
            form->btnOK->click();
        }));

        QCOMPARE(p.Collection().Count(), 2);
        const TDatabaseItem& added = p.Collection().Items(1);
        QCOMPARE(added.DBPath(), std::string("/data/b.fdb"));
        QCOMPARE(added.FullPath(), std::string("fbhost:/data/b.fdb"));
        QCOMPARE(added.Login(), std::string("SCHEDULER"));
        QCOMPARE(added.Password(), std::string("Pw1"));
        // Times left alone: no working time on any day.
        for (int day = 0; day < 7; ++day) QVERIFY(GetWorkTime(added, day) == (TTimeInterval{}));
        QCOMPARE(p.MT().Value("ID").toInt(), added.ID());
    }

    void StartAndEndPushEachOtherBeyondOneSecond_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        // Monday's window is 08:30 to 17:45.
        const double end = At(17, 45), start = At(8, 30);
        QTest::newRow("start half a second after the end") << "WT1_Start" << QVariant(end + OneSecond / 2)
                                                          << end + OneSecond / 2 << end;
        QTest::newRow("start one second after the end") << "WT1_Start" << QVariant(end + OneSecond)
                                                        << end + OneSecond << end;
        QTest::newRow("start two seconds after the end") << "WT1_Start" << QVariant(end + 2 * OneSecond)
                                                         << end + 2 * OneSecond << end + 2 * OneSecond;
        QTest::newRow("start later") << "WT1_Start" << QVariant(At(20, 0)) << At(20, 0) << At(20, 0);
        QTest::newRow("end one second before the start") << "WT1_End" << QVariant(start - OneSecond) << start
                                                         << start - OneSecond;
        QTest::newRow("end earlier") << "WT1_End" << QVariant(At(7, 0)) << At(7, 0) << At(7, 0);
        QTest::newRow("emptied start") << "WT1_Start" << QVariant() << 0.0 << end;
        QTest::newRow("emptied end") << "WT1_End" << QVariant() << 0.0 << 0.0;
    }

    void StartAndEndPushEachOtherBeyondOneSecond() {
        QFETCH(QString, field);
        QFETCH(QVariant, value);
        QFETCH(double, start);
        QFETCH(double, end);
        TPanel p;
        p.MT().Edit();
        p.MT().SetValue(field, value);
        QCOMPARE(p.MT().Value("WT1_Start").toDouble(), start);
        QCOMPARE(p.MT().Value("WT1_End").toDouble(), end);
        p.MT().Post();
        QVERIFY(GetWorkTime(p.Collection().Items(0), 1) == (TTimeInterval{DateTime(start), DateTime(end)}));
    }

    void TheDialogsTimeEditorsPushEachOther() {
        TPanel p("[Databases]\nDBPath_0=/data/a.fdb\nWeekDayStart_0_3=18:00\nWeekDayEnd_0_3=09:00\n");
        // A stored window that starts after its end is an empty window at its end.
        QCOMPARE(p.MT().Value("WT3_Start").toDouble(), At(9, 0));
        QCOMPARE(p.MT().Value("WT3_End").toDouble(), At(9, 0));
        QVERIFY(GetWorkTime(p.Collection().Items(0), 3) == (TTimeInterval{DateTime(At(9, 0)), DateTime(At(9, 0))}));

        QVERIFY(p.WithDialog(p.Panel->actEdit, [&](TDBForm* form) {
            QCOMPARE(form->edtStart[2]->time(), QTime(10, 0));
            QCOMPARE(form->edtEnd[2]->time(), QTime(19, 0));
            form->edtStart[2]->setTime(QTime(20, 30));
            QCOMPARE(form->edtEnd[2]->time(), QTime(20, 30));
            // The editor's down button, eleven hours.
            form->edtEnd[4]->setCurrentSection(QDateTimeEdit::HourSection);
            form->edtEnd[4]->stepBy(-11);
            QCOMPARE(form->edtStart[4]->time(), QTime(8, 0));
            form->btnOK->click();
        }));
        QCOMPARE(p.MT().Value("WT4_End").toDouble(), At(8, 0));
        const TDatabaseItem& item = p.Collection().Items(0);
        QVERIFY(GetWorkTime(item, 2) == (TTimeInterval{DateTime(At(20, 30)), DateTime(At(20, 30))}));
        QVERIFY(GetWorkTime(item, 4) == (TTimeInterval{DateTime(At(8, 0)), DateTime(At(8, 0))}));
    }

    void LeavingWithUnsavedChangesAsksAndYesRestoresTheSavedState() {
        TFakeSystem system;
        QTemporaryDir dir;
        const QString ini = dir.filePath("Tavrix.ini");
        {
            QFile file(ini);
            file.open(QIODevice::WriteOnly);
            file.write(SampleIni().toUtf8());
        }
        TpnlDatabases* panel = nullptr;
        TshdMainFM window([&](QWidget* owner, QWidget* sheet) {
            panel = new TpnlDatabases(owner, sheet, ini.toStdString());
            return panel;
        });
        window.show();
        QTabBar* bar = window.PageControl1->tabBar();
        const auto clickTab = [&](QWidget* sheet) {
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(window.PageControl1->indexOf(sheet)).center());
        };

        clickTab(window.tsDatabases);
        QCOMPARE(window.PageControl1->currentWidget(), window.tsDatabases);
        {
            TModalGuard guard;  // nothing changed: nothing asked
            clickTab(window.tsService);
            VERIFY_MODALS(guard);
            QCOMPARE(window.PageControl1->currentWidget(), window.tsService);
        }
        clickTab(window.tsDatabases);
        panel->edtServer->setFocus();
        panel->edtServer->end(false);
        QTest::keyClicks(panel->edtServer, "2");
        QCOMPARE(panel->Collection().Server(), std::string("fbhost2"));
        QCOMPARE(panel->Collection().Items(0).FullPath(), std::string("fbhost2:/data/a.fdb"));
        {
            TModalGuard guard;
            guard.Expect(QMessageBox::Warning, "Changes are not saved! Exit anyway?", QMessageBox::No);
            clickTab(window.tsService);
            VERIFY_MODALS(guard);
            QCOMPARE(window.PageControl1->currentWidget(), window.tsDatabases);
        }
        {
            TModalGuard guard;
            guard.Expect(QMessageBox::Warning, "Delete record?", QMessageBox::Ok);
            panel->actDelete->trigger();
            guard.Expect(QMessageBox::Warning, "Changes are not saved! Exit anyway?", QMessageBox::Yes);
            clickTab(window.tsService);
            VERIFY_MODALS(guard);
            QCOMPARE(window.PageControl1->currentWidget(), window.tsService);
        }
        QCOMPARE(panel->Collection().Server(), std::string("fbhost"));
        QCOMPARE(panel->Collection().Count(), 1);

        clickTab(window.tsDatabases);
        QCOMPARE(panel->edtServer->text(), QString("fbhost"));
        QCOMPARE(panel->MT->RecordCount(), 1);
        QCOMPARE(panel->MT->Value("DatabasePath").toString(), QString("/data/a.fdb"));
        QCOMPARE(panel->Collection().Items(0).FullPath(), std::string("fbhost:/data/a.fdb"));
        QVERIFY(!panel->Modified());
        QCOMPARE(window.DeactivateCurrentPanel(), true);
    }

    void SavedSettingsAreWhatTheServiceReads_data() {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("connection");
        QTest::newRow("TCP/IP") << 0 << "dbhost:/data/a.fdb";
        QTest::newRow("NetBEUI") << 1 << "\\\\dbhost\\/data/a.fdb";
        QTest::newRow("SPX") << 2 << "dbhost@/data/a.fdb";
        QTest::newRow("Local") << 3 << "/data/a.fdb";
    }

    void SavedSettingsAreWhatTheServiceReads() {
        QFETCH(int, protocol);
        QFETCH(QString, connection);
        tavrix::test::MainThreadFixture mainThread;
        tavrix::test::TempLogFile serviceLog;
        TPanel p;
        Type(p.Panel->edtServer, "dbhost");
        p.Panel->cbbProtocol->setCurrentIndex(protocol);
        QVERIFY(p.WithDialog(p.Panel->actNew, [&](TDBForm* form) {
            Type(form->edtDatabase, "/data/новая.fdb");
            Type(form->edtUSER, "KASSIR");
            Type(form->edtPassword, "P@ss wörd");
            Type(form->edtPassword2, "P@ss wörd");
            form->edtStart[1]->setTime(QTime(7, 30));
            form->edtEnd[1]->setTime(QTime(20, 0));
            form->btnOK->click();
        }));
        {
            TModalGuard guard;
            guard.Expect(QMessageBox::Warning, "You have changed settings. Please, restart the service.");
            p.Panel->actSave->trigger();
            VERIFY_MODALS(guard);
        }
        QVERIFY(!p.Panel->Modified());
        {
            TModalGuard guard;  // saved: leaving asks nothing
            p.Panel->SetPanelActive(false);
            VERIFY_MODALS(guard);
        }

        TDBCollection service;
        service.LoadData(p.IniName().toStdString());
        QCOMPARE(service.Count(), size_t{2});
        const TShdParams& first = service.Databases(0).DBParams();
        QCOMPARE(QString::fromStdString(first.DBPath), connection);
        QCOMPARE(first.DBLogin, std::string("SYSDBA"));
        QCOMPARE(first.DBPass, std::string("secret"));
        QVERIFY(first.WeekTime[1] == (TTimeInterval{DateTime(At(8, 30)), DateTime(At(17, 45))}));
        QVERIFY(first.WeekTime[0] == (TTimeInterval{DateTime(At(10, 0)), DateTime(At(19, 0))}));
        const TShdParams& second = service.Databases(1).DBParams();
        QCOMPARE(QString::fromStdString(second.DBPath), QString(connection).replace("a.fdb", "новая.fdb"));
        QCOMPARE(second.DBLogin, std::string("KASSIR"));
        QCOMPARE(QString::fromStdString(second.DBPass), QString("P@ss wörd"));
        QVERIFY(second.WeekTime[1] == (TTimeInterval{DateTime(At(7, 30)), DateTime(At(20, 0))}));
        QVERIFY(second.WeekTime[5] == (TTimeInterval{}));
    }

    void AProtocolTheListLacksIsKeptWhenSaving() {
        TPanel p("[Server]\nServer=fbhost\nProtocol=IPX\n\n[Databases]\nDBPath_0=/data/a.fdb\n");
        QCOMPARE(p.Panel->cbbProtocol->currentIndex(), -1);
        Type(p.Panel->edtServer, "other");
        TModalGuard guard;
        guard.Expect(QMessageBox::Warning, "You have changed settings. Please, restart the service.");
        p.Panel->actSave->trigger();
        VERIFY_MODALS(guard);
        QVERIFY(p.IniBytes().contains("Protocol=IPX\n"));
        QVERIFY(p.IniBytes().contains("Server=other\n"));
    }

    void AnUnreadableFileIsReplacedOnlyWhenConfirmed() {
        const QString unreadable = "[Server]\nServer=fbhost\n\n[Databases]\nDBPath_0=/data/a.fdb\nOptions_0=A\n";
        QTemporaryDir probe;
        QString expected;
        {
            QFile file(probe.filePath("Tavrix.ini"));
            file.open(QIODevice::WriteOnly);
            file.write(unreadable.toUtf8());
        }
        try {
            TDatabaseCollection collection(probe.filePath("Tavrix.ini").toStdString());
            QFAIL("the sample file should not be readable");
        } catch (const std::exception& error) {
            expected = QString::fromUtf8(error.what());
        }

        std::unique_ptr<TPanel> p;
        {
            TBoxAnswer box;
            p = std::make_unique<TPanel>(unreadable);
            QCOMPARE(box.Icon, QMessageBox::Critical);
            QVERIFY2(box.Text.startsWith(expected + "\n\n"), qPrintable(box.Text));
        }
        QVERIFY(p->Panel->ReadFailed());
        QCOMPARE(p->Collection().Count(), 0);
        QVERIFY(p->WithDialog(p->Panel->actNew, [&](TDBForm* form) {
            Type(form->edtDatabase, "/data/b.fdb");
            form->btnOK->click();
        }));

        const QString question = "The file " + p->IniName() +
                                 " could not be read when the manager started, so the list shown here does not "
                                 "hold its registrations. Saving replaces the file with this list. Save anyway?";
        {
            TModalGuard guard;
            guard.Expect(QMessageBox::Warning, question, QMessageBox::No);
            p->Panel->actSave->trigger();
            VERIFY_MODALS(guard);
        }
        QCOMPARE(QString::fromUtf8(p->IniBytes()), unreadable);
        QVERIFY(p->Panel->Modified());
        {
            TModalGuard guard;
            guard.Expect(QMessageBox::Warning, question, QMessageBox::Yes);
            guard.Expect(QMessageBox::Warning, "You have changed settings. Please, restart the service.");
            p->Panel->actSave->trigger();
            VERIFY_MODALS(guard);
        }
        QVERIFY(!p->Panel->ReadFailed());
        QCOMPARE(QDir(p->Dir.path()).entryList(QDir::Files), QStringList({"Tavrix.ini"}));
        TDatabaseCollection reread(p->IniName().toStdString());
        QCOMPARE(reread.Count(), 1);
        QCOMPARE(reread.Items(0).DBPath(), std::string("/data/b.fdb"));
        QCOMPARE(p->MT().Value("ID").toInt(), p->Collection().Items(0).ID());
        TModalGuard guard;  // the panel now works on the file itself: a save asks nothing
        guard.Expect(QMessageBox::Warning, "You have changed settings. Please, restart the service.");
        p->Panel->actSave->trigger();
        VERIFY_MODALS(guard);
    }

    void CreateTablesInstallsTheSchemaOnceFromBesideTheProgram() {
        tavrix::test::TempDatabase db;
        TPanel p(LocalIni(db.path(), FbCredentials::get().password));
        const auto schemaObjects = [&] {
            return db.isql("set heading off; select count(*) from rdb$relations where rdb$relation_name starting "
                           "'SHD$'; select count(*) from rdb$triggers where rdb$system_flag = 0; select count(*) "
                           "from rdb$procedures; select count(*) from rdb$generators where rdb$system_flag = 0;"
                           "select count(*) from SHD$TYPES;");
        };

        // A script in the current directory is never the one that runs.
        QTemporaryDir elsewhere;
        {
            QFile planted(elsewhere.filePath("Script.Zql"));
            planted.open(QIODevice::WriteOnly);
            planted.write("drop database;\n");
        }
        const QString previous = QDir::currentPath();
        QDir::setCurrent(elsewhere.path());
        {
            TModalGuard guard;
            p.Panel->actCreateTables->trigger();
            VERIFY_MODALS(guard);
        }
        QDir::setCurrent(previous);
        QVERIFY(!p.Panel->FDB1.connected());
        const std::string first = schemaObjects();
        QVERIFY2(QString::fromStdString(first).simplified().startsWith("4 "), first.c_str());

        TModalGuard guard;
        p.Panel->actCreateTables->trigger();
        VERIFY_MODALS(guard);
        QCOMPARE(schemaObjects(), first);
    }

    void ConnectionTestShowsSuccessOrFirebirdsMessage() {
        tavrix::test::TempDatabase db;
        std::string refusal;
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
            TPanel p(LocalIni(db.path(), "wrong password"));
            TModalGuard guard;
            guard.Expect(QMessageBox::Critical, QString::fromStdString(refusal));
            p.Panel->actTest->trigger();
            VERIFY_MODALS(guard);
            QVERIFY(!p.Panel->FDB1.connected());
        }
        TPanel p(LocalIni(db.path(), FbCredentials::get().password));
        TModalGuard guard;
        guard.Expect(QMessageBox::Information, "Success!");
        p.Panel->actTest->trigger();
        VERIFY_MODALS(guard);
        QVERIFY(!p.Panel->FDB1.connected());
    }
};

int RunDatabasesPanelTests(int argc, char** argv) {
    TDatabasesPanelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "databases_panel_test.moc"
