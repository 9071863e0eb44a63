// A linear look over a document's start tags before libxml2 reads it:
// libxml2 checks each attribute of a start tag against every earlier one,
// so one start tag of many attributes costs the square of their count
// before any handler of ours sees it.
#pragma once

#include <cstddef>

namespace WoxaCore {

// The most attributes any start tag of the document holds, counted over its
// code units as XML's own encoding detection reads them (UTF-8 and the
// other ASCII-compatible encodings, UTF-16 and UCS-4 of either byte order);
// a unit above 0x7f is never markup. Counting stops once a tag passes
// limit, with *line the tag's line (1 for the first); SIZE_MAX for a family
// it cannot read (EBCDIC).
size_t MostAttributesInATag(const char* data, size_t length, size_t limit, int* line);

}  // namespace WoxaCore
