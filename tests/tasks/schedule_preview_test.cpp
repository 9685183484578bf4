#include "tasks/schedule_preview.h"

#include <gtest/gtest.h>
