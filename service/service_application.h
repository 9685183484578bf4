#pragma once

#include <string>

namespace tavrix {

// Runs TavrixService in the foreground, as systemd starts it: the calling
// thread becomes the main thread (it carries out the workers' end handling and
// the database event deliveries), the service runs on a service thread of its
// own, and signals become requests: SIGTERM and SIGINT stop the service,
// SIGUSR1 pauses it and SIGUSR2 continues it. Returns the exit status of the
// process once the service has ended.
//
// blockServiceSignals must have been called first, before any other thread
// exists, so that every thread leaves those signals to the service.
int runServiceApplication(const std::string& iniFileName);

void blockServiceSignals();

}  // namespace tavrix
