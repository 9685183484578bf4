#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/main_thread_dispatcher.h"
#include "service/main_thread.h"

namespace tavrix::test {

// The test's thread as the service's main thread: it carries out end
// handling and event deliveries whenever it pumps.
class MainThreadFixture {
  public:
    MainThreadFixture() : scope_(dispatcher_) {}

    // Carries out main-thread work until done() holds or timeout (real time)
    // has passed; returns done().
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Carries out main-thread work for the given real time.
    void pumpFor(std::chrono::milliseconds duration);

    MainThreadDispatcher& dispatcher() { return dispatcher_; }

  private:
    MainThreadDispatcher dispatcher_;
    MainThreadScope scope_;
};

// A fresh service log file in a temporary folder for the lifetime of the
// object; the default file name is restored afterwards.
class TempLogFile {
  public:
    TempLogFile();
    ~TempLogFile();
    TempLogFile(const TempLogFile&) = delete;
    TempLogFile& operator=(const TempLogFile&) = delete;

    const std::string& path() const { return path_; }
    std::string contents() const;
    // Lines as split at '\n'.
    std::vector<std::string> lines() const;
    // Lines that contain text.
    std::vector<std::string> linesContaining(const std::string& text) const;

  private:
    std::string dir_;
    std::string path_;
};

}  // namespace tavrix::test
