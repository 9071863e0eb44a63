// Writing fuzz input to a file for the readers under test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline void WriteFuzzFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(data, 1, size, f);
  fclose(f);
}
