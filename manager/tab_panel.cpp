#include "manager/tab_panel.h"

#include <QLayout>
#include <QShowEvent>
#include <QVBoxLayout>

namespace tavrix {

TabPanel::TabPanel(QWidget* owner, QWidget* sheet) : QWidget(sheet), embedded_(true), sheet_(sheet) {
    Q_UNUSED(owner);  // the sheet belongs to the owner, and the panel to the sheet
    QLayout* layout = sheet->layout();
    if (!layout) {
        layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(this);
    setVisible(true);
}

TabPanel::TabPanel(QWidget* owner) : QWidget(owner, Qt::Dialog) {}

void TabPanel::setPanelActive(bool active) {
    Q_UNUSED(active);
}

void TabPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (embedded_ || placed_) return;
    placed_ = true;
    if (QWidget* main = parentWidget() ? parentWidget()->window() : nullptr) {
        QRect frame = frameGeometry();
        frame.moveCenter(main->frameGeometry().center());
        move(frame.topLeft());
    }
}

}  // namespace tavrix
