/*
 * Shows the state of the scheduler service and of the Firebird service on a tab panel, and offers
 * install, uninstall, start and stop commands for the scheduler. readServiceSnapshot gathers both
 * states into one value. While the panel is active, a timer calls requestRefresh, which reads a
 * snapshot on a pool thread and posts it back to the GUI thread. There showSnapshot sets the
 * texts, colours, next-step hint and enabled commands. Each command runs its program or service
 * call and then asks for a fresh read, while refreshStatus reads and shows on the calling thread
 * instead.
 */
#include "manager/service_panel.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QPointer>
#include <QThreadPool>
#include <QVBoxLayout>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "manager/commands.h"
#include "manager/desktop.h"
#include "manager/display.h"
#include "manager/manager_application.h"
#include "platform/service_status.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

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
    // Returns early when the colour already matches, so a refresh that changes nothing does not
    // set a new palette on the label at every tick.
    if (label->palette().color(QPalette::WindowText) == color) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void setText(QLabel* label, const std::string& text) {
    label->setText(QString::fromStdString(text));
}

// The match is a case-insensitive substring, so both "Not installed" and "not installed" contain
// "not".
bool hasText(const QLabel* label, const char* part) {
    return label->text().contains(QLatin1String(part), Qt::CaseInsensitive);
}

QString serviceProgramPath() {
    return QCoreApplication::applicationDirPath() + '/' + QLatin1String(kServiceProgramFile);
}

// When text is shorter than start, compare sees the whole of text, which differs, so "no" does not
// start with "not"; an empty start always matches.
bool startsWith(const std::string& text, std::string_view start) {
    return text.compare(0, start.size(), start) == 0;
}

// Whether something accepts TCP connections on the port of this machine,
// waiting at most half a second.
bool acceptsConnections(int port) {
    // The socket is non-blocking so that connect returns at once instead of waiting for the
    // system's timeout; UniqueFd closes it on every return.
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.open()) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connection can complete immediately.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd.get(), POLLOUT, 0};
    // poll returns 1 once the socket is writable within 500 ms; a timeout (0) or an error (-1)
    // counts as no answer.
    if (::poll(&waiting, 1, 500) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded, for example
    // a refused port leaves a nonzero error.
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

std::string firebirdText(int port) {
    const ServiceInfo firebird = readServiceInfo(firebirdServiceName());
    // A status starting with "not" is shown alone, because there is no version or run state to add
    // to it.
    std::string text = startsWith(firebird.statusText, "not")
                           ? firebird.statusText
                           : firebird.versionText + firebird.runStatusText;
    // A run status that starts with a space or with "get" is treated as unknown; only then is the
    // port probed, and an answer there replaces the text.
    const bool stateKnown = !startsWith(firebird.runStatusText, " ") && !startsWith(firebird.runStatusText, "get");
    if (!stateKnown && acceptsConnections(port))
        return "running (answers on port " + std::to_string(port) + ")";
    // A unit that tells neither version nor state would leave the line blank.
    if (text.find_first_not_of(' ') == std::string::npos) text = firebird.statusText + "state unknown";
    return text;
}

}  // namespace

ServiceSnapshot readServiceSnapshot(int firebirdPort) {
    ServiceSnapshot snapshot;
    snapshot.scheduler = readServiceInfo(kSchedulerServiceName);
    // Counts as installed only when the status text begins with "installed".
    snapshot.schedulerInstalled = startsWith(snapshot.scheduler.statusText, "installed");
    const std::string& state = snapshot.scheduler.runStatusText;
    // Starting and paused also count as running, so Start stays disabled and Stop enabled in those
    // states.
    for (const int running : {kServiceStateRunning, kServiceStateStarting, kServiceStatePaused})
        if (startsWith(state, serviceStateText(running))) snapshot.schedulerRunning = true;
    snapshot.firebirdText = firebirdText(firebirdPort);
    return snapshot;
}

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
    // The three state lines share the large italic serif font; the first family found on the
    // system is used.
    for (QLabel* label : {statusLabel_, statusValueLabel_, runStatusLabel_}) label->setFont(statusFont());
    versionLabel_ = createLabel(this, "versionLabel", "Service Version:");
    versionValueLabel_ = createLabel(this, "versionValueLabel", "unknown");
    firebirdLabel_ = createLabel(this, "firebirdLabel", "Firebird Service:");
    firebirdStatusLabel_ = createLabel(this, "firebirdStatusLabel", "not found");
    for (QLabel* label : {versionLabel_, firebirdLabel_})
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    nextStepLabel_ = createLabel(this, "nextStepLabel", "");
    nextStepLabel_->setWordWrap(true);
    // Stays hidden until showSnapshot has a next step to show.
    nextStepLabel_->hide();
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
    layout->addSpacing(12);
    layout->addWidget(nextStepLabel_);
    layout->addStretch(1);
    layout->addLayout(buttons);

    // The timer runs only between setPanelActive(true) and setPanelActive(false).
    refreshTimer_.setInterval(kRefreshIntervalMs);
    connect(&refreshTimer_, &QTimer::timeout, this, &ServicePanel::requestRefresh);
}

void ServicePanel::setPanelActive(bool active) {
    TabPanel::setPanelActive(active);
    if (active) {
        // Reads at once on activation instead of waiting a full interval for the first tick.
        requestRefresh();
        refreshTimer_.start();
    } else {
        refreshTimer_.stop();
    }
}

// The result comes back through the event loop; a panel destroyed meanwhile
// is not touched.
void ServicePanel::requestRefresh() {
    // At most one read is in flight; ticks that arrive during a slow read are dropped instead of
    // queueing more pool tasks.
    if (reading_) return;
    reading_ = true;
    // The guarded pointer turns null if the panel is destroyed before the posted result runs on
    // the GUI thread.
    QPointer<ServicePanel> panel(this);
    // The port is copied so the pool thread never reads the panel's members.
    const int port = firebirdPort_;
    QThreadPool::globalInstance()->start([panel, port] {
        std::optional<ServiceSnapshot> snapshot;
        try {
            snapshot = readServiceSnapshot(port);
        } catch (...) {
            // Shown as it was; the next tick reads again.
        }
        // Posted to qApp, which lives on the GUI thread, so the labels are only touched there.
        QMetaObject::invokeMethod(qApp, [panel, snapshot] {
            if (!panel) return;
            // Cleared even when the read failed, so the next tick tries again.
            panel->reading_ = false;
            if (snapshot) runHandler([&] { panel->showSnapshot(*snapshot); });
        });
    });
}

void ServicePanel::refreshStatus() {
    // Blocks the caller for the whole read, including up to half a second of port probing.
    showSnapshot(readServiceSnapshot(firebirdPort_));
}

void ServicePanel::showSnapshot(const ServiceSnapshot& snapshot) {
    const ServiceInfo& scheduler = snapshot.scheduler;
    setText(statusValueLabel_, scheduler.statusText);
    setText(runStatusLabel_, scheduler.runStatusText);
    setText(versionValueLabel_, scheduler.versionText);

    // Taken from the application palette, not from the label, because setTextColor has already
    // changed the labels' own palettes.
    const QColor windowText = QApplication::palette(this).color(QPalette::WindowText);
    const QPalette& shown = QApplication::palette(this);
    const QColor red = textColourFor(kDarkRed, shown);
    const QColor green = textColourFor(kGreen, shown);
    // For example "not installed" turns red and "installed" green; a run status without "running",
    // including the blank " ", is red.
    setTextColor(statusValueLabel_, hasText(statusValueLabel_, "not") ? red : green);
    setTextColor(versionValueLabel_, hasText(versionValueLabel_, "not") ? red : windowText);
    setTextColor(runStatusLabel_, hasText(runStatusLabel_, "running") ? green : red);

    setText(firebirdStatusLabel_, snapshot.firebirdText);

    // Not installed shows the first steps; installed but stopped shows the start step; otherwise
    // the empty text hides the label.
    const char* nextStep = !snapshot.schedulerInstalled ? kFirstStepsText
                           : !snapshot.schedulerRunning ? kStartStepText
                                                        : "";
    nextStepLabel_->setText(nextStep);
    nextStepLabel_->setVisible(*nextStep != '\0');

    // Exactly one of install and uninstall is enabled; start and stop are enabled only once the
    // service is installed.
    installAction_->setEnabled(!snapshot.schedulerInstalled);
    uninstallAction_->setEnabled(snapshot.schedulerInstalled);
    startAction_->setEnabled(snapshot.schedulerInstalled && !snapshot.schedulerRunning);
    stopAction_->setEnabled(snapshot.schedulerInstalled && snapshot.schedulerRunning);
}

void ServicePanel::installScheduler() {
    runProgramAndShowOutput(this, serviceProgramPath(), {"/install"}, kServiceProgramWaitMs);
    requestRefresh();
}

void ServicePanel::uninstallScheduler() {
    // A running service is stopped before it is uninstalled; the check matches only the running
    // state, not starting or paused.
    if (queryServiceState(kSchedulerServiceName) == kServiceStateRunning)
        namingMissingProgram(systemctlProgram(), [] { stopService(kSchedulerServiceName); });
    runProgramAndShowOutput(this, serviceProgramPath(), {"/uninstall"}, kServiceProgramWaitMs);
    requestRefresh();
}

void ServicePanel::startScheduler() {
    namingMissingProgram(systemctlProgram(), [] { startService(kSchedulerServiceName); });
    // Sleeps on the GUI thread so the read that follows sees the service's new state; the window
    // does not respond meanwhile.
    QThread::msleep(kPauseAfterStartMs);
    requestRefresh();
}

void ServicePanel::stopScheduler() {
    namingMissingProgram(systemctlProgram(), [] { stopService(kSchedulerServiceName); });
    requestRefresh();
}

}  // namespace tavrix
