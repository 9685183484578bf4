#pragma once

#include <QColor>

#include "manager/child_form.h"

class QAction;
class QLabel;
class QPushButton;

// Colours of the service panel's state texts.
inline const QColor DarkRed(167, 9, 6);
inline const QColor Green(0, 128, 0);

// The service program, started from the manager's own directory to install
// or remove the service.
inline constexpr char ServiceProgramFile[] = "TavrixSvc";
inline constexpr int ServiceProgramWaitMs = 10000;
inline constexpr int PauseAfterStartMs = 1000;

// The "Service" tab: whether the scheduler service is installed and runs,
// which build is installed, the state of the Firebird server's service, and
// four buttons to install, uninstall, start and stop the scheduler service.
// It keeps no state: every refresh asks the system afresh, each time the tab
// becomes active and on every idle pass of the event loop while it is shown.
class TpnlService : public TChildForm {
    Q_OBJECT

  public:
    TpnlService(QWidget* owner, QWidget* sheet);
    explicit TpnlService(QWidget* owner);

    void SetPanelActive(bool active) override;
    void RefreshStatus();

    QLabel* lblStatus;
    QLabel* lblStatusValue;
    QLabel* lblRunStatus;
    QLabel* lblVersion;
    QLabel* lblVersionValue;
    QLabel* lblFirebird;
    QLabel* lblFBStatus;
    QPushButton* btnStart;
    QPushButton* btnStop;
    QPushButton* btnInstall;
    QPushButton* btnUninstall;
    QAction* actServiceInstall;
    QAction* actServiceUninstall;
    QAction* actServiceStart;
    QAction* actServiceStop;

  private:
    void CreateComponents();
    QPushButton* CreateButton(QAction* action);
    void ActionList1Update();
    void btnInstallClick();
    void btnUninstallClick();
    void btnStartClick();
    void btnStopClick();
};
