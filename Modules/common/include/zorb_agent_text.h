// Paths and names handed to the agent (detection events, scan reports). The
// agent takes them as UTF-8; a file name on disk may hold any bytes. Each
// byte that is not part of a valid UTF-8 sequence becomes "\ooo" (three
// octal digits) and each backslash becomes "\\"; everything else goes
// unchanged. Every backslash of the text thus starts an escape, so the exact
// bytes (the file's real name) can be read back and two names never share
// one text. A name without backslashes that is valid UTF-8 goes unchanged.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zorb_scan_records.h"

// Length of the valid UTF-8 sequence at s (n bytes left), 0 when none.
inline size_t zorb_utf8_sequence(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned int min;
  if (c >= 0xc2 && c <= 0xdf) len = 2, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) len = 3, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, min = 0x10000;
  else return 0;
  if (n < len) return 0;
  unsigned int cp = c & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

inline bool zorb_text_is_utf8(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t n = strlen(text);
  while (n > 0) {
    const size_t len = zorb_utf8_sequence(s, n);
    if (len == 0) return false;
    s += len;
    n -= len;
  }
  return true;
}

// True when the text goes to the agent unchanged: valid UTF-8 without a
// backslash.
inline bool zorb_agent_text_is_plain(const char* text) {
  return zorb_text_is_utf8(text) && strchr(text, '\\') == nullptr;
}

// The text as the agent gets it (see above).
inline std::string zorb_agent_text(const char* text) {
  if (text == nullptr) return std::string();
  if (zorb_agent_text_is_plain(text)) return text;
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t n = strlen(text);
  while (n > 0) {
    size_t len = zorb_utf8_sequence(s, n);
    if (len == 0) {
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", s[0]);
      out += octal;
      len = 1;
    } else if (s[0] == '\\') {
      out += "\\\\";
    } else {
      out.append(reinterpret_cast<const char*>(s), len);
    }
    s += len;
    n -= len;
  }
  return out;
}

// Replaces an owned (malloc'ed) text by its agent form when it differs;
// false only when memory is short (the text then stays as it was).
inline bool zorb_agent_text_replace(char** text) {
  if (text == nullptr || *text == nullptr || zorb_agent_text_is_plain(*text)) return true;
  const std::string escaped = zorb_agent_text(*text);
  char* copy = strdup(escaped.c_str());
  if (copy == nullptr) return false;
  free(*text);
  *text = copy;
  return true;
}

// A scan result about to leave for the agent: its path and the inner path
// of each detection in their agent form.
inline void zorb_scan_result_paths_for_agent(zorb_scan_result* result) {
  if (result == nullptr) return;
  zorb_agent_text_replace(&result->target_path);
  for (zorb_scan_virus_info* v = result->virus_head; v != nullptr; v = v->next)
    zorb_agent_text_replace(&v->compressed_path);
}
