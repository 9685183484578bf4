#pragma once

#include <QPointer>
#include <QWidget>

namespace tavrix {

// The base of the main window's panels. A panel is created either embedded,
// as a borderless child filling a tab sheet, or as a dialog of its own,
// centred over its owner's window.
class TabPanel : public QWidget {
    Q_OBJECT

  public:
    // Embedded into the sheet, which it fills and which owns it.
    TabPanel(QWidget* owner, QWidget* sheet);
    // A dialog owned by the owner.
    explicit TabPanel(QWidget* owner);

    // Called with true when the panel's tab has become active and with false
    // when the tab is about to be left. An override calls the base first; it
    // refuses to be left by throwing SilentAbort (silently) or any other
    // exception (whose text is shown).
    virtual void setPanelActive(bool active);

    bool embedded() const { return embedded_; }
    QWidget* sheet() const { return sheet_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool embedded_ = false;
    QPointer<QWidget> sheet_;
    bool placed_ = false;
};

}  // namespace tavrix
