#include "tasks/schedule_preview.h"
