/*
 * Test helpers for runs on an executor pool: a polling wait and a real-time sleep, plus a
 * temporary service log file. TempLogFile makes a fresh folder, points the service log at a file
 * in it for its lifetime, and on destruction resets the log name and removes the folder. Its
 * readers reread the whole file on every call, so each call sees what was written up to that
 * moment.
 */
#include "tests/service/service_test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service/service_log.h"

namespace tavrix::test {

// done() is tested before the deadline on each round, so a condition that turns true during the
// last 2 ms sleep still counts as met.
bool ExecutorPoolFixture::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void ExecutorPoolFixture::letTimePass(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

TempLogFile::TempLogFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-log-XXXXXX").string();
    // mkdtemp replaces the six X in place with a unique name and creates the folder; pattern then
    // holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    dir_ = pattern;
    path_ = dir_ + "/TavrixLog.txt";
    setLogFileName(path_);
}

TempLogFile::~TempLogFile() {
    // The log name is reset before the folder is removed; removal errors go to ignored rather than
    // being thrown from the destructor.
    setLogFileName("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string TempLogFile::contents() const {
    // A file not yet written yields an empty string.
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> TempLogFile::lines() const {
    std::vector<std::string> result;
    std::istringstream in(contents());
    // getline drops each '\n'; a last line without one is still kept, and a trailing newline adds
    // no empty line.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::vector<std::string> TempLogFile::linesContaining(const std::string& text) const {
    std::vector<std::string> result;
    for (const std::string& line : lines())
        if (line.find(text) != std::string::npos) result.push_back(line);
    return result;
}

}  // namespace tavrix::test
