#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

namespace tavrix {

// A control of a window, found by its object name. A name the window lacks
// is a fault of the test itself, which stops there.
template <typename T>
T* child(const QObject& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("%s has no %s named \"%s\"", qPrintable(window.objectName()), T::staticMetaObject.className(),
               name);
    return found;
}

}  // namespace tavrix
