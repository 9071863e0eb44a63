// Secrets of the global configuration at rest: stored as "$crypto$" + hex of
// the framework's sealed form (key slot 2), applied in plain.
//
// The secrets, in this order: every proxy's "psw", "databaseKey",
// "yeltHardcodeDeviceKey", "yeltDeviceKey", "yeltServerKey",
// "agentHardenPassword". Only present ones are touched, so a secret the agent
// left out stays absent; a proxy password and agentHardenPassword only when
// not empty.
#pragma once

#include <stddef.h>

#include <iosfwd>

#include "am_global_config.h"

namespace cmd {

// The prefix of a stored secret.
constexpr const char* kSecretMarker = "$crypto$";

// Replaces each secret by its stored form. False (logged) at the first one
// that cannot be enciphered; the object must then not be stored.
bool EncipherSecrets(WoxaPluginAm::CAmGlobalConfig& config);

// Replaces each stored secret by its plain value. One that cannot be
// deciphered is logged and keeps its stored text; values without the marker
// are left as they are.
void DecipherSecrets(WoxaPluginAm::CAmGlobalConfig& config);

// Test hook: the enciphering operation (the framework's
// Crypt_SymmKeyOp_and_Cleanse when NULL), so tests can make it fail.
using SecretCipher = bool (*)(void* data, size_t length, std::ostream& out, bool encrypt, bool hexText, int keySlot);
void internal_set_secret_cipher_for_test(SecretCipher cipher);

}  // namespace cmd
