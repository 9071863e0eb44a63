// OpenSSL helpers of the framework and the Lua key class "SLB.ssl.EvpPkey".
#pragma once

#include <openssl/evp.h>

#include <string>

struct lua_State;

namespace WoxaCore {

// OpenSSL 3 locks by itself; these keep the calls balanced and count them.
bool OpenSSLThreadSetup();
void OpenSSLThreadShutdown();

// An OpenSSL private (or public) key as Lua sees it. Methods (README.md):
// key:publicPem(), key:type(), key:bits().
class CEvpPkey {
 public:
  static constexpr const char* kLuaClass = "SLB.ssl.EvpPkey";
  // Wraps key. upRef false: takes over the caller's reference; true: takes
  // a reference of its own. Null for a null key.
  static CEvpPkey* FromEVP_PKEY(EVP_PKEY* key, bool upRef);
  ~CEvpPkey();
  CEvpPkey(const CEvpPkey&) = delete;
  CEvpPkey& operator=(const CEvpPkey&) = delete;

  EVP_PKEY* get() const { return key_; }
  // The public key as SubjectPublicKeyInfo PEM (what `openssl pkey -pubout`
  // writes); empty on failure.
  std::string PublicPem() const;

  // Makes the Lua class once per state.
  static void RegisterLuaClass(lua_State* L);
  // Hands the object to Lua, which destroys it when collected.
  static void PushOwned(lua_State* L, CEvpPkey* key);

 private:
  explicit CEvpPkey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

}  // namespace WoxaCore
