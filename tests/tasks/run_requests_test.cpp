#include "tasks/run_requests.h"

#include <gtest/gtest.h>
