// Cost of one dispatch fanned out by the event dispatcher to four listeners,
// against four direct synchronous sends of the same event to the same four
// modules. All five modules are real libraries under the module manager
// (the dispatcher and four copies of the test module).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_modules.h"
#include "ratio_reporter.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"
#include "zorb_event.h"
#include "zorb_feature.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"
#include "zorb_prefix.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCode = 0x119005;
constexpr uint32_t kListeners[] = {0x500400, 0x525800, 0x596000, 0x57d000};

void BM_DispatchToFour(benchmark::State& state) {
  for (auto _ : state) {
    _zorb_event* e = zorb_event_alloc(0);
    e->to = ZORB_EVENT_DISPATCHER_ID;
    e->type = kCode;
    send_zorb_event_sync(e);
    zorb_event_release(e);
  }
}
BENCHMARK(BM_DispatchToFour);

// Reference: the sender addresses the four modules itself.
void BM_FourDirectSends(benchmark::State& state) {
  for (auto _ : state) {
    _zorb_event* e = zorb_event_alloc(0);
    e->type = kCode;
    for (uint32_t id : kListeners) {
      e->to = id;
      send_zorb_event_sync(e);
    }
    zorb_event_release(e);
  }
}
BENCHMARK(BM_FourDirectSends);

// Links made in the library directory, removed at the end.
std::vector<fs::path> g_links;

// The dispatcher and four copies of the test module registered for the code.
bool LoadModules(const fs::path& dir) {
  std::vector<BenchModule> modules{{ZORB_DISPATCHER_PATH, "libzorb_event_dispatcher.so", ZORB_EVENT_DISPATCHER_ID, ""}};
  int priority = 1;
  for (uint32_t id : kListeners) {
    char name[64], args[64];
    snprintf(name, sizeof name, "libzorb_test_0x%06x.so", id);
    snprintf(args, sizeof args, "register=0x%x/%d/2", kCode, priority++);
    modules.push_back({ZORB_TESTMOD_PATH, name, id, args});
  }
  return LoadBenchModules(dir, modules, g_links);
}

}  // namespace

int main(int argc, char** argv) {
  zorb_log_mask = 0;
  if (get_zorb_ctx() == nullptr) return 1;
  char tmpl[] = "/tmp/zorb_dispatch_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  fs::current_path(dir);  // modules.dmp goes here
  if (!LoadModules(dir)) {
    fprintf(stderr, "cannot load the modules\n");
    return 1;
  }

  InitializeRepeated(argc, argv, 5);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_DispatchToFour", "BM_FourDirectSends");
  benchmark::Shutdown();

  ModuleMgr::GetInstance()->StopAllModules();
  ModuleMgr::GetInstance()->ReleaseAllModules();
  fs::remove_all(dir);
  for (const fs::path& link : g_links) fs::remove(link);
  return 0;
}
