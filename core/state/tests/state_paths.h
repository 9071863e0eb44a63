// Helpers of the state tests: the fixed files under the variable-data root.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "zorb_prefix.h"

inline std::string WorkDir() { return ZORBPrefix::GetInstance()->GetWorkDir(); }

// mkdir -p of the staged work directory.
inline void MakeWorkDir() {
  std::string dir = WorkDir();
  for (size_t pos = 1; (pos = dir.find('/', pos)) != std::string::npos; ++pos)
    mkdir(dir.substr(0, pos).c_str(), 0755);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Puts a file's previous contents (or absence) back when the test ends.
class FileRestorer {
 public:
  explicit FileRestorer(std::string path) : path_(std::move(path)) {
    struct stat st;
    existed_ = lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (existed_) saved_ = ReadAll(path_);
  }
  ~FileRestorer() {
    unlink(path_.c_str());
    if (existed_) WriteAll(path_, saved_);
  }

 private:
  std::string path_;
  bool existed_ = false;
  std::string saved_;
};
