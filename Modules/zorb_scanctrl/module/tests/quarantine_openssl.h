// A quarantine backup read back by the openssl tool, with the parameters
// the engine documents for its ".qtn" files.
#pragma once

#include <filesystem>
#include <string>

#include "command_output.h"

namespace qtn_test {

// The plaintext (the engine's header, an empty line, the original bytes).
inline std::string OpensslDecrypt(const std::filesystem::path& qtn_file) {
  return RunCommand("openssl enc -d -aes-256-cbc -pbkdf2 -pass pass:brenx-quarantine-2026 -in " +
                    ShellQuote(qtn_file.string()))
      .out;
}

// The original bytes of a plaintext: what follows the header's empty line.
inline std::string BackupBody(const std::string& plain) {
  const size_t end = plain.find("\n\n");
  return end == std::string::npos ? std::string() : plain.substr(end + 2);
}

}  // namespace qtn_test
