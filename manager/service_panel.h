#pragma once

#include <QColor>
#include <QTimer>
#include <string>

#include "manager/tab_panel.h"
#include "platform/service_status.h"

class QAction;
class QLabel;
class QPushButton;

namespace tavrix {

// Colours of the service panel's state texts.
inline const QColor kDarkRed(167, 9, 6);
inline const QColor kGreen(0, 128, 0);

// The service program, started from the manager's own directory to install
// or remove the service.
inline constexpr char kServiceProgramFile[] = "TavrixSvc";
inline constexpr int kServiceProgramWaitMs = 10000;
inline constexpr int kPauseAfterStartMs = 1000;

// What the Service tab shows, as read from the system at one moment.
struct ServiceSnapshot {
    ServiceInfo scheduler;
    std::string firebirdText;
    bool schedulerInstalled = false;
    bool schedulerRunning = false;  // running, starting, or paused
};

// Reads the scheduler's and the Firebird server's service (systemctl, unit
// files). When systemd knows no Firebird service, a server that accepts
// connections on firebirdPort of this machine is reported as running.
// Blocks for as long as systemctl takes: not for the GUI thread.
ServiceSnapshot readServiceSnapshot(int firebirdPort);

// The "Service" tab: whether the scheduler service is installed and runs,
// which build is installed, the state of the Firebird server, and four
// buttons to install, uninstall, start and stop the scheduler service, each
// enabled only where it applies. While the tab is active the state is read
// every refreshInterval on a worker thread, so that a slow systemctl never
// holds up the window.
class ServicePanel : public TabPanel {
    Q_OBJECT

  public:
    ServicePanel(QWidget* owner, QWidget* sheet);
    explicit ServicePanel(QWidget* owner);

    void setPanelActive(bool active) override;
    // Reads the state now, on the calling thread, and shows it.
    void refreshStatus();
    // Starts a reading on a worker thread unless one is under way; its
    // result is shown when it comes.
    void requestRefresh();
    void setRefreshInterval(int ms) { refreshTimer_.setInterval(ms); }
    // The port on which a Firebird server not run by systemd is looked for.
    void setFirebirdPort(int port) { firebirdPort_ = port; }
    static constexpr int kRefreshIntervalMs = 2000;
    static constexpr const char* kFirstStepsText =
        "To get started:\n"
        "1. Register a database on the Databases tab (New), and save.\n"
        "2. Create the scheduler's tables in it there (Create Tables), then add tasks (Edit Tasks).\n"
        "3. Install the service here (Service Install) and start it (Service Start).";
    static constexpr const char* kStartStepText =
        "The service is installed but does not run: start it here (Service Start).";

    // The controls, public so that tests can read and press them.
    QLabel* statusLabel_;
    QLabel* statusValueLabel_;
    QLabel* runStatusLabel_;
    QLabel* versionLabel_;
    QLabel* versionValueLabel_;
    QLabel* firebirdLabel_;
    QLabel* firebirdStatusLabel_;
    // What to do next while the service is not installed or not running.
    QLabel* nextStepLabel_;
    QPushButton* startButton_;
    QPushButton* stopButton_;
    QPushButton* installButton_;
    QPushButton* uninstallButton_;
    QAction* installAction_;
    QAction* uninstallAction_;
    QAction* startAction_;
    QAction* stopAction_;

  private:
    void createComponents();
    void showSnapshot(const ServiceSnapshot& snapshot);
    void installScheduler();
    void uninstallScheduler();
    void startScheduler();
    void stopScheduler();

    QTimer refreshTimer_;
    bool reading_ = false;
    int firebirdPort_ = 3050;
};

}  // namespace tavrix
