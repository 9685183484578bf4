#pragma once

#include <QAction>
#include <QIcon>
#include <QString>

#include "manager/manager_application.h"

class QPushButton;
class QWidget;

namespace tavrix {

// The commands of a window: actions that its buttons, menus and keys run.

// An action of the owner with a name, a picture, a caption and a hint;
// triggering it runs the owner's handler under the global error handler.
template <typename Owner>
QAction* createCommand(Owner* owner, const char* name, const QIcon& icon, const QString& caption,
                       const QString& hint, void (Owner::*handler)()) {
    auto* action = new QAction(icon, caption, owner);
    action->setObjectName(name);
    action->setToolTip(hint);
    QObject::connect(action, &QAction::triggered, owner, guarded([owner, handler] { (owner->*handler)(); }));
    return action;
}

// A push button that stands for an action: it shows the action's caption,
// picture, hint (left out when it only repeats the caption) and enabled
// state, and a click triggers the action.
QPushButton* createActionButton(QAction* action, const char* name, QWidget* parent);

}  // namespace tavrix
