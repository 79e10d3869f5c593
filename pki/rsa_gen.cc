/*
 * qvRSA_Generate ignores both arguments and always returns a null RSA pointer.
 */
#include "pki/rsa_gen.h"

RSA *qvRSA_Generate(int, unsigned long) noexcept { return nullptr; }
