// woxc: compiles one network-filter rule document (normally encrypted)
// into the rule blob that woxfc loads into the filter driver.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "woxc_compiler.h"
#include "zorb_file_replace.h"

extern "C" {

// Hooks for code that expects them; the compiler does not call them.
void kx_panic(void) {
  fputs("internal error...exiting", stderr);
  exit(1);
}

void kx_warn(const char* fmt, ...) {
  if (!fmt) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
}

void KX_Fingerprint_Debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

void produce_output(void*, const void* data, size_t len, const int* on) {
  if (!on || !*on) return;
  fwrite(data, 1, len, stdout);
  fflush(stdout);
}
}

namespace {

// Paths are formatted into buffers of this size; longer ones are refused.
constexpr size_t kMaxPath = 1023;

const char* prog = "woxc";

[[noreturn]] void Usage() {
  fprintf(stderr, "%s: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n", prog);
  exit(1);
}

void Help() {
  fprintf(stderr, "%s: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n", prog);
  printf("\nOptions:\n  -h               print this help\n  -v               print version\n"
         "  -r               raw mode, no BIO (compression or encryption)\n"
         "  -s               dump statistics to woxc.stats\n  -g               guest mode\n"
         "  -o <outfile>     specify output file\n  -c <infile>      specify input file\n\nversion: %s\n",
         WOXC_VERSION);
  exit(0);
}

// Guest-mode runs on one machine take turns on a lock file under the
// agent's variable-data root (not a world-writable directory where anyone
// could plant a link or hold the lock). The file must be a regular file
// of ours; the wait is bounded so a stuck holder cannot block us for ever.
constexpr int kGuestLockWaitSeconds = 120;

void GuestLock() {
  const char* path = WOXC_GUEST_LOCK;
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    fprintf(stderr, "%s: can't open the guest lock %s: %s\n", prog, path, strerror(errno));
    exit(1);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    fprintf(stderr, "%s: refusing the guest lock %s: not a regular file of ours\n", prog, path);
    exit(1);
  }
  // Held until the process ends (the descriptor is never closed).
  for (int tries = 0; lockf(fd, F_TLOCK, 0) != 0; ++tries) {
    if ((errno != EACCES && errno != EAGAIN) || tries >= kGuestLockWaitSeconds * 10) {
      fprintf(stderr, "%s: can't take the guest lock %s: %s\n", prog, path,
              errno == EACCES || errno == EAGAIN ? "still held by another run" : strerror(errno));
      exit(1);
    }
    usleep(100000);
  }
}

// Copies the rest of from to fd; false (errno set) when a read or a write
// fails.
bool CopyStream(FILE* from, int fd) {
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, from)) > 0;) {
    for (size_t off = 0; off < n;) {
      const ssize_t w = write(fd, buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return false;
      }
      off += size_t(w);
    }
  }
  if (ferror(from)) {
    errno = EIO;
    return false;
  }
  return true;
}

// Statistics gather in an unnamed temporary file while the run goes on and
// replace "woxc.stats" whole when it ends, on the error exits too
// (zorb_file_replace.h: a link, FIFO or file planted under the name or
// beside it is replaced, never opened or written through, and a reader
// never sees half a file).
constexpr char kStatsName[] = "woxc.stats";

int FinishStats() {
  FILE* f = woxc_statsfp;
  if (!f) return 0;
  woxc_statsfp = nullptr;
  std::unique_ptr<FILE, decltype(&fclose)> stats(f, fclose);
  int error = 0;
  if (fflush(f) != 0 || fseek(f, 0, SEEK_SET) != 0) {
    error = errno;
  } else {
    ZorbPendingReplace pending(AT_FDCWD, kStatsName, 0666, ZorbReplaceMode::kLessUmask,
                               [f](int fd) { return CopyStream(f, fd); });
    if (pending.Commit() == ZorbReplaceOutcome::kDone) return 0;
    error = pending.Error();
  }
  fprintf(stderr, "%s: can't write %s: %s\n", prog, kStatsName, strerror(error));
  return 1;
}

void OpenStats() {
  if (woxc_statsfp) return;
  FILE* f = tmpfile();
  if (!f) {
    fprintf(stderr, "%s: can't open %s: %s\n", prog, kStatsName, strerror(errno));
    exit(1);
  }
  woxc_statsfp = f;
  // The compiler ends a failed run with exit(): the statistics so far still
  // take their name then.
  atexit([] { FinishStats(); });
}

// Opens the input, refusing what is not a regular file: a FIFO would keep
// us waiting for a writer, a device would never end.
FILE* OpenInput(const std::string& in) {
  const int fd = open(in.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "can't open %s\n", in.c_str());
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "can't open %s: not a regular file\n", in.c_str());
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "rb");
  if (!f) close(fd);
  return f;
}

std::string InputDir(const std::string& in) {
  size_t cut = in.rfind('/');
  if (cut == std::string::npos) cut = in.rfind('\\');
  return cut == std::string::npos ? "." : in.substr(0, cut);
}

// Only the file name's extension is replaced: a dot in a directory name
// would put the blob outside the input's directory ("a.d/rules" -> "a.kxf")
// and let inputs from sibling directories overwrite each other's blobs.
std::string DefaultOutput(const std::string& in) {
  const size_t dot = in.rfind('.');
  const size_t name = in.find_last_of("/\\");
  const bool in_name = dot != std::string::npos && (name == std::string::npos || dot > name);
  return (in_name ? in.substr(0, dot) : in) + ".kxf";
}

// The blob in an unnamed temporary file, read from its start: its header is
// written last, after a seek back, so it is built whole before any of it
// goes to the output. Null (the reason told) when it cannot be built.
std::unique_ptr<FILE, decltype(&fclose)> BuildBlob(const std::string& out, woxc_blob_header* hdr) {
  std::unique_ptr<FILE, decltype(&fclose)> blob(tmpfile(), fclose);
  if (!blob) {
    fprintf(stderr, "can't write %s: %s\n", out.c_str(), strerror(errno));
  } else if (woxx_write_filters(hdr, blob.get()) != 0) {
    fprintf(stderr, "woxx_write_filters failed, deleting %s\n", out.c_str());
    blob.reset();
  } else if (fflush(blob.get()) != 0 || fseek(blob.get(), 0, SEEK_SET) != 0) {
    fprintf(stderr, "can't write %s: %s\n", out.c_str(), strerror(errno));
    blob.reset();
  }
  return blob;
}

// Replaces the regular file `out` whole (zorb_file_replace.h): a failed run
// keeps the old blob.
int ReplaceRegular(const std::string& out, woxc_blob_header* hdr) {
  auto blob = BuildBlob(out, hdr);
  if (!blob) return 1;
  ZorbPendingReplace pending(out, 0666, ZorbReplaceMode::kLessUmask,
                             [&](int fd) { return CopyStream(blob.get(), fd); });
  if (pending.Commit() == ZorbReplaceOutcome::kDone) return 0;
  fprintf(stderr, "can't write %s: %s\n", out.c_str(), strerror(pending.Error()));
  return 1;
}

// A FIFO, a device or a socket named by -o (directly or through a link) is
// written through as it is: replacing it with a regular file would leave
// its reader with nothing and, for a link such as /dev/stdout, replace the
// link for everyone. fd is the target PlanOutput opened; it is closed here.
int WriteThrough(const std::string& out, int fd, woxc_blob_header* hdr) {
  auto blob = BuildBlob(out, hdr);
  const bool ok = blob && CopyStream(blob.get(), fd);
  const int error = errno;
  if (close(fd) != 0 || !ok) {
    if (blob) fprintf(stderr, "can't write %s: %s\n", out.c_str(), strerror(ok ? errno : error));
    return 1;
  }
  return 0;
}

// Opens a target that is written through. Without O_NONBLOCK a FIFO that
// nobody reads would keep us in open() for ever; with it that open fails
// at once (ENXIO) and is refused. Writes then block as usual.
int OpenThrough(const std::string& out) {
  const int fd = open(out.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    const bool fifo = errno == ENXIO && stat(out.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(),
            fifo ? "it is a FIFO that no process reads" : strerror(errno));
    return -1;
  }
  const char* why = nullptr;
  if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
    why = "it changed while we looked";
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    why = strerror(errno);
  if (why) {
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), why);
    close(fd);
    return -1;
  }
  return fd;
}

// Where and how the blob goes, decided before compiling so that an output
// we would refuse costs no compile (and leaves nothing half handed over).
struct OutputPlan {
  std::string path;  // the file to replace, or the target to write through
  int fd = -1;       // the target written through, opened; -1 for a replacement
};

// Only a regular file (or a new name) is replaced by renaming; a link to a
// regular file has the file it names replaced, the link stays.
bool PlanOutput(const std::string& out, OutputPlan& plan) {
  struct stat st {};
  plan = OutputPlan{out, -1};
  if (lstat(out.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(errno));
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  if (S_ISLNK(st.st_mode) && stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::unique_ptr<char, decltype(&free)> target(realpath(out.c_str(), nullptr), free);
    if (!target) {
      fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(errno));
      return false;
    }
    plan.path = target.get();
    return true;
  }
  if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    fprintf(stderr, "can't open %s for writing: it is a directory\n", out.c_str());
    return false;
  }
  plan.fd = OpenThrough(out);
  return plan.fd >= 0;
}

int WriteOutput(const OutputPlan& plan, woxc_blob_header* hdr) {
  return plan.fd >= 0 ? WriteThrough(plan.path, plan.fd, hdr) : ReplaceRegular(plan.path, hdr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0]) prog = argv[0];
  woxc_build_case_tables();
  if (argc < 2) Usage();
  const char* in_path = nullptr;
  const char* out_path = nullptr;
  int raw = 0;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!strcmp(a, "-h")) {
      Help();
    } else if (!strcmp(a, "-v")) {
      printf("%s\n", WOXC_VERSION);
      return 0;
    } else if (!strcmp(a, "-g")) {
      woxc_is_guest = 1;
      GuestLock();
    } else if (!strcmp(a, "-r")) {
      raw = 1;
    } else if (!strcmp(a, "-s")) {
      OpenStats();
    } else if (!strcmp(a, "-o") || !strcmp(a, "-c")) {
      if (i + 1 >= argc) Usage();
      (a[1] == 'o' ? out_path : in_path) = argv[++i];
    } else {
      fprintf(stderr, "%s: invalid option '%s'\n\n", prog, a);
      Usage();
    }
  }
  if (!in_path) Usage();
  const std::string in = in_path;
  const std::string out = out_path ? out_path : DefaultOutput(in);
  if (in.size() > kMaxPath || out.size() > kMaxPath) {
    fprintf(stderr, "%s: path too long (at most %zu characters)\n", prog, kMaxPath);
    return 1;
  }
  FILE* f = OpenInput(in);
  if (!f) return 1;
  OutputPlan plan;
  if (!PlanOutput(out, plan)) {
    fclose(f);
    return 1;
  }
  const std::string dir = InputDir(in);
  auto hdr = std::make_unique<woxc_blob_header>();
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                      nullptr);
  BIO* chain = woxc_crypto_setup(f, raw);
  if (!chain) {
    fprintf(stderr, "%s: error setting up bio\n", prog);
    return 1;
  }
  woxc_kept kept;
  parsefilters(dir.c_str(), chain, hdr.get(), &kept);
  woxc_crypto_cleanup(chain);
  fclose(f);
  int rc = WriteOutput(plan, hdr.get());
  woxc_release_kept(&kept);
  if (FinishStats() != 0) rc = 1;
  OPENSSL_thread_stop();
  return rc;
}
