// Hex text of byte strings.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <string>

namespace WoxaCore {

// Two hex digits per byte, lower case unless upperCase.
wxString toHexString(const void* data, size_t length, bool upperCase = false);
wxString toHexString(const std::string& bytes, bool upperCase = false);

// Decodes hex text (either case, no separators) into bytes. Returns false,
// leaving out empty, when the text has an odd length or a non-hex character.
bool fromHexString(const wxString& hex, std::string& out);

// The same on byte strings, without a wide-string round trip.
std::string toHexBytes(const std::string& bytes, bool upperCase = false);
bool fromHexBytes(const char* hex, size_t length, std::string& out);

}  // namespace WoxaCore
