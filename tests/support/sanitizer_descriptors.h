// The address and undefined-behaviour sanitizers probe memory through a
// pipe of their own (a type check of a shared pointer's count, say): with
// every descriptor taken they find none and report the memory bad, a fault
// of the probe, not of the code under test. Rows that take every
// descriptor run in the plain build and skip here, saying why.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WHERE_THE_SANITIZER_NEEDS_DESCRIPTORS() \
  GTEST_SKIP() << "the sanitizer's memory probe needs a descriptor of its own"
#else
#define SKIP_WHERE_THE_SANITIZER_NEEDS_DESCRIPTORS() (void)0
#endif
