/*
 * Builds the task editor's left pane around a TaskListView and ties the editor's commands to it.
 * The list's context menu offers four actions, three of which also get buttons, and the name
 * button's logRequested triggers View Log. follow moves the list to the editor's current row, and
 * the following_ flag keeps that move from being reported back through rowPicked as a user's pick.
 */
#include "manager/task_list_pane.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "manager/commands.h"
#include "manager/task_grid_model.h"
#include "manager/task_list_view.h"

namespace tavrix {

TaskListPane::TaskListPane(TaskModel* tasks, const Commands& commands, QWidget* parent) : QWidget(parent) {
    setObjectName("taskListPane");
    list_ = new TaskListView(tasks, this);
    connect(list_, &TaskListView::logRequested, commands.viewLog, &QAction::trigger);
    for (QAction* action : {commands.newTask, commands.deleteTask, commands.viewLog, commands.runNow})
        list_->addAction(action);
    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(list_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // When the list has no current index, current.row() is -1.
                if (!following_) emit rowPicked(current.row());
            });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 4, 0);
    layout->addWidget(list_, 1);
    auto* buttons = new QHBoxLayout;
    for (const auto& [action, name] :
         {std::pair{commands.newTask, "newTaskButton"}, std::pair{commands.deleteTask, "deleteTaskButton"},
          std::pair{commands.runNow, "runNowButton"}}) {
        QPushButton* button = createActionButton(action, name, this);
        // With auto-default off, none of these buttons becomes the default button that Enter
        // presses.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
}

int TaskListPane::columnsWidth() const {
    return list_->columnsWidth();
}

void TaskListPane::follow(int row) {
    // A call made while a follow is already under way is ignored.
    if (following_) return;
    following_ = true;
    if (row >= 0 && list_->currentIndex().row() != row) {
        // Moving to another row keeps the current column. With no current index the column is -1,
        // which max turns into 0.
        const int column = std::max(list_->currentIndex().column(), 0);
        list_->setCurrentIndex(list_->gridModel()->index(row, column));
    }
    // Scrolling happens even when the row was already current. A row of -1 leaves the list where
    // it is.
    if (row >= 0) list_->scrollTo(list_->gridModel()->index(row, 0));
    following_ = false;
}

void TaskListPane::redrawRows() {
    list_->viewport()->update();
}

void TaskListPane::focusList() {
    list_->setFocus();
}

}  // namespace tavrix
