// The fdb layer's source of randomness for temporary file names, shared with
// its tests so that they can make every name collide.
#ifndef ZARIC_PKI_CRL_FDB_INTERNAL_H
#define ZARIC_PKI_CRL_FDB_INTERNAL_H

#include <cstddef>

namespace zaric {

// FdbRandomFill fills |len| bytes at |out| with random bytes: true when all
// were filled, false when no randomness could be had.
using FdbRandomFill = bool (*)(unsigned char *out, size_t len);

// fdb_set_random_fill makes fdb_open_tmp draw the characters of its
// temporary names from |fill| (NULL puts getrandom(2) back) and returns the
// one it replaces. A test hook: it is a plain process-wide pointer, set while
// no other thread opens a temporary file.
FdbRandomFill fdb_set_random_fill(FdbRandomFill fill) noexcept;

}  // namespace zaric

#endif  // ZARIC_PKI_CRL_FDB_INTERNAL_H
