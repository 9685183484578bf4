#pragma once

#include <QColor>

#include "manager/tab_panel.h"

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

// The "Service" tab: whether the scheduler service is installed and runs,
// which build is installed, the state of the Firebird server's service, and
// four buttons to install, uninstall, start and stop the scheduler service.
// It keeps no state: every refresh asks the system afresh, each time the tab
// becomes active and on every idle pass of the event loop while it is shown.
class ServicePanel : public TabPanel {
    Q_OBJECT

  public:
    ServicePanel(QWidget* owner, QWidget* sheet);
    explicit ServicePanel(QWidget* owner);

    void setPanelActive(bool active) override;
    void refreshStatus();

    // The controls, public so that tests can read and press them.
    QLabel* statusLabel_;
    QLabel* statusValueLabel_;
    QLabel* runStatusLabel_;
    QLabel* versionLabel_;
    QLabel* versionValueLabel_;
    QLabel* firebirdLabel_;
    QLabel* firebirdStatusLabel_;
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
    void installScheduler();
    void uninstallScheduler();
    void startScheduler();
    void stopScheduler();
};

}  // namespace tavrix
