// Test helper: a file's bytes or its lines, empty when it cannot be read;
// a file written whole; a directory's names.
#pragma once

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines without their '\n'.
inline std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Writes `text` as the whole file; false when it cannot.
inline bool WriteText(const std::filesystem::path& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool whole = fputs(text.c_str(), f) >= 0;
  return fclose(f) == 0 && whole;
}

// The names in `dir`, sorted.
inline std::vector<std::string> SortedNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
