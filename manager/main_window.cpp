/*
 * Builds the main window: a logo strip with drawn pictures and About links, and a two-tab widget
 * whose sheets each carry their panel in a dynamic property. Every tab change goes through
 * onTabSelected, which puts the selection back, asks the active panel through
 * deactivateCurrentPanel, and only then moves on and activates the new panel. closeEvent uses the
 * same veto. activeIndex_ is the state these share, and signal blockers keep the window's own
 * index changes from re-entering onTabSelected.
 */
#include "manager/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdlib>

#include "config/file_layout.h"
#include "manager/databases_panel.h"
#include "manager/display.h"
#include "manager/desktop.h"
#include "manager/logo_pictures.h"
#include "manager/manager_application.h"
#include "manager/service_panel.h"
#include "manager/tab_panel.h"
#include "platform/file_version.h"

#ifndef TAVRIX_ABOUT_HOME
// A build that defines no project home points the About links at the working directory.
#define TAVRIX_ABOUT_HOME "."
#endif
// The README is installed once, with the service's package, on which the
// manager's package depends at the same version.
#ifndef TAVRIX_INSTALLED_DOC_DIR
#define TAVRIX_INSTALLED_DOC_DIR "/usr/share/doc/tavrix-service"
#endif

namespace tavrix {

namespace {

// Name of the dynamic property under which each tab sheet keeps its panel.
const char* const kPanelProperty = "Panel";
const QColor kNavy(0, 0, 128);

// The property is cleared when the panel is destroyed, so that panelOf then yields nullptr rather
// than a pointer to a dead object.
void attachPanel(QWidget* sheet, TabPanel* panel) {
    sheet->setProperty(kPanelProperty, QVariant::fromValue(static_cast<QObject*>(panel)));
    QObject::connect(panel, &QObject::destroyed, sheet, [sheet] { sheet->setProperty(kPanelProperty, {}); });
}

// Navy on a light palette, a light blue on a dark one.
QColor logoColour() {
    return textColourFor(kNavy, QApplication::palette());
}

// The version read from the running executable's file; the version link shows plain "Tavrix" when
// this is empty.
QString managerVersion() {
    return QString::fromStdString(readFileVersion(QCoreApplication::applicationFilePath().toStdString()));
}

}  // namespace

// A build links to projectHome/README.md and projectHome. An installed copy takes the first of
// README.md and README.md.gz that exists in the documentation folder, e.g.
// ".../tavrix-service/README.md.gz" when only that exists. When neither exists, both links lead to
// the folder itself.
AboutAddresses aboutAddresses(bool installed, const QString& projectHome, const QString& installedDocDir) {
    if (!installed) return {projectHome + "/README.md", projectHome};
    for (const char* name : {"README.md", "README.md.gz"}) {
        const QString readme = installedDocDir + '/' + name;
        if (QFileInfo::exists(readme)) return {readme, installedDocDir};
    }
    return {installedDocDir, installedDocDir};
}

// createComponents must run first, because attachPanels needs tabs_ and both sheets.
MainWindow::MainWindow(PanelFactory databasesPanel, QWidget* parent) : QWidget(parent) {
    createComponents();
    attachPanels(databasesPanel);
}

void MainWindow::createComponents() {
    setObjectName("mainWindow");
    setWindowTitle("Tavrix");
    resize(589, 399);

    logoStrip_ = new QFrame(this);
    logoStrip_->setObjectName("logoStrip");
    logoStrip_->setFixedWidth(149);
    logoStrip_->setFrameShape(QFrame::NoFrame);

    logoLabel_ = new QLabel("Tavrix", logoStrip_);
    logoLabel_->setObjectName("logoLabel");
    QFont logoFont;
    logoFont.setFamilies({"Times New Roman", "Liberation Serif", "DejaVu Serif"});
    logoFont.setPixelSize(24);
    logoFont.setBold(true);
    logoFont.setItalic(true);
    logoLabel_->setFont(logoFont);
    logoLabel_->setAlignment(Qt::AlignHCenter);
    QPalette logoPalette = logoLabel_->palette();
    logoPalette.setColor(QPalette::WindowText, logoColour());
    logoLabel_->setPalette(logoPalette);

    // Each picture is drawn at 56 logical pixels for the window's current device pixel ratio, so
    // it stays sharp on high-density screens.
    const auto picture = [this](const char* name, QPixmap (*draw)(int, qreal, const QColor&)) {
        auto* label = new QLabel(logoStrip_);
        label->setObjectName(name);
        label->setPixmap(draw(56, devicePixelRatioF(), logoColour()));
        label->setAlignment(Qt::AlignHCenter);
        return label;
    };
    clockPicture_ = picture("clockPicture", clockPicture);
    databasePicture_ = picture("databasePicture", databasePicture);

    const bool installed = currentFileLayout().installed;
    // The layout root variable, when set, prefixes the documentation folder: a root of
    // "/tmp/stage" gives "/tmp/stage/usr/share/doc/tavrix-service". When it is unset, the folder
    // is used as it stands.
    const char* root = std::getenv(kLayoutRootVariable);
    const AboutAddresses about = aboutAddresses(installed, QStringLiteral(TAVRIX_ABOUT_HOME),
                                                QString::fromLocal8Bit(root ? root : "") + TAVRIX_INSTALLED_DOC_DIR);
    aboutBox_ = new QFrame(logoStrip_);
    aboutBox_->setObjectName("aboutBox");
    aboutBox_->setFixedHeight(52);
    readmeLink_ = createAboutLink("readmeLink", "Read me", about.readme);
    projectFolderLink_ = createAboutLink("projectFolderLink", "Project folder", about.documentation);
    const QString version = managerVersion();
    // The version link leads to the README as well.
    versionLink_ = createAboutLink("versionLink", version.isEmpty() ? "Tavrix" : "Tavrix " + version,
                                   about.readme);
    auto* aboutLayout = new QVBoxLayout(aboutBox_);
    aboutLayout->setContentsMargins(4, 0, 8, 8);
    aboutLayout->setSpacing(0);
    for (QLabel* label : {readmeLink_, projectFolderLink_, versionLink_}) aboutLayout->addWidget(label);

    auto* logoLayout = new QVBoxLayout(logoStrip_);
    logoLayout->setContentsMargins(0, 12, 0, 0);
    logoLayout->setSpacing(12);
    logoLayout->addWidget(logoLabel_);
    logoLayout->addWidget(clockPicture_);
    logoLayout->addWidget(databasePicture_);
    logoLayout->addStretch(1);
    logoLayout->addWidget(aboutBox_);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("tabs");
    serviceSheet_ = new QWidget;
    serviceSheet_->setObjectName("serviceSheet");
    databasesSheet_ = new QWidget;
    databasesSheet_->setObjectName("databasesSheet");
    // Databases is the current tab until attachPanels makes it Service.
    tabs_->addTab(serviceSheet_, "Service");
    tabs_->addTab(databasesSheet_, "Databases");
    tabs_->setCurrentWidget(databasesSheet_);
    // Every change of the current tab, whether by click or by shortcut, passes through the veto in
    // onTabSelected.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { onTabSelected(index); });
    // Ctrl+Tab and Ctrl+PgDn (with Shift, Ctrl+PgUp backwards) reach the
    // tabs from any control of the window, a grid included.
    const std::pair<QKeySequence, int> tabKeys[] = {{QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
                                                    {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
                                                    {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1},
                                                    {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1},
                                                    {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1}};
    for (const auto& [keys, step] : tabKeys) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, [this, step = step] {
            // Adding the count before the modulo keeps the index non-negative: with two tabs, from
            // index 0 with step -1 it is (0 - 1 + 2) % 2 = 1. The change emits currentChanged, so
            // the panel's veto applies here too.
            tabs_->setCurrentIndex((tabs_->currentIndex() + step + tabs_->count()) % tabs_->count());
        });
    }

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 6, 6);
    layout->setSpacing(6);
    layout->addWidget(logoStrip_);
    layout->addWidget(tabs_, 1);
}

// The anchor's href is only "#"; the real address lives in the tooltip, which both shows the
// target and is what the handler opens. The caption is HTML-escaped before it goes into the
// markup. guarded sends any error from opening to the global handler.
QLabel* MainWindow::createAboutLink(const char* name, const QString& caption, const QString& address) {
    auto* label = new QLabel(aboutBox_);
    label->setObjectName(name);
    label->setText(QString("<a href=\"#\" style=\"color:%1; text-decoration:underline\">%2</a>")
                       .arg(logoColour().name(), caption.toHtmlEscaped()));
    label->setToolTip(address);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setCursor(Qt::PointingHandCursor);
    connect(label, &QLabel::linkActivated, this,
            guarded([label] { openWithDefaultHandler(label->toolTip()); }));
    return label;
}

// The switch to Service is made with signals blocked, because onTabSelected must not run before
// any panel exists; activeIndex_ is recorded by hand instead. Both panels are created next, and
// only the current one, Service, is activated.
void MainWindow::attachPanels(const PanelFactory& databasesPanel) {
    {
        const QSignalBlocker quiet(tabs_);
        tabs_->setCurrentWidget(serviceSheet_);
    }
    activeIndex_ = tabs_->currentIndex();
    // Keyboard users start on the tabs, then Tab leads through the panel.
    tabs_->setFocus();
    attachPanel(serviceSheet_, new ServicePanel(this, serviceSheet_));
    attachPanel(databasesSheet_, databasesPanel ? databasesPanel(this, databasesSheet_)
                                                : new DatabasesPanel(this, databasesSheet_));
    activateCurrentPanel();
}

// A null sheet, or one without a panel, gives nullptr.
TabPanel* MainWindow::panelOf(const QWidget* sheet) {
    return sheet ? qobject_cast<TabPanel*>(sheet->property(kPanelProperty).value<QObject*>()) : nullptr;
}

// A tab without a panel can always be left. Exceptions not derived from std::exception are not
// caught here.
bool MainWindow::deactivateCurrentPanel() {
    TabPanel* panel = panelOf(tabs_->currentWidget());
    if (!panel) return true;
    try {
        panel->setPanelActive(false);
        return true;
    } catch (const SilentAbort&) {
        return false;
    } catch (const std::exception& e) {
        QMessageBox::critical(this, QGuiApplication::applicationDisplayName(), QString::fromUtf8(e.what()),
                              QMessageBox::Ok);
        return false;
    }
}

void MainWindow::activateCurrentPanel() {
    if (TabPanel* panel = panelOf(tabs_->currentWidget())) panel->setPanelActive(true);
}

// The tab widget has no veto of its own: the selection is put back on the
// active tab while its panel is asked, and moves on only when it agrees.
void MainWindow::onTabSelected(int index) {
    // A signal for the tab already regarded as active needs no veto.
    if (index == activeIndex_) return;
    {
        const QSignalBlocker quiet(tabs_);
        // The selection goes back first, so that a refusal or an error leaves it on the tab that
        // is still active.
        tabs_->setCurrentIndex(activeIndex_);
    }
    // An error from activating the new panel reaches the global handler after activeIndex_ has
    // already moved to the new tab.
    runHandler([&] {
        if (!deactivateCurrentPanel()) return;
        {
            const QSignalBlocker quiet(tabs_);
            tabs_->setCurrentIndex(index);
        }
        activeIndex_ = index;
        activateCurrentPanel();
    });
}

// A panel that refuses to be left keeps the window open.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (deactivateCurrentPanel()) {
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace tavrix
