// Scratch directory, file reading and line parsing for the logger tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "../log_internal.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_logger.h"

namespace logtest {

namespace fs = std::filesystem;

using ::ReadFile;
using ::ReadLines;

inline bool Contains(const fs::path& path, const std::string& needle) {
  return ReadFile(path).find(needle) != std::string::npos;
}

using ::WaitUntil;  // polls a condition for at most a minute

// One written line split into its fields.
struct Line {
  std::string when;  // "%F %R:%S"
  std::string usec;
  std::string text;
  std::string pid, thread, seq, uuid, domain;
};

// Matched with GLib's PCRE-based GRegex, independent of the writer's code.
inline bool ParseLine(const std::string& s, Line& out) {
  static GRegex* re = g_regex_new(
      R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.(\d{6}): (.*) \| ([0-9A-F]+):([0-9A-F]+):(-?[0-9]+):([A-Za-z0-9-]*):([^:]*)$)",
      G_REGEX_OPTIMIZE, static_cast<GRegexMatchFlags>(0), nullptr);
  GMatchInfo* info = nullptr;
  bool ok = g_regex_match(re, s.c_str(), static_cast<GRegexMatchFlags>(0), &info);
  if (ok) {
    std::string* fields[] = {&out.when, &out.usec, &out.text, &out.pid, &out.thread, &out.seq, &out.uuid, &out.domain};
    for (int i = 0; i < 8; ++i) {
      gchar* f = g_match_info_fetch(info, i + 1);
      *fields[i] = f ? f : "";
      g_free(f);
    }
  }
  g_match_info_free(info);
  return ok;
}

inline std::string Hex(unsigned v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

// Each test gets a scratch directory as log directory and current directory
// (where the per-guest settings file is looked for) and a stopped logger.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zorb_log_key_init();
    zorb_log_path = strdup(dir_.c_str());
    zorb_log_queue_size = 10000;
    zorb_log_file_count = 5;
    zorb_log_file_MB = 10;
    zorb_log_rotate_check_seconds = 10;
  }

  void TearDown() override {
    zorb_log_fini();
    RestoreStdout();
    zorb_log_set_uuid("");
  }

  fs::path MainLog() const { return dir_ / "wox_am.log"; }

  // Sends the logger's copy of every line to a file instead of the test's
  // output; restored before results are checked.
  void CaptureStdout() {
    fflush(stdout);
    saved_stdout_ = dup(1);
    FILE* f = fopen((dir_ / "stdout.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), 1);
    fclose(f);
  }
  void RestoreStdout() {
    if (saved_stdout_ < 0) return;
    fflush(stdout);
    dup2(saved_stdout_, 1);
    close(saved_stdout_);
    saved_stdout_ = -1;
  }
  fs::path StdoutCopy() const { return dir_ / "stdout.txt"; }

  ScratchDir scratch_{"zorb_log_test."};
  ScopedCwd cwd_{scratch_.path()};
  const fs::path dir_ = scratch_.path();
  int saved_stdout_ = -1;
};

}  // namespace logtest
