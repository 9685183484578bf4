#pragma once

#include <QApplication>
#include <exception>
#include <utility>

namespace tavrix {

// The silent abort: raised to refuse something (a panel that may not be left),
// never shown to the user.
class SilentAbort : public std::exception {
  public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

// The manager's application object. Its global error handler shows the text of
// any exception that leaves an event handler in an error box, once, and lets
// the program go on; SilentAbort is swallowed without a word.
class ManagerApplication : public QApplication {
    Q_OBJECT

  public:
    ManagerApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The error box of the global handler: type error, a single OK button,
    // the exception's text.
    static void showException(const std::exception& error);
    // Hands an exception in flight to the global handler.
    static void handleException(std::exception_ptr error);
};

// Runs an event handler of ours; whatever leaves it goes to the global error
// handler right here, so that no exception ever unwinds through the toolkit.
template <typename Handler>
void runHandler(Handler&& handler) noexcept {
    try {
        std::forward<Handler>(handler)();
    } catch (...) {
        ManagerApplication::handleException(std::current_exception());
    }
}

// A handler for QObject::connect that runs under runHandler.
template <typename Handler>
auto guarded(Handler handler) {
    return [handler = std::move(handler)]() { runHandler(handler); };
}

}  // namespace tavrix
