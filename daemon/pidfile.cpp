#include "pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon_state.h"
#include "watchdog_log.h"
#include "zorb_prefix.h"

namespace {

// The watchdog's descriptor of the pid file, holding the lock. Every read
// goes through it: closing any other descriptor of the file would drop the
// process's lock.
int g_pid_fd = -1;

std::string PidFile() { return ZORBPrefix::GetInstance()->GetPidFile(); }
std::string ProcessName() { return ZORBPrefix::GetInstance()->GetProcessName(); }

// The file's text read from its start, parsed like fscanf(fp, format).
bool ReadPid(int fd, const char* format, void* out) {
  char buf[64] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  return sscanf(buf, format, out) == 1;
}

// The kind of lock another process holds on the file: F_WRLCK (a running
// daemon), F_RDLCK (only read locks: anyone who can read the file can take
// one, so it marks nothing) or F_UNLCK.
short OthersLock(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_pid == getpid()) return F_UNLCK;
  return probe.l_type;
}

bool LockedByOther(int fd) { return OthersLock(fd) == F_WRLCK; }

// A stale pid file that some reader holds a read lock on cannot be locked
// for writing: a new file, locked before anyone else can open it, takes its
// place (the reader keeps its lock on the old one). The new file's
// descriptor, or -1.
int ReplaceReadLockedFile(const std::string& path) {
  std::string name = path + ".XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (lockf(fd, F_TLOCK, 0) != 0 || rename(name.c_str(), path.c_str()) != 0) {
    unlink(name.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool check_pidfile(std::string& reason) {
  const std::string name = ProcessName();
  g_set_prgname(name.c_str());
  const std::string path = PidFile();
  // Neither a FIFO nor a link planted under the name may hold or steer us.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    WD_LOG(2, "No pidfile found");
    return true;
  }
  struct stat st = {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = path + " is not a regular file";
    WD_LOG(2, "Error: %.128s is not a regular file", path.c_str());
    if (fd >= 0) close(fd);
    return false;
  }
  WD_LOG(2, "Error: %.128s present, %s is probably already running.", path.c_str(), name.c_str());
  unsigned pid = 0;
  if (!ReadPid(fd, "%u", &pid)) WD_LOG(2, "Could not read pid from pidfile %s", path.c_str());
  // Only a running watchdog holds the file's lock. A process that merely
  // carries the daemon's command line (anyone can set argv[0]) is no daemon.
  const bool running = LockedByOther(fd);
  close(fd);
  if (running) {
    WD_LOG(2, "Error: %.128s (%u) is running.", path.c_str(), pid);
    WD_LOG(2, "another %s process is already running, exiting", name.c_str());
    reason = "another " + name + " process is already running";
    return false;
  }
  WD_LOG(2, "Process %d not running, r_code= %d", static_cast<int>(pid), 0);
  return true;
}

bool init_pidfile(std::string& reason) {
  const std::string name = ProcessName();
  g_set_prgname(name.c_str());
  const char* prgname = g_get_prgname();
  const std::string path = PidFile();
  // Only the daemon's user reads it: nobody else can take a lock on it.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st = {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = fd < 0 ? errno : EINVAL;
    WD_LOG(2, "Error: cannot open %.128s: %s", path.c_str(), strerror(err));
    WD_LOG(2, "Application %.128s exit!", prgname);
    reason = "cannot open " + path + ": " + strerror(err);
    if (fd >= 0) close(fd);
    return false;
  }
  const bool had_contents = st.st_size > 0;
  if (had_contents) WD_LOG(2, "Error: %.128s present, wox_am is probably already running.", path.c_str());
  unsigned pid = 0;
  const bool have_pid = had_contents && ReadPid(fd, "%u", &pid);
  // The lock is what marks a running daemon: with it taken, whatever process
  // the file names (even one that looks like the daemon) is not one.
  if (lockf(fd, F_TLOCK, 0) != 0 && OthersLock(fd) == F_RDLCK) {
    WD_LOG(2, "Error: %.128s (%u) is read-locked by another process, replace the file.", path.c_str(), pid);
    const int fresh = ReplaceReadLockedFile(path);
    if (fresh >= 0) {
      close(fd);
      fd = fresh;
    }
  }
  if (lockf(fd, F_TLOCK, 0) != 0) {
    WD_LOG(2, "Error: %.128s (%u) is running.", path.c_str(), pid);
    close(fd);
    WD_LOG(2, "Application %.128s exit!", prgname);
    reason = "another " + name + " process is already running";
    return false;
  }
  // Stale: the contents are replaced below, on the locked file itself, so
  // that no other start can slip in between a removal and a re-creation.
  if (have_pid) WD_LOG(2, "Error: %.128s (%u) is not running, and delete the file.", path.c_str(), pid);
  char text[32];
  int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  // A file left by an earlier start may be wider.
  if (fchmod(fd, 0600) != 0) WD_LOG(2, "Error: cannot narrow %.128s: %s", path.c_str(), strerror(errno));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len)
    WD_LOG(2, "Error: cannot write %.128s: %s", path.c_str(), strerror(errno));
  g_pid_fd = fd;
  return true;
}

pid_t pidfile_pid() {
  int fd = open(PidFile().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  int pid = 0;
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadPid(fd, "%d", &pid)) pid = 0;
  close(fd);
  return pid;
}

void fini_pidfile() {
  const pid_t self = getpid();
  if (monitor_pid != self) {
    ZORB_LOG(2, "Pid %X/%X try to delete pid file, but it's child.", static_cast<unsigned>(self),
             static_cast<unsigned>(monitor_pid));
    return;
  }
  int pid = 0;
  if (g_pid_fd < 0 || !ReadPid(g_pid_fd, "%d", &pid)) pid = 0;
  if (pid == self) {
    unlink(PidFile().c_str());
    WD_LOG(2, "Pid %X/%X delete pid file.", static_cast<unsigned>(self), static_cast<unsigned>(monitor_pid));
  } else {
    WD_LOG(2, "Pid %X/%X should not delete pid file (%d).", static_cast<unsigned>(self),
           static_cast<unsigned>(monitor_pid), pid);
  }
  if (g_pid_fd >= 0) close(g_pid_fd);
  g_pid_fd = -1;
}
