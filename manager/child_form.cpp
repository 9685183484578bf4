/*
 * Places a panel either inside a tab sheet, where it fills the sheet's layout, or as a separate
 * dialog that is centred once over its parent's window when first shown.
 */
#include "manager/child_form.h"

#include <QLayout>
#include <QShowEvent>
#include <QVBoxLayout>

TChildForm::TChildForm(QWidget* owner, QWidget* sheet) : QWidget(sheet), FEmbedded(true), FSheet(sheet) {
    Q_UNUSED(owner);  // the sheet belongs to the owner, and the form to the sheet
    QLayout* layout = sheet->layout();
    // A sheet without a layout gets a margin-free vertical one, so the form fills it edge to edge.
    if (!layout) {
        layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(this);
    setVisible(true);
}

TChildForm::TChildForm(QWidget* owner) : QWidget(owner, Qt::Dialog) {}

void TChildForm::SetPanelActive(bool active) {
    Q_UNUSED(active);
}

void TChildForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (FEmbedded || FPlaced) return;
    FPlaced = true;
    if (QWidget* main = parentWidget() ? parentWidget()->window() : nullptr) {
        QRect frame = frameGeometry();
        frame.moveCenter(main->frameGeometry().center());
        move(frame.topLeft());
    }
}
