// ZORBStates: the state block shared by the daemon's watchdog and its worker.
//
// One 176-byte block in the file ZORBPrefix::GetUnixSHMPath() ("wox_am.shm"
// under the variable-data root), mapped shared, so that it survives a restart
// of the worker: the last restart reason and a count per reason, the
// statistics of the four scan-result caches (bound into the block by the
// worker, kept current by zorb_scancache.h) and the expiry of the
// machine-learning aggressive mode. Native byte order.
//
// Who does what:
//   monitor (watchdog)  SetProcessType(1), InitStates: creates the file when
//                       missing and zeroes the block; reads and clears the
//                       restart reason between worker starts.
//   daemon (worker)     SetProcessType(2), InitStates: creates the file when
//                       missing, keeps its contents, binds the cache statistics
//                       into it; SetRestartReason before an exit that asks for
//                       a restart; DeinitStates at shutdown.
//   anything else (0)   InitSharedMem maps an existing full-size block for
//                       reading it (PrintStates); it never creates the file.
// The file is created 0600 and never reached through a symbolic link; a
// FIFO or device under its name is refused. A file owned by another user or
// writable by group or others is replaced by a new one where the caller owns
// the block's life (the monitor, a daemon without a monitor) and refused by a
// worker. The monitor and the daemon allocate the block's disk blocks before
// mapping it (extending a short file with zeros): a store into a hole that a
// full file system cannot fill would kill the process with SIGBUS.
//
// Threads: plain stores into the block from both processes; no lock spans
// them. Every operation needing the block logs "Invalid shared memory
// address" (level 3) and returns false / 0 while it is not mapped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zorb_scancache.h"

enum ZORB_RESTART_REASON {
  ZORB_RESTART_REASON_NONE = 0,
  ZORB_RESTART_REASON_OOM = 1,
  ZORB_RESTART_REASON_IPC_HANG = 2,
  ZORB_RESTART_REASON_CHANGE_THREAD_POOL = 3,
  ZORB_RESTART_REASON_FD_LEAKS = 4,
  ZORB_RESTART_REASON_COUNT = 5
};

// Indexed by ZORB_RESTART_REASON: "None", "OOM", "IPC hang",
// "Change Thread Pool", "FD leaks".
extern "C" const char* const zorb_restart_reason_string[ZORB_RESTART_REASON_COUNT];

// The reason's text; "Unknown" for a value outside the table (the block can
// be written by a foreign process).
const char* zorb_restart_reason_text(uint32_t reason);

// Counts of reasons 1 to 4, in that order.
struct zorb_restart_reason_count_t {
  uint32_t count[4];
};

// The block as it lies in the file.
struct zorb_shared_states {
  scancache_stats cache_stats[4];  // "AM", "AM-S", "AM-RT", "IM"
  uint32_t restart_reason;
  zorb_restart_reason_count_t restart_count;
  uint32_t unused;
  uint64_t aggressive_mode_expire_time;  // seconds since the epoch
};

static_assert(sizeof(zorb_restart_reason_count_t) == 16);
static_assert(offsetof(zorb_shared_states, cache_stats) == 0);
static_assert(offsetof(zorb_shared_states, cache_stats[1]) == 36);
static_assert(offsetof(zorb_shared_states, cache_stats[2]) == 72);
static_assert(offsetof(zorb_shared_states, cache_stats[3]) == 108);
static_assert(offsetof(zorb_shared_states, restart_reason) == 144);
static_assert(offsetof(zorb_shared_states, restart_count) == 148);
static_assert(offsetof(zorb_shared_states, unused) == 164);
static_assert(offsetof(zorb_shared_states, aggressive_mode_expire_time) == 168);
static_assert(sizeof(zorb_shared_states) == 176);

enum PROCESS_TYPE { PROCESS_TYPE_NONE = 0, PROCESS_TYPE_MONITOR = 1, PROCESS_TYPE_DAEMON = 2 };

class ZORBStates {
 public:
  static constexpr size_t kBlockSize = sizeof(zorb_shared_states);

  // The process-wide instance, built on first use, destroyed at exit (which
  // unmaps the block unless the caches still count into it).
  static ZORBStates* GetInstance();

  virtual ~ZORBStates();
  ZORBStates(const ZORBStates&) = delete;
  ZORBStates& operator=(const ZORBStates&) = delete;

  void SetProcessType(PROCESS_TYPE type) { m_processType = type; }
  PROCESS_TYPE GetProcessType() const { return m_processType; }
  // Ignored when NULL.
  void SetWorkingFolder(const char* folder);
  const std::string& GetWorkingFolder() const { return m_workingFolder; }

  // InitSharedMem, then: monitor zeroes the block, daemon binds the four cache
  // statistics records into it. False (logged) when the block cannot be mapped.
  bool InitStates();
  void DeinitStates();

  // Opens (monitor, daemon: creating when missing) and maps the state file.
  // False, with the reason logged and nothing kept open, on failure; for type
  // 0 also when the file is missing or shorter than the block.
  bool InitSharedMem();
  void DeinitSharedMem();
  // Why the last InitSharedMem failed (its log text); empty after success.
  const std::string& LastError() const { return m_lastError; }

  // Reasons 1..4: stored, their count incremented. Anything else stores 0 and
  // counts nothing. True unless the block is not mapped.
  bool SetRestartReason(ZORB_RESTART_REASON reason);
  // The stored reason (the raw value), reset to 0; 0 when not mapped.
  uint32_t GetAndClearRestartReason();
  bool GetRestartReasonCount(zorb_restart_reason_count_t& counts);
  bool SetAggressiveModeExpireTime(unsigned long seconds);

  // The block as text at level 7 (type 0: on standard output).
  void PrintStates();
  // The same text of a copy of the block (the -s printer reads the file
  // itself rather than mapping it: a mapped file cut short under the reader
  // would kill it with SIGBUS).
  static void PrintBlock(const zorb_shared_states& block);

  // Writes one message by process type: monitor to the watchdog log
  // (zorb_watchdog_log_path), daemon to the daemon log, others to standard
  // output. Cut at 1023 characters.
  static void Logger(int level, int line, const char* function, const char* file, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));

  // The mapped block, NULL when not mapped. For tests and the -s printer.
  const zorb_shared_states* Block() const { return m_block; }

 private:
  // Unbinds the caches and unmaps the block, without a log line.
  void ReleaseBlock();
  ZORBStates();
  bool Mapped(const char* caller_message) const;
  // The state file opened read-write, replaced or refused when foreign (see
  // above); -1 with the reason logged.
  int OpenStateFile(const std::string& path, bool creator);

  PROCESS_TYPE m_processType = PROCESS_TYPE_NONE;
  std::string m_workingFolder;
  int m_fd = -1;
  zorb_shared_states* m_block = nullptr;
  bool m_statsBound = false;  // the caches count into m_block
  std::string m_lastError;
};
