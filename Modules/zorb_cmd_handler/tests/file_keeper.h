// Test helper: puts a file back as it was (or removes it) when the scope
// ends, for tests whose code under test rewrites a file outside their scratch
// directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "file_text.h"

class FileKeeper {
 public:
  explicit FileKeeper(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    if (in) content_ = ReadFile(path_);
  }
  ~FileKeeper() {
    if (content_)
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << *content_;
    else
      std::filesystem::remove(path_);
  }
  FileKeeper(const FileKeeper&) = delete;
  FileKeeper& operator=(const FileKeeper&) = delete;

 private:
  std::string path_;
  std::optional<std::string> content_;
};
