// An engine handle for the fuzzers: one cleanable signature ("AB", any byte,
// "CD") and one that may not be cut ("evil"), small extraction limits.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brenx.h"
#include "pattern_file.h"

inline VSCTYPE NewFuzzEngine() {
  char dir[] = "/tmp/brenx_fuzz_XXXXXX";
  if (!mkdtemp(dir)) abort();
  std::string body = "BRENX-PATTERN 1\nfamily brx$vpn.\nversion 100100\ntype 2 25 Virus\n"
                     "sig A 0 0 clean 4142 ?? 4344\nsig B 0 1 - 6576696c\n";
  std::string path = std::string(dir) + "/brx$vpn.001";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  std::string text = body + brenx::PatternChecksumLine(body);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  VSCTYPE e = 0;
  VSInit(0, "FUZ", 0, &e);
  VSSetPatternPath(e, dir);
  VSReadVirusPattern(e, 0, "brx$vpn.", nullptr);
  VSSetExtractFileSizeLimit(e, 1 << 20);
  VSSetExtractFileRatioLimit(e, 100);
  unlink(path.c_str());
  unlink((std::string(dir) + "/brx$vpn.hsdb").c_str());  // the compiled databases kept beside it
  rmdir(dir);
  return e;
}
