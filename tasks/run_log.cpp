#include "tasks/run_log.h"
