/*
 * Sets up OpenSSL for the daemon and tears it down: library strings and algorithms are loaded,
 * providers and the configuration come from the install's lib directory, and FIPS properties are
 * switched on on request.
 */
#include "crypto_setup.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <string>

#include "zorb_ctx.h"
#include "zorb_log.h"
#include "zorb_prefix.h"

namespace {

void crypto_at_exit_cb() { ZORB_LOG(2, "[OSSL] ATEXIT callback executed"); }

constexpr uint64_t kCryptoInitFlags = OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                      OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT;
constexpr uint64_t kSslInitFlags = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG;
static_assert(kCryptoInitFlags == 0x8000e);
static_assert(kSslInitFlags == 0x200080);

}  // namespace

void crypto_init(bool fips) {
  OPENSSL_init_crypto(kCryptoInitFlags, nullptr);
  OPENSSL_init_ssl(kSslInitFlags, nullptr);
  // OPENSSL_INIT_NO_ATEXIT keeps OpenSSL from cleaning up by itself at exit, so crypto_term must
  // call OPENSSL_cleanup, and this callback, which only logs, runs then.
  OPENSSL_atexit(crypto_at_exit_cb);

  const std::string lib_dir = ZORBPrefix::GetInstance()->GetLibDir();
  OSSL_PROVIDER_set_default_search_path(nullptr, lib_dir.c_str());
  // The file name is appended with no separator, so the lib directory is expected to end in one.
  const std::string cnf = lib_dir + (fips ? "openssl-fips.cnf" : "openssl-default.cnf");
  if (!OSSL_LIB_CTX_load_config(nullptr, cnf.c_str()))
    ZORB_LOG(2, "[OSSL] OSSL_LIB_CTX_load_config(%s) failed", cnf.c_str());
  if (fips) {
    // Turned on even when the configuration failed to load.
    EVP_default_properties_enable_fips(nullptr, 1);
    zorb_fips_mode_on = 1;
  }
  ZORB_LOG(2, "[OSSL] fips_mode=%d", zorb_fips_mode_on);
  for (const char* name : {"base", "default", "fips"})
    ZORB_LOG(2, "[OSSL] OSSL_PROVIDER_available(%s)=%d", name, OSSL_PROVIDER_available(nullptr, name));
}

void crypto_term() {
  ZORB_LOG(2, "[OSSL] cleanup doing");
  OPENSSL_cleanup();
  ZORB_LOG(2, "[OSSL] cleanup done");
}
