/*
 * Reads figures of the running process for the benchmarks: CPU time from getrusage, and memory and
 * thread counts parsed from /proc/self/status, where statusMb and statusCount share one line
 * lookup and return -1 for an absent key; waitUntil and letTimePass only put the calling thread to
 * sleep while other threads do the work.
 */
#include "bench/process_stats.h"

#include <thread>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>


namespace tavrix {

double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

namespace {

// The text after "key:" on its line of /proc/self/status; empty when absent.
std::string statusValue(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

}  // namespace

double statusMb(const std::string& key) {
    const std::string value = statusValue(key);
    // strtod skips the leading blanks and stops at the unit, so a line such as "   20480 kB" gives
    // 20480 / 1024 = 20.0 MB.
    return value.empty() ? -1 : std::strtod(value.c_str(), nullptr) / 1024.0;
}

long statusCount(const std::string& key) {
    const std::string value = statusValue(key);
    return value.empty() ? -1 : std::strtol(value.c_str(), nullptr, 10);
}

bool resetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    using Ms = std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto nextCheck = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // done() is tried at most every 50 ms and before the deadline test, so it runs once even
        // with a zero timeout; the 20 ms sleep bounds how late the deadline is noticed.
        if (now >= nextCheck) {
            if (done()) return true;
            nextCheck = now + Ms(50);
        }
        if (now >= deadline) return false;
        std::this_thread::sleep_for(Ms(20));
    }
}

void letTimePass(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace tavrix
