#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

// Runs the action once a modal window of the class T is shown (for a window
// opened with exec() inside the code under test); the action is expected to
// close it. Gives up after the time-out, closing whatever modal window is
// showing so that the test does not hang.
template <typename T>
class TWhenModal {
  public:
    TWhenModal(std::function<void(T*)> action, int timeoutMs = 10000) : FAction(std::move(action)) {
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [this, timeoutMs] { Poll(timeoutMs); });
        FTimer.start();
    }
    bool Ran() const { return FRan; }

  private:
    void Poll(int timeoutMs) {
        FElapsed += 10;
        QWidget* modal = QApplication::activeModalWidget();
        if (FRan) return;
        if (auto* window = qobject_cast<T*>(modal); window && window->isVisible()) {
            FRan = true;
            FTimer.stop();
            FAction(window);
            return;
        }
        if (FElapsed > timeoutMs && modal) {
            FTimer.stop();
            modal->close();
        }
    }

    std::function<void(T*)> FAction;
    QTimer FTimer;
    int FElapsed = 0;
    bool FRan = false;
};
