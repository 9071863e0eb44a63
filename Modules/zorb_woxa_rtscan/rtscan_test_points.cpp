// The points where the tests' copy of this module can hold a thread
// (tests/rtscan_test_points_held.cpp): nothing happens at them here.
#include "rtscan_internal.h"

void rtscan_walker_leaving() {}
