#include "service/service_application.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "service/service_host.h"

namespace tavrix {

namespace {

sigset_t serviceSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, signal);
    return set;
}

std::optional<ServiceControl> controlOfSignal(uint32_t signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
            return ServiceControl::Stop;
        case SIGUSR1:
            return ServiceControl::Pause;
        case SIGUSR2:
            return ServiceControl::Continue;
        // Left to its default, a hang-up would end the service as if asked
        // to, and systemd would not bring it back. There is nothing to
        // reload (each log line opens the file anew), so it reports.
        case SIGHUP:
            return ServiceControl::Interrogate;
        default:
            return std::nullopt;
    }
}

// Reads the service signals on a thread of its own and hands each on as a
// request. No work is done in a signal handler: the signals stay blocked and
// are read from a signalfd.
class SignalListener {
  public:
    explicit SignalListener(std::function<void(ServiceControl)> deliver)
        : deliver_(std::move(deliver)) {
        const sigset_t set = serviceSignals();
        signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
        wake_.reset(::eventfd(0, EFD_CLOEXEC));
        if (!signals_.open() || !wake_.open())
            throw std::runtime_error(std::string("cannot listen for signals: ") + std::strerror(errno));
        thread_ = std::thread([this] { listen(); });
    }

    ~SignalListener() {
        const uint64_t one = 1;
        if (::write(wake_.get(), &one, sizeof one) < 0) {
            // The listener then ends with the process; nothing else to do.
        }
        if (thread_.joinable()) thread_.join();
    }

    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

  private:
    void listen() {
        for (;;) {
            pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            const ssize_t n = ::read(signals_.get(), &info, sizeof info);
            if (n != static_cast<ssize_t>(sizeof info)) continue;
            if (const auto control = controlOfSignal(info.ssi_signo)) deliver_(*control);
        }
    }

    std::function<void(ServiceControl)> deliver_;
    UniqueFd signals_;
    UniqueFd wake_;
    std::thread thread_;
};

}  // namespace

void blockServiceSignals() {
    const sigset_t set = serviceSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runServiceApplication(const std::string& iniFileName) {
    ServiceHost service(iniFileName);
    const SignalListener signals([&service](ServiceControl code) { service.request(code); });
    // The service's life on this thread; the databases are served on the
    // database set's executor pool.
    return service.runServiceThread();
}

}  // namespace tavrix
