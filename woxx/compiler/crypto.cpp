// The input chain of encrypted rule documents: "Salted__", a 16-byte salt,
// then AES-256-CBC with key and IV from PBKDF2-HMAC-SHA512 (1000 rounds)
// over the built-in password.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "woxc_compiler.h"

// With raw nonzero, the file BIO is returned without reading anything. Otherwise the 8-byte magic
// and 16-byte salt are consumed, and key and IV bytes are derived together and then split. The
// chain returned is a buffer over decryption over the file. The caller frees it with
// woxc_crypto_cleanup, which leaves the FILE open because of BIO_NOCLOSE.
extern "C" BIO* woxc_crypto_setup(FILE* in, int raw) {
  BIO* file = BIO_new_fp(in, BIO_NOCLOSE);
  if (!file) return nullptr;
  if (raw) return file;
  unsigned char magic[8], salt[16];
  if (BIO_read(file, magic, sizeof magic) != sizeof magic || BIO_read(file, salt, sizeof salt) != sizeof salt) {
    fputs("Error reading salt from encrypted input file", stderr);
    BIO_free_all(file);
    return nullptr;
  }
  if (memcmp(magic, "Salted__", sizeof magic) != 0) {
    fputs("Error reading salt from encrypted input file - invalid magic number", stderr);
    BIO_free_all(file);
    return nullptr;
  }
  const EVP_CIPHER* cipher = EVP_get_cipherbyname("aes-256-cbc");
  const EVP_MD* md = EVP_get_digestbyname("sha512");
  if (!cipher || !md) {
    fputs("ssl setup failed: md5 not found\n", stderr);
    BIO_free_all(file);
    return nullptr;
  }
  const int keylen = EVP_CIPHER_get_key_length(cipher);
  const int ivlen = EVP_CIPHER_get_iv_length(cipher);
  unsigned char kiv[64];
  BIO* chain = file;
  // For AES-256-CBC this derives 32 key bytes followed by 16 IV bytes, 48 in all, which fits the
  // 64-byte buffer.
  if (keylen + ivlen > static_cast<int>(sizeof kiv) ||
      PKCS5_PBKDF2_HMAC(WOXC_INPUT_PASSWORD, WOXC_INPUT_PASSWORD_LEN, salt, sizeof salt, 1000, md, keylen + ivlen,
                        kiv) != 1) {
    fputs("ssl setup failed: md5 not found\n", stderr);
    BIO_free_all(file);
    return nullptr;
  }
  if (keylen > 0) {
    BIO* dec = BIO_new(BIO_f_cipher());
    // The final 0 selects decryption.
    if (!dec || BIO_set_cipher(dec, cipher, kiv, kiv + keylen, 0) != 1) {
      OPENSSL_cleanse(kiv, sizeof kiv);
      BIO_free(dec);
      BIO_free_all(file);
      return nullptr;
    }
    chain = BIO_push(dec, chain);
  }
  OPENSSL_cleanse(kiv, sizeof kiv);
  BIO* buf = BIO_new(BIO_f_buffer());
  if (!buf) {
    BIO_free_all(chain);
    return nullptr;
  }
  return BIO_push(buf, chain);
}

extern "C" void woxc_crypto_cleanup(BIO* chain) { BIO_free_all(chain); }

extern "C" int woxc_crypto_ok(BIO* chain) {
  BIO* c = BIO_find_type(chain, BIO_TYPE_CIPHER);
  // A chain with no cipher BIO, as with raw input, always passes. Otherwise the cipher BIO's
  // status is returned, and after the end of input it reflects the padding check.
  return c == nullptr || BIO_get_cipher_status(c) == 1;
}
