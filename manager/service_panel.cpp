#include "manager/service_panel.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include "manager/common_tools.h"
#include "manager/idle_notifier.h"
#include "manager/manager_application.h"
#include "manager/service_tools.h"

namespace tavrix {

namespace {

QFont statusFont() {
    QFont font;
    font.setFamilies({"Times New Roman", "Liberation Serif", "DejaVu Serif"});
    font.setPointSize(24);
    font.setItalic(true);
    return font;
}

QLabel* createLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

void setTextColor(QLabel* label, const QColor& color) {
    if (label->palette().color(QPalette::WindowText) == color) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void setText(QLabel* label, const std::string& text) {
    label->setText(QString::fromStdString(text));
}

bool hasText(const QLabel* label, const char* part) {
    return label->text().contains(QLatin1String(part), Qt::CaseInsensitive);
}

QString serviceProgramPath() {
    return QCoreApplication::applicationDirPath() + '/' + QLatin1String(kServiceProgramFile);
}

}  // namespace

ServicePanel::ServicePanel(QWidget* owner, QWidget* sheet) : TabPanel(owner, sheet) {
    createComponents();
}

ServicePanel::ServicePanel(QWidget* owner) : TabPanel(owner) {
    createComponents();
}

void ServicePanel::createComponents() {
    setObjectName("pnlService");
    setMinimumSize(378, 289);

    lblStatus = createLabel(this, "lblStatus", "Service Status:");
    lblStatusValue = createLabel(this, "lblStatusValue", "not installed");
    lblRunStatus = createLabel(this, "lblRunStatus", " ");
    for (QLabel* label : {lblStatus, lblStatusValue, lblRunStatus}) label->setFont(statusFont());
    lblVersion = createLabel(this, "lblVersion", "Service Version:");
    lblVersionValue = createLabel(this, "lblVersionValue", "unknown");
    lblFirebird = createLabel(this, "lblFirebird", "Firebird Service:");
    lblFBStatus = createLabel(this, "lblFBStatus", "not found");
    for (QLabel* label : {lblVersion, lblFirebird}) label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (QLabel* label : {lblVersionValue, lblFBStatus}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    const auto icon = [this](QStyle::StandardPixmap pixmap) { return style()->standardIcon(pixmap); };
    const auto createAction = [this](const char* name, const QIcon& picture, const char* caption) {
        auto* action = new QAction(picture, caption, this);
        action->setObjectName(name);
        return action;
    };
    actServiceInstall =
        createAction("actServiceInstall", icon(QStyle::SP_DialogApplyButton), "Service Install");
    actServiceUninstall =
        createAction("actServiceUninstall", icon(QStyle::SP_TrashIcon), "Service Uninstall");
    actServiceStart = createAction("actServiceStart", icon(QStyle::SP_MediaPlay), "Service Start");
    actServiceStop = createAction("actServiceStop", icon(QStyle::SP_MediaStop), "Service Stop");
    connect(actServiceInstall, &QAction::triggered, this, guarded([this] { btnInstallClick(); }));
    connect(actServiceUninstall, &QAction::triggered, this, guarded([this] { btnUninstallClick(); }));
    connect(actServiceStart, &QAction::triggered, this, guarded([this] { btnStartClick(); }));
    connect(actServiceStop, &QAction::triggered, this, guarded([this] { btnStopClick(); }));

    btnStart = createButton(actServiceStart);
    btnStop = createButton(actServiceStop);
    btnInstall = createButton(actServiceInstall);
    btnUninstall = createButton(actServiceUninstall);
    btnStart->setObjectName("btnStart");
    btnStop->setObjectName("btnStop");
    btnInstall->setObjectName("btnInstall");
    btnUninstall->setObjectName("btnUninstall");

    // The state texts are large; each has a line of its own.
    auto* status = new QVBoxLayout;
    status->setSpacing(0);
    status->addWidget(lblStatus);
    status->addWidget(lblStatusValue);
    status->addWidget(lblRunStatus);

    auto* details = new QGridLayout;
    details->setHorizontalSpacing(12);
    details->addWidget(lblVersion, 0, 0);
    details->addWidget(lblVersionValue, 0, 1);
    details->addWidget(lblFirebird, 1, 0);
    details->addWidget(lblFBStatus, 1, 1);
    details->setColumnStretch(1, 1);

    auto* buttons = new QGridLayout;
    buttons->addWidget(btnStart, 0, 0);
    buttons->addWidget(btnStop, 0, 1);
    buttons->addWidget(btnInstall, 1, 0);
    buttons->addWidget(btnUninstall, 1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(status);
    layout->addSpacing(12);
    layout->addLayout(details);
    layout->addStretch(1);
    layout->addLayout(buttons);

    connect(&IdleNotifier::instance(), &IdleNotifier::idle, this, [this] {
        if (isVisible()) runHandler([this] { actionList1Update(); });
    });
}

QPushButton* ServicePanel::createButton(QAction* action) {
    auto* button = new QPushButton(action->icon(), action->text(), this);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    return button;
}

void ServicePanel::setPanelActive(bool active) {
    TabPanel::setPanelActive(active);
    if (active) refreshStatus();
}

// Runs on every idle pass; it only refreshes, so all four buttons always
// stay enabled.
void ServicePanel::actionList1Update() {
    refreshStatus();
}

void ServicePanel::refreshStatus() {
    const ServiceInfo scheduler = getServiceInfo(kSchedulerServiceName);
    setText(lblStatusValue, scheduler.statusText);
    setText(lblRunStatus, scheduler.runStatusText);
    setText(lblVersionValue, scheduler.versionText);

    const QColor windowText = QApplication::palette(this).color(QPalette::WindowText);
    setTextColor(lblStatusValue, hasText(lblStatusValue, "not") ? kDarkRed : kGreen);
    setTextColor(lblVersionValue, hasText(lblVersionValue, "not") ? kDarkRed : windowText);
    setTextColor(lblRunStatus, hasText(lblRunStatus, "running") ? kGreen : kDarkRed);

    const ServiceInfo firebird = getServiceInfo(firebirdServiceName());
    if (QString::fromStdString(firebird.statusText).contains("not", Qt::CaseInsensitive)) {
        setText(lblFBStatus, firebird.statusText);
    } else {
        setText(lblFBStatus, firebird.versionText + firebird.runStatusText);
    }
}

void ServicePanel::btnInstallClick() {
    shellExecuteAndWait(this, serviceProgramPath(), {"/install"}, kServiceProgramWaitMs);
}

void ServicePanel::btnUninstallClick() {
    if (isServiceRunning(kSchedulerServiceName)) stopServiceByName(kSchedulerServiceName);
    shellExecuteAndWait(this, serviceProgramPath(), {"/uninstall"}, kServiceProgramWaitMs);
}

void ServicePanel::btnStartClick() {
    startServiceByName(kSchedulerServiceName);
    QThread::msleep(kPauseAfterStartMs);
}

void ServicePanel::btnStopClick() {
    stopServiceByName(kSchedulerServiceName);
}

}  // namespace tavrix
