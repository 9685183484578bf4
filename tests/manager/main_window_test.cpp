#include <QDesktopServices>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <memory>

#include "fake_system.h"
#include "manager/child_form.h"
#include "manager/manager_application.h"
#include "manager/pnl_service.h"
#include "manager/shd_main_fm.h"
#include "modal_guard.h"

namespace {

// A Databases panel that notes every SetPanelActive and, when told to,
// refuses to be left.
class TRecordingPanel : public TChildForm {
  public:
    enum class TRefusal { None, Abort, Error };

    TRecordingPanel(QWidget* owner, QWidget* sheet, TRefusal refusal)
        : TChildForm(owner, sheet), FRefusal(refusal) {}

    void SetPanelActive(bool active) override {
        TChildForm::SetPanelActive(active);
        Calls << active;
        if (active) return;
        if (FRefusal == TRefusal::Abort) throw EAbort();
        if (FRefusal == TRefusal::Error) throw std::runtime_error("There are unsaved changes.");
    }

    QList<bool> Calls;

  private:
    TRefusal FRefusal;
};

// The main window with a recording Databases panel.
struct TWindow {
    explicit TWindow(TRecordingPanel::TRefusal refusal = TRecordingPanel::TRefusal::None)
        : Form([this, refusal](QWidget* owner, QWidget* sheet) {
              Databases = new TRecordingPanel(owner, sheet, refusal);
              return Databases;
          }) {
        Form.show();
    }
    void ClickTab(QWidget* sheet) {
        QTabBar* bar = Form.PageControl1->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(Form.PageControl1->indexOf(sheet)).center());
    }

    TRecordingPanel* Databases = nullptr;
    TshdMainFM Form;
};

// An object whose event handler fails the way it is told.
class TFailingObject : public QObject {
  public:
    std::function<void()> Fail;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) Fail();
        return QObject::event(e);
    }
};

}  // namespace

Q_DECLARE_METATYPE(TRecordingPanel::TRefusal)

class TMainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { FSystem = std::make_unique<TFakeSystem>(); }
    void cleanup() { FSystem.reset(); }

    void StartsOnTheServiceTabWithItsLabelsFilled() {
        TModalGuard guard;
        TWindow window;
        QCOMPARE(window.Form.windowTitle(), QString("Tavrix"));
        QCOMPARE(window.Form.PageControl1->currentWidget(), window.Form.tsService);
        QCOMPARE(window.Form.PageControl1->tabText(0), QString("Service"));
        QCOMPARE(window.Form.PageControl1->tabText(1), QString("Databases"));
        auto* service = qobject_cast<TpnlService*>(TshdMainFM::PanelOf(window.Form.tsService));
        QVERIFY(service);
        QVERIFY(service->Embedded() && service->Sheet() == window.Form.tsService);
        QCOMPARE(TshdMainFM::PanelOf(window.Form.tsDatabases), window.Databases);
        // The labels' design texts have no trailing blank; refreshed ones do.
        QCOMPARE(service->lblStatusValue->text(), QString("not installed "));
        QCOMPARE(service->lblVersionValue->text(), QString("unknown"));
        QCOMPARE(service->lblFBStatus->text(), QString("not installed "));
        QVERIFY(window.Databases->Calls.isEmpty());
        VERIFY_MODALS(guard);
    }

    void TabChangesActivateTheEnteredPanelAfterAskingTheLeftOne() {
        TModalGuard guard;
        TWindow window;
        window.ClickTab(window.Form.tsDatabases);
        QCOMPARE(window.Form.PageControl1->currentWidget(), window.Form.tsDatabases);
        window.ClickTab(window.Form.tsService);
        QCOMPARE(window.Form.PageControl1->currentWidget(), window.Form.tsService);
        QCOMPARE(window.Databases->Calls, (QList<bool>{true, false}));
        VERIFY_MODALS(guard);
    }

    void ARefusingPanelKeepsItsTabAndTheWindowOpen_data() {
        QTest::addColumn<TRecordingPanel::TRefusal>("refusal");
        QTest::addColumn<QString>("shown");
        QTest::newRow("silent abort") << TRecordingPanel::TRefusal::Abort << QString();
        QTest::newRow("other error") << TRecordingPanel::TRefusal::Error
                                     << QString("There are unsaved changes.");
    }
    void ARefusingPanelKeepsItsTabAndTheWindowOpen() {
        QFETCH(TRecordingPanel::TRefusal, refusal);
        QFETCH(QString, shown);
        TModalGuard guard;
        TWindow window(refusal);
        window.ClickTab(window.Form.tsDatabases);
        if (!shown.isEmpty()) guard.Expect(QMessageBox::Critical, shown).Expect(QMessageBox::Critical, shown);

        window.ClickTab(window.Form.tsService);
        QCOMPARE(window.Form.PageControl1->currentWidget(), window.Form.tsDatabases);
        QCOMPARE(window.Form.PageControl1->tabBar()->currentIndex(),
                 window.Form.PageControl1->indexOf(window.Form.tsDatabases));
        QVERIFY(!window.Form.close());
        QVERIFY(window.Form.isVisible());
        // Each refusal was shown once (or not at all), and nothing else.
        QCOMPARE(window.Databases->Calls, (QList<bool>{true, false, false}));
        VERIFY_MODALS(guard);
    }

    void ClosingOnTheServiceTabNeverAsksTheDatabasesPanel() {
        TModalGuard guard;
        TWindow window(TRecordingPanel::TRefusal::Error);
        QVERIFY(window.Form.close());
        QVERIFY(window.Databases->Calls.isEmpty());
        VERIFY_MODALS(guard);
    }

    void TheGlobalHandlerShowsAnErrorOnceAndGoesOn() {
        TModalGuard guard;
        guard.Expect(QMessageBox::Critical, "Database name decomposition error");
        TFailingObject object;
        object.Fail = [] { throw EAbort(); };
        QEvent silent(QEvent::User);
        QCoreApplication::sendEvent(&object, &silent);
        object.Fail = [] { throw std::runtime_error("Database name decomposition error"); };
        QEvent loud(QEvent::User);
        QCoreApplication::sendEvent(&object, &loud);
        object.Fail = [] {};
        QEvent quiet(QEvent::User);
        QVERIFY(QCoreApplication::sendEvent(&object, &quiet));
        QCOMPARE(guard.Answered(), 1);
        VERIFY_MODALS(guard);
    }

    void AboutLabelsOpenTheirAddresses() {
        TModalGuard guard;
        TWindow window;
        QDesktopServices::setUrlHandler("file", this, "RecordUrl");
        FOpened.clear();
        for (QLabel* label : {window.Form.lblAbout1, window.Form.lblAbout2, window.Form.lblAbout3}) {
            QVERIFY(!label->text().isEmpty());
            emit label->linkActivated("#");
        }
        QCOMPARE(FOpened.size(), 3);
        QCOMPARE(FOpened[0], QUrl::fromLocalFile(window.Form.lblAbout1->toolTip()));
        QVERIFY(FOpened[0].toLocalFile().endsWith("/README.md"));

        window.Form.lblAbout2->setToolTip(FSystem->Root() + "/missing.html");
        guard.Expect(QMessageBox::Critical, "The specified file was not found.");
        emit window.Form.lblAbout2->linkActivated("#");
        QDesktopServices::unsetUrlHandler("file");
        VERIFY_MODALS(guard);
    }

    void AChildFormIsEmbeddedOrADialogOverItsOwner() {
        TWindow window;
        TChildForm dialog(&window.Form);
        QVERIFY(!dialog.Embedded());
        QVERIFY(dialog.isWindow());
        dialog.resize(200, 100);
        dialog.show();
        QTest::qWait(20);
        QVERIFY((dialog.frameGeometry().center() - window.Form.frameGeometry().center()).manhattanLength() <=
                2);

        const TChildForm* embedded = TshdMainFM::PanelOf(window.Form.tsService);
        QVERIFY(embedded->Embedded());
        QVERIFY(!embedded->isWindow());
        QCOMPARE(embedded->geometry(), window.Form.tsService->rect());
    }

  public slots:
    void RecordUrl(const QUrl& url) { FOpened << url; }

  private:
    std::unique_ptr<TFakeSystem> FSystem;
    QList<QUrl> FOpened;
};

int RunMainWindowTests(int argc, char** argv) {
    TMainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
