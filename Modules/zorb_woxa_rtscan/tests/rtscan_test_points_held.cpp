// The tests' copy of the module's test points: each runs a function a test
// sets through dlsym, so a test can hold a thread at that step. Linked only
// into the module copy the tests load, never into the shipped module.
#include "rtscan_internal.h"

extern "C" RTSCAN_VISIBLE void (*volatile rtscan_walker_leaving_hook)(void);
void (*volatile rtscan_walker_leaving_hook)(void) = nullptr;

void rtscan_walker_leaving() {
  if (rtscan_walker_leaving_hook != nullptr) rtscan_walker_leaving_hook();
}
