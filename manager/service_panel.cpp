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

#include "manager/commands.h"
#include "manager/desktop.h"
#include "manager/idle_notifier.h"
#include "manager/manager_application.h"
#include "platform/service_status.h"
#include "platform/service_manager.h"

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
    setObjectName("servicePanel");
    setMinimumSize(378, 289);

    statusLabel_ = createLabel(this, "statusLabel", "Service Status:");
    statusValueLabel_ = createLabel(this, "statusValueLabel", "not installed");
    runStatusLabel_ = createLabel(this, "runStatusLabel", " ");
    for (QLabel* label : {statusLabel_, statusValueLabel_, runStatusLabel_}) label->setFont(statusFont());
    versionLabel_ = createLabel(this, "versionLabel", "Service Version:");
    versionValueLabel_ = createLabel(this, "versionValueLabel", "unknown");
    firebirdLabel_ = createLabel(this, "firebirdLabel", "Firebird Service:");
    firebirdStatusLabel_ = createLabel(this, "firebirdStatusLabel", "not found");
    for (QLabel* label : {versionLabel_, firebirdLabel_})
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (QLabel* label : {versionValueLabel_, firebirdStatusLabel_}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    const auto icon = [this](QStyle::StandardPixmap pixmap) { return style()->standardIcon(pixmap); };
    installAction_ = createCommand(this, "installAction", icon(QStyle::SP_DialogApplyButton),
                                   "Service Install", {}, &ServicePanel::installScheduler);
    uninstallAction_ = createCommand(this, "uninstallAction", icon(QStyle::SP_TrashIcon), "Service Uninstall",
                                     {}, &ServicePanel::uninstallScheduler);
    startAction_ = createCommand(this, "startAction", icon(QStyle::SP_MediaPlay), "Service Start", {},
                                 &ServicePanel::startScheduler);
    stopAction_ = createCommand(this, "stopAction", icon(QStyle::SP_MediaStop), "Service Stop", {},
                                &ServicePanel::stopScheduler);

    startButton_ = createActionButton(startAction_, "startButton", this);
    stopButton_ = createActionButton(stopAction_, "stopButton", this);
    installButton_ = createActionButton(installAction_, "installButton", this);
    uninstallButton_ = createActionButton(uninstallAction_, "uninstallButton", this);

    // The state texts are large; each has a line of its own.
    auto* status = new QVBoxLayout;
    status->setSpacing(0);
    status->addWidget(statusLabel_);
    status->addWidget(statusValueLabel_);
    status->addWidget(runStatusLabel_);

    auto* details = new QGridLayout;
    details->setHorizontalSpacing(12);
    details->addWidget(versionLabel_, 0, 0);
    details->addWidget(versionValueLabel_, 0, 1);
    details->addWidget(firebirdLabel_, 1, 0);
    details->addWidget(firebirdStatusLabel_, 1, 1);
    details->setColumnStretch(1, 1);

    auto* buttons = new QGridLayout;
    buttons->addWidget(startButton_, 0, 0);
    buttons->addWidget(stopButton_, 0, 1);
    buttons->addWidget(installButton_, 1, 0);
    buttons->addWidget(uninstallButton_, 1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(status);
    layout->addSpacing(12);
    layout->addLayout(details);
    layout->addStretch(1);
    layout->addLayout(buttons);

    // Every idle pass refreshes; the four buttons always stay enabled.
    connect(&IdleNotifier::instance(), &IdleNotifier::idle, this, [this] {
        if (isVisible()) runHandler([this] { refreshStatus(); });
    });
}

void ServicePanel::setPanelActive(bool active) {
    TabPanel::setPanelActive(active);
    if (active) refreshStatus();
}

void ServicePanel::refreshStatus() {
    const ServiceInfo scheduler = readServiceInfo(kSchedulerServiceName);
    setText(statusValueLabel_, scheduler.statusText);
    setText(runStatusLabel_, scheduler.runStatusText);
    setText(versionValueLabel_, scheduler.versionText);

    const QColor windowText = QApplication::palette(this).color(QPalette::WindowText);
    setTextColor(statusValueLabel_, hasText(statusValueLabel_, "not") ? kDarkRed : kGreen);
    setTextColor(versionValueLabel_, hasText(versionValueLabel_, "not") ? kDarkRed : windowText);
    setTextColor(runStatusLabel_, hasText(runStatusLabel_, "running") ? kGreen : kDarkRed);

    const ServiceInfo firebird = readServiceInfo(firebirdServiceName());
    if (QString::fromStdString(firebird.statusText).contains("not", Qt::CaseInsensitive)) {
        setText(firebirdStatusLabel_, firebird.statusText);
    } else {
        setText(firebirdStatusLabel_, firebird.versionText + firebird.runStatusText);
    }
}

void ServicePanel::installScheduler() {
    runProgramAndShowOutput(this, serviceProgramPath(), {"/install"}, kServiceProgramWaitMs);
}

void ServicePanel::uninstallScheduler() {
    if (queryServiceState(kSchedulerServiceName) == kServiceStateRunning) stopService(kSchedulerServiceName);
    runProgramAndShowOutput(this, serviceProgramPath(), {"/uninstall"}, kServiceProgramWaitMs);
}

void ServicePanel::startScheduler() {
    startService(kSchedulerServiceName);
    QThread::msleep(kPauseAfterStartMs);
}

void ServicePanel::stopScheduler() {
    stopService(kSchedulerServiceName);
}

}  // namespace tavrix
