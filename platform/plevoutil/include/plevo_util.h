// libzorb_utilPlevo: the prevalence utility library; only its version is asked.
#pragma once

#include <cstddef>
#include <string>

class PlevoUtil {
 public:
  // The one instance; never NULL, never freed.
  static PlevoUtil* GetInstance();
  // "major.minor.build" of this library; true when given. The char form
  // writes at most size bytes with the terminator and fails when it does
  // not fit.
  bool GetVersion(std::string& version) const;
  bool GetVersion(char* version, size_t size) const;

  PlevoUtil(const PlevoUtil&) = delete;
  PlevoUtil& operator=(const PlevoUtil&) = delete;

 private:
  PlevoUtil() = default;
};
