// Checks on names that come from the agent before they reach a path, and the
// UTF-8 check of texts that travel as UTF-8.
#pragma once

#include <stddef.h>

#include <string>

namespace cmd {

// A machine id: 1 to 47 characters, each a letter, a digit or "-" (the host's
// "0000-0000-0000", or a guest's UUID). Such an id can never climb out of
// "../guests/<id>/".
bool IsValidVmId(const char* vm_id);

// A plain file name: non-empty, no "/", no NUL inside, not "." or "..".
// length is the name's byte count (the body length).
bool IsPlainFileName(const char* name, size_t length);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const char* text, size_t length);

// The text when it is valid UTF-8, else the empty string.
std::string Utf8OrEmpty(const char* text, size_t length);

}  // namespace cmd
