// Quarantines files one after another until it is killed or done:
//   scanctrl_quarantine_worker WORKDIR FILE...
// Each FILE is quarantined from the host machine with the store working in
// WORKDIR (so its items land in WORKDIR/../guests/). Writes one line
// "<index> <result>" to standard output per file.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "quarantine_test_io.h"
#include "scanctrl_quarantine.h"
#include "zorb_config_records.h"
#include "zorb_log.h"

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[1]) != 0) return 2;
  zorb_log_mask = 0;
  quarantine_init();
  zorb_global_config config{};
  config.max_quarantined_file_size_b = 1 << 20;
  config.max_quarantined_space_mb = 1 << 20;
  quarantine_set_config(&config);
  for (int i = 2; i < argc; ++i) {
    qtn_test::PathIo io(argv[i]);
    zorb_scan_result* result = qtn_test::NewResult("0000-0000-0000", argv[i], std::string(40, 'a'),
                                                   std::string(40, 'b'));
    const int rc = io.ok() ? quarantine_file(io.plugin(), result, 0) : -1;
    zorb_event_free_scan_result(result);
    printf("%d %d\n", i - 2, rc);
    fflush(stdout);
  }
  return 0;
}
