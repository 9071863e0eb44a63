/*
 * Parses the command line by building getopt's option string from the kOptions table and running
 * the action of the row that each returned letter matches. Actions write the caller's StartOptions
 * or the settings globals. An action can ask for an exit through the shared OptionContext, which
 * ends the parse at once. private_work_dir judges a directory by its owner and mode bits, and
 * print_usage writes the help text.
 */
#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings.h"
#include "state_print.h"
#include "zorb_ctx.h"
#include "zorb_logger.h"
#include "zorb_prefix.h"

namespace {

// Everything an option's action may touch.
struct OptionContext {
  StartOptions& opts;
  // Starts as {false, 0}; the first action that sets exit makes parse_options return this value
  // unchanged.
  OptionsOutcome outcome;
};

using OptionAction = void (*)(OptionContext&, const char* arg);

struct OptionRow {
  char letter;
  bool takes_argument;
  OptionAction action;
};

// strtoul in base 0 kept in 32 bits, as the settings file reads numbers.
int32_t Number(const char* arg) { return static_cast<int32_t>(strtoul(arg, nullptr, 0)); }

// mkdir is tried, with its result unchecked, only when stat fails; access then tests write
// permission with the real user and group ids, not the effective ones.
bool UsableWorkDir(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0) mkdir(dir, 0755);
  return access(dir, W_OK) == 0;
}

const OptionRow kOptions[] = {
    {'v', true, [](OptionContext&, const char* a) { debug_level = atoi(a); apply_debug_level(); }},
    {'d', true,
     [](OptionContext& c, const char* a) {
       c.opts.work_dir = a;
       if (!UsableWorkDir(a)) {
         printf("fail to write directory %s, exit.\n", a);
         c.outcome = {true, 1};
       }
     }},
    {'P', true, [](OptionContext&, const char* a) { zorb_running_platform = Number(a); }},
    {'L', true, [](OptionContext&, const char* a) { zorb_mem_limit = Number(a); }},
    {'n', false, [](OptionContext& c, const char*) { c.opts.foreground = true; }},
    {'f', true, [](OptionContext&, const char* a) { zorb_ini_file = a; }},
    {'V', false, [](OptionContext&, const char*) { zorb_running_on_woxva = 1; zorb_exit_timeout = 20; }},
    {'R', false, [](OptionContext&, const char*) { zorb_rthook_support = 1; }},
    {'F', false, [](OptionContext& c, const char*) { c.opts.fips = true; }},
    {'s', true,
     [](OptionContext& c, const char*) {
       // -s requires an argument, which is ignored; the state is read from the shared-memory path,
       // and the status of that read becomes the exit status.
       c.outcome = {true, print_state_file(ZORBPrefix::GetInstance()->GetUnixSHMPath())};
     }},
    {'o', true, [](OptionContext&, const char* a) { parse_main_settings(a); }},
    {'g', true, [](OptionContext&, const char* a) { free(zorb_log_path); zorb_log_path = strdup(a); }},
    {'M', true, [](OptionContext&, const char* a) { zorb_log_file_MB = Number(a); log_MB_check(); }},
    {'c', true, [](OptionContext&, const char* a) { zorb_log_file_count = Number(a); log_count_check(); }},
    {'q', true,
     [](OptionContext&, const char* a) {
       // Base 10 here, unlike Number: -q 0x10 reads 0 and, like 0 or plain text, falls back to
       // 10000.
       int32_t n = static_cast<int32_t>(strtoul(a, nullptr, 10));
       zorb_log_queue_size = n < 1 ? 10000 : n;
     }},
    {'h', false, [](OptionContext& c, const char*) { print_usage(stdout); c.outcome = {true, 0}; }},
};

// For the table above this gives "v:d:P:L:nf:VRFs:o:g:M:c:q:h", with a colon after each letter
// whose row takes an argument.
std::string OptString() {
  std::string s;
  for (const OptionRow& row : kOptions) {
    s += row.letter;
    if (row.takes_argument) s += ':';
  }
  return s;
}

}  // namespace

void print_usage(FILE* out) {
  const std::string work_dir = ZORBPrefix::GetInstance()->GetWorkDir();
  fprintf(out, "%s\n",
          "Usage : zorb [-h] [-n] [-v debug_level] [-d workdir] [-g logdir] [-c log file count] "
          "[-M log file size]  [-m module_name] [-m module_name] ...");
  fprintf(out, "%s\n", "Options(default)");
  fprintf(out, "%s\n", "  -h              print help");
  fprintf(out, "%s\n", "  -n              no daemon");
  fprintf(out, "%s\n", "  -s              print stats");
  fprintf(out, "%s\n", "  -v              debug level 0(off) ~ 8(verbose)");
  // Shows ZORBPrefix's default working directory, not any value given with -d.
  fprintf(out, "  -d workdir      working directory(%s)\n", work_dir.c_str());
  fprintf(out, "%s\n", "  -g logdir\t\t  log directory");
  // The figures are the built-in defaults, not the current settings.
  fprintf(out, "  -c              log file count (%d)\n", 5);
  fprintf(out, "  -M              log file size\t(%d) MB\n", 10);
  fprintf(out, "  -q              log queue size (%d)\n", 10000);
  fprintf(out, "%s\n", "  -F              enable FIPS mode.");
  fflush(out);
}

OptionsOutcome parse_options(int argc, char** argv, StartOptions& opts) {
  // A work_dir the caller already set is kept; only an empty one takes the prefix default, and -d
  // overrides either.
  if (opts.work_dir.empty()) opts.work_dir = ZORBPrefix::GetInstance()->GetWorkDir();
  OptionContext ctx{opts, {}};
  const std::string optstring = OptString();
  optind = 0;  // GNU getopt: start over, also after an earlier parse
  int c;
  while ((c = getopt(argc, argv, optstring.c_str())) != -1) {
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions)
      if (r.letter == c) row = &r;
    // getopt returns '?' for an unknown letter or a missing argument, and no row has that letter;
    // both are reported with status 0.
    if (!row) {  // unknown letter or missing argument
      print_usage(stdout);
      return {true, 0};
    }
    row->action(ctx, optarg);
    // Later options are not applied once one asks to exit, e.g. -h -v 3 leaves debug_level
    // unchanged.
    if (ctx.outcome.exit) return ctx.outcome;
  }
  return ctx.outcome;
}

// stat follows symbolic links, so a link's target is judged; e.g. a 0755 directory owned by the
// effective user passes, while 0775 fails on the group write bit.
bool private_work_dir(const std::string& dir, std::string& why) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    why = "working directory " + dir + " cannot be read: " + strerror(errno);
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    why = "working directory " + dir + " belongs to another user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "working directory " + dir + " is writable by others";
    return false;
  }
  return true;
}
