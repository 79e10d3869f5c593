// Diffie-Hellman groups by name, and the per-group pre-computation list.
//
// A group is found by its exact name in ktDhGroupTable; its p and g are
// big-endian byte strings. "ktz512" is the default group wherever a caller
// names none. Its bytes are a wire and file constant that peers compute in:
// p is 511 bits and composite and g is larger than p, so it gives no secrecy,
// and it is only ever used with plain modular exponentiation (BN_mod_exp
// reduces g first), never with a library's DH checks.
#ifndef ZARIC_PKI_KEYS_DH_PARAMS_H
#define ZARIC_PKI_KEYS_DH_PARAMS_H

#include <openssl/bn.h>

#include <cstdint>

#include "platform/base/owners.h"

// One built-in group.
struct ktDhGroup {
  const char *name;
  int exponent_bits;  // the default private-exponent length
  const uint8_t *p;   // big-endian
  int p_len;
  const uint8_t *g;  // big-endian
  int g_len;
  int group_number;  // the IKE group number of the MODP groups, 0 for others
};

// ktDhGroupTable: "isakmp" (RFC 2409 768-bit MODP), "isakmp1024" (RFC 2409
// 1024-bit), "isakmp1536" (RFC 3526 group 5), "group14" (RFC 3526 2048-bit),
// "skip512", "skip1024" and "ktz512", in that order; ktDhGroupCount rows.
extern const ktDhGroup ktDhGroupTable[];
extern const int ktDhGroupCount;

// The name of the default group.
inline constexpr const char kDhDefaultGroup[] = "ktz512";

// ktDhParams_imp: a group looked up by name. The p and g bytes are the
// table's own (constant for the life of the process), the name is an owned
// copy.
class ktDhParams_imp {
 public:
  // Looks |name| up under the process-wide DH-parameters lock. |bits| is the
  // private-exponent length; 0 takes the group's default. An unknown or NULL
  // name leaves the object invalid.
  ktDhParams_imp(const char *name, int bits) noexcept;
  ktDhParams_imp(const ktDhParams_imp &) = delete;
  ktDhParams_imp &operator=(const ktDhParams_imp &) = delete;
  ~ktDhParams_imp() = default;

  const uint8_t *p = nullptr;
  const uint8_t *g = nullptr;
  int p_len = 0;
  int g_len = 0;
  int exponent_bits = 0;
  int valid = 0;
  zaric::UniqueFree<char> name;
};

// ktDhParams: the handle of a ktDhParams_imp, which it owns (not reference
// counted). The accessors give 0 / NULL when the implementation could not be
// allocated.
class ktDhParams {
 public:
  ktDhParams(const char *name, int bits) noexcept;
  ktDhParams(const ktDhParams &) = delete;
  ktDhParams &operator=(const ktDhParams &) = delete;
  ~ktDhParams();

  const uint8_t *P() const noexcept;
  const uint8_t *G() const noexcept;
  int PLen() const noexcept;
  int GLen() const noexcept;
  // ExponentBytes: (bits + 7) / 8.
  int ExponentBytes() const noexcept;
  // IsValid: 1 when the name was found.
  int IsValid() const noexcept;
  // Name: the copy of the name, NULL for an invalid group.
  const char *Name() const noexcept;

 private:
  ktDhParams_imp *imp_;
};

// ktDhParams_ToBN stores new numbers for p and g of group |name| in |p_out|
// and |g_out|, which the caller frees (BN_free): 0, or -1 when an out pointer
// is NULL, the name is unknown or memory runs out (nothing is stored then).
int ktDhParams_ToBN(const char *name, BIGNUM **p_out, BIGNUM **g_out) noexcept;

// DHPreC: a pre-computation for one group, for exponents of up to |rows|
// bytes. table[i * 256 + b] holds g^(b * 256^i) mod p in the Montgomery form
// of |mont|; |one| is the Montgomery form of 1. The record owns everything it
// points to and frees it on delete; it is shared through |refcount|
// (qvSavePC, qvFreePC), which starts at 1, the creator's reference.
struct DHPreC {
  DHPreC() noexcept = default;
  DHPreC(const DHPreC &) = delete;
  DHPreC &operator=(const DHPreC &) = delete;
  ~DHPreC();

  // Exp computes y = g^x mod p from the table for an exponent of |x_bytes|
  // bytes: true, or false when the record is not ready, covers fewer than
  // |x_bytes| rows, or the arithmetic fails (|y| is unspecified then). Safe on
  // several threads at once: the record is only read.
  bool Exp(BIGNUM *y, const BIGNUM *x, int x_bytes) const noexcept;

  int rows = 0;
  BIGNUM **table = nullptr;  // rows * 256 numbers
  BN_MONT_CTX *mont = nullptr;
  int ready = 0;
  BIGNUM *one = nullptr;
  int refcount = 1;
};

// qvSavePC takes one more reference on |pc|; qvFreePC drops one and deletes
// the record when the count falls to 0 or below. Both change the count under
// the list lock and ignore NULL.
void qvSavePC(DHPreC *pc) noexcept;
void qvFreePC(DHPreC *pc) noexcept;

// DHPreCList: the process-wide list of pre-computations by group name. Nothing
// in the system fills it, so every key takes the plain exponentiation path;
// the lookup and the table path are kept for groups that may be given one.
class DHPreCList {
 public:
  // DhPreC_Bygroup returns the first entry named exactly |name| with a
  // reference taken for the caller (release it with qvFreePC), or NULL for a
  // NULL or empty name or no entry.
  static DHPreC *DhPreC_Bygroup(const char *name) noexcept;

  // Install appends an entry, taking over the caller's reference on |pc|:
  // 0, or -1 for a NULL argument or when memory runs out (the reference is
  // dropped then). The system never calls it; tests use it to give a group a
  // pre-computation.
  static int Install(const char *name, DHPreC *pc) noexcept;

  // Destroy drops every entry's reference and name. It runs at process exit;
  // tests call it to empty the list again.
  static void Destroy() noexcept;
};

#endif  // ZARIC_PKI_KEYS_DH_PARAMS_H
