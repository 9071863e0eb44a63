// The one reading of a configuration's comma-separated lists, for every
// module that takes one (scan control's profile lists, the process
// exception list): one or two commas end an entry, three in a row stand for
// one literal comma.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "zorb_log.h"

// Longest entry kept. Paths have no length limit here (a walk reaches paths
// past PATH_MAX, and exclusions hold there), but every entry is matched
// against every scanned file or process: the bound keeps that work bounded.
constexpr size_t kZorbListEntryMax = 64 * 1024;
// Characters of a dropped entry shown in its log line.
constexpr int kZorbListEntryShown = 64;

// Splits `text` into its entries, in order. Empty entries are kept only
// with `allow_blank` (a trailing comma then ends with one). An entry above
// kZorbListEntryMax is dropped alone, with a level-3 line naming it after
// `log_tag`: the other entries of its list keep working. NULL or "" give
// no entries.
inline std::vector<std::string> ZorbSplitList(const char* text, bool allow_blank, const char* log_tag) {
  std::vector<std::string> kept;
  if (text == nullptr || text[0] == '\0') return kept;
  std::string token;
  size_t index = 0;
  int commas = 0;
  auto take = [&](bool force) {
    if (token.size() > kZorbListEntryMax) {
      ZORB_LOG(3, "%s list entry %zu dropped: %zu characters, above %zu (begins \"%.*s\")", log_tag, index + 1,
               token.size(), kZorbListEntryMax, kZorbListEntryShown, token.c_str());
    } else if (!token.empty() || allow_blank || force) {
      kept.push_back(token);
    }
    ++index;
    token.clear();
  };
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') {
      if (++commas == 3) {
        token.push_back(',');
        commas = 0;
      }
      continue;
    }
    if (commas > 0) {
      take(false);
      commas = 0;
    }
    token.push_back(*p);
  }
  if (commas > 0) {
    take(false);
    if (allow_blank) take(true);
  } else if (!token.empty() || allow_blank) {
    take(false);
  }
  return kept;
}
