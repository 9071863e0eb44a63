// libwildar: wildcard matching of UTF-8 text.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when pattern matches the whole of text; NULL never matches.
// Syntax (as Python's fnmatch.fnmatchcase, case-sensitive, by code point):
//   *      any run of characters, '/' and newlines included
//   ?      exactly one character
//   [set]  one character of the set: single characters and ranges a-z; a ']'
//          right after '[' (or '[!') belongs to the set; '-' first or last is
//          itself; a range whose ends are reversed is empty
//   [!set] one character not in the set
//   [      without a closing ']' is an ordinary character
//   \      an ordinary character (there is no escape)
// Bytes that are not valid UTF-8 stand for themselves, one byte each.
// Time: linear in the text for a given pattern, whatever its stars.
int match_wildcard_utf8(const char* pattern, const char* text);

// As above, also counting the character comparisons made (for tests).
int match_wildcard_utf8_counted(const char* pattern, const char* text, size_t* steps);

#ifdef __cplusplus
}
#endif
