#include "manager/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "manager/tab_panel.h"
#include "manager/common_tools.h"
#include "manager/logo_pictures.h"
#include "manager/manager_application.h"
#include "manager/databases_panel.h"
#include "manager/service_panel.h"
#include "platform/file_version.h"

#ifndef TAVRIX_ABOUT_HOME
#define TAVRIX_ABOUT_HOME "."
#endif

namespace tavrix {

namespace {

const char* const kPanelProperty = "Panel";
const QColor kNavy(0, 0, 128);

void attachPanel(QWidget* sheet, TabPanel* panel) {
    sheet->setProperty(kPanelProperty, QVariant::fromValue(static_cast<QObject*>(panel)));
    QObject::connect(panel, &QObject::destroyed, sheet, [sheet] { sheet->setProperty(kPanelProperty, {}); });
}

QString managerVersion() {
    return QString::fromStdString(readFileVersion(QCoreApplication::applicationFilePath().toStdString()));
}

}  // namespace

MainWindow::MainWindow(PanelFactory databasesPanel, QWidget* parent) : QWidget(parent) {
    createComponents();
    formCreate(databasesPanel);
}

void MainWindow::createComponents() {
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
    logoPalette.setColor(QPalette::WindowText, kNavy);
    lblLogo->setPalette(logoPalette);

    const auto picture = [this](const char* name, QPixmap (*draw)(int, qreal)) {
        auto* label = new QLabel(pnlLogo);
        label->setObjectName(name);
        label->setPixmap(draw(56, devicePixelRatioF()));
        label->setAlignment(Qt::AlignHCenter);
        return label;
    };
    imgLogo = picture("imgLogo", clockPicture);
    imgService = picture("imgService", databasePicture);

    const QString home = QStringLiteral(TAVRIX_ABOUT_HOME);
    pnl1 = new QFrame(pnlLogo);
    pnl1->setObjectName("pnl1");
    pnl1->setFixedHeight(52);
    lblAbout1 = createAboutLabel("lblAbout1", "Read me", home + "/README.md");
    lblAbout2 = createAboutLabel("lblAbout2", "Project folder", home);
    const QString version = managerVersion();
    lblAbout3 = createAboutLabel("lblAbout3", version.isEmpty() ? "Tavrix" : "Tavrix " + version,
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

    pageControl1 = new QTabWidget(this);
    pageControl1->setObjectName("PageControl1");
    tsService = new QWidget;
    tsService->setObjectName("tsService");
    tsDatabases = new QWidget;
    tsDatabases->setObjectName("tsDatabases");
    // Databases is the current tab until formCreate makes it Service.
    pageControl1->addTab(tsService, "Service");
    pageControl1->addTab(tsDatabases, "Databases");
    pageControl1->setCurrentWidget(tsDatabases);
    connect(pageControl1, &QTabWidget::currentChanged, this, [this](int index) { tabSelected(index); });

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 6, 6);
    layout->setSpacing(6);
    layout->addWidget(pnlLogo);
    layout->addWidget(pageControl1, 1);
}

QLabel* MainWindow::createAboutLabel(const char* name, const QString& caption, const QString& address) {
    auto* label = new QLabel(pnl1);
    label->setObjectName(name);
    label->setText(QString("<a href=\"#\" style=\"color:#000080; text-decoration:underline\">%1</a>")
                       .arg(caption.toHtmlEscaped()));
    label->setToolTip(address);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setCursor(Qt::PointingHandCursor);
    connect(label, &QLabel::linkActivated, this,
            [this, label] { runHandler([&] { lblAboutClick(label); }); });
    return label;
}

void MainWindow::formCreate(const PanelFactory& databasesPanel) {
    {
        const QSignalBlocker quiet(pageControl1);
        pageControl1->setCurrentWidget(tsService);
    }
    activeIndex_ = pageControl1->currentIndex();
    // Keyboard users start on the tabs, then Tab leads through the panel.
    pageControl1->setFocus();
    attachPanel(tsService, new ServicePanel(this, tsService));
    attachPanel(tsDatabases,
                databasesPanel ? databasesPanel(this, tsDatabases) : new DatabasesPanel(this, tsDatabases));
    pageControl1Change();
}

TabPanel* MainWindow::panelOf(const QWidget* sheet) {
    return sheet ? qobject_cast<TabPanel*>(sheet->property(kPanelProperty).value<QObject*>()) : nullptr;
}

bool MainWindow::deactivateCurrentPanel() {
    TabPanel* panel = panelOf(pageControl1->currentWidget());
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

void MainWindow::pageControl1Changing(bool& allowChange) {
    allowChange = deactivateCurrentPanel();
}

void MainWindow::pageControl1Change() {
    if (TabPanel* panel = panelOf(pageControl1->currentWidget())) panel->setPanelActive(true);
}

// The tab widget has no veto of its own: the selection is put back on the
// active tab while its panel is asked, and moves on only when it agrees.
void MainWindow::tabSelected(int index) {
    if (index == activeIndex_) return;
    {
        const QSignalBlocker quiet(pageControl1);
        pageControl1->setCurrentIndex(activeIndex_);
    }
    runHandler([&] {
        bool allowChange = true;
        pageControl1Changing(allowChange);
        if (!allowChange) return;
        {
            const QSignalBlocker quiet(pageControl1);
            pageControl1->setCurrentIndex(index);
        }
        activeIndex_ = index;
        pageControl1Change();
    });
}

void MainWindow::formCloseQuery(bool& canClose) {
    canClose = deactivateCurrentPanel();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    bool canClose = true;
    formCloseQuery(canClose);
    if (canClose) {
        event->accept();
    } else {
        event->ignore();
    }
}

void MainWindow::lblAboutClick(QLabel* label) {
    shellOpen(this, label->toolTip());
}

}  // namespace tavrix
