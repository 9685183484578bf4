#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "service/executor_pool.h"

namespace tavrix::test {

// The executor pool that the test's database workers run on, declared
// before them so that it outlives them, and waits of the test thread while
// the pool does the work.
class ExecutorPoolFixture {
  public:
    // Polls done() until it holds or timeout (real time) has passed; returns done().
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Lets the given real time pass.
    void letTimePass(std::chrono::milliseconds duration);

    ExecutorPool& pool() { return pool_; }

  private:
    ExecutorPool pool_;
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
