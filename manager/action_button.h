#pragma once

class QAction;
class QPushButton;
class QWidget;

namespace tavrix {

// A push button that stands for an action: it shows the action's caption,
// picture, hint (left out when it only repeats the caption) and enabled
// state, and a click triggers the action.
QPushButton* createActionButton(QAction* action, const char* name, QWidget* parent);

}  // namespace tavrix
