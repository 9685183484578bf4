#pragma once

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace tavrix {

// Runs the action once a modal window of the class T is shown (for a window
// opened with exec() inside the code under test); the action is expected to
// close it. Gives up after the time-out, closing whatever modal window is
// showing so that the test does not hang.
template <typename T>
class WhenModal {
  public:
    WhenModal(std::function<void(T*)> action, int timeoutMs = 10000) : action_(std::move(action)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this, timeoutMs] { poll(timeoutMs); });
        timer_.start();
    }
    bool ran() const { return ran_; }

  private:
    void poll(int timeoutMs) {
        elapsed_ += 10;
        QWidget* modal = QApplication::activeModalWidget();
        if (ran_) return;
        if (auto* window = qobject_cast<T*>(modal); window && window->isVisible()) {
            ran_ = true;
            timer_.stop();
            action_(window);
            return;
        }
        if (elapsed_ > timeoutMs && modal) {
            timer_.stop();
            modal->close();
        }
    }

    std::function<void(T*)> action_;
    QTimer timer_;
    int elapsed_ = 0;
    bool ran_ = false;
};

// Runs the command, which opens a modal window of the class T, and the
// action on the window while it is shown; the window is closed afterwards,
// whatever the action did (a failed check leaves the action early). True
// when the window was shown.
template <typename T>
bool withModalWindow(QAction* command, const std::function<void(T*)>& action) {
    WhenModal<T> whenShown([&action](T* window) {
        action(window);
        if (window->isVisible()) window->close();
    });
    command->trigger();
    return whenShown.ran();
}

}  // namespace tavrix
