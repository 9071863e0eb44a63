// Inside the module manager: how many deliveries into module the calling
// thread itself is running (nested sends count once each).
#pragma once

struct _zorb_module;

int ZorbDeliveriesInside(const _zorb_module* module);
