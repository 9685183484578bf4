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

// Where the About links lead: the installed README and documentation folder
// of the package (the README compressed when the package did so), or in a
// build the project's own folder.
struct AboutAddresses {
    QString readme;
    QString documentation;
};
AboutAddresses aboutAddresses(bool installed, const QString& projectHome, const QString& installedDocDir);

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

    // The controls, public so that tests can read and press them.
    QFrame* logoStrip_;
    QLabel* logoLabel_;
    QLabel* clockPicture_;
    QLabel* databasePicture_;
    QFrame* aboutBox_;
    QLabel* readmeLink_;
    QLabel* projectFolderLink_;
    QLabel* versionLink_;
    QTabWidget* tabs_;
    QWidget* serviceSheet_;
    QWidget* databasesSheet_;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void createComponents();
    QLabel* createAboutLink(const char* name, const QString& caption, const QString& address);
    void attachPanels(const PanelFactory& databasesPanel);
    void activateCurrentPanel();
    void onTabSelected(int index);

    // The tab that the window regards as active; a tab the user selects
    // becomes active only once its predecessor agreed to be left.
    int activeIndex_ = -1;
};

}  // namespace tavrix
