/*
 * Process helpers: pid files, running a program and collecting its output, tightening permissions,
 * a wall-clock time in milliseconds, and a crash handler. InitCrashHandler must run first: it
 * copies the dump path and name into static buffers, which the signal handler later reads without
 * allocating.
 */
#include "woxa_core/process_util.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "zorb_file_replace.h"

namespace WoxaCore {
namespace {

constexpr size_t kMaxOutput = 1u << 20;

char g_dumpPath[4096];
char g_dumpName[256];
bool g_dumpFull = false;

void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}
void WriteStr(int fd, const char* s) { WriteAll(fd, s, strlen(s)); }

// Uses only open, write, read and close plus backtrace, and formats the signal number without
// stdio. Example: signal 11 fills rev with "11", and reversing it gives "11".
void CrashHandler(int sig) {
  int fd = open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char num[16];
    int n = 0;
    char rev[16];
    for (int v = sig; v > 0 && n < 15; v /= 10) rev[n++] = char('0' + v % 10);
    for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
    num[n] = 0;
    WriteStr(fd, g_dumpName);
    WriteStr(fd, ": crashed with signal ");
    WriteStr(fd, num);
    WriteStr(fd, "\n");
    void* frames[64];
    int count = backtrace(frames, 64);
    // backtrace_symbols_fd writes straight to fd rather than building strings in memory.
    backtrace_symbols_fd(frames, count, fd);
    if (g_dumpFull) {
      int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
      if (maps >= 0) {
        char buf[4096];
        for (ssize_t r; (r = read(maps, buf, sizeof buf)) > 0;) WriteAll(fd, buf, size_t(r));
        close(maps);
      }
    }
    close(fd);
  }
  // SA_RESETHAND restored the default action: the signal ends us as usual.
  raise(sig);
}

}  // namespace

pid_t ReadPidFile(const wxString& path) {
  FILE* f = fopen(path.utf8_string().c_str(), "re");
  if (!f) return 0;
  long pid = 0;
  int n = fscanf(f, "%ld", &pid);
  fclose(f);
  // Returns 0 for a missing file, text that is not a number, or a value outside 1..INT32_MAX.
  return n == 1 && pid > 0 && pid <= INT32_MAX ? pid_t(pid) : 0;
}

bool WritePidFile(const wxString& path) {
  char text[16];
  const int n = snprintf(text, sizeof text, "%d\n", int(getpid()));
  // One process owns a pid file and writes it once: a temporary of it
  // still there is what a crash or kill of an earlier owner left.
  zorb_remove_replace_temporaries(path.utf8_string());
  // The pid file gets mode 0666 less the umask.
  return zorb_replace_file(path.utf8_string(), text, size_t(n), 0666, ZorbReplaceMode::kLessUmask) ==
         ZorbReplaceOutcome::kDone;
}

bool Execute(const wxString& command, const std::vector<wxString>& arguments, wxString& output,
             int& exitCode, wxString& error) {
  output.clear();
  error.clear();
  exitCode = -1;
  const std::string cmd = command.utf8_string();
  // argv[0] is the command itself. execv does not search PATH, so the command must be a path. All
  // argument strings are built before fork.
  std::vector<std::string> args{cmd};
  for (const auto& a : arguments) args.push_back(a.utf8_string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    error = wxString::Format("pipe: %s", strerror(errno));
    return false;
  }
  int execErr[2];
  if (pipe2(execErr, O_CLOEXEC) != 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    error = wxString::Format("pipe: %s", strerror(errno));
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    error = wxString::Format("fork: %s", strerror(errno));
    for (int fd : {pipefd[0], pipefd[1], execErr[0], execErr[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    // In the child, stdout and stderr both go to the pipe, and stdin comes from /dev/null.
    dup2(pipefd[1], STDOUT_FILENO);
    dup2(pipefd[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signals blocked, whatever the parent's mask was.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    int err = errno;
    // execErr's write end is close-on-exec, so a successful exec closes it and the parent reads
    // end of file. A failed exec sends errno through it instead.
    ssize_t w = write(execErr[1], &err, sizeof err);
    (void)w;
    _exit(127);
  }
  close(pipefd[1]);
  close(execErr[1]);
  // Reading until end of file would wait for every process that inherited
  // the pipe: a script that leaves a daemon behind would hold us forever.
  // Once the child is gone, only what is already in the pipe is taken.
  std::string out;
  char buf[4096];
  int status = 0;
  bool exited = false;
  size_t drained = 0;
  for (;;) {
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    struct pollfd p {pipefd[0], POLLIN, 0};
    // While the child runs, each poll waits up to 100 ms. After it exits, poll does not wait, so
    // the loop ends once the pipe has nothing ready.
    const int ready = poll(&p, 1, exited ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (ready == 0 && exited)) break;
    if (ready == 0) continue;
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // At most kMaxOutput bytes (1 MiB) are kept, and anything more is read and thrown away.
    if (out.size() < kMaxOutput) out.append(buf, std::min(size_t(n), kMaxOutput - out.size()));
    // After exit, reading stops once more than kMaxOutput bytes have been drained, even if a
    // leftover process keeps writing.
    if (exited && (drained += size_t(n)) > kMaxOutput) break;
  }
  close(pipefd[0]);
  int err = 0;
  ssize_t got;
  while ((got = read(execErr[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(execErr[0]);
  // Blocks until the child is reaped if the loop ended before waitpid saw it exit.
  while (!exited && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output = wxString::FromUTF8(out);
  // An errno from a failed exec is reported as that error, not as the child's exit status 127.
  if (got == sizeof err) {
    error = wxString::Format("%s: %s", cmd, strerror(err));
    return false;
  }
  if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
    // Only exit status 0 returns true; any other exit code is left in exitCode.
    if (exitCode == 0) return true;
    error = wxString::Format("%s exited with status %d", cmd, exitCode);
    return false;
  }
  error = wxString::Format("%s killed by signal %d", cmd, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return false;
}

bool SecureFileOrDirectory(const wxString& path, bool recursive) {
  namespace fs = std::filesystem;
  const fs::path p(path.utf8_string());
  std::error_code ec;
  auto apply = [](const fs::path& q) {
    struct stat st {};
    // Symlinks are never chmodded, since chmod would follow them, and they count as a success.
    if (lstat(q.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
    return chmod(q.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) == 0;
  };
  bool ok = apply(p);
  if (recursive && fs::is_directory(fs::symlink_status(p, ec))) {
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::end(it);
         it.increment(ec))
      ok = apply(it->path()) && ok;
  }
  return ok && !ec;
}

int64_t TimeNowMillis() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Example: tv_sec 12 with tv_nsec 345678901 gives 12345.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool InitCrashHandler(const wxString& dumpPath, const wxString& name, bool full) {
  // Long values are cut to the buffer size (4095 and 255 bytes) instead of overflowing.
  snprintf(g_dumpPath, sizeof g_dumpPath, "%s", dumpPath.utf8_string().c_str());
  snprintf(g_dumpName, sizeof g_dumpName, "%s", name.utf8_string().c_str());
  g_dumpFull = full;
  // The first backtrace() loads libgcc; do it now, not inside the handler.
  void* warm[1];
  backtrace(warm, 1);
  struct sigaction sa {};
  sa.sa_handler = CrashHandler;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER keeps the signal unblocked inside the handler, so the raise at its end is delivered
  // straight away with the default action.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  bool ok = true;
  // Every signal is tried even after a failure, and the result is false if any of them could not
  // be installed.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
  return ok;
}

}  // namespace WoxaCore
