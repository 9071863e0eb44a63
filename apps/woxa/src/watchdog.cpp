// CAgentApp::OnRun's two runs: the script process (foreground, or the
// watchdog's child) and the daemon with its restart watchdog.
#include "agent_app.h"
#include "build_config.h"
#include "script_thread.h"

#include <woxa_core/log.h>
#include <woxa_core/process_util.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace woxa {
namespace {

using WoxaCore::Log;
using WoxaCore::LogLevel;

// The ring holds the start times of the last eight children. When all eight fall inside the
// restart window, the watchdog gives up instead of starting a ninth.
constexpr int kRingSize = 8;
// Restart window, in seconds.
constexpr time_t kRestartWindow = 512;

// Read by the termination handler.
char g_pidFile[4096];
// kill(0, SIGTERM) also signals the watchdog itself. The handler drops signals whose sender is
// this pid, so the watchdog's own forwarded signal never counts as a stop request.
pid_t g_watchdogPid = 0;
// Written in the handler and polled by the wait and restart loops, hence volatile sig_atomic_t.
volatile sig_atomic_t g_terminations = 0;

// Uses only access and unlink, which POSIX allows inside a signal handler.
void RemovePidFile() {
  if (access(g_pidFile, F_OK) == 0) unlink(g_pidFile);
}

// On the first outside SIGTERM, removes the pid file, forwards SIGTERM to the process group (the
// child included) and returns, so the loop ends when the child exits. On a second one, forwards
// again and leaves at once with _exit.
void TerminationHandler(int, siginfo_t* info, void*) {
  if (info && info->si_pid == g_watchdogPid) return;  // our own group signal
  // SIGTERM is in the handler's mask, so this read-then-write cannot be interleaved by a nested
  // SIGTERM.
  const int earlier = g_terminations;
  g_terminations = earlier + 1;
  if (earlier == 0) {
    RemovePidFile();
    kill(0, SIGTERM);
    return;
  }
  kill(0, SIGTERM);
  _exit(0);
}

// SA_SIGINFO is required for the handler to receive si_pid.
void InstallTerminationHandler() {
  struct sigaction sa {};
  sa.sa_sigaction = TerminationHandler;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGTERM, &sa, nullptr);
}

// Waits ms milliseconds unless a stop request comes first. True when the
// whole delay passed.
bool DelayUnlessStopped(long long ms) {
  // Uses an absolute deadline on the monotonic clock, so a sleep restarted after EINTR does not
  // lengthen the wait. Example: ms = 1500 adds 1 s and 500,000,000 ns, and a sum of 1,000,000,000
  // ns or more carries into tv_sec.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  // An interrupting SIGTERM raises g_terminations, and that ends this loop.
  while (g_terminations == 0) {
    int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (rc == 0) return g_terminations == 0;
    if (rc != EINTR) return g_terminations == 0;
  }
  return false;
}

// Detaches the daemon from the terminal. A descriptor is closed only when it is above 2, so a
// /dev/null that open placed on a free standard slot stays in place.
void RedirectStandardStreams() {
  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  for (int fd : {in, out})
    if (fd > STDERR_FILENO) close(fd);
}

// Only the crash signals SIGILL, SIGTRAP, SIGABRT and SIGSEGV are logged as errors.
void ReportChild(int status) {
  if (WIFEXITED(status)) {
    Log(LogLevel::Verbose, "Child process exited with status %d (exit %d)", status, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* text = strsignal(sig);
    if (!text) text = "Unknown Signal";
    if (sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGSEGV)
      Log(LogLevel::Error, "Child process crashed with status %d (signal %d: %s)", status, sig, text);
    else
      Log(LogLevel::Verbose, "Child process exited with status %d (signal %d: %s)", status, sig, text);
  } else {
    Log(LogLevel::Verbose, "Child process exited with status %d", status);
  }
}

// Runs only after a child exits with code 3, and only when the effective short name is "woxa" and
// the driver script is executable.
void StopDriver(WoxaCore::CDom* dom) {
  if (dom->Get("app.name.effective.short") != "woxa" || access(WOXA_DRIVER_SCRIPT, X_OK) != 0) return;
  wxString output, error;
  int code = 0;
  if (WoxaCore::Execute(WOXA_DRIVER_SCRIPT, {"stopmod"}, output, code, error))
    Log(LogLevel::Message, "Driver stopped using %s", WOXA_DRIVER_SCRIPT);
  else
    Log(LogLevel::Error, "Error stopping driver: %s", error.utf8_string().c_str());
}

}  // namespace

// Blocks SIGTERM before the script thread starts, because a new thread inherits its creator's
// mask. The exit status becomes the watchdog's view of the child: 3 asks for a restart.
int CAgentApp::ScriptProcessRun() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  CScriptThread thread(*this);
  thread.SetDom(dom_.get());
  // A failed start exits with 1, which the watchdog takes as final rather than restarting.
  if (!thread.start(50, true, 0)) {
    Log(LogLevel::Error, "Unable to start the script thread");
    ShutdownOnce();
    std::exit(1);
  }
  // The main thread has nothing else to do than wait for the script.
  const int status = thread.join();
  thread.requestExit();
  ShutdownOnce();
  std::fflush(nullptr);
  std::exit(status);
}

int CAgentApp::BackgroundRun() {
  // The pid file is the log name plus ".pid" inside WOXA_PID_DIR.
  pidFile_ = std::string(WOXA_PID_DIR) + "/" + dom_->Get("app.log.name") + ".pid";
  const pid_t old = WoxaCore::ReadPidFile(wxString::FromUTF8(pidFile_));
  if (old > 0) {
    // Any answer other than ESRCH (for example EPERM) means a process with that pid exists, so
    // only ESRCH marks the file as stale.
    if (kill(old, 0) == 0 || errno != ESRCH) {
      Log(LogLevel::Error, "%.128s present, exiting", pidFile_.c_str());
      ShutdownOnce();
      std::exit(1);
    }
    Log(LogLevel::Verbose, "%.128s present (pid=%d), but doesn't seem to be running.", pidFile_.c_str(), int(old));
  }
  pid_t pid = fork();
  if (pid < 0) {
    WoxaCore::LogSysError("Unable to fork");
    return -1;
  }
  // The parent exits, so the child is not a process group leader and setsid can succeed.
  if (pid > 0) std::exit(0);
  // The new session's group is the one that kill(0, ...) reaches later: the watchdog and every
  // script child.
  setsid();
  if (chdir(dom_->Get("app.path.work").c_str()) != 0) WoxaCore::LogSysError("chdir");
  pid = fork();
  if (pid < 0) {
    WoxaCore::LogSysError("Unable to do 2nd fork");
    return -1;
  }
  // After the second fork the process is no longer a session leader, so it cannot get a
  // controlling terminal again.
  if (pid > 0) std::exit(0);
  RedirectStandardStreams();
  if (!WoxaCore::WritePidFile(wxString::FromUTF8(pidFile_)))
    WoxaCore::LogSysError("Unable to write %s", pidFile_.c_str());
  // Copied into a fixed buffer for the handler, truncated to 4095 characters.
  std::snprintf(g_pidFile, sizeof g_pidFile, "%s", pidFile_.c_str());

  g_watchdogPid = getpid();
  InstallTerminationHandler();

  // Zero entries are never later than now minus the window, so they are never counted.
  time_t ring[kRingSize] = {};
  int index = 0;
  for (;;) {
    const time_t now = time(nullptr);
    int n = 0;
    for (time_t start : ring)
      if (start > now - kRestartWindow) ++n;
    // Example: starts at 0, 60, …, 420 s and now = 480 s give n = 8, so the watchdog stops with
    // -1.
    if (n > kRingSize - 1) {
      Log(LogLevel::Error, "Too many restarts in too short of a time, exiting (%d restarts in less than %d seconds)",
          n, int(kRestartWindow));
      RemovePidFile();
      return -1;
    }
    if (n > 0) {
      // Backoff of 2^(n-1) seconds: n = 1 waits 1000 ms, and n = 7 waits 64000 ms.
      const int delay = int(std::pow(2.0, n - 1) * 1000);
      Log(LogLevel::Verbose, "Delaying %dms before restart %d", delay, n);
      // A stop request during the delay ends the watchdog instead of
      // starting another child after the pid file is gone.
      if (!DelayUnlessStopped(delay)) {
        RemovePidFile();
        return 0;
      }
    }
    // Catches a stop request that arrived while no delay was running (n == 0).
    if (g_terminations > 0) {
      RemovePidFile();
      return 0;
    }
    ring[index] = now;
    index = (index + 1) % kRingSize;
    pid_t child = fork();
    if (child < 0) {
      WoxaCore::LogSysError("Unable to fork child");
      RemovePidFile();
      return -1;
    }
    // From the second loop on, the watchdog has SIGCHLD blocked. Clearing the mask keeps the child
    // from inheriting that.
    if (child == 0) {
      // The script process starts from default signal handling.
      signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      return ScriptProcessRun();
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    g_watchdogPid = getpid();
    InstallTerminationHandler();
    int status = 0;
    for (;;) {
      // A SIGTERM handled here interrupts waitpid. The loop waits again until the child, which was
      // sent the forwarded SIGTERM, is reaped.
      pid_t got = waitpid(child, &status, 0);
      if (got == child) break;
      if (got < 0 && errno == EINTR) {
        Log(LogLevel::Warning, "Waiting for child process interrupted - Try again");
        continue;
      }
      if (got < 0) {
        WoxaCore::LogSysError("Error waiting for child process");
        RemovePidFile();
        return -1;
      }
    }
    ReportChild(status);
    // Exit code 3 means restart. Any other exit code ends the watchdog with that code.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 3) {
      RemovePidFile();
      return WEXITSTATUS(status);
    }
    // A SIGTERM death without a core is a requested stop. Other signals fall through and are
    // restarted.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM && !WCOREDUMP(status)) {
      RemovePidFile();
      return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) StopDriver(dom_.get());
  }
}

}  // namespace woxa
