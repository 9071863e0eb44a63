// Test helper: runs a shell command line and collects its standard output.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

struct CommandOutput {
  std::string out;
  int status;  // exit status; -1 when it did not exit normally or never ran
};

// s in single quotes for the shell.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The line runs under /bin/sh; redirect inside it to collect more.
inline CommandOutput RunCommand(const std::string& cmd) {
  CommandOutput r{"", -1};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}
