/*
 * Builds a push button that mirrors an action's icon, text, tooltip and enabled state. The two
 * connections keep the button's enabled state in step with the action and send clicks to trigger.
 */
#include "manager/commands.h"

#include <QAction>
#include <QPushButton>

namespace tavrix {

QPushButton* createActionButton(QAction* action, const char* name, QWidget* parent) {
    auto* button = new QPushButton(action->icon(), action->text(), parent);
    button->setObjectName(name);
    button->setToolTip(action->toolTip() == action->text() ? QString() : action->toolTip());
    button->setEnabled(action->isEnabled());
    QObject::connect(action, &QAction::enabledChanged, button, &QPushButton::setEnabled);
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
    return button;
}

}  // namespace tavrix
