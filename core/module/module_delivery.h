// Inside the module manager: how many deliveries into module the calling
// thread itself is running (nested sends count once each), and the event
// codes of the deliveries into a module that every thread is running.
#pragma once

#include <stdint.h>

#include <vector>

struct _zorb_module;

int ZorbDeliveriesInside(const _zorb_module* module);

// The event codes (each once, in no set order) of the deliveries into module
// in progress on any thread that entered in reload round `round` (its low
// bit). Each thread names its first 8 nested deliveries; deeper ones are
// counted but unnamed. Empty without memory.
std::vector<uint32_t> ZorbDeliveryCodesOf(const _zorb_module* module, unsigned round);
