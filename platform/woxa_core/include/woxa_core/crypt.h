// Symmetric enciphering of configuration secrets.
//
// AES-256-GCM with a fresh random 96-bit IV per call. Output (raw bytes):
//   byte 0      format version, 1
//   byte 1      key slot
//   bytes 2-13  IV
//   then        ciphertext (as long as the plain text)
//   last 16     GCM tag over the ciphertext, authenticating bytes 0-1 too
// Deciphering checks the tag: a wrong key slot, a changed byte or a cut
// input is refused and nothing is written.
#pragma once

#include <cstddef>
#include <iosfwd>

namespace WoxaCore {

// Key slots. Slot 2 holds the key of stored configuration secrets.
enum CryptKeySlot : int {
  kCryptSlotAgent = 1,
  kCryptSlotConfigSecrets = 2,
};

// Enciphers (encrypt true) or deciphers (false) length bytes of data with
// the key of keySlot and writes the result to out. hexText: the enciphered
// form is hex text (written when enciphering, expected when deciphering)
// instead of raw bytes. Returns true on success; on failure nothing is
// written.
bool Crypt_SymmKeyOp(const void* data, size_t length, std::ostream& out, bool encrypt,
                     bool hexText, int keySlot);

// As Crypt_SymmKeyOp, then wipes the length bytes of data (also on failure):
// the caller's copy of a plain secret does not outlive the call.
bool Crypt_SymmKeyOp_and_Cleanse(void* data, size_t length, std::ostream& out, bool encrypt,
                                 bool hexText, int keySlot);

}  // namespace WoxaCore
