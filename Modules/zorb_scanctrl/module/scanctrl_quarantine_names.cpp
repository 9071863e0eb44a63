// Names that come from the agent (restore ids, delete paths) and from stored
// ".inf" files: only what the store itself makes is accepted, so no name
// leads outside a machine's quarantine directory.
#include <cstring>

#include "scanctrl_quarantine_files.h"

namespace {

// Tests ASCII letters and digits only, whatever the locale.
bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Accepts 1 to 47 characters from letters, digits, '-', '_' and '.', starting with a letter or
// digit. This rules out "." and ".." as ids. For example, "vm-01" passes and "../x" fails.
bool quarantine_valid_vm_id(const char* vm_id, size_t max_len) {
  if (vm_id == nullptr) return false;
  const size_t n = strnlen(vm_id, max_len);
  if (n == 0 || n > 47 || !Alnum(vm_id[0])) return false;
  for (size_t i = 0; i < n; ++i)
    if (!Alnum(vm_id[i]) && vm_id[i] != '-' && vm_id[i] != '_' && vm_id[i] != '.') return false;
  return true;
}

// Accepts 1 to 63 characters, all letters, digits or '_'. With no '.' or '/' allowed, an id can
// carry neither a suffix nor a path.
bool quarantine_valid_id(const char* id, size_t max_len) {
  if (id == nullptr) return false;
  const size_t n = strnlen(id, max_len);
  if (n == 0 || n > 63) return false;
  for (size_t i = 0; i < n; ++i)
    if (!Alnum(id[i]) && id[i] != '_') return false;
  return true;
}

// Accepts only "../guests/<vm>/quarantined/<id>" and writes the outputs only on success. For
// example, "../guests/vm1/quarantined/abc_1" gives vm "vm1" and id "abc_1", while "…/abc_1.qtn"
// fails because the id may not contain '.'.
bool quarantine_parse_stem_path(const char* path, size_t max_len, std::string* vm_id, std::string* id) {
  if (path == nullptr) return false;
  const std::string text(path, strnlen(path, max_len));
  const std::string prefix = std::string(qtn::kGuests) + "/";
  const std::string middle = "/quarantined/";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t vm_end = text.find('/', prefix.size());
  if (vm_end == std::string::npos || text.compare(vm_end, middle.size(), middle) != 0) return false;
  const std::string vm = text.substr(prefix.size(), vm_end - prefix.size());
  const std::string name = text.substr(vm_end + middle.size());
  if (!quarantine_valid_vm_id(vm.c_str(), vm.size()) || !quarantine_valid_id(name.c_str(), name.size()))
    return false;
  *vm_id = vm;
  *id = name;
  return true;
}

std::string quarantine_inf_target(const char* bytes, size_t size) {
  if (bytes == nullptr) return std::string();
  // The text stops at the first NUL or after kInfMax - 1 = 1023 bytes, whichever comes first.
  const size_t limit = size < qtn::kInfMax - 1 ? size : qtn::kInfMax - 1;
  return std::string(bytes, strnlen(bytes, limit));
}
