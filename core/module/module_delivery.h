// Inside the module manager: how many deliveries into module the calling
// thread itself is running (nested sends count once each).
#pragma once

#include <stdint.h>

#include "zorb_call_clock.h"

struct _zorb_module;

// The monotonic clock in ms: the manager's deadlines (a stop's, a
// configuration's) are kept and compared in it.
inline int64_t ZorbModuleNowMs() { return zorb_monotonic_us() / 1000; }

int ZorbDeliveriesInside(const _zorb_module* module);

// How many of the deliveries inside module, of reload round `round` (any
// round when below 0), run on threads the hung-call watch has given up.
// Deliveries beyond the module's slots are not seen: they are waited for.
int ZorbDeliveriesGivenUp(const _zorb_module* module, int round);
