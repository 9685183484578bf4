#pragma once

#include <QGuiApplication>

namespace tavrix {

// Shows the wait cursor for as long as it lives: the window does not respond
// while a connection, a script or a file load runs.
class WaitCursor {
  public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace tavrix
