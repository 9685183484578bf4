#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tavrix {

class MainThreadDispatcher;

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

// Carries out main-thread work until done() holds (checked every 50 ms) or
// timeout passes.
bool pumpUntil(MainThreadDispatcher& dispatcher, const std::function<bool()>& done,
               std::chrono::milliseconds timeout);
// How long the service's main thread waits for work at a time.
inline constexpr std::chrono::milliseconds kServiceMainThreadWait{200};
void pumpFor(MainThreadDispatcher& dispatcher, std::chrono::milliseconds duration);

}  // namespace tavrix
