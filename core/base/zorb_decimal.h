// Reading a decimal number from outside text (a file name, a stored file, a
// server's answer) strictly: what is not exactly a number within its bound is
// refused, never read in part or wrapped.
#pragma once

#include <stdint.h>

#include <string_view>

// Reads text as an unsigned decimal: one to twenty digits and nothing else
// (no sign, blank or other byte). True and *value set when the number is at
// most max; false, *value untouched, for anything else, a number past max
// or past 64 bits included.
bool zorb_read_decimal(std::string_view text, uint64_t max, uint64_t* value);
