// The module's log lines carry its tag after the daemon's prefix.
#pragma once

#include "zorb_log.h"

#define AMSCAN_TAG "[AMSCAN]"
