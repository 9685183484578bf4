/*
 * Tests ServicePanel against a FakeSystem that stands in for systemctl, the unit folder and the
 * service program. It covers the labels' texts and colours for many unit states, the Firebird
 * label with and without a server answering on a port, which buttons are enabled, the commands
 * that install, uninstall, start and stop run, the errors they show, the refresh timer's behaviour
 * and how long a refresh takes. Most tests set up the FakeSystem first, then build a panel and
 * call refreshStatus directly so the reading finishes before the labels are compared.
 */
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
#include <QThreadPool>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "fake_system.h"
#include "manager/main_window.h"
#include "modal_guard.h"

namespace tavrix {

namespace {

// The label's text colour as a name for compact comparison. "window text" means it matches the
// application palette's default, and any unlisted colour gives "other".
const char* colorName(const QLabel* label) {
    const QColor color = label->palette().color(QPalette::WindowText);
    if (color == kDarkRed) return "dark red";
    if (color == kGreen) return "green";
    if (color == QApplication::palette().color(QPalette::WindowText)) return "window text";
    return "other";
}

// For example, with calls {"show a", "show b", "start x"} and prefix "show ", the count is 2.
int countOf(const QStringList& calls, const QString& prefix) {
    int count = 0;
    for (const QString& call : calls) count += call.startsWith(prefix) ? 1 : 0;
    return count;
}

// A TCP port on 127.0.0.1 that accepts connections until closed.
class Listener {
  public:
    // The zeroed address leaves port 0, so bind lets the kernel pick a free port, and getsockname
    // then reads back the one it chose. Any failure stops the whole run through qFatal.
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            qFatal("cannot listen");
        // The port comes back in network byte order.
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    // Can be called more than once: after the first call fd_ is -1, so the destructor does nothing
    // more. Once closed, the port is known but nothing answers on it.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    int port_ = 0;
};

// Runs the event loop as the application does, waiting for events, so that
// it has idle passes (QTest::qWait never waits for events and so never has
// one).
void runEventLoop(int ms) {
    // The single shot quits the loop after ms, so the loop waits for events and has idle passes in
    // between.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

class ServicePanelTest : public QObject {
    Q_OBJECT

  private slots:
    // A fresh FakeSystem for each test function and data row.
    void init() { system_ = std::make_unique<FakeSystem>(); }
    void cleanup() {
        // Readings started on the global thread pool use this system, so they must finish before
        // it is destroyed.
        QThreadPool::globalInstance()->waitForDone();  // readings still under way use this system
        system_.reset();
    }

    // unit: "" for none, "DIR" for a unit path that cannot be opened for
    // writing, else execStart= with $SVC (a stamped program) and $BLANKS (the
    // same in directories with blanks).
    void labelsShowTheServiceAsInstalledAndRunning_data() {
        // Inputs: the unit, its version, systemctl's state and status text, and whether systemd is
        // present. Expected: the three label texts and their colours.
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
        // Each row becomes a QTest row, with the C strings turned into QString for the columns.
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
        // A directory at the unit file's path cannot be opened for writing. The status then reads
        // "not installed" even though systemctl reports the unit active.
        if (unit == "DIR") {
            QDir(system_->unitDir()).mkdir("TavrixService.service");
        } else if (!unit.isEmpty()) {
            // Both placeholders are replaced in every row, so both programs are copied even when
            // only one appears.
            unit.replace("$SVC", system_->copyServiceProgram("bin/TavrixSvc"));
            unit.replace("$BLANKS", system_->copyServiceProgram("my programs/tavrix 1/TavrixSvc"));
            system_->installUnit(unit, version);
        }
        // An empty active leaves the FakeSystem's default state.
        if (!active.isEmpty()) system_->setState(active, statusText);
        if (!systemd) system_->makeUnavailable();

        ServicePanel panel(nullptr);
        // Called directly, so the labels are read after the reading has finished.
        panel.refreshStatus();

        // QTEST compares each label with the column of the same name in the current row.
        QTEST(panel.statusValueLabel_->text(), "status");
        QTEST(panel.runStatusLabel_->text(), "runStatus");
        QTEST(panel.versionValueLabel_->text(), "versionText");
        // Joined in the order status, run status, version, to match the row's single colors
        // string.
        QTEST(QString("%1, %2, %3")
                  .arg(colorName(panel.statusValueLabel_), colorName(panel.runStatusLabel_),
                       colorName(panel.versionValueLabel_)),
              "colors");
    }

    // unit: "" for none, else the unit's program: a stamped one ("SVC") or
    // one without a version ("SH"); listening: whether a server answers on the
    // port the panel looks at.
    void firebirdLabelShowsTheServerService_data() {
        QTest::addColumn<QString>("unitName");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("active");
        QTest::addColumn<bool>("systemd");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("text");
        // %1 in the expected text is filled with the listener's port when compared.
        QTest::newRow("absent") << "" << "" << "" << true << false << "not installed ";
        QTest::newRow("absent, a server answers") << "" << "" << "" << true << true << "running (answers on port %1)";
        QTest::newRow("firebird3.0 running") << "firebird3.0" << "SVC" << "active" << true << false
                                             << "Build 1.0.1.52 running ";
        QTest::newRow("firebird-superserver stopped") << "firebird-superserver" << "SVC" << "inactive" << true
                                                      << false << "Build 1.0.1.52 stopped ";
        QTest::newRow("no version, state unknown")
            << "firebird3.0" << "SH" << "active" << false << false << "installed state unknown";
        QTest::newRow("no version, state unknown, a server answers")
            << "firebird3.0" << "SH" << "active" << false << true << "running (answers on port %1)";
    }
    void firebirdLabelShowsTheServerService() {
        QFETCH(QString, unitName);
        QFETCH(QString, program);
        QFETCH(QString, active);
        QFETCH(bool, systemd);
        QFETCH(bool, listening);
        QFETCH(QString, text);
        if (!unitName.isEmpty()) {
            // SVC copies the stamped program as fbguard; SH uses /bin/sh, which carries no
            // version. The unit runs it with two arguments.
            const QString path = program == "SVC" ? system_->copyServiceProgram("fb/fbguard") : "/bin/sh";
            system_->installUnit(path + " -daemon -forever", {}, unitName);
            system_->setState(active, {}, unitName);
        }
        if (!systemd) system_->makeUnavailable();
        // The panel is told the listener's port before the listener closes, so rows without a
        // listening server still look at a port where nothing answers.
        Listener listener;
        ServicePanel panel(nullptr);
        panel.setFirebirdPort(listener.port());
        if (!listening) listener.close();
        // The colour is read before refreshing, because refreshing must not recolour the Firebird
        // label.
        const QColor before = panel.firebirdStatusLabel_->palette().color(QPalette::WindowText);
        panel.refreshStatus();
        QCOMPARE(panel.firebirdStatusLabel_->text(), text.arg(listener.port()));
        QCOMPARE(panel.firebirdStatusLabel_->palette().color(QPalette::WindowText), before);
    }

    // Each button only where it applies: Install when not installed, the
    // others when installed, Start when stopped, Stop when running; and the
    // next steps beside them.
    void onlyTheButtonsThatApplyAreEnabled() {
        // Digits in the order start, stop, install, uninstall. For example "1001" is installed and
        // stopped: Start and Uninstall apply.
        const struct {
            bool installed;
            const char* active;
            const char* enabled;  // start, stop, install, uninstall
        } cases[] = {
            {false, "", "0010"},
            {true, "inactive", "1001"},
            {true, "active", "0101"},
            {true, "activating", "0101"},
        };
        for (const auto& c : cases) {
            // init runs once for this whole function, so each case resets the FakeSystem itself,
            // after waiting for readings still under way as cleanup does.
            QThreadPool::globalInstance()->waitForDone();
            system_.reset();
            system_ = std::make_unique<FakeSystem>();
            if (c.installed) system_->installUnit(FakeSystem::serviceProgram());
            if (*c.active) system_->setState(c.active);
            ServicePanel panel(nullptr);
            panel.refreshStatus();
            QString enabled;
            for (QPushButton* button :
                 {panel.startButton_, panel.stopButton_, panel.installButton_, panel.uninstallButton_})
                enabled += button->isEnabled() ? '1' : '0';
            QCOMPARE(enabled, QString(c.enabled));
            // What to do next, while there is something to do.
            const QString step = !c.installed ? ServicePanel::kFirstStepsText
                                 : QString(c.enabled).startsWith('1') ? ServicePanel::kStartStepText
                                                                       : QString();
            QCOMPARE(panel.nextStepLabel_->text(), step);
            QCOMPARE(panel.nextStepLabel_->isHidden(), step.isEmpty());
        }
    }

    // Points the panel at a systemctl that does not exist; clicking Start must name that program
    // in a Code 2 system error.
    void aMissingSystemctlIsNamed() {
        ModalGuard guard;
        system_->installUnit(FakeSystem::serviceProgram());
        qputenv("TAVRIX_SYSTEMCTL", "/nonexistent/systemctl");
        ServicePanel panel(nullptr);
        guard.expect(QMessageBox::Critical,
                     "System Error.  Code: 2.\nNo such file or directory: the program \"/nonexistent/systemctl\" "
                     "was not found.");
        panel.startButton_->click();
        qunsetenv("TAVRIX_SYSTEMCTL");
        VERIFY_MODALS(guard);
    }

    // Install runs the service program once with /install and shows its success message. The
    // version label then shows the fake program's stamp.
    void installRunsTheServiceProgramAndShowsItsAnswer() {
        ModalGuard guard;
        ServicePanel panel(nullptr);
        guard.expect(QMessageBox::Information, "Service installed successfully");
        panel.installButton_->click();
        panel.refreshStatus();
        QCOMPARE(panel.statusValueLabel_->text(), QString("installed "));
        QCOMPARE(panel.versionValueLabel_->text(), QString("fake Build 1.0.1.52 "));
        QCOMPARE(system_->calls().filter("TavrixSvc"), QStringList{"TavrixSvc /install"});

        // Install applies again once the unit is gone.
        QFile::remove(system_->unitDir() + "/TavrixService.service");
        // Refreshed so the panel sees the unit gone and enables Install again.
        panel.refreshStatus();
        // Makes the fake service program answer with this error, which the panel must quote in its
        // failure box.
        qputenv("TAVRIX_FAKE_SVC_ERROR", "Access is denied");
        guard.expect(QMessageBox::Critical,
                     "Service \"Tavrix Service\" failed to install with error: \"Access is denied\"");
        panel.installButton_->click();
        VERIFY_MODALS(guard);
    }

    void uninstallStopsARunningServiceFirst_data() {
        QTest::addColumn<QString>("active");
        QTest::addColumn<QStringList>("control");
        // A running service is stopped before uninstalling; a stopped one is only uninstalled.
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
        // Calls are cleared after the panel is built, so only the click's calls are compared.
        system_->clearCalls();

        guard.expect(QMessageBox::Information, "Service uninstalled successfully");
        panel.uninstallButton_->click();
        VERIFY_MODALS(guard);
        // Asked whether it runs, then straight on: stop (when running) and the service program.
        QStringList calls = system_->calls();
        // The first call must be a state query. takeFirst drops it, so the rest can be compared
        // with the expected control commands.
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
        // The start click returns only after the pause that follows a start.
        QVERIFY(timer.elapsed() >= kPauseAfterStartMs);
        panel.refreshStatus();
        QCOMPARE(panel.runStatusLabel_->text(), QString("running "));
        // The fake service wrote its pid file, so the start reached it and did not only change a
        // label.
        QVERIFY(QFile::exists(system_->stateDir() + "/TavrixService.service.pid"));  // really started

        panel.stopButton_->click();
        panel.refreshStatus();
        QCOMPARE(panel.runStatusLabel_->text(), QString("stopped "));
        // Each command ran exactly once.
        QCOMPARE(countOf(system_->calls(), "start --no-block TavrixService.service"), 1);
        QCOMPARE(countOf(system_->calls(), "stop --no-block TavrixService.service"), 1);
        VERIFY_MODALS(guard);
    }

    // No unit is installed, so the fake systemctl refuses with code 5. The error must appear in
    // one box only.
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

    // The state is read on a timer while the tab is shown, not on the
    // window's events (a hundred mouse moves read nothing), and not while
    // another tab is shown.
    void refreshesOnATimerOnlyWhileShown() {
        // The interval is set while another tab is shown, so the timer takes it when the Service
        // tab is shown again. The 300 ms loop lets the first reads finish.
        MainWindow window;
        window.show();
        auto* panel = qobject_cast<ServicePanel*>(MainWindow::panelOf(window.serviceSheet_));
        window.tabs_->setCurrentWidget(window.databasesSheet_);
        panel->setRefreshInterval(150);
        window.tabs_->setCurrentWidget(window.serviceSheet_);
        runEventLoop(300);

        system_->clearCalls();
        for (int i = 0; i < 100; ++i) QTest::mouseMove(panel, QPoint(10 + i % 50, 10 + i % 30));
        QCoreApplication::processEvents();
        // A hundred mouse moves may overlap one timer tick, but must not cause reads of their own.
        QVERIFY2(countOf(system_->calls(), "show ") <= 2, qPrintable(system_->calls().join(" | ")));

        // Installing and starting changes the state, which the timer must pick up without any
        // event from the test.
        system_->installUnit(FakeSystem::serviceProgram());
        system_->setState("active");
        QTRY_COMPARE_WITH_TIMEOUT(panel->runStatusLabel_->text(), QString("running "), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(panel->stopButton_->isEnabled(), 3000);  // the buttons may follow a moment later
        system_->clearCalls();
        runEventLoop(500);
        // Each read makes two "show " calls, so the count is halved. With a 150 ms interval, 500
        // ms gives about three reads; 1 to 5 leaves room for timing jitter.
        const int reads = countOf(system_->calls(), "show ") / 2;
        QVERIFY2(reads >= 1 && reads <= 5, qPrintable(QString::number(reads)));

        // After switching away, 300 ms lets a read already under way finish before the calls are
        // cleared. The next 500 ms must then show none.
        window.tabs_->setCurrentWidget(window.databasesSheet_);
        runEventLoop(300);
        system_->clearCalls();
        runEventLoop(500);
        QCOMPARE(countOf(system_->calls(), "show "), 0);
    }

    // Not a pass/fail figure for the 50 ms aim, which holds for the real
    // systemctl; a bound that catches a refresh that waits for something.
    void refreshTakesMilliseconds_data() {
        // An empty value keeps the fake systemctl. "systemctl" uses that name where systemd is
        // absent, and the last row names a program that does not exist.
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
        // Nanoseconds over 1e6 give milliseconds, divided by the rounds. For example 100,000,000
        // ns over 20 rounds gives 5 ms each.
        const double each = double(timer.nsecsElapsed()) / 1e6 / rounds;
        qInfo("RefreshStatus: %.1f ms each", each);
        // The 250 ms bound catches a refresh that waits for something, not one that is merely
        // slow.
        QVERIFY2(each < 250, qPrintable(QString("%1 ms").arg(each)));
    }

  private:
    std::unique_ptr<FakeSystem> system_;
};

// Runs every test of the class with the command-line arguments and returns QTest's exit code.
int runServicePanelTests(int argc, char** argv) {
    ServicePanelTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "service_panel_test.moc"
