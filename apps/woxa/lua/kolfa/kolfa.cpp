// The Lua module "kolfa": plain forms of protected blocks, and private keys
// whose pass phrase travels as a protected block in the same PEM text.
#include "fp.h"

#include <lua.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <slb3/slb3.h>
#include <woxa_core/ssl_util.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

// Gives luaopen_kolfa C linkage and default symbol visibility so that Lua's loader can find it by
// name even when the library's other symbols are hidden.
#define KOLFA_EXPORT extern "C" __attribute__((visibility("default")))

namespace MigratePreQen {

// PEM label of the block that carries the protected pass phrase; GetPrivateKey compares each
// block's name against it.
const char* GetVendorPemHeader() { return "QX PARAMETERS"; }

namespace {

// State passed through OpenSSL's opaque callback pointer: GetPrivateKey fills data and length, and
// reads called and flag back after the key read.
struct PassPhraseContext {
  // Set to 1 whenever OpenSSL asks for a pass phrase, even if none can be supplied.
  unsigned char called = 0;
  // 1 when KX_N_Choose_K_Decrypt reported a nonzero flag while unprotecting the vendor block.
  unsigned char flag = 0;
  unsigned char* data = nullptr;  // protected pass phrase, or null
  long length = 0;
};

// Pass-phrase callback for PEM_read_bio_PrivateKey: returns the number of bytes written to buf,
// and a return of 0 makes OpenSSL fail the key read.
int PassPhraseCallback(char* buf, int size, int, void* u) {
  auto* ctx = static_cast<PassPhraseContext*>(u);
  if (!ctx) return 0;
  ctx->called = 1;
  // Without a vendor block there is nothing to unprotect: the key needs a
  // pass phrase we do not have.
  if (!ctx->data || ctx->length <= 0) return 0;
  // The decryptor takes the protected length in len and leaves the plain length there, which then
  // sizes both the copy and the wipe.
  uint32_t len = uint32_t(ctx->length);
  int32_t flag = 0;
  unsigned char* plain = KX_N_Choose_K_Decrypt(ctx->data, &len, &flag);
  ctx->flag = flag != 0;
  if (!plain) return 0;
  // The pass phrase is cut to OpenSSL's buffer size, and the plain copy is wiped before it is
  // freed.
  const int n = std::min(size, int(len));
  std::memcpy(buf, plain, size_t(n));
  OPENSSL_cleanse(plain, len);
  std::free(plain);
  return n;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

// Finds the first vendor block, then rereads the whole text for a private key, unprotecting that
// block's pass phrase when OpenSSL asks for one. When non-null, called and flag receive the
// callback's outcome even if no key results.
WoxaCore::CEvpPkey* GetPrivateKey(const char* pem, size_t length, unsigned char* called,
                                  unsigned char* flag) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, int(length)));
  if (!bio) return nullptr;
  ERR_clear_error();
  PassPhraseContext ctx;
  bool refused = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Stops at the end of the text or at the first unreadable block; the error this leaves queued
    // is cleared below once a key has been read.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    const bool vendor = std::strcmp(name, GetVendorPemHeader()) == 0;
    if (vendor) {
      static const char kVersion[] = "Version: ";
      // A header starting "Version: " followed by anything but '1' refuses the key outright; a
      // header without that prefix is accepted.
      if (std::strncmp(header, kVersion, sizeof kVersion - 1) == 0 &&
          header[sizeof kVersion - 1] != '1')
        refused = true;
      else {
        ctx.data = data;
        ctx.length = len;
        // Clearing data hands the buffer to ctx so the cleanup below skips it; ctx.data is wiped
        // and freed once the key read is over.
        data = nullptr;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data) {
      OPENSSL_cleanse(data, size_t(len));
      OPENSSL_free(data);
    }
    // Only the first vendor block is used; blocks after it are never read.
    if (vendor) break;
  }
  EVP_PKEY* key = nullptr;
  if (!refused) {
    // Rewinds the memory BIO so that the key block is found even when it comes before the vendor
    // block.
    BIO_reset(bio.get());
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, PassPhraseCallback, &ctx);
  }
  if (called) *called = ctx.called;
  if (flag) *flag = ctx.flag;
  if (ctx.data) {
    OPENSSL_cleanse(ctx.data, size_t(ctx.length));
    OPENSSL_free(ctx.data);
  }
  // Errors queued by the scan are cleared only on success, so a failed read keeps its reasons.
  if (key) ERR_clear_error();
  return WoxaCore::CEvpPkey::FromEVP_PKEY(key, false);
}

}  // namespace MigratePreQen

namespace {

// Lua read(data): returns the plain bytes and the flag as a boolean, or a single nil when the data
// is longer than 32 bits can express or cannot be unprotected.
int L_read(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_argerror(L, 1, "Binary data expected");
  size_t len = 0;
  const char* data = lua_tolstring(L, 1, &len);
  if (len > UINT32_MAX) return lua_pushnil(L), 1;
  uint32_t n = uint32_t(len);
  int32_t flag = 0;
  unsigned char* plain = KX_N_Choose_K_Decrypt(reinterpret_cast<const unsigned char*>(data), &n, &flag);
  if (!plain) return lua_pushnil(L), 1;
  lua_pushlstring(L, reinterpret_cast<char*>(plain), n);
  std::free(plain);
  lua_pushboolean(L, flag != 0);
  return 2;
}

// Lua getpkey(pem): returns the key, whether a pass phrase was asked for, and the decryptor's
// flag; returns a single nil when no key is read.
int L_getpkey(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_argerror(L, 1, "PEM-encoded private key expected");
  size_t len = 0;
  const char* pem = lua_tolstring(L, 1, &len);
  unsigned char called = 0, flag = 0;
  WoxaCore::CEvpPkey* key = MigratePreQen::GetPrivateKey(pem, len, &called, &flag);
  if (!key) return lua_pushnil(L), 1;
  WoxaCore::CEvpPkey::PushOwned(L, key);
  lua_pushboolean(L, called);
  lua_pushboolean(L, flag);
  return 3;
}

// Only read goes into the module table; getpkey is registered separately under "SLB.kolfa" when
// the module loads.
const luaL_Reg kFunctions[] = {{"read", L_read}, {nullptr, nullptr}};

}  // namespace

KOLFA_EXPORT int luaopen_kolfa(lua_State* L) {
  // Raises a Lua error when the module was built against a Lua core different from the one running
  // it.
  luaL_checkversion(L);
  SLB3::RegisterFunction(L, "SLB.kolfa", "getpkey", L_getpkey);
  luaL_newlib(L, kFunctions);
  return 1;
}
