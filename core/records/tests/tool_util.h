// Runs outside tools (jq, python3) on JSON produced by the records.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace test_util {

// Writes text to a temporary file and returns the output of
// `<command> <file>`; the file is removed afterwards.
inline std::string RunOnText(const std::string& command, const std::string& text) {
  char path[] = "/tmp/zorb_records_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.size();
  close(fd);
  std::string out;
  std::string cmd = command + " " + path + " 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out = "<tool failed> " + out;
  }
  unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Top-level keys in document order, as jq prints them.
inline std::string JqKeys(const std::string& json) { return RunOnText("jq -c keys_unsorted", json); }

// Keys of a JSON object stored as a string under `key`, in order.
inline std::string JqKeysOfStringMember(const std::string& json, const std::string& key) {
  return RunOnText("jq -c '.\"" + key + "\" | fromjson | keys_unsorted'", json);
}

}  // namespace test_util
