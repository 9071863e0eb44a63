// Makes the blob reader fuzz target's two seeds from a blob woxc compiled:
// "<prefix>_stored", a 0 byte then the blob as stored, and "<prefix>_plain",
// a 1 byte then the blob with its scrambled region in plain form, which the
// target scrambles back (blob_read_fuzz.cpp).
#include <stdio.h>

#include <string>

#include "scrambler.h"
#include "woxc_blob.h"

namespace {

bool ReadWhole(const char* path, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool WriteSeed(const std::string& path, char first, const std::string& blob) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fputc(first, f) != EOF && fwrite(blob.data(), 1, blob.size(), f) == blob.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <blob> <seed prefix>\n", argv[0]);
    return 2;
  }
  std::string blob;
  // The same region the target scrambles: after the header and the
  // scrambler's own 8 bytes, up to the 4-byte check at the end.
  const size_t start = WOXC_BLOB_HEADER_SIZE + 8;
  if (!ReadWhole(argv[1], &blob) || blob.size() <= start + 4) {
    fprintf(stderr, "%s: no blob in %s\n", argv[0], argv[1]);
    return 1;
  }
  std::string plain = blob;
  woxx_blob::Scrambler s;
  s.UnscrambleInPlace(reinterpret_cast<uint8_t*>(plain.data()) + start, plain.size() - 4 - start);
  const std::string prefix = argv[2];
  if (!WriteSeed(prefix + "_stored", 0, blob) || !WriteSeed(prefix + "_plain", 1, plain)) {
    fprintf(stderr, "%s: can't write the seeds %s_*\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
