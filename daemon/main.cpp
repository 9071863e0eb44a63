// wox_am: the scanning daemon. Start-up in the documented order; every step
// that fails ends the worker with status 1.
#include <locale.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crypto_setup.h"
#include "daemon_state.h"
#include "main_events.h"
#include "main_loop.h"
#include "options.h"
#include "settings.h"
#include "shutdown_countdown.h"
#include "watchdog.h"
#include "worker_signals.h"
#include "zorb_agent_version.h"
#include "zorb_ctx.h"
#include "zorb_dispatch.h"
#include "zorb_feature.h"
#include "zorb_file_settle.h"
#include "zorb_healthcheck.h"
#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_module_mgr.h"
#include "zorb_prefix.h"
#include "zorb_states.h"
#include "zorb_time.h"

namespace {

const char* const kProgramVersion = "1.1.0.1938";

// Once the logger runs, a failing start-up still gets its last lines written:
// the logger is stopped (and drained) before the process ends. What was set
// up stays as it is: delivery may still be paused, and a module's destroy
// that sends an event would wait for it for good.
int StartupFailed() {
  ModuleMgr::KeepModulesAtExit();
  zorb_log_fini();
  return 1;
}

// Until the logger runs, lines have nowhere to go and are dropped (the
// handler queues only once the logger thread exists); GLib's own handler
// would print them on standard error, -h and -s included. Installed before
// the program's static objects are built, since some of them log.
__attribute__((constructor(101))) void DropLinesUntilTheLoggerRuns() {
  g_log_set_default_handler(zorb_log_handler, nullptr);
}

// What the C library keeps of freed memory stays near what one thread
// keeps, whatever the number of scanning threads: a few arenas for all of
// them (by default each thread of up to 8 per core gets its own, and keeps
// what it freed there), and blocks of a megabyte or more mapped apart, so
// they go back to the kernel when freed (by default that size grows with
// the largest block freed, up to 32 MiB, and such blocks stay in arenas).
// Set before any thread runs: arenas are made at a thread's first
// allocation.
void BoundTheAllocator() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  BoundTheAllocator();
  zorb_started_time_us = ZORBTimeNsToUs(ZORBTimeGetTimeStampNS());
  setlocale(LC_CTYPE, "");
  ZORBPrefix* prefix = ZORBPrefix::GetInstance();
  prefix->Init();
  is_running = 1;

  StartOptions opts;
  opts.work_dir = prefix->GetWorkDir();
  OptionsOutcome outcome = parse_options(argc, argv, opts);
  if (outcome.exit) return outcome.status;

  // Files the daemon creates without a mode of their own (modules' outputs
  // among them) are readable by the group at most.
  umask(027);
  std::string why;
  if (!private_work_dir(opts.work_dir, why)) {
    fprintf(stderr, "%s, exit.\n", why.c_str());
    return 1;
  }

  zorb_log_key_init();
  if (chdir(opts.work_dir.c_str()) != 0) { /* the directory was checked by -d; go on */ }
  read_settings_file(zorb_ini_file.c_str());

  if (!opts.foreground && do_daemon(opts.work_dir.c_str()) != 0) {
    ZORB_LOG(2, "daemon error. exit");
    return 1;
  }

  install_worker_signals();
  zorb_thread_pool_mode_set_default(nullptr);
  if (zorb_rthook_support) {
    const std::string command = prefix->GetInitFile() + " stopAll";
    if (system(command.c_str()) != 0) { /* its result does not matter */ }
  }
  apply_debug_level();
  zorb_log_init();
  crypto_init(opts.fips);
  exit_timeout_check();

  ZORB_LOG(6, "Log setting: %dMB*%d, queue size =%d", zorb_log_file_MB, zorb_log_file_count, zorb_log_queue_size);
  ZORB_LOG(2, "Pid (%u/%u) using parameter dir = %s", static_cast<unsigned>(getpid()),
           static_cast<unsigned>(getppid()), opts.work_dir.c_str());
  ZORB_LOG(2, "zorb_version=%s, zorb_running_platform=%d, zorb_rthook_support=%d, zorb_thread_pool_mode=%d",
           kProgramVersion, zorb_running_platform, zorb_rthook_support, zorb_thread_pool_mode);
  ZORB_LOG(2, "zorb_sync_process_tp_cnt=%d, zorb_sync_file_tp_cnt=%d, zorb_async_common_tp_cnt=%d",
           zorb_sync_process_tp_cnt, zorb_sync_file_tp_cnt, zorb_async_common_tp_cnt);

  ZORBStates* states = ZORBStates::GetInstance();
  states->SetProcessType(PROCESS_TYPE_DAEMON);
  states->SetWorkingFolder(opts.work_dir.c_str());
  if (!states->InitStates()) return StartupFailed();

  AgentVersion::GetInstance()->ReadAgentVersionFromFile();
  ZorbSettleRemoveEarlierProbes((opts.work_dir + "/clock_probe_dirs").c_str());

  FeatureMgr* features = FeatureMgr::GetInstance();
  features->Init(static_cast<uint32_t>(zorb_running_platform), zorb_rthook_support != 0);
  if (!features->LoadFeatureSetMappingFile()) return StartupFailed();
  features->ParseArgumentFile(zorb_ini_file.c_str());
  features->Dump();

  ModuleMgr* modules = ModuleMgr::GetInstance();
  if (!modules->Init()) return StartupFailed();
  _zorb_ctx* context = init_zorb_ctx();
  if (!context) {
    ZORB_LOG(2, "memory allocation error, exit");
    return StartupFailed();
  }
  zorb_event_thread_stop();
  if (!modules->InitAllModules()) {
    ZORB_LOG(2, "Init plugins failed, abort");
    return StartupFailed();
  }
  zorb_event_thread_resume();
  // The stored configuration is applied below, synchronously: the modules
  // serve once it has been.
  if (!modules->StartAllModules(false)) {
    ZORB_LOG(2, "Start plugins failed, abort");
    return StartupFailed();
  }
  EventDispatchDump();

  if (zorb_main_send_event(ZORB_EVENT_CMD_HANDLER_RELOAD_CONFIG, ZORB_EVENT_CMD_HANDLER, 1) != 0)
    ZORB_LOG(2, "Reload all config failed");
  else
    ZORB_LOG(2, "Reload all config done");
  if (zorb_main_send_event(ZORB_EVENT_DISPATCHER_STATE_READY, ZORB_EVENT_DISPATCHER_ID, 0) != 0)
    ZORB_LOG(2, "Notify state ready failed");
  if (InitHCEngine() != 0) ZORB_LOG(3, "Init HC engine failed");
  ZORB_LOG(2, "Change ZORB state ready done");

  start_signal_thread();
  tell_watchdog_started();
  srand(static_cast<unsigned>(time(nullptr)));
  ZORB_LOG(5, "Random number generator initialized successfully.");

  main_runloop(context);
  main_shutdown();
  return 0;
}
