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

std::string Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/scanctrl_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    zorb_log_mask = 0;
    return chdir(Dir().c_str()) == 0;
  }();
  (void)once;
  WriteFuzzFile("dt.ini", data, size);
  InitDataTypeTable("dt.ini");
  FindDataTypeRow(4045, 1);
  ResetDataTypeTable();

  WriteFuzzFile("list.dat", data, size);
  VSCTYPE h = 0;
  if (VSInit(0, "ZRB", 0, &h) == 0) {
    load_duzizi_vezozoz_list(h, "list.dat", 1);
    VSQuit(h);
  }

  WriteFuzzFile("engines.xml", data, size);
  SetScanEngineVersion("1.000.1");
  WriteEngineVersions();
  return 0;
}
