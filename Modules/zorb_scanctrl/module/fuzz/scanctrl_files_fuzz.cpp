// Feeds any bytes as "./dt.ini", as a Wardlyn list file and as
// "engines.xml" to the module's readers of those files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_files.h"
#include "scanctrl_datatype.h"
#include "scanctrl_internal.h"

namespace {

// Each run rewrites three files: in memory (/dev/shm) when there is one, since
// a disk file system flushes a truncated and rewritten file on close, which
// cost more than the readers under test.
std::string Dir() {
  static const std::string dir = [] {
    char in_memory[] = "/dev/shm/scanctrl_fuzz_XXXXXX";
    if (const char* made = mkdtemp(in_memory)) return std::string(made);
    char tmpl[] = "/tmp/scanctrl_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

// Larger files only repeat what the readers already do line by line.
constexpr size_t kMaxInput = 64 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine handle the list reader needs is made once: making it per input
  // cost more than the readers under test.
  static VSCTYPE engine = [] {
    zorb_log_mask = 0;
    if (chdir(Dir().c_str()) != 0) return VSCTYPE(0);
    VSCTYPE h = 0;
    return VSInit(0, "ZRB", 0, &h) == 0 ? h : VSCTYPE(0);
  }();
  if (size > kMaxInput) return 0;
  WriteFuzzFile("dt.ini", data, size);
  InitDataTypeTable("dt.ini");
  FindDataTypeRow(4045, 1);
  ResetDataTypeTable();

  // The list reader sizes its table from the count in the first four bytes
  // (big-endian, up to 2^20 entries of 48 bytes) before it reads an entry: a
  // count above the input's length is lowered to it, so each run costs what
  // its bytes can fill, not 48 MB.
  std::string list(reinterpret_cast<const char*>(data), size);
  if (size >= 4) {
    const uint32_t count = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    if (count > size) {
      const uint32_t lowered = uint32_t(size);
      for (int i = 0; i < 4; ++i) list[size_t(i)] = char(lowered >> (24 - 8 * i));
    }
  }
  WriteFuzzFile("list.dat", reinterpret_cast<const uint8_t*>(list.data()), list.size());
  if (engine) load_duzizi_vezozoz_list(engine, "list.dat", 1);

  WriteFuzzFile("engines.xml", data, size);
  SetScanEngineVersion("1.000.1");
  WriteEngineVersions();
  return 0;
}
