#pragma once

#include <QWidget>
#include <functional>

class QFrame;
class QLabel;
class QTabWidget;

namespace tavrix {

class TabPanel;

// Creates the panel of a tab sheet, embedded into the sheet.
using PanelFactory = std::function<TabPanel*(QWidget* owner, QWidget* sheet)>;

// The manager's main window: a logo strip on the left and two tabs,
// "Service" and "Databases", each hosting its panel. The window decides when
// a panel becomes active or is left; the panel of the active tab may refuse
// to be left, which keeps the tab (on a tab change) or the window open (on
// close).
class MainWindow : public QWidget {
    Q_OBJECT

  public:
    // The Databases panel comes from the factory when one is given.
    explicit MainWindow(PanelFactory databasesPanel = {}, QWidget* parent = nullptr);

    // The panel that a tab sheet hosts; nullptr when none.
    static TabPanel* panelOf(const QWidget* sheet);
    // Asks the active tab's panel whether it may be left. A silent abort
    // refuses quietly; any other error refuses and its text is shown.
    bool deactivateCurrentPanel();

    QFrame* pnlLogo;
    QLabel* lblLogo;
    QLabel* imgLogo;
    QLabel* imgService;
    QFrame* pnl1;
    QLabel* lblAbout1;
    QLabel* lblAbout2;
    QLabel* lblAbout3;
    QTabWidget* pageControl1;
    QWidget* tsService;
    QWidget* tsDatabases;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void createComponents();
    QLabel* createAboutLabel(const char* name, const QString& caption, const QString& address);
    void formCreate(const PanelFactory& databasesPanel);
    void formCloseQuery(bool& canClose);
    void pageControl1Changing(bool& allowChange);
    void pageControl1Change();
    void tabSelected(int index);
    void lblAboutClick(QLabel* label);

    // The tab that the window regards as active; a tab the user selects
    // becomes active only once its predecessor agreed to be left.
    int activeIndex_ = -1;
};

}  // namespace tavrix
