#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tavrix {

// Figures of this process, shared by the benchmarks.

// User plus system CPU time so far, in ms.
double processCpuMs();
// A "VmXxx:" figure of /proc/self/status in MB; -1 when absent.
double statusMb(const std::string& key);
// A whole-number figure of /proc/self/status, such as "Threads"; -1 when absent.
long statusCount(const std::string& key);
// Starts a new peak (VmHWM) from the current resident size; false where the
// kernel does not allow it.
bool resetPeakRss();

// Waits until done() holds (checked every 50 ms) or timeout passes, while
// the service's executor pool does the work.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Lets the given time pass; the thread sleeps, so that the process's idle
// CPU is the service's.
void letTimePass(std::chrono::milliseconds duration);

}  // namespace tavrix
