// Checks on names that come from the agent before they reach a path, and the
// UTF-8 check of texts that travel as UTF-8.
#pragma once

#include <stddef.h>

#include <string>

namespace cmd {

// A machine id field that no request may carry otherwise: at most 47 bytes,
// no "/", not "." or "..". The empty id passes.
bool IsHarmlessVmId(const char* vm_id);

// A machine id that a request may put into a path, a payload or the log:
// harmless as above, not empty, so "../guests/<id>/" stays a directory of
// its own, and not beginning with ".", as the reload at start skips such
// directories: a configuration stored under one would be lost at restart.
// It is UTF-8 without control bytes, spaces or "*", so the directory it
// names can be listed, logged and matched safely. The one check of every id
// that names a file: requests and the reload at start use it alike.
bool IsValidVmId(const char* vm_id);

// An id the logger can tag lines with: a letter or digit, then letters,
// digits and "-" (at most 47).
bool IsLogTagId(const char* vm_id);

// A plain file name: non-empty, no "/", no NUL inside, not "." or "..".
// length is the name's byte count (the body length).
bool IsPlainFileName(const char* name, size_t length);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const char* text, size_t length);

// The text when it is valid UTF-8, else the empty string.
std::string Utf8OrEmpty(const char* text, size_t length);

// The NUL-terminated text as UTF-8: unchanged when it is valid, else with
// U+FFFD in place of each byte that is not (NULL gives the empty string).
std::string Utf8Repaired(const char* text);

}  // namespace cmd
