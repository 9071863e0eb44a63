// Text forms of attribute values and XML escaping (internal).
#pragma once

#include <wx/string.h>

#include <string>

#include "woxa_core/xml_object.h"

namespace WoxaCore::detail {

// The printed form: "true"/"false", decimal integers, the text itself.
wxString FormatValue(const AttributeBinding& binding);
// Parses the printed form into the member. Booleans accept true/false/1/0
// in any case; integers are decimal and must fit the type. On failure the
// member is unchanged and *error says why.
bool ParseValue(AttributeBinding& binding, const wxString& text, wxString* error);
// Appends text as an attribute value (UTF-8, quotes and markup escaped, tab,
// newline and return as character references so they survive attribute
// normalisation). False when text holds a character XML cannot carry.
bool AppendEscaped(std::string& out, const wxString& text);

}  // namespace WoxaCore::detail
