#include "manager/service_panel.h"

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
#include "manager/main_window.h"
#include "modal_guard.h"

namespace tavrix {

namespace {

const char* colorName(const QLabel* label) {
    const QColor color = label->palette().color(QPalette::WindowText);
    if (color == kDarkRed) return "dark red";
    if (color == kGreen) return "green";
    if (color == QApplication::palette().color(QPalette::WindowText)) return "window text";
    return "other";
}

int countOf(const QStringList& calls, const QString& prefix) {
    int count = 0;
    for (const QString& call : calls) count += call.startsWith(prefix) ? 1 : 0;
    return count;
}

// Runs the event loop as the application does, waiting for events, so that
// it has idle passes (QTest::qWait never waits for events and so never has
// one).
void runEventLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

class ServicePanelTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { system_ = std::make_unique<FakeSystem>(); }
    void cleanup() { system_.reset(); }

    // unit: "" for none, "DIR" for a unit path that cannot be opened for
    // writing, else execStart= with $SVC (a stamped program) and $BLANKS (the
    // same in directories with blanks).
    void labelsShowTheServiceAsInstalledAndRunning_data() {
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
    void labelsShowTheServiceAsInstalledAndRunning() {
        QFETCH(QString, unit);
        QFETCH(QString, version);
        QFETCH(QString, active);
        QFETCH(QString, statusText);
        QFETCH(bool, systemd);
        if (unit == "DIR") {
            QDir(system_->unitDir()).mkdir("TavrixService.service");
        } else if (!unit.isEmpty()) {
            unit.replace("$SVC", system_->copyServiceProgram("bin/TavrixSvc"));
            unit.replace("$BLANKS", system_->copyServiceProgram("my programs/tavrix 1/TavrixSvc"));
            system_->installUnit(unit, version);
        }
        if (!active.isEmpty()) system_->setState(active, statusText);
        if (!systemd) system_->makeUnavailable();

        ServicePanel panel(nullptr);
        panel.refreshStatus();

        QTEST(panel.statusValueLabel_->text(), "status");
        QTEST(panel.runStatusLabel_->text(), "runStatus");
        QTEST(panel.versionValueLabel_->text(), "versionText");
        QTEST(QString("%1, %2, %3")
                  .arg(colorName(panel.statusValueLabel_), colorName(panel.runStatusLabel_),
                       colorName(panel.versionValueLabel_)),
              "colors");
    }

    void firebirdLabelShowsTheServerService_data() {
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
    void firebirdLabelShowsTheServerService() {
        QFETCH(QString, unitName);
        QFETCH(QString, active);
        if (!unitName.isEmpty()) {
            system_->installUnit(system_->copyServiceProgram("fb/fbguard") + " -daemon -forever", {},
                                 unitName);
            system_->setState(active, {}, unitName);
        }
        ServicePanel panel(nullptr);
        const QColor before = panel.firebirdStatusLabel_->palette().color(QPalette::WindowText);
        panel.refreshStatus();
        QTEST(panel.firebirdStatusLabel_->text(), "text");
        QCOMPARE(panel.firebirdStatusLabel_->palette().color(QPalette::WindowText), before);
    }

    void installRunsTheServiceProgramAndShowsItsAnswer() {
        ModalGuard guard;
        ServicePanel panel(nullptr);
        guard.expect(QMessageBox::Information, "Service installed successfully");
        panel.installButton_->click();
        panel.refreshStatus();
        QCOMPARE(panel.statusValueLabel_->text(), QString("installed "));
        QCOMPARE(panel.versionValueLabel_->text(), QString("fake Build 1.0.1.52 "));
        QCOMPARE(system_->calls().filter("TavrixSvc"), QStringList{"TavrixSvc /install"});

        qputenv("TAVRIX_FAKE_SVC_ERROR", "Access is denied");
        guard.expect(QMessageBox::Critical,
                     "Service \"Tavrix Service\" failed to install with error: \"Access is denied\"");
        panel.installButton_->click();
        VERIFY_MODALS(guard);
    }

    void uninstallStopsARunningServiceFirst_data() {
        QTest::addColumn<QString>("active");
        QTest::addColumn<QStringList>("control");
        QTest::newRow("running") << "active"
                                 << QStringList{"stop --no-block TavrixService.service",
                                                "TavrixSvc /uninstall"};
        QTest::newRow("stopped") << "inactive" << QStringList{"TavrixSvc /uninstall"};
    }
    void uninstallStopsARunningServiceFirst() {
        QFETCH(QString, active);
        ModalGuard guard;
        system_->installUnit(FakeSystem::serviceProgram());
        system_->setState(active);
        ServicePanel panel(nullptr);
        system_->clearCalls();

        guard.expect(QMessageBox::Information, "Service uninstalled successfully");
        panel.uninstallButton_->click();
        VERIFY_MODALS(guard);
        // Asked whether it runs, then straight on: stop (when running) and the service program.
        QStringList calls = system_->calls();
        QVERIFY(!calls.isEmpty() && calls.takeFirst().startsWith("show "));
        QTEST(calls, "control");
        QVERIFY(!QFile::exists(system_->unitDir() + "/TavrixService.service"));
    }

    void startAndStopGoThroughTheServiceManager() {
        ModalGuard guard;
        system_->installUnit(FakeSystem::serviceProgram());
        ServicePanel panel(nullptr);
        QElapsedTimer timer;
        timer.start();
        panel.startButton_->click();
        QVERIFY(timer.elapsed() >= kPauseAfterStartMs);
        panel.refreshStatus();
        QCOMPARE(panel.runStatusLabel_->text(), QString("running "));
        QVERIFY(QFile::exists(system_->stateDir() + "/TavrixService.service.pid"));  // really started

        panel.stopButton_->click();
        panel.refreshStatus();
        QCOMPARE(panel.runStatusLabel_->text(), QString("stopped "));
        QCOMPARE(countOf(system_->calls(), "start --no-block TavrixService.service"), 1);
        QCOMPARE(countOf(system_->calls(), "stop --no-block TavrixService.service"), 1);
        VERIFY_MODALS(guard);
    }

    void aRefusedStartShowsTheSystemErrorOnce() {
        ModalGuard guard;
        ServicePanel panel(nullptr);
        guard.expect(QMessageBox::Critical,
                     "System Error.  Code: 5.\nFailed to start TavrixService.service: "
                     "Unit TavrixService.service not found.");
        panel.startButton_->click();
        VERIFY_MODALS(guard);
        QCOMPARE(guard.answered(), 1);
    }

    void refreshesOnIdlePassesOnlyWhileShown() {
        MainWindow window;
        window.show();
        auto* panel = qobject_cast<ServicePanel*>(MainWindow::panelOf(window.serviceSheet_));
        // The loop's own timer is an event, and brings an idle pass; a loop
        // that kept refreshing would do a refresh every few milliseconds.
        const auto refreshesWhileQuiet = [this] {
            system_->clearCalls();
            runEventLoop(400);
            return countOf(system_->calls(), "show ") / 2;
        };
        runEventLoop(300);
        int refreshes = refreshesWhileQuiet();
        QVERIFY2(refreshes <= 2, qPrintable(QString::number(refreshes)));

        // Something happens: an idle pass shows the new state, then all is
        // quiet again.
        system_->installUnit(FakeSystem::serviceProgram());
        system_->setState("active");
        QCoreApplication::postEvent(panel, new QEvent(QEvent::User));
        runEventLoop(300);
        QCOMPARE(panel->runStatusLabel_->text(), QString("running "));
        runEventLoop(300);
        refreshes = refreshesWhileQuiet();
        QVERIFY2(refreshes <= 2, qPrintable(QString::number(refreshes)));

        // Not while another tab is shown.
        window.tabs_->setCurrentWidget(window.databasesSheet_);
        runEventLoop(100);
        system_->clearCalls();
        QCoreApplication::postEvent(window.databasesSheet_, new QEvent(QEvent::User));
        runEventLoop(200);
        QCOMPARE(countOf(system_->calls(), "show "), 0);
    }

    // Not a pass/fail figure for the 50 ms aim, which holds for the real
    // systemctl; a bound that catches a refresh that waits for something.
    void refreshTakesMilliseconds_data() {
        QTest::addColumn<QString>("systemctl");
        QTest::newRow("fake systemctl") << QString();
        QTest::newRow("systemctl without systemd") << "systemctl";
        QTest::newRow("no systemctl") << "/nonexistent/systemctl";
    }
    void refreshTakesMilliseconds() {
        QFETCH(QString, systemctl);
        system_->installUnit(system_->copyServiceProgram("bin/TavrixSvc"), "1");
        system_->setState("active");
        if (!systemctl.isEmpty()) qputenv("TAVRIX_SYSTEMCTL", systemctl.toUtf8());
        ServicePanel panel(nullptr);
        constexpr int rounds = 20;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < rounds; ++i) panel.refreshStatus();
        const double each = double(timer.nsecsElapsed()) / 1e6 / rounds;
        qInfo("RefreshStatus: %.1f ms each", each);
        QVERIFY2(each < 250, qPrintable(QString("%1 ms").arg(each)));
    }

  private:
    std::unique_ptr<FakeSystem> system_;
};

int runServicePanelTests(int argc, char** argv) {
    ServicePanelTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "service_panel_test.moc"
