// Ordering a set of certificates into a chain, leaf to root, for the chain
// fixing and the validation that take peers' certificates in any order.
#ifndef ZARIC_PKI_CERTS_CERTS_SORT_H
#define ZARIC_PKI_CERTS_CERTS_SORT_H

#include "pki/certs/certs.h"

// ktCerts_Sort appends to |out| the certificates of |set| ordered from the
// leaf to the root, each with a new reference: 0. The leaf is the first
// certificate (in index order) that issued no other certificate of the
// set; each next one is the issuer of the one before it among those not
// yet taken, found by the authority key identifier (key identifier, else
// issuer name and serial) when the certificate has one and the environment
// variable DONT_USE_AUTHKID is not set, otherwise by issuer DN. Taking
// stops when no issuer is found, so certificates off the leaf's path are
// left out. -1, with nothing appended, for a NULL or empty set, a NULL
// |out|, or a set in which every certificate issued another ("ktCerts_Sort:
// Circualr? " to the debug log).
int ktCerts_Sort(const ktCerts *set, ktCerts *out) noexcept;

#endif  // ZARIC_PKI_CERTS_CERTS_SORT_H
