// The command line of wox_am.
//
// Options are applied in the order given (getopt). Each option is one row of
// a table (letter, argument, action); the usage text is data as well.
#pragma once

#include <stdio.h>

#include <string>

struct StartOptions {
  std::string work_dir;  // ZORBPrefix::GetWorkDir() unless -d
  bool foreground = false;  // -n
  bool fips = false;        // -F
};

// What main does after the options: go on, or end the process with status.
struct OptionsOutcome {
  bool exit = false;
  int status = 0;
};

// Parses argv (restarting getopt) into opts and the settings globals. Ends
// early, asking for an exit, for: -h, an unknown option or a missing argument
// (usage text on standard output, status 0), -s (the state block on standard
// output, status 0; status 1 with the reason on standard error when the
// state file cannot be read whole), a -d directory that cannot be made
// writable ("fail to write directory %s, exit.\n" on standard output,
// status 1).
OptionsOutcome parse_options(int argc, char** argv, StartOptions& opts);

// True when the working directory dir is the daemon's own: owned by root or
// the daemon's user and writable by nobody else. Otherwise false with why
// set: another user could plant links and files there for the daemon to
// write through.
bool private_work_dir(const std::string& dir, std::string& why);

// The usage text, line by line.
void print_usage(FILE* out);
