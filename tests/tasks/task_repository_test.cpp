#include "tasks/task_repository.h"

#include <gtest/gtest.h>
