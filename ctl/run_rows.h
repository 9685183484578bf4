#pragma once

#include "ctl/output.h"
#include "ctl/server_time.h"
#include "tasks/run_log.h"

namespace tavrix::ctl {

// The listing of logged runs (log, task run --wait) and one run's row in it.
Listing runListing();
JsonValue runRow(const RunLogEntry& run, const MomentFormat& moments);

}  // namespace tavrix::ctl
