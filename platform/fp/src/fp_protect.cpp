// fp_protect: makes protected blocks for tests and tools.
//   fp_protect [-f FLAG] [-q [-V VERSION]]  < plain  > protected
// -q writes the block as a "QX PARAMETERS" PEM block, with a
// "Version: VERSION" header line when -V is given.
#include "fp.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
  int flag = 0;
  bool pem = false;
  const char* version = nullptr;
  for (int opt; (opt = getopt(argc, argv, "f:qV:")) != -1;) {
    switch (opt) {
      case 'f': flag = std::atoi(optarg); break;
      case 'q': pem = true; break;
      case 'V': version = optarg; break;
      default:
        std::fprintf(stderr, "usage: %s [-f FLAG] [-q [-V VERSION]]\n", argv[0]);
        return 2;
    }
  }
  std::vector<unsigned char> plain;
  unsigned char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) plain.insert(plain.end(), buf, buf + n);
  uint32_t outLen = 0;
  unsigned char* block = KX_N_Choose_K_Encrypt(plain.data(), uint32_t(plain.size()), flag, &outLen);
  if (!block) {
    std::fprintf(stderr, "fp_protect: cannot protect the input\n");
    return 1;
  }
  int rc = 0;
  if (pem) {
    std::string header;
    if (version) header = std::string("Version: ") + version + "\n";
    rc = PEM_write(stdout, "QX PARAMETERS", header.c_str(), block, long(outLen)) > 0 ? 0 : 1;
  } else {
    rc = std::fwrite(block, 1, outLen, stdout) == outLen ? 0 : 1;
  }
  std::free(block);
  return rc;
}
