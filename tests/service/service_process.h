#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrix::test {

// A temporary folder holding a copy of the built TavrixSvc, so that the
// program finds its Tavrix.ini and writes its TavrixLog.txt there, as it does
// beside its installed executable.
class ServiceHome {
  public:
    ServiceHome();
    ~ServiceHome();
    ServiceHome(const ServiceHome&) = delete;
    ServiceHome& operator=(const ServiceHome&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path executable() const { return dir_ / "TavrixSvc"; }
    std::filesystem::path logFile() const { return dir_ / "TavrixLog.txt"; }

    void writeIni(const std::string& text) const;
    // The messages of the service log, without their date and time.
    std::vector<std::string> logMessages() const;
    bool logHas(const std::string& message) const;

  private:
    std::filesystem::path dir_;
};

// The service program running as a child process, its standard output and
// error going to files. Killed, if still running, when destroyed. A launcher
// (a program with its arguments, e.g. setpriv ...) starts the program
// instead, given its path and arguments after its own.
class ServiceProcess {
  public:
    ServiceProcess(const ServiceHome& home, const std::vector<std::string>& arguments = {},
                   const std::map<std::string, std::string>& environment = {},
                   const std::vector<std::string>& launcher = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    void signal(int signalNumber) const;
    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or nothing when it has not ended within timeout (or
    // ended by a signal: then -1).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    std::string output() const;
    std::string errorOutput() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stdout_, stderr_;
};

// A socket in the place of systemd's notification socket: pass
// environment() to the child and read what it reports.
class NotifyListener {
  public:
    NotifyListener();
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    std::map<std::string, std::string> environment() const { return {{"NOTIFY_SOCKET", path_}}; }
    // Reads messages until one holds the line `line`, or timeout passes. Each
    // call looks only at lines after the one that the call before found.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout);
    // Every line received so far.
    const std::vector<std::string>& received() const { return received_; }

  private:
    int fd_ = -1;
    std::string dir_, path_;
    std::vector<std::string> received_;
    size_t next_ = 0;
};

// Polls done() every 50 ms until it holds or timeout passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace tavrix::test
