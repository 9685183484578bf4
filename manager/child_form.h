#pragma once

#include <QPointer>
#include <QWidget>

// The base of the main window's panels. A form is created either embedded,
// as a borderless child filling a tab sheet, or as a dialog of its own,
// centred over its owner's window.
class TChildForm : public QWidget {
    Q_OBJECT

  public:
    // Embedded into the sheet, which it fills and which owns it.
    TChildForm(QWidget* owner, QWidget* sheet);
    // A dialog owned by the owner.
    explicit TChildForm(QWidget* owner);

    // Called with true when the panel's tab has become active and with false
    // when the tab is about to be left. An override calls the base first; it
    // refuses to be left by throwing EAbort (silently) or any other
    // exception (whose text is shown).
    virtual void SetPanelActive(bool active);

    bool Embedded() const { return FEmbedded; }
    QWidget* Sheet() const { return FSheet; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool FEmbedded = false;
    QPointer<QWidget> FSheet;
    bool FPlaced = false;
};
