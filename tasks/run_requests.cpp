#include "tasks/run_requests.h"
