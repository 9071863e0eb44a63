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

void GuestLock() {
  // Held until the process ends: guest-mode runs on one machine take turns.
  const int fd = open("/tmp/woxc.lck", O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd >= 0 && lockf(fd, F_LOCK, 0) != 0) {
  }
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

// Writes the blob through a temporary file beside `out`, renamed over it
// only when every byte reached the disk: a failed run keeps the old blob.
int WriteOutput(const std::string& out, woxc_blob_header* hdr) {
  std::string tmp = out + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(errno));
    return 1;
  }
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    fprintf(stderr, "can't open %s for writing: %s\n", out.c_str(), strerror(errno));
    close(fd);
    unlink(tmp.c_str());
    return 1;
  }
  if (woxx_write_filters(hdr, f) != 0) {
    fprintf(stderr, "woxx_write_filters failed, deleting %s\n", out.c_str());
    fclose(f);
    unlink(tmp.c_str());
    return 1;
  }
  const bool flushed = fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (fclose(f) != 0 || !flushed) {
    fprintf(stderr, "can't write %s: %s\n", out.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return 1;
  }
  if (rename(tmp.c_str(), out.c_str()) != 0) {
    fprintf(stderr, "can't rename %s to %s: %s\n", tmp.c_str(), out.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return 1;
  }
  return 0;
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
      woxc_statsfp = fopen("woxc.stats", "w");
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
  FILE* f = fopen(in.c_str(), "rb");
  if (!f) {
    fprintf(stderr, "can't open %s\n", in.c_str());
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
  const int rc = WriteOutput(out, hdr.get());
  woxc_release_kept(&kept);
  if (woxc_statsfp) fclose(woxc_statsfp);
  OPENSSL_thread_stop();
  return rc;
}
