// File helpers.
#pragma once

#include <wx/string.h>

#include <cstdio>

namespace WoxaCore {

// fopen for a wide path (converted to UTF-8). The descriptor is close-on-exec,
// and a file that the call creates ("w", "a", "x" modes) is readable and
// writable by its owner only, since agent files hold secrets. Returns NULL
// with errno set on failure or on an unknown mode.
FILE* woxFopen(const wxString& path, const char* mode);

}  // namespace WoxaCore
