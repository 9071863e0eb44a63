// The directory the downloaded bloom-filter patterns live in, held open:
// every write, rename and removal goes through its descriptor, so a
// directory swapped under its name meanwhile is never written or cleared.
#pragma once

#include <stdint.h>

#include <string>

class PatternDir {
 public:
  explicit PatternDir(const std::string& path);
  ~PatternDir();
  PatternDir(const PatternDir&) = delete;
  PatternDir& operator=(const PatternDir&) = delete;

  // Writes body as nubra_bloom.<version>, replaced whole (zorb_file_replace.h).
  bool Put(uint32_t version, const std::string& body) const;
  // Removes every regular file named exactly nubra_bloom.<n> but version's,
  // and the temporaries a killed download left of any nubra_bloom.<n>
  // (updates are serialised: none is being written). Other names are left
  // alone.
  void RemoveAllBut(uint32_t version) const;

  // The version a name holds: nubra_bloom.<n> with n decimal, no leading
  // zero, within 32 bits. False for every other name.
  static bool VersionOf(const char* name, uint32_t& version);

 private:
  int fd_ = -1;
};
