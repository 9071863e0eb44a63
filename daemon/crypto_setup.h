// OpenSSL 3 set-up of the daemon: strings, ciphers and digests loaded, the
// provider search path and the configuration file taken from the install's
// lib directory ("openssl-fips.cnf" in FIPS mode, else "openssl-default.cnf").
// A configuration that fails to load is logged and start-up goes on; in FIPS
// mode the default properties then ask for FIPS implementations, so whatever
// the loaded providers cannot serve fails later where it is used.
#pragma once

// Sets zorb_fips_mode_on when fips is true. Logs its "[OSSL]" lines.
void crypto_init(bool fips);
// OPENSSL_cleanup between "[OSSL] cleanup doing" and "[OSSL] cleanup done".
void crypto_term();
