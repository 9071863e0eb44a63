// Quarantines files one after another until it is killed or done:
//   scanctrl_quarantine_worker WORKDIR [--stall-after BYTES MARKER] [FILE...]
// Each FILE is quarantined from the host machine with the store working in
// WORKDIR (so its items land in WORKDIR/../guests/). The store starts as
// the module starts it (sweep of leftovers, usage count). Writes one line
// "<index> <result>" to standard output per file, then "usage <kB>". With
// --stall-after, a read of a file from offset BYTES on creates MARKER and
// waits for ever (to be killed there).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarantine_test_io.h"
#include "scanctrl_quarantine.h"
#include "zorb_config_records.h"
#include "zorb_log.h"

int main(int argc, char** argv) {
  if (argc < 2 || chdir(argv[1]) != 0) return 2;
  int first = 2;
  qtn_test::PathIoFaults faults;
  if (argc >= 5 && strcmp(argv[2], "--stall-after") == 0) {
    faults.stall_read_at = strtoll(argv[3], nullptr, 10);
    faults.stall_marker = argv[4];
    first = 5;
  }
  zorb_log_mask = 0;
  quarantine_init();
  zorb_global_config config{};
  config.max_quarantined_file_size_b = 1 << 20;
  config.max_quarantined_space_mb = 1 << 20;
  quarantine_set_config(&config);
  for (int i = first; i < argc; ++i) {
    qtn_test::PathIo io(argv[i], faults);
    zorb_scan_result* result = qtn_test::NewResult("0000-0000-0000", argv[i], std::string(40, 'a'),
                                                   std::string(40, 'b'));
    const int rc = io.ok() ? quarantine_file(io.plugin(), result, 0) : -1;
    zorb_event_free_scan_result(result);
    printf("%d %d\n", i - first, rc);
    fflush(stdout);
  }
  printf("usage %lld\n", static_cast<long long>(quarantine_used_kb()));
  return 0;
}
