// Inside the module manager: how many deliveries into module the calling
// thread itself is running (nested sends count once each).
#pragma once

struct _zorb_module;

int ZorbDeliveriesInside(const _zorb_module* module);

// How many of the deliveries inside module, of reload round `round` (any
// round when below 0), run on threads the hung-call watch has given up.
// Deliveries beyond the module's slots are not seen: they are waited for.
int ZorbDeliveriesGivenUp(const _zorb_module* module, int round);
