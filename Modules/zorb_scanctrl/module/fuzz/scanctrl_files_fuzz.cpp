// Feeds any bytes as "./dt.ini", as a Wardlyn list file and as
// "engines.xml" to the module's readers of those files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "scanctrl_datatype.h"
#include "scanctrl_internal.h"

namespace {

std::string Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/scanctrl_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    zorb_log_mask = 0;
    return chdir(Dir().c_str()) == 0;
  }();
  (void)once;
  Write("dt.ini", data, size);
  InitDataTypeTable("dt.ini");
  FindDataTypeRow(4045, 1);
  ResetDataTypeTable();

  Write("list.dat", data, size);
  VSCTYPE h = 0;
  if (VSInit(0, "ZRB", 0, &h) == 0) {
    load_duzizi_vezozoz_list(h, "list.dat", 1);
    VSQuit(h);
  }

  Write("engines.xml", data, size);
  SetScanEngineVersion("1.000.1");
  WriteEngineVersions();
  return 0;
}
