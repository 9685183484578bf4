#pragma once

// The save rules live in tasks/task_rules.h, beside the task SQL, so that
// tavrixctl applies them too. This header stays only until the task editor's
// test includes that one; include tasks/task_rules.h.
#include "tasks/task_rules.h"
