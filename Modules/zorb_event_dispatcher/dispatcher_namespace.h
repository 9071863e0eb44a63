// Whether a dispatched event comes from another namespace (a container).
#pragma once

#include "zorb_event.h"

// File codes 0x11908c..0x119097: the payload's scan request has flag 0x100.
// Process codes 0x119101..0x119104, 0x119107..0x119109 and network codes
// 0x119140..0x119143: the payload's subject process has a container id.
// False for other codes and for a payload missing or too short to hold the
// fields looked at.
bool DispatcherIsOtherNamespace(const _zorb_event* event);
