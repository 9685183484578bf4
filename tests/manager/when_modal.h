#pragma once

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

}  // namespace tavrix
