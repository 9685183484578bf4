#pragma once

#include <QStyledItemDelegate>

namespace tavrix {

// Draws the task name, and on the view's current row a button "..." that
// opens the log of that task.
class TaskNameDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    static QRect buttonRect(const QRect& cell);

  signals:
    void buttonClicked();
};

}  // namespace tavrix
