// The quarantine backup file: an `openssl enc -aes-256-cbc -pbkdf2` file
// ("Salted__", 8-byte salt, PBKDF2-HMAC-SHA256 with 10000 iterations giving
// key and IV) whose plaintext is a text header and then the original bytes.
#pragma once

#include <string>
#include <string_view>

#include "brenx.h"

namespace brenx {

inline constexpr char kBackupPassphrase[] = "brenx-quarantine-2026";
inline constexpr int kBackupIterations = 10000;
inline constexpr size_t kMaxBackupHeader = 16 * 1024;

// "BRENX-BACKUP 1\npath ...\nsize ...\nmode ...\nuid ...\ngid ...\nsha256 ...\n\n"
std::string FormatBackupHeader(const VSBackupInfo& info);

// 1 with *info and *header_len when text starts with a whole valid header,
// 0 when more bytes are needed (and could still make one), VS_RC_BAD_FORMAT.
int ParseBackupHeader(std::string_view text, VSBackupInfo* info, size_t* header_len);

}  // namespace brenx
