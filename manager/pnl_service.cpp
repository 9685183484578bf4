/*
 * Shows the scheduler service's state on a tab and lets the user install, uninstall, start and
 * stop it. CreateComponents builds the labels, four actions and four buttons, and lays them out;
 * clicking a button triggers its action, and each action runs its click handler through Guarded.
 * RefreshStatus asks GetServiceInfo about the scheduler and the Firebird service, then writes the
 * texts and colours into the labels. It runs when the panel becomes active and on every idle pass
 * of TIdleNotifier while the panel is visible. The panel keeps no service state, so the labels are
 * only as current as the last refresh.
 */
#include "manager/pnl_service.h"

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

namespace {

// The large italic font of the three status lines. The families are tried in order, so a system
// without the first serif font falls back to the next one.
QFont StatusFont() {
    QFont font;
    font.setFamilies({"Times New Roman", "Liberation Serif", "DejaVu Serif"});
    font.setPointSize(24);
    font.setItalic(true);
    return font;
}

QLabel* CreateLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

// Leaves the palette alone when the colour already matches. RefreshStatus calls this on every idle
// pass, and without the check each pass would replace the palette of three labels.
void SetTextColor(QLabel* label, const QColor& color) {
    if (label->palette().color(QPalette::WindowText) == color) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void SetText(QLabel* label, const std::string& text) {
    label->setText(QString::fromStdString(text));
}

// Case-insensitive substring test on the label's current text, which RefreshStatus uses to pick
// colours: "Not installed" and "not installed" both match "not".
bool HasText(const QLabel* label, const char* part) {
    return label->text().contains(QLatin1String(part), Qt::CaseInsensitive);
}

// The service program is expected next to the manager's own executable: the application directory,
// a slash, then ServiceProgramFile.
QString ServiceProgramPath() {
    return QCoreApplication::applicationDirPath() + '/' + QLatin1String(ServiceProgramFile);
}

}  // namespace

TpnlService::TpnlService(QWidget* owner, QWidget* sheet) : TChildForm(owner, sheet) {
    CreateComponents();
}

TpnlService::TpnlService(QWidget* owner) : TChildForm(owner) {
    CreateComponents();
}

void TpnlService::CreateComponents() {
    setObjectName("pnlService");
    setMinimumSize(378, 289);

    lblStatus = CreateLabel(this, "lblStatus", "Service Status:");
    lblStatusValue = CreateLabel(this, "lblStatusValue", "not installed");
    lblRunStatus = CreateLabel(this, "lblRunStatus", " ");
    for (QLabel* label : {lblStatus, lblStatusValue, lblRunStatus}) label->setFont(StatusFont());
    lblVersion = CreateLabel(this, "lblVersion", "Service Version:");
    lblVersionValue = CreateLabel(this, "lblVersionValue", "unknown");
    lblFirebird = CreateLabel(this, "lblFirebird", "Firebird Service:");
    lblFBStatus = CreateLabel(this, "lblFBStatus", "not found");
    for (QLabel* label : {lblVersion, lblFirebird}) label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (QLabel* label : {lblVersionValue, lblFBStatus}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    // icon looks up the current style's standard pixmaps, so the button pictures follow the
    // platform theme. createAction parents each action to the panel, which owns it.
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
    // Only the actions' triggered signals reach the click handlers; the buttons just trigger their
    // actions.
    connect(actServiceInstall, &QAction::triggered, this, Guarded([this] { btnInstallClick(); }));
    connect(actServiceUninstall, &QAction::triggered, this, Guarded([this] { btnUninstallClick(); }));
    connect(actServiceStart, &QAction::triggered, this, Guarded([this] { btnStartClick(); }));
    connect(actServiceStop, &QAction::triggered, this, Guarded([this] { btnStopClick(); }));

    btnStart = CreateButton(actServiceStart);
    btnStop = CreateButton(actServiceStop);
    btnInstall = CreateButton(actServiceInstall);
    btnUninstall = CreateButton(actServiceUninstall);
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

    // Hidden panels skip the refresh, so only the shown tab queries the system on each idle pass.
    connect(&TIdleNotifier::Instance(), &TIdleNotifier::Idle, this, [this] {
        if (isVisible()) RunHandler([this] { ActionList1Update(); });
    });
}

// Copies the action's icon and text once, so later changes to the action are not mirrored on the
// button.
QPushButton* TpnlService::CreateButton(QAction* action) {
    auto* button = new QPushButton(action->icon(), action->text(), this);
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    return button;
}

void TpnlService::SetPanelActive(bool active) {
    TChildForm::SetPanelActive(active);
    // Refreshes at once on activation, so the tab does not show stale texts until the next idle
    // pass.
    if (active) RefreshStatus();
}

// Runs on every idle pass; it only refreshes, so all four buttons always
// stay enabled.
void TpnlService::ActionList1Update() {
    RefreshStatus();
}

void TpnlService::RefreshStatus() {
    const TServiceInfo scheduler = GetServiceInfo(SchedulerServiceName);
    SetText(lblStatusValue, scheduler.StatusText);
    SetText(lblRunStatus, scheduler.RunStatusText);
    SetText(lblVersionValue, scheduler.VersionText);

    // Colour rules, for example: a status of "not installed" is dark red and any other status is
    // green. A version text containing "not" is dark red, otherwise the palette's normal text
    // colour. The run status is green only when it contains "running", so the initial single space
    // is dark red.
    const QColor windowText = QApplication::palette(this).color(QPalette::WindowText);
    SetTextColor(lblStatusValue, HasText(lblStatusValue, "not") ? DarkRed : Green);
    SetTextColor(lblVersionValue, HasText(lblVersionValue, "not") ? DarkRed : windowText);
    SetTextColor(lblRunStatus, HasText(lblRunStatus, "running") ? Green : DarkRed);

    const TServiceInfo firebird = GetServiceInfo(FirebirdServiceName());
    // When the Firebird status contains "not" (as the initial "not found" does), that status is
    // shown alone. Otherwise the version and run status texts are joined with nothing between
    // them.
    if (QString::fromStdString(firebird.StatusText).contains("not", Qt::CaseInsensitive)) {
        SetText(lblFBStatus, firebird.StatusText);
    } else {
        SetText(lblFBStatus, firebird.VersionText + firebird.RunStatusText);
    }
}

void TpnlService::btnInstallClick() {
    // Runs the service program with /install and waits for it, with ServiceProgramWaitMs as the
    // wait bound.
    ShellExecuteAndWait(this, ServiceProgramPath(), {"/install"}, ServiceProgramWaitMs);
}

void TpnlService::btnUninstallClick() {
    // A running service is stopped first, so the uninstall step finds it stopped.
    if (IsServiceRunning(SchedulerServiceName)) StopServiceByName(SchedulerServiceName);
    ShellExecuteAndWait(this, ServiceProgramPath(), {"/uninstall"}, ServiceProgramWaitMs);
}

void TpnlService::btnStartClick() {
    StartServiceByName(SchedulerServiceName);
    // Blocks the GUI thread for PauseAfterStartMs, so the next refresh comes at least that long
    // after the start request.
    QThread::msleep(PauseAfterStartMs);
}

void TpnlService::btnStopClick() {
    StopServiceByName(SchedulerServiceName);
}
