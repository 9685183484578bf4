#pragma once

#include <QStyledItemDelegate>

namespace tavrix {

class TaskTable;

// Draws the task name, and on the current row a button "..." that opens the
// log of that task.
class TaskNameDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    TaskNameDelegate(TaskTable* tasks, QObject* parent) : QStyledItemDelegate(parent), tasks_(tasks) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    static QRect buttonRect(const QRect& cell);

  signals:
    void buttonClicked();

  private:
    TaskTable* tasks_;
};

}  // namespace tavrix
