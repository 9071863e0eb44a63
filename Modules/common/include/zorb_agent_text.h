// Paths and names handed to the agent (detection events, scan reports). The
// agent takes them as UTF-8 inside XML; a file name on disk may hold any
// bytes. The text goes in the one escaped form (zorb_escaped_text.h): each
// byte that is not part of a valid UTF-8 sequence, and each byte of a
// character XML cannot carry (a control byte, U+FFFE, U+FFFF), becomes
// "\ooo" (three octal digits) and each backslash becomes "\\"; everything
// else goes unchanged. Every backslash of the text thus starts an escape, so
// the exact bytes (the file's real name) can be read back and two names never
// share one text. A name without backslashes that needs no escape goes
// unchanged, and the XML writer, which escapes the same way, finds nothing
// left to escape in it.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>

#include "zorb_escaped_text.h"
#include "zorb_scan_records.h"

// True when the text goes to the agent unchanged: nothing to escape, no
// backslash.
inline bool zorb_agent_text_is_plain(const char* text) {
  return zorb_text_is_carried(text) && strchr(text, '\\') == nullptr;
}

// The text as the agent gets it (see above).
inline std::string zorb_agent_text(const char* text) {
  if (text == nullptr) return std::string();
  if (zorb_agent_text_is_plain(text)) return text;
  std::string out;
  zorb_append_escaped_text(out, text);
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
