// Feeds any bytes to the quarantine store's readers of outside names and
// stored files: restore ids, delete paths, ".inf" contents, and a ".qtn" of
// the host machine that restore and delete then work on.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_files.h"
#include "scanctrl_quarantine.h"
#include "zorb_log.h"

namespace {

std::string restore_target;

// <tmp>/work is the working directory; the store is <tmp>/guests; restores
// go to <tmp>/restored (absolute: a restore walks the target's directories
// from "/"). In memory (/dev/shm) when there is one, since a disk file system
// flushes each rewritten file on close, which cost more than the code under test.
bool Enter() {
  char in_memory[] = "/dev/shm/scanctrl_qtn_fuzz_XXXXXX";
  char tmpl[] = "/tmp/scanctrl_qtn_fuzz_XXXXXX";
  const char* made = mkdtemp(in_memory);
  if (made == nullptr) made = mkdtemp(tmpl);
  if (made == nullptr) return false;
  const std::string work = std::string(made) + "/work";
  std::filesystem::create_directories(std::string(made) + "/guests/0000-0000-0000/quarantined");
  std::filesystem::create_directories(work);
  restore_target = std::string(made) + "/restored";
  return chdir(work.c_str()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    zorb_log_mask = 0;
    return Enter();
  }();
  if (!once) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string vm, id;
  quarantine_valid_id(text.c_str(), text.size());
  quarantine_valid_vm_id(text.c_str(), text.size());
  quarantine_parse_stem_path(text.c_str(), text.size(), &vm, &id);
  quarantine_inf_target(text.data(), text.size());

  // A stored item made of these bytes, restored (its ".inf" naming a file
  // inside the scratch tree) and deleted.
  const std::string stem = "../guests/0000-0000-0000/quarantined/fuzz01";
  WriteFuzzFile(stem + ".qtn", data, size);
  WriteFuzzFile(stem + ".inf", reinterpret_cast<const uint8_t*>(restore_target.c_str()), restore_target.size() + 1);
  restore_file("fuzz01");
  unlink(restore_target.c_str());
  delete_file(stem.c_str());
  return 0;
}
