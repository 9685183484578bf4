#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <memory>

#include "fake_system.h"
#include "manager/pnl_service.h"
#include "manager/shd_main_fm.h"
#include "modal_guard.h"

namespace {

const char* ColorName(const QLabel* label) {
    const QColor color = label->palette().color(QPalette::WindowText);
    if (color == DarkRed) return "dark red";
    if (color == Green) return "green";
    if (color == QApplication::palette().color(QPalette::WindowText)) return "window text";
    return "other";
}

int CountOf(const QStringList& calls, const QString& prefix) {
    int count = 0;
    for (const QString& call : calls) count += call.startsWith(prefix) ? 1 : 0;
    return count;
}

// Runs the event loop as the application does, waiting for events, so that
// it has idle passes (QTest::qWait never waits for events and so never has
// one).
void RunEventLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

class TServicePanelTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { FSystem = std::make_unique<TFakeSystem>(); }
    void cleanup() { FSystem.reset(); }

    // unit: "" for none, "DIR" for a unit path that cannot be opened for
    // writing, else ExecStart= with $SVC (a stamped program) and $BLANKS (the
    // same in directories with blanks).
    void LabelsShowTheServiceAsInstalledAndRunning_data() {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("statusText");
        QTest::addColumn<bool>("systemd");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("runStatus");
        QTest::addColumn<QString>("versionText");
        QTest::addColumn<QString>("colors");  // status, run status, version

        const struct {
            const char* name;
            const char* unit;
            const char* version;
            const char* active;
            const char* statusText;
            bool systemd;
            const char* status;
            const char* runStatus;
            const char* versionText;
            const char* colors;
        } rows[] = {
            {"not installed", "", "", "", "", true,  //
             "not installed ", " ", "unknown", "dark red, dark red, window text"},
            {"image missing", "/nonexistent/TavrixSvc", "", "inactive", "", true,  //
             "installed ", "stopped ", "file not found", "green, dark red, dark red"},
            {"version and build", "$SVC", "2.0 beta", "active", "", true,  //
             "installed ", "running ", "2.0 beta Build 1.0.1.52 ", "green, green, window text"},
            {"build only", "$SVC", "", "active", "Serving 2 databases", true,  //
             "installed ", "running ", "Build 1.0.1.52 ", "green, green, window text"},
            {"image without stamp", "/bin/sh -c true", "3", "failed", "", true,  //
             "installed ", "stopped ", "3 ", "green, dark red, window text"},
            {"paused (7)", "$SVC", "", "active", "paused", true,  //
             "installed ", "paused ", "Build 1.0.1.52 ", "green, dark red, window text"},
            {"starting", "$SVC", "", "activating", "", true,  //
             "installed ", "starting ", "Build 1.0.1.52 ", "green, dark red, window text"},
            {"arguments, blanks in directories", "$BLANKS -x run", "", "deactivating", "", true,  //
             "installed ", "stopping ", "Build 1.0.1.52 ", "green, dark red, window text"},
            {"quoted, blanks in directories", "\"$BLANKS\" /etc/tavrix.ini", "", "inactive", "", true,  //
             "installed ", "stopped ", "Build 1.0.1.52 ", "green, dark red, window text"},
            {"unit not openable for writing", "DIR", "", "active", "", true,  //
             "not installed ", "running ", "unknown", "dark red, green, window text"},
            {"no systemd", "$SVC", "", "active", "", false,  //
             "installed ", " ", "Build 1.0.1.52 ", "green, dark red, window text"},
        };
        for (const auto& r : rows) {
            QTest::newRow(r.name) << QString(r.unit) << QString(r.version) << QString(r.active)
                                  << QString(r.statusText) << r.systemd << QString(r.status)
                                  << QString(r.runStatus) << QString(r.versionText) << QString(r.colors);
        }
    }
    void LabelsShowTheServiceAsInstalledAndRunning() {
        QFETCH(QString, unit);
        QFETCH(QString, version);
        QFETCH(QString, active);
        QFETCH(QString, statusText);
        QFETCH(bool, systemd);
        if (unit == "DIR") {
            QDir(FSystem->UnitDir()).mkdir("TavrixService.service");
        } else if (!unit.isEmpty()) {
            unit.replace("$SVC", FSystem->CopyServiceProgram("bin/TavrixSvc"));
            unit.replace("$BLANKS", FSystem->CopyServiceProgram("my programs/tavrix 1/TavrixSvc"));
            FSystem->InstallUnit(unit, version);
        }
        if (!active.isEmpty()) FSystem->SetState(active, statusText);
        if (!systemd) FSystem->MakeUnavailable();

        TpnlService panel(nullptr);
        panel.RefreshStatus();

        QTEST(panel.lblStatusValue->text(), "status");
        QTEST(panel.lblRunStatus->text(), "runStatus");
        QTEST(panel.lblVersionValue->text(), "versionText");
        QTEST(QString("%1, %2, %3")
                  .arg(ColorName(panel.lblStatusValue), ColorName(panel.lblRunStatus),
                       ColorName(panel.lblVersionValue)),
              "colors");
    }

    void FirebirdLabelShowsTheServerService_data() {
        QTest::addColumn<QString>("unitName");
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("text");
        QTest::newRow("absent") << ""
                                << ""
                                << "not installed ";
        QTest::newRow("firebird3.0 running") << "firebird3.0"
                                             << "active"
                                             << "Build 1.0.1.52 running ";
        QTest::newRow("firebird-superserver stopped") << "firebird-superserver"
                                                      << "inactive"
                                                      << "Build 1.0.1.52 stopped ";
    }
    void FirebirdLabelShowsTheServerService() {
        QFETCH(QString, unitName);
        QFETCH(QString, active);
        if (!unitName.isEmpty()) {
            FSystem->InstallUnit(FSystem->CopyServiceProgram("fb/fbguard") + " -daemon -forever", {},
                                 unitName);
            FSystem->SetState(active, {}, unitName);
        }
        TpnlService panel(nullptr);
        const QColor before = panel.lblFBStatus->palette().color(QPalette::WindowText);
        panel.RefreshStatus();
        QTEST(panel.lblFBStatus->text(), "text");
        QCOMPARE(panel.lblFBStatus->palette().color(QPalette::WindowText), before);
    }

    void InstallRunsTheServiceProgramAndShowsItsAnswer() {
        TModalGuard guard;
        TpnlService panel(nullptr);
        guard.Expect(QMessageBox::Information, "Service installed successfully");
        panel.btnInstall->click();
        panel.RefreshStatus();
        QCOMPARE(panel.lblStatusValue->text(), QString("installed "));
        QCOMPARE(panel.lblVersionValue->text(), QString("fake Build 1.0.1.52 "));
        QCOMPARE(FSystem->Calls().filter("TavrixSvc"), QStringList{"TavrixSvc /install"});

        qputenv("TAVRIX_FAKE_SVC_ERROR", "Access is denied");
        guard.Expect(QMessageBox::Critical,
                     "Service \"Tavrix Service\" failed to install with error: \"Access is denied\"");
        panel.btnInstall->click();
        VERIFY_MODALS(guard);
    }

    void UninstallStopsARunningServiceFirst_data() {
        QTest::addColumn<QString>("active");
        QTest::addColumn<QStringList>("control");
        QTest::newRow("running") << "active"
                                 << QStringList{"stop --no-block TavrixService.service",
                                                "TavrixSvc /uninstall"};
        QTest::newRow("stopped") << "inactive" << QStringList{"TavrixSvc /uninstall"};
    }
    void UninstallStopsARunningServiceFirst() {
        QFETCH(QString, active);
        TModalGuard guard;
        FSystem->InstallUnit(TFakeSystem::ServiceProgram());
        FSystem->SetState(active);
        TpnlService panel(nullptr);
        FSystem->ClearCalls();

        guard.Expect(QMessageBox::Information, "Service uninstalled successfully");
        panel.btnUninstall->click();
        VERIFY_MODALS(guard);
        // Asked whether it runs, then straight on: stop (when running) and the service program.
        QStringList calls = FSystem->Calls();
        QVERIFY(!calls.isEmpty() && calls.takeFirst().startsWith("show "));
        QTEST(calls, "control");
        QVERIFY(!QFile::exists(FSystem->UnitDir() + "/TavrixService.service"));
    }

    void StartAndStopGoThroughTheServiceManager() {
        TModalGuard guard;
        FSystem->InstallUnit(TFakeSystem::ServiceProgram());
        TpnlService panel(nullptr);
        QElapsedTimer timer;
        timer.start();
        panel.btnStart->click();
        QVERIFY(timer.elapsed() >= PauseAfterStartMs);
        panel.RefreshStatus();
        QCOMPARE(panel.lblRunStatus->text(), QString("running "));
        QVERIFY(QFile::exists(FSystem->StateDir() + "/TavrixService.service.pid"));  // really started

        panel.btnStop->click();
        panel.RefreshStatus();
        QCOMPARE(panel.lblRunStatus->text(), QString("stopped "));
        QCOMPARE(CountOf(FSystem->Calls(), "start --no-block TavrixService.service"), 1);
        QCOMPARE(CountOf(FSystem->Calls(), "stop --no-block TavrixService.service"), 1);
        VERIFY_MODALS(guard);
    }

    void ARefusedStartShowsTheSystemErrorOnce() {
        TModalGuard guard;
        TpnlService panel(nullptr);
        guard.Expect(QMessageBox::Critical,
                     "System Error.  Code: 5.\nFailed to start TavrixService.service: "
                     "Unit TavrixService.service not found.");
        panel.btnStart->click();
        VERIFY_MODALS(guard);
        QCOMPARE(guard.Answered(), 1);
    }

    void RefreshesOnIdlePassesOnlyWhileShown() {
        TshdMainFM window;
        window.show();
        auto* panel = qobject_cast<TpnlService*>(TshdMainFM::PanelOf(window.tsService));
        // The loop's own timer is an event, and brings an idle pass; a loop
        // that kept refreshing would do a refresh every few milliseconds.
        const auto refreshesWhileQuiet = [this] {
            FSystem->ClearCalls();
            RunEventLoop(400);
            return CountOf(FSystem->Calls(), "show ") / 2;
        };
        RunEventLoop(300);
        int refreshes = refreshesWhileQuiet();
        QVERIFY2(refreshes <= 2, qPrintable(QString::number(refreshes)));

        // Something happens: an idle pass shows the new state, then all is
        // quiet again.
        FSystem->InstallUnit(TFakeSystem::ServiceProgram());
        FSystem->SetState("active");
        QCoreApplication::postEvent(panel, new QEvent(QEvent::User));
        RunEventLoop(300);
        QCOMPARE(panel->lblRunStatus->text(), QString("running "));
        RunEventLoop(300);
        refreshes = refreshesWhileQuiet();
        QVERIFY2(refreshes <= 2, qPrintable(QString::number(refreshes)));

        // Not while another tab is shown.
        window.PageControl1->setCurrentWidget(window.tsDatabases);
        RunEventLoop(100);
        FSystem->ClearCalls();
        QCoreApplication::postEvent(window.tsDatabases, new QEvent(QEvent::User));
        RunEventLoop(200);
        QCOMPARE(CountOf(FSystem->Calls(), "show "), 0);
    }

    // Not a pass/fail figure for the 50 ms aim, which holds for the real
    // systemctl; a bound that catches a refresh that waits for something.
    void RefreshTakesMilliseconds_data() {
        QTest::addColumn<QString>("systemctl");
        QTest::newRow("fake systemctl") << QString();
        QTest::newRow("systemctl without systemd") << "systemctl";
        QTest::newRow("no systemctl") << "/nonexistent/systemctl";
    }
    void RefreshTakesMilliseconds() {
        QFETCH(QString, systemctl);
        FSystem->InstallUnit(FSystem->CopyServiceProgram("bin/TavrixSvc"), "1");
        FSystem->SetState("active");
        if (!systemctl.isEmpty()) qputenv("TAVRIX_SYSTEMCTL", systemctl.toUtf8());
        TpnlService panel(nullptr);
        constexpr int Rounds = 20;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < Rounds; ++i) panel.RefreshStatus();
        const double each = double(timer.nsecsElapsed()) / 1e6 / Rounds;
        qInfo("RefreshStatus: %.1f ms each", each);
        QVERIFY2(each < 250, qPrintable(QString("%1 ms").arg(each)));
    }

  private:
    std::unique_ptr<TFakeSystem> FSystem;
};

int RunServicePanelTests(int argc, char** argv) {
    TServicePanelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "service_panel_test.moc"
