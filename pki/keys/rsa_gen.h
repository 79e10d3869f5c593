// RSA key generation: an X9.31 prime pair with 101-bit auxiliary primes and a
// Miller-Rabin plus Lucas test of every candidate, or, for a public exponent
// of 0, random primes and a random large public exponent.
#ifndef ZARIC_PKI_KEYS_RSA_GEN_H
#define ZARIC_PKI_KEYS_RSA_GEN_H

#include <openssl/types.h>

// qvRSA_Generate returns a new RSA key (n, e, d, p, q and the three CRT
// values) of about |bits| bits with public exponent |e|, or, for e = 0, with
// a random public exponent of 8 * ((bits + 7) / 8) + 2 bits. NULL when the
// generation fails. The caller frees the key with RSA_free. Working numbers
// are per call: generations may run on several threads at once.
RSA *qvRSA_Generate(int bits, unsigned long e) noexcept;

#endif  // ZARIC_PKI_KEYS_RSA_GEN_H
