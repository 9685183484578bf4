#include "tasks/run_log.h"

#include <gtest/gtest.h>
