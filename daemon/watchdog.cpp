#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "daemon_state.h"
#include "pidfile.h"
#include "restart_throttle.h"
#include "settings.h"
#include "watchdog_log.h"
#include "zorb_ctx.h"
#include "zorb_logger.h"
#include "zorb_prefix.h"
#include "zorb_states.h"

namespace {

// Write end of the pipe on which the starting process waits for the
// watchdog's word; -1 once the word is given (or in a foreground run).
int g_launch_fd = -1;
int g_launch_fd_read = -1;  // its read end, in the starting process only

// In a worker started while the starting process waits: the write end on
// which it tells the watchdog its start-up is complete; -1 otherwise.
int g_worker_started_fd = -1;

volatile sig_atomic_t term_signal_count = 0;  // written by the SIGTERM handler only
int restart_loop_count = 0;

// What a handler saw, kept for the watchdog's flow to log. The watchdog has
// one thread, so a handler always runs to its end before the flow reads.
struct SignalNote {
  int signal;
  pid_t sender;
  int term_count;
  int running;
  bool passed;  // sent on to the process group
};
constexpr int kNotes = 16;
SignalNote g_notes[kNotes];
volatile sig_atomic_t g_notes_written = 0;
int g_notes_read = 0;

void Note(int sig, pid_t sender, bool passed) {
  SignalNote& n = g_notes[g_notes_written % kNotes];
  n = {sig, sender, static_cast<int>(term_signal_count), is_running.load(), passed};
  g_notes_written = g_notes_written + 1;
}

void pass_term_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (info->si_pid != monitor_pid) {
    term_signal_count = term_signal_count + 1;
    is_running = 0;
    Note(sig, info->si_pid, true);
    kill(0, SIGTERM);
  }
  errno = saved;
}

void pass_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const bool pass = info->si_pid != monitor_pid;
  Note(sig, info->si_pid, pass);
  if (pass) kill(0, sig);
  errno = saved;
}

// Writes the lines of the signals handled since the last call.
void LogSignalNotes() {
  const pid_t self = getpid();
  for (; g_notes_read < g_notes_written; ++g_notes_read) {
    const SignalNote& n = g_notes[g_notes_read % kNotes];
    if (n.signal == SIGTERM) {
      WD_LOG(2, "[DAEMON] signal:%d doing %X/%X/%X time:%d is_running:%d", n.signal, static_cast<unsigned>(self),
             static_cast<unsigned>(monitor_pid), static_cast<unsigned>(n.sender), n.term_count, n.running);
    } else {
      WD_LOG(4, "[DAEMON] pass_signal:%d doing %X/%X/%X is_running:%d", n.signal, static_cast<unsigned>(self),
             static_cast<unsigned>(monitor_pid), static_cast<unsigned>(n.sender), n.running);
      if (n.passed) WD_LOG(4, "[DAEMON] pass_signal: %d to child", n.signal);
    }
  }
}

// Writes to a pipe whose reader may be gone (an interrupted start): that
// must cost an EPIPE, not the process. SIGPIPE is held in this thread for
// the write and a pending one taken, so the disposition children inherit
// stays as it was.
void WriteToPipe(int fd, const std::string& data) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t n = write(fd, data.data(), data.size());
  if (n < 0 && errno == EPIPE) {
    const struct timespec none = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The word for the starting process: "R" once a worker has started, else
// the reason the daemon could not start. Given once; an end without a word
// reads as a failure too.
void TellLauncher(bool running, const std::string& reason) {
  if (g_launch_fd < 0) return;
  WriteToPipe(g_launch_fd, running ? "R" : "F" + reason);
  close(g_launch_fd);
  g_launch_fd = -1;
}

// Waits until the worker says its start-up is complete (true) or ends
// without saying so (false: end of file once its write end is gone).
bool AwaitWorkerStart(int fd) {
  for (;;) {
    char word;
    const ssize_t n = read(fd, &word, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) {
      LogSignalNotes();
      continue;
    }
    return false;
  }
}

// Why a worker that ended before its start-up was complete failed.
std::string WorkerStartFailure(int status) {
  char text[96];
  if (WIFSIGNALED(status))
    snprintf(text, sizeof text, "the worker ended by signal %d before its start-up was complete", WTERMSIG(status));
  else
    snprintf(text, sizeof text, "the worker's start-up failed (exit status %d)", WEXITSTATUS(status));
  return text;
}

[[noreturn]] void MonitorEnd() {
  TellLauncher(false, "the watchdog ended before it started");
  LogSignalNotes();
  const pid_t self = getpid();
  WD_LOG(2, "Monitor process %d(%X) end.", static_cast<int>(self), static_cast<unsigned>(self));
  ZORBStates::GetInstance()->DeinitStates();
  fini_pidfile();
  free(zorb_watchdog_log_path);
  zorb_watchdog_log_path = nullptr;
  exit(0);
}

void daemon_handle_signal() {
  struct Handler {
    int signal;
    void (*action)(int, siginfo_t*, void*);
  };
  const Handler handlers[] = {{SIGTERM, pass_term_signal}, {SIGUSR1, pass_signal}, {SIGUSR2, pass_signal}};
  for (const Handler& h : handlers) {
    struct sigaction sa = {};
    sa.sa_sigaction = h.action;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(h.signal, &sa, nullptr) != 0) {
      WD_LOG(3, "sigaction() %s ", strerror(errno));
      exit(0);
    }
  }
  sigset_t block, unblock, old;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigemptyset(&unblock);
  for (int s : {SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&unblock, s);
  if (sigprocmask(SIG_BLOCK, &block, &old) != 0 || sigprocmask(SIG_UNBLOCK, &unblock, nullptr) != 0) {
    WD_LOG(3, "sigprocmask() %s ", strerror(errno));
    exit(0);
  }
  const struct {
    int signal;
    const char* name;
  } shown[] = {{SIGCHLD, "SIGCHLD"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}};
  for (const auto& s : shown) {
    if (sigismember(&old, s.signal))
      WD_LOG(4, "%s is BLOCK.", s.name);
    else
      WD_LOG(4, "%s is NOT BLOCK.", s.name);
  }
}

void RedirectStdio() {
  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  if (in > STDERR_FILENO) close(in);
  if (out > STDERR_FILENO) close(out);
}

void cleanup_core_dumps() {
  const std::string command = cleanup_command();
  FILE* fp = popen(command.c_str(), "r");
  if (!fp) {
    int err = errno;
    WD_LOG(4, "Error running '%s': %s (%d)", command.c_str(), strerror(err), err);
    return;
  }
  pclose(fp);
}

// Sleeps ms milliseconds; a SIGTERM meant for the watchdog cuts it short, so
// that no worker is started after the watchdog was told to stop.
void Delay(int ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (is_running == 1 && nanosleep(&left, &left) != 0 && errno == EINTR) LogSignalNotes();
  LogSignalNotes();
}

// Waits for the worker; returns its wait status. Ends the watchdog when the
// wait fails; returns false when more than two SIGTERMs say to stop at once.
bool WaitWorker(pid_t worker, int& status) {
  for (;;) {
    LogSignalNotes();
    if (term_signal_count > 2) return false;
    pid_t r = waitpid(worker, &status, 0);
    if (r == worker) return true;
    if (r < 0 && errno == EINTR) {
      LogSignalNotes();
      WD_LOG(4, "[DAEMON] Waiting for child process interrupted - Try again");
      continue;
    }
    WD_LOG(2, "Error waiting for child process %s", strerror(errno));
    fini_pidfile();
    MonitorEnd();
  }
}

// True when the worker's end asks for another start.
bool ShouldRestart(int status) {
  WD_LOG(2, "[DAEMON] Child process exited with status %d", status);
  // Taken at every end: a reason stored by a worker that then died by a
  // signal (kill -ABRT in its shutdown) must not decide a later plain exit.
  const uint32_t reason = ZORBStates::GetInstance()->GetAndClearRestartReason();
  if ((status & 0xff) == 0) {
    if (reason == ZORB_RESTART_REASON_NONE) return false;
    WD_LOG(2, "[DAEMON] Restart child process due to %s detected", zorb_restart_reason_text(reason));
    return true;
  }
  if (((status >> 8) & 0xff) == 0) {
    const int sig = status & 0x7f;
    if (sig == SIGKILL) {
      WD_LOG(2, "[DAEMON] Child process terminated by force kill");
      return false;
    }
    WD_LOG(2, "[DAEMON] Child process terminated by signal: %d", sig);
  }
  return true;
}

// The watchdog's restart loop; returns only in a new worker.
void RestartLoop() {
  RestartThrottle throttle;
  while (is_running == 1) {
    WD_LOG(2, "[DAEMON] do restart trashing control %d.", restart_loop_count++);
    cleanup_core_dumps();
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    const int n = throttle.RecentStarts(now);
    if (n > RestartThrottle::kMaxRecentStarts) {
      WD_LOG(2, "[DAEMON] Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)", n,
             RestartThrottle::kWindowSeconds);
      fini_pidfile();
      MonitorEnd();
    }
    if (n >= 1) {
      const int delay = RestartThrottle::DelayMs(n);
      WD_LOG(2, "[DAEMON] Delaying %dms before restart %d", delay, n);
      Delay(delay);
      if (is_running != 1) break;
    }
    throttle.RecordStart(now);

    // While the starting process waits, the worker says on this pipe when
    // its start-up is complete.
    int started[2] = {-1, -1};
    if (g_launch_fd >= 0 && pipe2(started, O_CLOEXEC) != 0) {
      const int err = errno;
      WD_LOG(2, "[DAEMON] pipe failed: %s", strerror(err));
      TellLauncher(false, std::string("pipe: ") + strerror(err));
      fini_pidfile();
      MonitorEnd();
    }
    WD_LOG(5, "[DAEMON] fork child is doing (%d)", is_running.load());
    // The worker is born with the stop and debug signals held: they wait,
    // pending, for its own handling, and the watchdog's handlers never run
    // in it.
    sigset_t held, previous;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &previous);
    pid_t worker = fork();
    if (worker != 0) sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (worker < 0) {
      WD_LOG(2, "[DAEMON] Unable to fork child %s", strerror(errno));
      fini_pidfile();
      MonitorEnd();
    }
    const pid_t self = getpid();
    if (worker == 0) {
      // An orphaned worker must not outlive its watchdog (a later daemon
      // would find it still writing the shared files): the kernel tells it
      // at once, as a stop request. A watchdog that died before this call is
      // caught by the parent check.
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != monitor_pid) _exit(0);
      // The starting process's word is the watchdog's to give.
      if (g_launch_fd >= 0) close(g_launch_fd);
      g_launch_fd = -1;
      if (started[0] >= 0) close(started[0]);
      g_worker_started_fd = started[1];
      WD_LOG(2, "[DAEMON] fork child process %X:%X:%X is_running:%d", static_cast<unsigned>(self),
             static_cast<unsigned>(getppid()), static_cast<unsigned>(monitor_pid), is_running.load());
      free(zorb_watchdog_log_path);
      zorb_watchdog_log_path = nullptr;
      return;
    }
    WD_LOG(2, "[DAEMON] Monitor process %X:%X:%X is_running:%d", static_cast<unsigned>(self),
           static_cast<unsigned>(getppid()), static_cast<unsigned>(monitor_pid), is_running.load());
    bool worker_started = true;
    if (started[0] >= 0) {
      close(started[1]);
      worker_started = AwaitWorkerStart(started[0]);
      close(started[0]);
      if (worker_started) TellLauncher(true, "");
    }
    int status = 0;
    if (!WaitWorker(worker, status)) continue;
    if (!ShouldRestart(status)) {
      // A worker that failed its first start-up fails the start; one
      // restarted instead keeps the starting process waiting for the next.
      if (!worker_started) TellLauncher(false, WorkerStartFailure(status));
      MonitorEnd();
    }
  }
  MonitorEnd();
}

// The starting process's last word on a failed start, on standard error.
void SayStartFailed(const std::string& reason) {
  fprintf(stderr, "%s: start failed: %s\n", ZORBPrefix::GetInstance()->GetProcessName().c_str(), reason.c_str());
}

// The starting process: waits for the watchdog's word. Exits 1, with the
// reason on standard error, when the watchdog could not start.
void AwaitWatchdog() {
  const int fd = g_launch_fd_read;
  close(g_launch_fd);
  g_launch_fd = -1;
  std::string word;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0 && word.size() < 4096) word.append(buf, static_cast<size_t>(n));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  close(fd);
  if (!word.empty() && word[0] == 'R') return;
  const std::string reason = word.size() > 1 ? word.substr(1) : "the watchdog ended before it started";
  SayStartFailed(reason);
  exit(1);
}

// One step of detaching: the parent (step 1 or 2) exits, the child returns.
void ContinueInChild(int step) {
  pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    WD_LOG(3, "[DAEMON] (1) pid <0 Unable to fork: %s", strerror(err));
    if (step == 1) {
      // Still the starting process: it reports its own failure.
      SayStartFailed(std::string("unable to fork: ") + strerror(err));
      exit(1);
    }
    TellLauncher(false, std::string("unable to fork: ") + strerror(err));
    MonitorEnd();
  }
  if (pid > 0) {
    WD_LOG(5, "[DAEMON] (%d) We're the parent - exit and let the child keep chugging.", step);
    if (step == 1) AwaitWatchdog();
    exit(0);
  }
}

}  // namespace

std::string cleanup_command() {
  ZORBPrefix* prefix = ZORBPrefix::GetInstance();
  char limits[160];
  snprintf(limits, sizeof limits, "ZORB_CORE_MAX='%d' ZORB_BT_MAX='%d' ZORB_GDB_BT_MAX='%d' ", zorb_core_file_count,
           zorb_bt_file_count, zorb_gdb_bt_file_count);
  return limits + prefix->GetBinDir() + prefix->GetProcessName() + ".cleanup";
}

int do_daemon(const char* work_dir) {
  zorb_is_daemon = 1;
  // Inherited descriptors would stay open in the daemon for its whole life.
  close_range(3, ~0U, 0);
  if (chdir(work_dir) != 0) { /* start-up goes on in the current directory */ }

  free(zorb_watchdog_log_path);
  zorb_watchdog_log_path = strdup(ZORBPrefix::GetInstance()->GetLogFile(zorb_log_path).c_str());
  WD_LOG(2, "[DAEMON] do_daemon is doing %s", zorb_watchdog_log_path);

  std::string reason;
  if (!check_pidfile(reason)) {
    SayStartFailed(reason);
    return 1;
  }

  int launch[2];
  if (pipe2(launch, O_CLOEXEC) != 0) {
    const int err = errno;
    WD_LOG(3, "[DAEMON] pipe failed: %s", strerror(err));
    SayStartFailed(std::string("pipe: ") + strerror(err));
    return 1;
  }
  g_launch_fd_read = launch[0];
  g_launch_fd = launch[1];

  WD_LOG(5, "[DAEMON] First fork()");
  ContinueInChild(1);
  close(g_launch_fd_read);
  g_launch_fd_read = -1;

  setsid();
  if (chdir(work_dir) != 0) { /* as above */ }
  ZORBStates* states = ZORBStates::GetInstance();
  states->SetProcessType(PROCESS_TYPE_MONITOR);
  states->SetWorkingFolder(work_dir);
  if (!states->InitStates()) {
    TellLauncher(false, "cannot set up the state block: " + states->LastError());
    MonitorEnd();
  }

  WD_LOG(5, "[DAEMON] Second fork()");
  ContinueInChild(2);

  monitor_pid = getpid();
  daemon_handle_signal();
  RedirectStdio();
  if (!init_pidfile(reason)) {
    TellLauncher(false, reason);
    exit(1);
  }
  RestartLoop();
  return 0;
}

void tell_watchdog_started() {
  if (g_worker_started_fd < 0) return;
  WriteToPipe(g_worker_started_fd, "S");
  close(g_worker_started_fd);
  g_worker_started_fd = -1;
}
