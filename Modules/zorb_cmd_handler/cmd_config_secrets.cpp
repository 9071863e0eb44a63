/*
 * Converts the secret fields of a global configuration between plain text and their stored form,
 * in place. SecretsOf builds a list of pointers into the configuration, one per proxy password and
 * then the five fixed fields. EncipherSecrets and DecipherSecrets each walk that list once.
 * Enciphering goes through the replaceable g_cipher, while deciphering always calls the
 * framework's Crypt_SymmKeyOp.
 */
#include "cmd_config_secrets.h"

#include <woxa_core/crypt.h>
#include <woxa_core/hex.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "zorb_log.h"

namespace cmd {

namespace {

using WoxaPluginAm::CAmGlobalConfig;

// One secret field: the object whose attribute-null flag tells whether the field is present, a
// pointer into that object, and the two log texts used when it fails.
struct Secret {
  WoxaCore::XMLObject* owner;
  wxString* value;
  bool only_when_not_empty;
  const char* encipher_failed;  // level 3
  const char* decipher_failed;  // level 3
};

std::vector<Secret> SecretsOf(CAmGlobalConfig& c) {
  std::vector<Secret> secrets;
  for (auto* proxy : c.proxyConfigurations.ChildrenAs<WoxaCore::CProxyConfiguration>())
    secrets.push_back({proxy, &proxy->psw, true, "[AMCMDIPC] encrypting psw failed", "[AMCMDIPC] could not decrypt psw"});
  secrets.push_back({&c, &c.databaseKey, false, "[AMCMDIPC] encrypting dbKey failed", "[AMCMDIPC] could not decrypt dbKey"});
  secrets.push_back({&c, &c.yeltHardcodeDeviceKey, false, "[AMCMDIPC] encrypting yeltHardcodeDeviceKey failed",
                     "[AMCMDIPC] could not decrypt yeltHardcodeDeviceKey"});
  secrets.push_back({&c, &c.yeltDeviceKey, false, "[AMCMDIPC] encrypting yeltDeviceKey failed",
                     "[AMCMDIPC] could not decrypt yeltDeviceKey"});
  secrets.push_back({&c, &c.yeltServerKey, false, "[AMCMDIPC] encrypting yeltServerKey failed",
                     "[AMCMDIPC] could not decrypt yeltServerKey"});
  secrets.push_back({&c, &c.agentHardenPassword, true, "[AMCMDIPC] encrypting agentHardenPassword failed",
                     "[AMCMDIPC] could not decrypt agentHardenPassword"});
  return secrets;
}

// A proxy password set to "" fails the second test, so it is never turned into a stored form of
// empty text.
bool Touched(const Secret& s) {
  return !s.owner->IsAttributeNull(s.value) && !(s.only_when_not_empty && s.value->empty());
}

// Atomic, so a test that stores a hook does not race request threads that load it.
std::atomic<SecretCipher> g_cipher{nullptr};

bool Encipher(const wxString& plain, wxString& stored) {
  std::string bytes = plain.utf8_string();
  std::ostringstream sealed;
  SecretCipher cipher = g_cipher.load();
  if (cipher == nullptr) cipher = WoxaCore::Crypt_SymmKeyOp_and_Cleanse;
  // The call wipes our copy of the plain bytes whatever it returns.
  if (!cipher(bytes.data(), bytes.size(), sealed, true, false, WoxaCore::kCryptSlotConfigSecrets)) return false;
  stored = wxString(kSecretMarker) + WoxaCore::toHexString(sealed.str());
  return true;
}

bool Decipher(const wxString& stored, wxString& plain) {
  std::string sealed;
  // Drops exactly the marker's length from the front; DecipherSecrets only calls this after
  // StartsWith has confirmed the marker.
  if (!WoxaCore::fromHexString(stored.Mid(wxStrlen(kSecretMarker)), sealed)) return false;
  std::ostringstream out;
  if (!WoxaCore::Crypt_SymmKeyOp(sealed.data(), sealed.size(), out, false, false, WoxaCore::kCryptSlotConfigSecrets))
    return false;
  const std::string bytes = out.str();
  plain = wxString::FromUTF8(bytes.data(), bytes.size());
  // Invalid UTF-8 comes back empty: not what was stored.
  return !(plain.empty() && !bytes.empty());
}

}  // namespace

void internal_set_secret_cipher_for_test(SecretCipher cipher) { g_cipher.store(cipher); }

bool EncipherSecrets(CAmGlobalConfig& config) {
  for (const Secret& s : SecretsOf(config)) {
    if (!Touched(s)) continue;
    wxString stored;
    if (!Encipher(*s.value, stored)) {
      ZORB_LOG(3, "%s", s.encipher_failed);
      // Secrets earlier in the list are already replaced, so the configuration is left partly
      // enciphered.
      return false;
    }
    *s.value = stored;
  }
  return true;
}

void DecipherSecrets(CAmGlobalConfig& config) {
  for (const Secret& s : SecretsOf(config)) {
    // A value without the marker counts as plain and is kept as it is.
    if (s.owner->IsAttributeNull(s.value) || !s.value->StartsWith(kSecretMarker)) continue;
    wxString plain;
    if (!Decipher(*s.value, plain)) {
      ZORB_LOG(3, "%s", s.decipher_failed);
      // The undecipherable value keeps its stored text, and the remaining secrets are still tried.
      continue;
    }
    *s.value = plain;
  }
}

}  // namespace cmd
