/*
 * Maps a fixed-size block of counters, kept in a file under the work directory, into the monitor,
 * its daemon worker and the -s reader, so that a restart reason stored by one process is read by
 * another. InitStates goes through InitSharedMem and OpenStateFile to open, size and map the file.
 * Then the monitor zeroes the block, while a daemon points the four caches' statistics into it.
 * ReleaseBlock undoes that binding before unmapping, and the destructor leaves the mapping alone
 * while the binding stands. Calls on the block refuse to act without a mapping, and Logger routes
 * messages by process type.
 */
#include "zorb_states.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zorb_ctx.h"
#include "zorb_file.h"
#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_prefix.h"

#define STATES_LOG(level, fmt, ...) \
  ZORBStates::Logger(level, __LINE__, __func__, __FILE_NAME__, fmt, ##__VA_ARGS__)

extern "C" const char* const zorb_restart_reason_string[ZORB_RESTART_REASON_COUNT] = {
    "None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks"};

// Any value from ZORB_RESTART_REASON_COUNT up, including 0xffffffff, maps to "Unknown" instead of
// indexing past the table.
const char* zorb_restart_reason_text(uint32_t reason) {
  return reason < ZORB_RESTART_REASON_COUNT ? zorb_restart_reason_string[reason] : "Unknown";
}

namespace {
// These names follow the order of the block's cache_stats entries and of the cache index passed to
// scancache_cfgstats.
const char* const kCacheNames[4] = {"AM", "AM-S", "AM-RT", "IM"};

// Closes a descriptor on every early return of InitSharedMem.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};
}  // namespace

ZORBStates* ZORBStates::GetInstance() {
  static ZORBStates instance;
  return &instance;
}

ZORBStates::ZORBStates() : m_workingFolder(ZORBPrefix::GetInstance()->GetWorkDir()) {}

ZORBStates::~ZORBStates() {
  // While the caches still count into the block it stays mapped: the order in
  // which static objects die at exit is not ours to choose, and the kernel
  // drops the mapping with the process anyway.
  if (m_statsBound) return;
  if (m_block) munmap(m_block, kBlockSize);
  if (m_fd >= 0) close(m_fd);
}

void ZORBStates::SetWorkingFolder(const char* folder) {
  if (folder) m_workingFolder = folder;
}

// Logs the message at level 3 when nothing is mapped, so each caller needs only one check.
bool ZORBStates::Mapped(const char* message) const {
  if (m_block) return true;
  STATES_LOG(3, "%s", message);
  return false;
}

// Logs a failure of the state file (level 3) and keeps its text for
// LastError.
#define STATES_FAIL(fmt, ...)                                          \
  do {                                                                 \
    char reason_[512];                                                 \
    snprintf(reason_, sizeof reason_, fmt, ##__VA_ARGS__);             \
    m_lastError = reason_;                                             \
    STATES_LOG(3, "%s", reason_);                                      \
  } while (0)

// Returns an open descriptor, or -1 with m_lastError set; only creators may create the file or
// replace one they don't accept.
int ZORBStates::OpenStateFile(const std::string& path, bool creator) {
  // A link planted at this fixed path must not redirect our writes, nor a
  // FIFO hold the open.
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (creator) flags |= O_CREAT;
  FdGuard fd{open(path.c_str(), flags, 0600)};
  if (fd.fd < 0) {
    int err = errno;
    STATES_FAIL("Open %s failed: %s(%d)", path.c_str(), strerror(err), err);
    return -1;
  }
  struct stat st;
  // fstat checks the object actually opened, not a name that could change afterwards.
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    STATES_FAIL("Open %s failed: not a regular file", path.c_str());
    return -1;
  }
  // Whoever else owns the file, or may write it, could forge a restart
  // reason: such a file is replaced by one of our own where this process
  // owns the block's life (the monitor, or a daemon without a monitor).
  const bool foreign = st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Readers take any regular file; only a creator acts on a foreign one.
  if (!creator || !foreign) return fd.release();
  // A daemon under a monitor is not the owner and fails here without touching the file.
  const bool owner = m_processType == PROCESS_TYPE_MONITOR || zorb_is_daemon == 0;
  if (!owner) {
    STATES_FAIL("Refuse %s: owner %u, mode %o", path.c_str(), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  STATES_LOG(2, "Replace %s: owner %u, mode %o", path.c_str(), static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_mode & 07777));
  // The old descriptor still points at the foreign file, so it is closed and the name removed;
  // ENOENT means the name is already gone.
  close(fd.release());
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    STATES_FAIL("Open %s failed: %s(%d)", path.c_str(), strerror(err), err);
    return -1;
  }
  // O_EXCL fails if anything reappeared at the path after the unlink, so a descriptor returned
  // here is a file this call created.
  fd.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd.fd < 0) {
    int err = errno;
    STATES_FAIL("Open %s failed: %s(%d)", path.c_str(), strerror(err), err);
    return -1;
  }
  return fd.release();
}

bool ZORBStates::InitSharedMem() {
  m_lastError.clear();
  const std::string path = ZORBPrefix::GetInstance()->GetUnixSHMPath();
  // Only the monitor and the daemon may create, extend or replace the file; every other type only
  // reads it.
  const bool creator = m_processType == PROCESS_TYPE_MONITOR || m_processType == PROCESS_TYPE_DAEMON;
  FdGuard fd{OpenStateFile(path, creator)};
  if (fd.fd < 0) return false;
  off_t size = lseek(fd.fd, 0, SEEK_END);
  if (size < 0) {
    int err = errno;
    STATES_FAIL("Open %s failed: %s(%d)", path.c_str(), strerror(err), err);
    return false;
  }
  // A reader must find a whole block already there, since mapping past the end would fault on
  // access.
  if (size < static_cast<off_t>(kBlockSize) && !creator) {
    STATES_FAIL("%s holds %lld bytes, less than a state block (%zu)", path.c_str(), static_cast<long long>(size),
                kBlockSize);
    return false;
  }
  // The block's disk blocks must exist before it is mapped: a store into a
  // hole that a full file system cannot fill kills the process with SIGBUS.
  // This also extends a short file with zeros.
  if (creator) {
    int err = posix_fallocate(fd.fd, 0, static_cast<off_t>(kBlockSize));
    if (err != 0) {
      STATES_FAIL("Allocate %s failed: %s(%d)", path.c_str(), strerror(err), err);
      return false;
    }
  }
  // MAP_SHARED sends every store to the file, where the other processes' mappings see it.
  void* addr = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
  if (addr == MAP_FAILED) {
    int err = errno;
    STATES_FAIL("mmap %s failed: fd=%d, %s(%d)", path.c_str(), fd.fd, strerror(err), err);
    return false;
  }
  // A worker inherits the watchdog's mapping: replacing it is no deinit.
  ReleaseBlock();
  m_fd = fd.release();
  m_block = static_cast<zorb_shared_states*>(addr);
  STATES_LOG(2, "Init shared memory successfully");
  return true;
}

void ZORBStates::DeinitSharedMem() {
  ReleaseBlock();
  STATES_LOG(2, "Deinit shared memory successfully");
}

void ZORBStates::ReleaseBlock() {
  // The caches must stop counting into the block before it goes away.
  if (m_statsBound)
    for (int i = 0; i < 4; ++i) scancache_cfgstats(i, nullptr);
  m_statsBound = false;
  if (m_block) munmap(m_block, kBlockSize);
  m_block = nullptr;
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool ZORBStates::InitStates() {
  if (!InitSharedMem()) {
    STATES_LOG(3, "Init ZORB states failed");
    return false;
  }
  // Only the monitor zeroes: a daemon keeps the counts and reason already in the block, and a
  // reader changes nothing.
  if (m_processType == PROCESS_TYPE_MONITOR) {
    memset(m_block, 0, kBlockSize);
  } else if (m_processType == PROCESS_TYPE_DAEMON) {
    // From here each cache writes its statistics into the shared block, which is why ReleaseBlock
    // and the destructor check m_statsBound.
    for (int i = 0; i < 4; ++i) scancache_cfgstats(i, &m_block->cache_stats[i]);
    m_statsBound = true;
  }
  STATES_LOG(3, "Init ZORB states successfully");
  return true;
}

void ZORBStates::DeinitStates() {
  DeinitSharedMem();
  STATES_LOG(2, "Deinit ZORB states successfully");
}

bool ZORBStates::SetRestartReason(ZORB_RESTART_REASON reason) {
  if (!Mapped("Invalid shared memory address")) return false;
  // Only OOM through FD_LEAKS are counted, each in slot reason minus one, so reason 3 bumps
  // count[2]; any other value just clears the stored reason.
  if (reason >= ZORB_RESTART_REASON_OOM && reason <= ZORB_RESTART_REASON_FD_LEAKS) {
    m_block->restart_reason = reason;
    uint32_t count = ++m_block->restart_count.count[reason - 1];
    STATES_LOG(2, "Update restart count for %s, count=%d", zorb_restart_reason_string[reason],
               static_cast<int>(count));
  } else {
    m_block->restart_reason = ZORB_RESTART_REASON_NONE;
  }
  return true;
}

uint32_t ZORBStates::GetAndClearRestartReason() {
  if (!Mapped("Invalid shared memory address")) return 0;
  // Reads, then clears, so each stored reason is reported once: after a set of 2, the calls return
  // 2 and then 0.
  uint32_t reason = m_block->restart_reason;
  m_block->restart_reason = ZORB_RESTART_REASON_NONE;
  return reason;
}

bool ZORBStates::GetRestartReasonCount(zorb_restart_reason_count_t& counts) {
  if (!Mapped("Invalid shared memory address")) return false;
  counts = m_block->restart_count;
  return true;
}

bool ZORBStates::SetAggressiveModeExpireTime(unsigned long seconds) {
  if (!Mapped("Invalid shared memory address")) return false;
  m_block->aggressive_mode_expire_time = seconds;
  return true;
}

void ZORBStates::PrintStates() {
  if (!Mapped("Can not access shared memory")) return;
  PrintBlock(*m_block);
}

// Prints all four caches and the first three restart counts; aggressive mode shows 1 while the
// stored expiry is at or after the current time.
void ZORBStates::PrintBlock(const zorb_shared_states& block) {
  for (int i = 0; i < 4; ++i) {
    const scancache_stats& s = block.cache_stats[i];
    STATES_LOG(7, "%s:\t max=%d \tsize=%d \tadd=%d \texpire=%d \tevict=%d \tcollision=%d", kCacheNames[i],
               static_cast<int>(s.max), static_cast<int>(s.size), static_cast<int>(s.add),
               static_cast<int>(s.expire), static_cast<int>(s.evict), static_cast<int>(s.collision));
    STATES_LOG(7, "  \t query=%d \thit=%d \tmiss=%d", static_cast<int>(s.query), static_cast<int>(s.hit),
               static_cast<int>(s.miss));
  }
  const zorb_restart_reason_count_t& c = block.restart_count;
  STATES_LOG(7, "Restart reason (%d) count:", static_cast<int>(block.restart_reason));
  STATES_LOG(7, "\tOut of memory: %d", static_cast<int>(c.count[0]));
  STATES_LOG(7, "\tIPC command hang: %d", static_cast<int>(c.count[1]));
  STATES_LOG(7, "\tChange thread pool mode: %d", static_cast<int>(c.count[2]));
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  STATES_LOG(7, "\tMoxel aggressive mode: %d", block.aggressive_mode_expire_time >= now ? 1 : 0);
}

// Formats into 1024 bytes, cutting longer text, then routes by process type.
void ZORBStates::Logger(int level, int line, const char* function, const char* file, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);

  const bool enabled = level >= 0 && level < 32 && ZORB_LOG_ENABLED(level);
  switch (GetInstance()->m_processType) {
    case PROCESS_TYPE_MONITOR: {
      if (!zorb_watchdog_log_path || !enabled) return;
      // The watchdog log is opened and closed on every message, so nothing stays open between
      // calls.
      FILE* fp = zorb_fopen_write(zorb_watchdog_log_path, true, kZorbLogFileMode);
      if (!fp) return;
      zorb_log_log(fp, "[wox_am-M/%d] | [DAEMON] %s [%s:%d:%s] | %s:%d:%s", level, text, file, line, function,
                   __FILE_NAME__, __LINE__, __func__);
      fclose(fp);
      return;
    }
    case PROCESS_TYPE_DAEMON:
      ZORB_LOG(level, "%s [%s:%d:%s]", text, file, line, function);
      return;
    // Any other type, such as the reader, prints every message to stdout whatever its level, which
    // is how the PrintStates report reaches the user.
    default:
      printf("%s\n", text);
      fflush(stdout);
      return;
  }
}
