// The one escaped form of a text that must travel as UTF-8 XML can carry: a
// file name (any bytes but "/" and NUL), a script's text (any bytes at all).
// A byte that is not part of a valid UTF-8 sequence, and each byte of a
// character XML 1.0 cannot carry (NUL and the other control characters but
// tab, newline and return; U+FFFE, U+FFFF), becomes "\ooo" (three octal
// digits); a backslash becomes "\\"; everything else is copied. Every
// backslash of the escaped form thus starts an escape: the exact bytes read
// back, and two texts never share one form.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// Length of the character at s (n > 0 bytes left) when it may travel as
// it is: a valid UTF-8 sequence (no overlong form, no surrogate, nothing
// above U+10FFFF) of a character XML carries; 0 when it must be escaped.
size_t zorb_carried_character(const unsigned char* s, size_t n);

// True when every character of the text may travel as it is (backslashes
// included: the caller decides whether a text without anything to escape
// is escaped all the same).
bool zorb_text_is_carried(std::string_view text);

// Appends the escaped form of the text (see above).
void zorb_append_escaped_text(std::string& out, std::string_view text);
