#pragma once

// The service states and unit facts the Service tab shows live in platform/,
// where tavrixctl reads them too.
#include "platform/service_status.h"
