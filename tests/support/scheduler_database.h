#pragma once

#include <string>

#include "tests/support/private_server.h"

namespace tavrix::test {

// A fresh database on the private server with the scheduler's tables, as the
// manager creates them (schema/Script.Zql); returns its file path.
std::string createSchedulerDatabase(PrivateServer& server, const std::string& name);

}  // namespace tavrix::test
