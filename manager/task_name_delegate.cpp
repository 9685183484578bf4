/*
 * Paints the task-name cell and, on the view's current row, a push button "..." at the cell's
 * right end. A left click released on that button emits buttonClicked instead of reaching the
 * default handling. paint and editorEvent both find the current row through the view in
 * option.widget, and both use buttonRect, so the clickable area matches the drawn button.
 */
#include "manager/task_name_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

namespace tavrix {

namespace {

bool isCurrentRow(const QStyleOptionViewItem& option, const QModelIndex& index) {
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    return view && view->currentIndex().isValid() && view->currentIndex().row() == index.row();
}

}  // namespace

// For a 100-wide, 20-high cell, the width is min(24, 50) = 24. The button is drawn 23 wide and 18
// high, inset by a pixel at the top, bottom and left.
QRect TaskNameDelegate::buttonRect(const QRect& cell) {
    const int width = std::min(cell.height() + 4, cell.width() / 2);
    return QRect(cell.right() - width + 1, cell.top() + 1, width - 1, cell.height() - 2);
}

void TaskNameDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const bool current = isCurrentRow(option, index);
    QStyleOptionViewItem textOption = option;
    // The text is shortened so it does not run under the button.
    if (current) textOption.rect.setRight(buttonRect(option.rect).left() - 1);
    QStyledItemDelegate::paint(painter, textOption, index);
    if (!current) return;
    QStyleOptionButton button;
    button.rect = buttonRect(option.rect);
    button.text = "...";
    button.state = QStyle::State_Enabled | QStyle::State_Raised;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_PushButton, &button, painter, widget);
}

bool TaskNameDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::MouseButtonRelease && isCurrentRow(option, index)) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            buttonRect(option.rect).contains(mouse->position().toPoint())) {
            emit buttonClicked();
            // Returning true consumes the release, so the click is not passed on to the default
            // handling.
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

}  // namespace tavrix
