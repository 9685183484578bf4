/*
 * Tests the manager's main window: the tab it opens on, how switching tabs activates and asks
 * panels, how a refusing panel keeps its tab and the window open, the handling of exceptions
 * thrown in event handlers, the About links, colours under a dark palette and embedded or dialog
 * child forms. Window builds a MainWindow whose Databases panel is a RecordingPanel, so a test can
 * read every setPanelActive call it got. Each test function gets a fresh FakeSystem from init and
 * loses it in cleanup. Most tests wrap their actions in a ModalGuard, so an unexpected message box
 * fails the test instead of blocking it.
 */
#include "manager/main_window.h"

#include <QDesktopServices>
#include <QLabel>
#include <QTabBar>
#include <QTableView>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QFile>
#include <QTest>
#include <QUrl>
#include <memory>

#include "fake_system.h"
#include "manager/manager_application.h"
#include "manager/service_panel.h"
#include "manager/tab_panel.h"
#include <QScopeGuard>
#include <cmath>
#include "manager/display.h"
#include "manager/log_viewer.h"
#include "modal_guard.h"

namespace tavrix {

namespace {

// The WCAG contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    // Relative luminance: each channel is linearised, then weighted. The weights sum to 1, so
    // white gives 1 and black gives 0.
    const auto luminance = [](const QColor& c) {
        // sRGB linearisation: small values are scaled, the rest go through a power curve. For
        // example 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4, about 0.214.
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // Lighter over darker, each plus 0.05, so the argument order does not matter. Equal colours
    // give 1, and white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A Databases panel that notes every setPanelActive and, when told to,
// refuses to be left.
class RecordingPanel : public TabPanel {
  public:
    // None lets the panel be left. Abort throws SilentAbort. Error throws a runtime_error whose
    // text the tests expect in a Critical box.
    enum class Refusal { None, Abort, Error };

    RecordingPanel(QWidget* owner, QWidget* sheet, Refusal refusal)
        : TabPanel(owner, sheet), refusal_(refusal) {}

    // The call is recorded before any throw, so refused attempts still appear in calls. Refusal
    // applies only when the panel is being left (active false), never when it is entered.
    void setPanelActive(bool active) override {
        TabPanel::setPanelActive(active);
        calls << active;
        if (active) return;
        if (refusal_ == Refusal::Abort) throw SilentAbort();
        if (refusal_ == Refusal::Error) throw std::runtime_error("There are unsaved changes.");
    }

    // One entry per setPanelActive call, in the order received.
    QList<bool> calls;

  private:
    // Fixed at construction; decides whether leaving the panel succeeds or how it fails.
    Refusal refusal_;
};

// The main window with a recording Databases panel.
struct Window {
    // The factory lambda stores the panel it builds in databases. databases is declared before
    // main, so its nullptr initialiser runs first and the pointer set while main is built is kept.
    // The tests read it right after construction.
    explicit Window(RecordingPanel::Refusal refusal = RecordingPanel::Refusal::None)
        : main([this, refusal](QWidget* owner, QWidget* sheet) {
              databases = new RecordingPanel(owner, sheet, refusal);
              return databases;
          }) {
        // Shown so the tab bar has geometry for clicks and the window can become active for key
        // events.
        main.show();
    }
    // Clicks the centre of the sheet's tab rectangle, so the switch goes through the tab bar as a
    // user's click would rather than through setCurrentWidget.
    void clickTab(QWidget* sheet) {
        QTabBar* bar = main.tabs_->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(main.tabs_->indexOf(sheet)).center());
    }

    RecordingPanel* databases = nullptr;
    MainWindow main;
};

// An object whose event handler fails the way it is told.
class FailingObject : public QObject {
  public:
    std::function<void()> fail;
    // Only QEvent::User runs fail, so fail must be set before such an event is sent. Any exception
    // it throws leaves event() before the base class is reached.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) fail();
        return QObject::event(e);
    }
};

}  // namespace

}  // namespace tavrix
// Registers Refusal as a metatype so addColumn and QFETCH can carry it. The macro must stand at
// global scope, hence the namespace is closed and reopened around it.
Q_DECLARE_METATYPE(tavrix::RecordingPanel::Refusal)
namespace tavrix {

class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // QTest calls init before each test function and each data row, and cleanup after, so no
    // FakeSystem state carries over between them.
    void init() { system_ = std::make_unique<FakeSystem>(); }
    void cleanup() { system_.reset(); }

    // Starting up shows the Service tab with filled labels and never activates the Databases
    // panel.
    void startsOnTheServiceTabWithItsLabelsFilled() {
        ModalGuard guard;
        Window window;
        QCOMPARE(window.main.windowTitle(), QString("Tavrix"));
        QCOMPARE(window.main.tabs_->currentWidget(), window.main.serviceSheet_);
        QCOMPARE(window.main.tabs_->tabText(0), QString("Service"));
        QCOMPARE(window.main.tabs_->tabText(1), QString("Databases"));
        // panelOf maps a tab's sheet to the panel built on it. The Service sheet must hold an
        // embedded ServicePanel on that same sheet.
        auto* service = qobject_cast<ServicePanel*>(MainWindow::panelOf(window.main.serviceSheet_));
        QVERIFY(service);
        QVERIFY(service->embedded() && service->sheet() == window.main.serviceSheet_);
        QCOMPARE(MainWindow::panelOf(window.main.databasesSheet_), window.databases);
        // The labels' design texts have no trailing blank; refreshed ones do.
        // They are read on a worker thread: they come within moments.
        QTRY_COMPARE(service->statusValueLabel_->text(), QString("not installed "));
        QCOMPARE(service->versionValueLabel_->text(), QString("unknown"));
        // No Firebird service here; the shared test server may answer on its port.
        QVERIFY2(service->firebirdStatusLabel_->text() == "not installed " ||
                     service->firebirdStatusLabel_->text() == "running (answers on port 3050)",
                 qPrintable(service->firebirdStatusLabel_->text()));
        // The Databases tab was never entered, so its panel was neither activated nor asked to be
        // left.
        QVERIFY(window.databases->calls.isEmpty());
        VERIFY_MODALS(guard);
    }

    // Entering Databases calls setPanelActive(true); leaving it for Service calls
    // setPanelActive(false), in that order.
    void tabChangesActivateTheEnteredPanelAfterAskingTheLeftOne() {
        ModalGuard guard;
        Window window;
        window.clickTab(window.main.databasesSheet_);
        QCOMPARE(window.main.tabs_->currentWidget(), window.main.databasesSheet_);
        window.clickTab(window.main.serviceSheet_);
        QCOMPARE(window.main.tabs_->currentWidget(), window.main.serviceSheet_);
        QCOMPARE(window.databases->calls, (QList<bool>{true, false}));
        VERIFY_MODALS(guard);
    }

    // From any control, a grid that takes Tab for itself included.
    void ctrlTabAndCtrlPgDnSwitchTabsEverywhere() {
        ModalGuard guard;
        Window window;
        // A grid inside the Databases panel with tab key navigation takes Tab for moving between
        // cells. This is the case where a tab-switching key could stay inside the control.
        auto* grid = new QTableView(window.databases);
        grid->setTabKeyNavigation(true);
        window.main.activateWindow();
        // Key clicks reach the focused widget only once the window is active.
        QVERIFY(QTest::qWaitForWindowActive(&window.main));
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            QWidget* sheet;
        } cases[] = {
            {Qt::Key_Tab, Qt::ControlModifier, window.main.databasesSheet_},
            {Qt::Key_Tab, Qt::ControlModifier, window.main.serviceSheet_},
            {Qt::Key_PageDown, Qt::ControlModifier, window.main.databasesSheet_},
            {Qt::Key_PageUp, Qt::ControlModifier, window.main.serviceSheet_},
            {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, window.main.databasesSheet_},
        };
        // Each case starts from the tab the previous one left, so the order matters. With two
        // tabs, Ctrl+Tab goes to Databases and then wraps back to Service, Ctrl+PgDn moves
        // forward, Ctrl+PgUp moves back, and Ctrl+Shift+Backtab moves backward from Service,
        // wrapping to Databases.
        for (const auto& c : cases) {
            // Focus goes to the grid on the Databases tab and to the tab bar on Service. The cast
            // gives both branches of the conditional one type.
            QWidget* focus = window.main.tabs_->currentWidget() == window.main.databasesSheet_
                                 ? static_cast<QWidget*>(grid)
                                 : window.main.tabs_->tabBar();
            focus->setFocus();
            QTest::keyClick(focus, c.key, c.modifiers);
            QCOMPARE(window.main.tabs_->currentWidget(), c.sheet);
        }
        VERIFY_MODALS(guard);
    }

    // An empty shown means the refusal is silent and no box is expected.
    void aRefusingPanelKeepsItsTabAndTheWindowOpen_data() {
        QTest::addColumn<RecordingPanel::Refusal>("refusal");
        QTest::addColumn<QString>("shown");
        QTest::newRow("silent abort") << RecordingPanel::Refusal::Abort << QString();
        QTest::newRow("other error") << RecordingPanel::Refusal::Error
                                     << QString("There are unsaved changes.");
    }
    void aRefusingPanelKeepsItsTabAndTheWindowOpen() {
        QFETCH(RecordingPanel::Refusal, refusal);
        QFETCH(QString, shown);
        ModalGuard guard;
        Window window(refusal);
        window.clickTab(window.main.databasesSheet_);
        // Two boxes are expected, one for the refused tab switch and one for the refused close.
        // They are added after entering the tab, because entering must show nothing.
        if (!shown.isEmpty()) guard.expect(QMessageBox::Critical, shown).expect(QMessageBox::Critical, shown);

        window.clickTab(window.main.serviceSheet_);
        // The tab bar's index is checked too, so the bar cannot show Service selected while
        // Databases stays current.
        QCOMPARE(window.main.tabs_->currentWidget(), window.main.databasesSheet_);
        QCOMPARE(window.main.tabs_->tabBar()->currentIndex(),
                 window.main.tabs_->indexOf(window.main.databasesSheet_));
        // Closing asks the current Databases panel, which refuses again, so close returns false
        // and the window stays visible.
        QVERIFY(!window.main.close());
        QVERIFY(window.main.isVisible());
        // Each refusal was shown once (or not at all), and nothing else.
        QCOMPARE(window.databases->calls, (QList<bool>{true, false, false}));
        VERIFY_MODALS(guard);
    }

    // On the Service tab, closing succeeds without asking the Databases panel, even though that
    // panel would refuse with an error.
    void closingOnTheServiceTabNeverAsksTheDatabasesPanel() {
        ModalGuard guard;
        Window window(RecordingPanel::Refusal::Error);
        QVERIFY(window.main.close());
        QVERIFY(window.databases->calls.isEmpty());
        VERIFY_MODALS(guard);
    }

    // Exceptions thrown inside event handlers go to the application's handler. SilentAbort shows
    // nothing, a runtime_error shows one Critical box with its message, and later events are still
    // delivered.
    void theGlobalHandlerShowsAnErrorOnceAndGoesOn() {
        ModalGuard guard;
        guard.expect(QMessageBox::Critical, "Database name decomposition error");
        FailingObject object;
        object.fail = [] { throw SilentAbort(); };
        QEvent silent(QEvent::User);
        QCoreApplication::sendEvent(&object, &silent);
        object.fail = [] { throw std::runtime_error("Database name decomposition error"); };
        QEvent loud(QEvent::User);
        QCoreApplication::sendEvent(&object, &loud);
        object.fail = [] {};
        QEvent quiet(QEvent::User);
        // The third handler throws nothing, so the event comes through to QObject::event, which
        // reports it handled.
        QVERIFY(QCoreApplication::sendEvent(&object, &quiet));
        // Exactly one box: the silent abort added none.
        QCOMPARE(guard.answered(), 1);
        VERIFY_MODALS(guard);
    }

    // Each About label opens the path in its tooltip, not its link text: the "file" handler routes
    // QDesktopServices calls to recordUrl instead of opening anything.
    void aboutLabelsOpenTheirAddresses() {
        ModalGuard guard;
        Window window;
        QDesktopServices::setUrlHandler("file", this, "recordUrl");
        opened_.clear();
        for (QLabel* label :
             {window.main.readmeLink_, window.main.projectFolderLink_, window.main.versionLink_}) {
            QVERIFY(!label->text().isEmpty());
            emit label->linkActivated("#");
        }
        QCOMPARE(opened_.size(), 3);
        QCOMPARE(opened_[0], QUrl::fromLocalFile(window.main.readmeLink_->toolTip()));
        QVERIFY(opened_[0].toLocalFile().endsWith("/README.md"));

        // Pointing the link at a file that does not exist must give an error box instead of
        // opening it.
        window.main.projectFolderLink_->setToolTip(system_->root() + "/missing.html");
        guard.expect(QMessageBox::Critical, "The specified file was not found.");
        emit window.main.projectFolderLink_->linkActivated("#");
        // Unset so the handler does not outlive this test and record URLs for later ones.
        QDesktopServices::unsetUrlHandler("file");
        VERIFY_MODALS(guard);
    }

    // Installed, the links lead to the package's README and documentation
    // folder, never to the folder the package was built in.
    void aboutAddressesOfABuildAndOfAPackage() {
        // Not installed, both addresses come from the build folder. Installed, the README is
        // whichever of README.md or README.md.gz the documentation folder holds, and with neither
        // it falls back to the folder itself.
        QTemporaryDir doc;
        const struct {
            bool installed;
            const char* file;  // in the documentation folder
            QString readme;
            QString documentation;
        } cases[] = {
            {false, "", "/src/tavrix/README.md", "/src/tavrix"},
            {true, "README.md", doc.path() + "/README.md", doc.path()},
            {true, "README.md.gz", doc.path() + "/README.md.gz", doc.path()},
            {true, "", doc.path(), doc.path()},
        };
        for (const auto& c : cases) {
            // All cases share one temporary folder, so files left by the previous case are removed
            // first.
            for (const char* name : {"README.md", "README.md.gz"}) QFile::remove(doc.filePath(name));
            // Opening for writing creates an empty file; the temporary QFile closes it when
            // destroyed.
            if (*c.file) QFile(doc.filePath(c.file)).open(QIODevice::WriteOnly);
            const AboutAddresses about = aboutAddresses(c.installed, "/src/tavrix", doc.path());
            QCOMPARE(about.readme, c.readme);
            QCOMPARE(about.documentation, c.documentation);
        }
    }

    // Under a dark palette the texts the manager colours itself read on
    // their background (contrast of at least 4.5 : 1, 3 : 1 for the large
    // state texts), and under a light one they keep their colours.
    void coloursReadUnderADarkPalette() {
        // The light palette is kept for the comparisons below and restored by the scope guard,
        // even when a failed QVERIFY returns early.
        const QPalette light = QApplication::palette();
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(53, 53, 53));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Base, QColor(42, 42, 42));
        dark.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
        dark.setColor(QPalette::Text, Qt::white);
        dark.setColor(QPalette::Button, QColor(53, 53, 53));
        dark.setColor(QPalette::ButtonText, Qt::white);
        QApplication::setPalette(dark);
        const auto restore = qScopeGuard([&] { QApplication::setPalette(light); });

        Window window;
        // The logo colour must read on the dark window, and the README link's rich text must carry
        // that same colour by name.
        const QColor logo = window.main.logoLabel_->palette().color(QPalette::WindowText);
        QVERIFY2(contrast(logo, dark.color(QPalette::Window)) >= 4.5, qPrintable(logo.name()));
        QVERIFY(window.main.readmeLink_->text().contains(logo.name()));

        LogViewer viewer(nullptr);
        // The log grid's alternate row colour must still let the dark palette's text read on it.
        const QColor rows = viewer.runGrid_->palette().color(QPalette::AlternateBase);
        QVERIFY2(contrast(dark.color(QPalette::Text), rows) >= 4.5, qPrintable(rows.name()));

        const struct {
            QColor onLight;
            bool text;
            double least;
        } colours[] = {{kProblemText, true, 4.5}, {kChangedRowText, true, 4.5}, {kDarkRed, true, 3},
                       {kGreen, true, 3},         {kFailedFieldBackground, false, 4.5}};
        for (const auto& c : colours) {
            const QColor shown = c.text ? textColourFor(c.onLight, dark) : backgroundColourFor(c.onLight, dark);
            const double ratio = c.text ? std::min(contrast(shown, dark.color(QPalette::Base)),
                                                   contrast(shown, dark.color(QPalette::Window)))
                                        : contrast(dark.color(QPalette::Text), shown);
            QVERIFY2(ratio >= c.least, qPrintable(c.onLight.name() + " -> " + shown.name()));
            // Under the light palette each mapping returns the colour it was given.
            QCOMPARE(c.text ? textColourFor(c.onLight, light) : backgroundColourFor(c.onLight, light), c.onLight);
        }
    }

    // A TabPanel given only an owner is a top-level dialog centred on that owner, within 2 pixels
    // of Manhattan distance. The short wait lets the frame geometry settle.
    void aChildFormIsEmbeddedOrADialogOverItsOwner() {
        Window window;
        TabPanel dialog(&window.main);
        QVERIFY(!dialog.embedded());
        QVERIFY(dialog.isWindow());
        dialog.resize(200, 100);
        dialog.show();
        QTest::qWait(20);
        QVERIFY((dialog.frameGeometry().center() - window.main.frameGeometry().center()).manhattanLength() <=
                2);

        const TabPanel* embedded = MainWindow::panelOf(window.main.serviceSheet_);
        QVERIFY(embedded->embedded());
        QVERIFY(!embedded->isWindow());
        // An embedded panel fills its sheet exactly.
        QCOMPARE(embedded->geometry(), window.main.serviceSheet_->rect());
    }

  public slots:
    // Named as a string in setUrlHandler, so it must stay a slot with this name and signature.
    void recordUrl(const QUrl& url) { opened_ << url; }

  private:
    std::unique_ptr<FakeSystem> system_;
    QList<QUrl> opened_;
};

// Runs every test of the class with the command-line arguments and returns QTest's exit code.
int runMainWindowTests(int argc, char** argv) {
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "main_window_test.moc"
