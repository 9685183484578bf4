#include "service/service_application.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/main_thread_dispatcher.h"
#include "platform/unique_fd.h"
#include "service/main_thread.h"
#include "service/tavrix_service.h"

namespace {

// How long the main thread waits for work before it looks whether the
// service has ended.
constexpr std::chrono::milliseconds kMainThreadWait{200};

sigset_t ServiceSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
    return set;
}

std::optional<TServiceControl> ControlOfSignal(uint32_t signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
            return TServiceControl::Stop;
        case SIGUSR1:
            return TServiceControl::Pause;
        case SIGUSR2:
            return TServiceControl::Continue;
        default:
            return std::nullopt;
    }
}

// Reads the service signals on a thread of its own and hands each on as a
// request. No work is done in a signal handler: the signals stay blocked and
// are read from a signalfd.
class TSignalListener {
  public:
    explicit TSignalListener(std::function<void(TServiceControl)> deliver)
        : FDeliver(std::move(deliver)) {
        const sigset_t set = ServiceSignals();
        FSignals.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
        FWake.Reset(::eventfd(0, EFD_CLOEXEC));
        if (!FSignals.Open() || !FWake.Open())
            throw std::runtime_error(std::string("cannot listen for signals: ") + std::strerror(errno));
        FThread = std::thread([this] { Listen(); });
    }

    ~TSignalListener() {
        const uint64_t one = 1;
        if (::write(FWake.Get(), &one, sizeof one) < 0) {
            // The listener then ends with the process; nothing else to do.
        }
        if (FThread.joinable()) FThread.join();
    }

    TSignalListener(const TSignalListener&) = delete;
    TSignalListener& operator=(const TSignalListener&) = delete;

  private:
    void Listen() {
        for (;;) {
            pollfd fds[2] = {{FSignals.Get(), POLLIN, 0}, {FWake.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            const ssize_t n = ::read(FSignals.Get(), &info, sizeof info);
            if (n != static_cast<ssize_t>(sizeof info)) continue;
            if (const auto control = ControlOfSignal(info.ssi_signo)) FDeliver(*control);
        }
    }

    std::function<void(TServiceControl)> FDeliver;
    UniqueFd FSignals;
    UniqueFd FWake;
    std::thread FThread;
};

}  // namespace

void BlockServiceSignals() {
    const sigset_t set = ServiceSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunServiceApplication(const std::string& iniFileName) {
    MainThreadDispatcher dispatcher;
    const TMainThreadScope mainThread(dispatcher);

    TTavrixService service(iniFileName);
    const TSignalListener signals([&service](TServiceControl code) { service.ServiceController(code); });

    std::atomic<bool> ended{false};
    int exitStatus = 1;
    std::thread serviceThread([&] {
        exitStatus = service.RunServiceThread();
        ended.store(true);
        dispatcher.post([] {});  // wakes the main thread
    });

    // Until the service has ended, and with it every worker, the main thread
    // carries out their end handling and event deliveries.
    while (!ended.load()) dispatcher.waitAndProcess(kMainThreadWait);
    serviceThread.join();
    dispatcher.processPending();
    return exitStatus;
}
