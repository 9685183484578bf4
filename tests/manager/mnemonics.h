#pragma once

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QMap>
#include <QStringList>
#include <QWidget>

namespace tavrix {

// The letter after the first single "&" of a caption, in upper case; empty
// when there is none.
inline QString mnemonicOf(const QString& text) {
    for (qsizetype i = text.indexOf('&'); i >= 0 && i + 1 < text.size(); i = text.indexOf('&', i + 2)) {
        if (text[i + 1] != '&') return text[i + 1].toUpper();
    }
    return {};
}

// The Alt keys that more than one control of the window shows at present
// (buttons, check boxes, group boxes, labels of a field), each with its
// captions: pressed, such a key cycles between them instead of acting.
inline QStringList clashingMnemonics(const QWidget* window) {
    QMap<QString, QStringList> owners;
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window)) continue;
        QString text;
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            if (!label->buddy()) continue;
            text = label->text();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
            text = button->text();
        } else if (const auto* group = qobject_cast<const QGroupBox*>(widget)) {
            text = group->title();
        }
        if (const QString key = mnemonicOf(text); !key.isEmpty()) owners[key] << text;
    }
    QStringList clashes;
    for (auto it = owners.cbegin(); it != owners.cend(); ++it)
        if (it->size() > 1) clashes << "Alt+" + it.key() + ": " + it->join(", ");
    return clashes;
}

}  // namespace tavrix
