#pragma once

#include <QWidget>
#include <initializer_list>

namespace tavrix {

// Keyboard focus moves through the widgets in this order.
inline void chainTabOrder(std::initializer_list<QWidget*> widgets) {
    QWidget* previous = nullptr;
    for (QWidget* widget : widgets) {
        if (previous) QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
}

}  // namespace tavrix
