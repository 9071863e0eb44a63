/*
 * Wraps an OpenSSL EVP_PKEY in CEvpPkey, which frees one reference when destroyed, and exposes it
 * to Lua through SLB3 as a class whose publicPem, type and bits methods take the key from argument
 * 1. PushOwned registers the class before it pushes, so callers need no separate registration
 * step. The thread setup and shutdown calls only move a counter.
 */
#include "woxa_core/ssl_util.h"

#include <lua.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <slb3/slb3.h>

#include <atomic>
#include <memory>

namespace WoxaCore {
namespace {

std::atomic<int> g_setups{0};

CEvpPkey* Self(lua_State* L) { return SLB3::Check<CEvpPkey>(L, 1, CEvpPkey::kLuaClass); }

int KeyPublicPem(lua_State* L) {
  const std::string pem = Self(L)->PublicPem();
  // PublicPem returns an empty string on any failure, and Lua sees that as nil.
  if (pem.empty()) return lua_pushnil(L), 1;
  lua_pushlstring(L, pem.data(), pem.size());
  return 1;
}

int KeyType(lua_State* L) {
  const char* name = EVP_PKEY_get0_type_name(Self(L)->get());
  lua_pushstring(L, name ? name : "unknown");
  return 1;
}

int KeyBits(lua_State* L) {
  lua_pushinteger(L, EVP_PKEY_get_bits(Self(L)->get()));
  return 1;
}

const luaL_Reg kMethods[] = {
    {"publicPem", KeyPublicPem}, {"type", KeyType}, {"bits", KeyBits}, {nullptr, nullptr}};

}  // namespace

bool OpenSSLThreadSetup() {
  ++g_setups;
  return true;
}

void OpenSSLThreadShutdown() {
  if (g_setups > 0) --g_setups;
}

CEvpPkey* CEvpPkey::FromEVP_PKEY(EVP_PKEY* key, bool upRef) {
  if (!key) return nullptr;
  // Without upRef the new object takes over the caller's reference. With upRef the caller keeps
  // its own, because the destructor frees exactly one.
  if (upRef) EVP_PKEY_up_ref(key);
  return new CEvpPkey(key);
}

CEvpPkey::~CEvpPkey() { EVP_PKEY_free(key_); }

std::string CEvpPkey::PublicPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_) != 1) return std::string();
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string();
}

void CEvpPkey::RegisterLuaClass(lua_State* L) { SLB3::EnsureClass(L, kLuaClass, kMethods); }

void CEvpPkey::PushOwned(lua_State* L, CEvpPkey* key) {
  RegisterLuaClass(L);
  SLB3::PushOwned(L, kLuaClass, key);
}

}  // namespace WoxaCore
