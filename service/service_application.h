#pragma once

#include <string>

namespace tavrix {

// Runs TavrixService in the foreground, as systemd starts it: the service's
// life (start, status loop, stop) runs on the calling thread, the databases
// are served on the database set's executor pool, and signals become
// requests: SIGTERM and SIGINT stop the service,
// SIGUSR1 pauses it and SIGUSR2 continues it. Returns the exit status of the
// process once the service has ended.
//
// blockServiceSignals must have been called first, before any other thread
// exists, so that every thread leaves those signals to the service.
int runServiceApplication(const std::string& iniFileName);

void blockServiceSignals();

}  // namespace tavrix
