#include "manager/main_window.h"

#include <QDesktopServices>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <memory>

#include "fake_system.h"
#include "manager/manager_application.h"
#include "manager/service_panel.h"
#include "manager/tab_panel.h"
#include "modal_guard.h"

namespace tavrix {

namespace {

// A Databases panel that notes every setPanelActive and, when told to,
// refuses to be left.
class RecordingPanel : public TabPanel {
  public:
    enum class Refusal { None, Abort, Error };

    RecordingPanel(QWidget* owner, QWidget* sheet, Refusal refusal)
        : TabPanel(owner, sheet), refusal_(refusal) {}

    void setPanelActive(bool active) override {
        TabPanel::setPanelActive(active);
        calls << active;
        if (active) return;
        if (refusal_ == Refusal::Abort) throw SilentAbort();
        if (refusal_ == Refusal::Error) throw std::runtime_error("There are unsaved changes.");
    }

    QList<bool> calls;

  private:
    Refusal refusal_;
};

// The main window with a recording Databases panel.
struct Window {
    explicit Window(RecordingPanel::Refusal refusal = RecordingPanel::Refusal::None)
        : form([this, refusal](QWidget* owner, QWidget* sheet) {
              databases = new RecordingPanel(owner, sheet, refusal);
              return databases;
          }) {
        form.show();
    }
    void clickTab(QWidget* sheet) {
        QTabBar* bar = form.tabs_->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(form.tabs_->indexOf(sheet)).center());
    }

    RecordingPanel* databases = nullptr;
    MainWindow form;
};

// An object whose event handler fails the way it is told.
class FailingObject : public QObject {
  public:
    std::function<void()> fail;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) fail();
        return QObject::event(e);
    }
};

}  // namespace

}  // namespace tavrix
Q_DECLARE_METATYPE(tavrix::RecordingPanel::Refusal)
namespace tavrix {

class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { system_ = std::make_unique<FakeSystem>(); }
    void cleanup() { system_.reset(); }

    void startsOnTheServiceTabWithItsLabelsFilled() {
        ModalGuard guard;
        Window window;
        QCOMPARE(window.form.windowTitle(), QString("Tavrix"));
        QCOMPARE(window.form.tabs_->currentWidget(), window.form.serviceSheet_);
        QCOMPARE(window.form.tabs_->tabText(0), QString("Service"));
        QCOMPARE(window.form.tabs_->tabText(1), QString("Databases"));
        auto* service = qobject_cast<ServicePanel*>(MainWindow::panelOf(window.form.serviceSheet_));
        QVERIFY(service);
        QVERIFY(service->embedded() && service->sheet() == window.form.serviceSheet_);
        QCOMPARE(MainWindow::panelOf(window.form.databasesSheet_), window.databases);
        // The labels' design texts have no trailing blank; refreshed ones do.
        QCOMPARE(service->statusValueLabel_->text(), QString("not installed "));
        QCOMPARE(service->versionValueLabel_->text(), QString("unknown"));
        QCOMPARE(service->firebirdStatusLabel_->text(), QString("not installed "));
        QVERIFY(window.databases->calls.isEmpty());
        VERIFY_MODALS(guard);
    }

    void tabChangesActivateTheEnteredPanelAfterAskingTheLeftOne() {
        ModalGuard guard;
        Window window;
        window.clickTab(window.form.databasesSheet_);
        QCOMPARE(window.form.tabs_->currentWidget(), window.form.databasesSheet_);
        window.clickTab(window.form.serviceSheet_);
        QCOMPARE(window.form.tabs_->currentWidget(), window.form.serviceSheet_);
        QCOMPARE(window.databases->calls, (QList<bool>{true, false}));
        VERIFY_MODALS(guard);
    }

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
        window.clickTab(window.form.databasesSheet_);
        if (!shown.isEmpty()) guard.expect(QMessageBox::Critical, shown).expect(QMessageBox::Critical, shown);

        window.clickTab(window.form.serviceSheet_);
        QCOMPARE(window.form.tabs_->currentWidget(), window.form.databasesSheet_);
        QCOMPARE(window.form.tabs_->tabBar()->currentIndex(),
                 window.form.tabs_->indexOf(window.form.databasesSheet_));
        QVERIFY(!window.form.close());
        QVERIFY(window.form.isVisible());
        // Each refusal was shown once (or not at all), and nothing else.
        QCOMPARE(window.databases->calls, (QList<bool>{true, false, false}));
        VERIFY_MODALS(guard);
    }

    void closingOnTheServiceTabNeverAsksTheDatabasesPanel() {
        ModalGuard guard;
        Window window(RecordingPanel::Refusal::Error);
        QVERIFY(window.form.close());
        QVERIFY(window.databases->calls.isEmpty());
        VERIFY_MODALS(guard);
    }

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
        QVERIFY(QCoreApplication::sendEvent(&object, &quiet));
        QCOMPARE(guard.answered(), 1);
        VERIFY_MODALS(guard);
    }

    void aboutLabelsOpenTheirAddresses() {
        ModalGuard guard;
        Window window;
        QDesktopServices::setUrlHandler("file", this, "recordUrl");
        opened_.clear();
        for (QLabel* label :
             {window.form.readmeLink_, window.form.projectFolderLink_, window.form.versionLink_}) {
            QVERIFY(!label->text().isEmpty());
            emit label->linkActivated("#");
        }
        QCOMPARE(opened_.size(), 3);
        QCOMPARE(opened_[0], QUrl::fromLocalFile(window.form.readmeLink_->toolTip()));
        QVERIFY(opened_[0].toLocalFile().endsWith("/README.md"));

        window.form.projectFolderLink_->setToolTip(system_->root() + "/missing.html");
        guard.expect(QMessageBox::Critical, "The specified file was not found.");
        emit window.form.projectFolderLink_->linkActivated("#");
        QDesktopServices::unsetUrlHandler("file");
        VERIFY_MODALS(guard);
    }

    void aChildFormIsEmbeddedOrADialogOverItsOwner() {
        Window window;
        TabPanel dialog(&window.form);
        QVERIFY(!dialog.embedded());
        QVERIFY(dialog.isWindow());
        dialog.resize(200, 100);
        dialog.show();
        QTest::qWait(20);
        QVERIFY((dialog.frameGeometry().center() - window.form.frameGeometry().center()).manhattanLength() <=
                2);

        const TabPanel* embedded = MainWindow::panelOf(window.form.serviceSheet_);
        QVERIFY(embedded->embedded());
        QVERIFY(!embedded->isWindow());
        QCOMPARE(embedded->geometry(), window.form.serviceSheet_->rect());
    }

  public slots:
    void recordUrl(const QUrl& url) { opened_ << url; }

  private:
    std::unique_ptr<FakeSystem> system_;
    QList<QUrl> opened_;
};

int runMainWindowTests(int argc, char** argv) {
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "main_window_test.moc"
