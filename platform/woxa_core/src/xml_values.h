// Text forms of attribute values and XML escaping (internal).
#pragma once

#include <wx/string.h>

#include <ostream>
#include <streambuf>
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
// normalisation). A text holding a character XML cannot carry goes in the
// one escaped form of zorb_escaped_text.h (each byte of such a character as
// "\ooo", each backslash as "\\"), then as above.
void AppendEscaped(std::string& out, const wxString& text);
// Appends the printed form of the binding's value, escaped as above: the
// same bytes as AppendEscaped(out, FormatValue(binding)), without making
// the text first.
void AppendValue(std::string& out, const AttributeBinding& binding);

// An output stream that appends what is written to a string.
class StringOutput {
 public:
  explicit StringOutput(std::string& text) : buffer_(text), stream_(&buffer_) {}
  std::ostream& stream() { return stream_; }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::string& text) : text_(text) {}

   protected:
    int_type overflow(int_type ch) override {
      if (!traits_type::eq_int_type(ch, traits_type::eof())) text_ += traits_type::to_char_type(ch);
      return traits_type::not_eof(ch);
    }
    std::streamsize xsputn(const char* data, std::streamsize n) override {
      text_.append(data, static_cast<size_t>(n));
      return n;
    }

   private:
    std::string& text_;
  };
  Buffer buffer_;
  std::ostream stream_;
};

}  // namespace WoxaCore::detail
