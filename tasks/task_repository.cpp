#include "tasks/task_repository.h"
