/*
 * Builds the manager's main window: a logo column with two pictures and three link labels, and a
 * tab widget with a Service sheet and a Databases sheet. Each sheet carries its panel in a dynamic
 * property, which AttachPanel sets and PanelOf reads back. Every tab change goes through
 * TabSelected. It puts the selection back, asks the current panel to let go, and only then moves
 * on and activates the new panel. Closing the window asks the current panel the same question.
 * FActiveIndex holds the tab whose panel is active, kept apart from the widget's index while the
 * question is open.
 */
#include "manager/shd_main_fm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "manager/child_form.h"
#include "manager/common_tools.h"
#include "manager/logo_pictures.h"
#include "manager/manager_application.h"
#include "manager/pnl_databases.h"
#include "manager/pnl_service.h"
#include "platform/file_version.h"

#ifndef TAVRIX_ABOUT_HOME
// The about links are built on this folder. Without a definition from the build it is ".".
#define TAVRIX_ABOUT_HOME "."
#endif

namespace {

const char* const PanelProperty = "Panel";
const QColor Navy(0, 0, 128);

void AttachPanel(QWidget* sheet, TChildForm* panel) {
    // The panel is stored as a QObject pointer so the property can hold it as a QVariant. PanelOf
    // casts it back.
    sheet->setProperty(PanelProperty, QVariant::fromValue(static_cast<QObject*>(panel)));
    // Clearing the property when the panel is destroyed keeps PanelOf from handing out a pointer
    // to a deleted panel. The sheet is the connection's context, so the connection ends if the
    // sheet goes first.
    QObject::connect(panel, &QObject::destroyed, sheet, [sheet] { sheet->setProperty(PanelProperty, {}); });
}

QString ManagerVersion() {
    // The version stamped into the running executable. When it is empty, the third about label
    // shows just "Tavrix".
    return QString::fromStdString(ReadFileVersion(QCoreApplication::applicationFilePath().toStdString()));
}

}  // namespace

TshdMainFM::TshdMainFM(TPanelFactory databasesPanel, QWidget* parent) : QWidget(parent) {
    CreateComponents();
    FormCreate(databasesPanel);
}

void TshdMainFM::CreateComponents() {
    setObjectName("shdMainFM");
    setWindowTitle("Tavrix");
    resize(589, 399);

    pnlLogo = new QFrame(this);
    pnlLogo->setObjectName("pnlLogo");
    pnlLogo->setFixedWidth(149);
    pnlLogo->setFrameShape(QFrame::NoFrame);

    lblLogo = new QLabel("Tavrix", pnlLogo);
    lblLogo->setObjectName("lblLogo");
    QFont logoFont;
    logoFont.setFamilies({"Times New Roman", "Liberation Serif", "DejaVu Serif"});
    logoFont.setPixelSize(24);
    logoFont.setBold(true);
    logoFont.setItalic(true);
    lblLogo->setFont(logoFont);
    lblLogo->setAlignment(Qt::AlignHCenter);
    QPalette logoPalette = lblLogo->palette();
    logoPalette.setColor(QPalette::WindowText, Navy);
    lblLogo->setPalette(logoPalette);

    const auto picture = [this](const char* name, QPixmap (*draw)(int, qreal)) {
        auto* label = new QLabel(pnlLogo);
        label->setObjectName(name);
        // The picture is drawn at 56 logical pixels times the screen's pixel ratio, so it stays
        // sharp on high-density screens.
        label->setPixmap(draw(56, devicePixelRatioF()));
        label->setAlignment(Qt::AlignHCenter);
        return label;
    };
    imgLogo = picture("imgLogo", ClockPicture);
    imgService = picture("imgService", DatabasePicture);

    const QString home = QStringLiteral(TAVRIX_ABOUT_HOME);
    pnl1 = new QFrame(pnlLogo);
    pnl1->setObjectName("pnl1");
    pnl1->setFixedHeight(52);
    lblAbout1 = CreateAboutLabel("lblAbout1", "Read me", home + "/README.md");
    lblAbout2 = CreateAboutLabel("lblAbout2", "Project folder", home);
    const QString version = ManagerVersion();
    lblAbout3 = CreateAboutLabel("lblAbout3", version.isEmpty() ? "Tavrix" : "Tavrix " + version,
                                 home + "/README.md");
    auto* aboutLayout = new QVBoxLayout(pnl1);
    aboutLayout->setContentsMargins(4, 0, 8, 8);
    aboutLayout->setSpacing(0);
    for (QLabel* label : {lblAbout1, lblAbout2, lblAbout3}) aboutLayout->addWidget(label);

    auto* logoLayout = new QVBoxLayout(pnlLogo);
    logoLayout->setContentsMargins(0, 12, 0, 0);
    logoLayout->setSpacing(12);
    logoLayout->addWidget(lblLogo);
    logoLayout->addWidget(imgLogo);
    logoLayout->addWidget(imgService);
    logoLayout->addStretch(1);
    logoLayout->addWidget(pnl1);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    // The sheets are made without a parent; addTab gives them one.
    tsService = new QWidget;
    tsService->setObjectName("tsService");
    tsDatabases = new QWidget;
    tsDatabases->setObjectName("tsDatabases");
    // Databases is the current tab until FormCreate makes it Service.
    PageControl1->addTab(tsService, "Service");
    PageControl1->addTab(tsDatabases, "Databases");
    PageControl1->setCurrentWidget(tsDatabases);
    // Every change of tab, by mouse or keyboard, is routed through TabSelected, which can refuse
    // it.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this](int index) { TabSelected(index); });

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 6, 6);
    layout->setSpacing(6);
    layout->addWidget(pnlLogo);
    layout->addWidget(PageControl1, 1);
}

QLabel* TshdMainFM::CreateAboutLabel(const char* name, const QString& caption, const QString& address) {
    auto* label = new QLabel(pnl1);
    label->setObjectName(name);
    // The link target is a placeholder; the real address lives in the tooltip, which lblAboutClick
    // opens. The caption is escaped so characters such as "&" or "<" show as written.
    label->setText(QString("<a href=\"#\" style=\"color:#000080; text-decoration:underline\">%1</a>")
                       .arg(caption.toHtmlEscaped()));
    label->setToolTip(address);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setCursor(Qt::PointingHandCursor);
    connect(label, &QLabel::linkActivated, this,
            [this, label] { RunHandler([&] { lblAboutClick(label); }); });
    return label;
}

void TshdMainFM::FormCreate(const TPanelFactory& databasesPanel) {
    {
        // Blocking the signal keeps this switch away from TabSelected. FActiveIndex is not set yet
        // at this point, and no panel has been attached.
        const QSignalBlocker quiet(PageControl1);
        PageControl1->setCurrentWidget(tsService);
    }
    // FActiveIndex is taken only after the switch, so it names the Service tab.
    FActiveIndex = PageControl1->currentIndex();
    // Keyboard users start on the tabs, then Tab leads through the panel.
    PageControl1->setFocus();
    AttachPanel(tsService, new TpnlService(this, tsService));
    AttachPanel(tsDatabases,
                databasesPanel ? databasesPanel(this, tsDatabases) : new TpnlDatabases(this, tsDatabases));
    // Activates the panel of the current tab, Service, now that both panels are attached.
    PageControl1Change();
}

TChildForm* TshdMainFM::PanelOf(const QWidget* sheet) {
    // A null sheet, a sheet without the property, or an object that is no TChildForm all give
    // nullptr.
    return sheet ? qobject_cast<TChildForm*>(sheet->property(PanelProperty).value<QObject*>()) : nullptr;
}

bool TshdMainFM::DeactivateCurrentPanel() {
    TChildForm* panel = PanelOf(PageControl1->currentWidget());
    // A sheet without a panel never blocks leaving it.
    if (!panel) return true;
    try {
        panel->SetPanelActive(false);
        return true;
    } catch (const EAbort&) {
        return false;
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), QString::fromUtf8(e.what()),
                              QMessageBox::Ok);
        return false;
    }
}

void TshdMainFM::PageControl1Changing(bool& allowChange) {
    allowChange = DeactivateCurrentPanel();
}

void TshdMainFM::PageControl1Change() {
    if (TChildForm* panel = PanelOf(PageControl1->currentWidget())) panel->SetPanelActive(true);
}

// The tab widget has no veto of its own: the selection is put back on the
// active tab while its panel is asked, and moves on only when it agrees.
void TshdMainFM::TabSelected(int index) {
    // Choosing the tab that is already active needs no question.
    if (index == FActiveIndex) return;
    {
        const QSignalBlocker quiet(PageControl1);
        // The old tab is shown again while its panel decides, so a refusal leaves the window
        // unchanged. Example: tab 0 is active and the user picks 1. The widget returns to 0 and
        // panel 0 is asked. If it agrees, index 1 is set, FActiveIndex becomes 1 and panel 1 is
        // activated.
        PageControl1->setCurrentIndex(FActiveIndex);
    }
    RunHandler([&] {
        bool allowChange = true;
        PageControl1Changing(allowChange);
        if (!allowChange) return;
        {
            const QSignalBlocker quiet(PageControl1);
            // Blocked again, so this call does not re-enter TabSelected.
            PageControl1->setCurrentIndex(index);
        }
        FActiveIndex = index;
        PageControl1Change();
    });
}

void TshdMainFM::FormCloseQuery(bool& canClose) {
    canClose = DeactivateCurrentPanel();
}

void TshdMainFM::closeEvent(QCloseEvent* event) {
    bool canClose = true;
    FormCloseQuery(canClose);
    if (canClose) {
        event->accept();
    } else {
        // Ignoring the event keeps the window open when the current panel refuses to be left.
        event->ignore();
    }
}

void TshdMainFM::lblAboutClick(QLabel* label) {
    // The tooltip holds the address given to CreateAboutLabel.
    ShellOpen(this, label->toolTip());
}
