// The key-set field scrambler.
//
// A byte x scrambles to Q[x] - Q[previous x] (mod 256) and unscrambles
// through the running sum s of the scrambled bytes as P[s], where P is a
// permutation of 0-255 built from the key and Q its inverse.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "crypto/ktrand.h"
#include "crypto/pcode.h"
#include "crypto/qvcrypto_mt.h"
#include "platform/base/kt_util.h"
#include "platform/set/ktset.h"

namespace {

constexpr char kKeyAttr[] = "pcode";
// A set read from a file nests at most this deep; the walk goes no deeper.
constexpr int kMaxDepth = KtScope::kDepths;

struct PermutationCache {
  bool valid = false;
  uint8_t key[PCODE_KEY_LEN] = {};
  uint8_t p[256] = {};
  uint8_t q[256] = {};
};

// The last key's permutation. The crypto mutex "U_C_MTX" guards it while the
// process runs multithreaded; this lock guards it always.
std::mutex g_cache_mutex;
PermutationCache g_cache;
std::atomic<uint64_t> g_builds{0};

// The key bytes repeated through a working array of W cells; P starts as
// the identity, and each step i mixes the cell L ahead (read through P) into
// cell k and swaps P[i] with a cell from i to 255 that the mix picks.
void BuildPermutation(const uint8_t key[PCODE_KEY_LEN], uint8_t p[256]) {
  uint8_t work[zaric::kPcodeWork];
  for (int i = 0; i < zaric::kPcodeWork; ++i) {
    work[i] = key[i % PCODE_KEY_LEN];
  }
  for (int i = 0; i < 256; ++i) {
    p[i] = static_cast<uint8_t>(i);
  }
  int k = 0;
  for (int i = 0; i < 255; ++i) {
    uint8_t a = static_cast<uint8_t>(p[work[(k + zaric::kPcodeLag) % zaric::kPcodeWork]] + work[k]);
    work[k] = a;
    int j = 255 - a % (256 - i);
    std::swap(p[i], p[j]);
    k = (k + 1) % zaric::kPcodeWork;
  }
  kt_bzero(work, sizeof(work));
}

// GetKey reads the set's key, or draws a new one and stores it in the set.
bool GetKey(KtSet *set, uint8_t key[PCODE_KEY_LEN]) {
  if (ktobj_get_buf(set, kKeyAttr, key, PCODE_KEY_LEN) >= PCODE_KEY_LEN) {
    return true;
  }
  if (ktrand_bytes(key, PCODE_KEY_LEN) != 0) {
    return false;
  }
  ktobj_put_buf(set, kKeyAttr, key, PCODE_KEY_LEN);
  return true;
}

class Walker {
 public:
  Walker(const uint8_t *key, const char *const *names, int scramble)
      : key_(key), names_(names), scramble_(scramble) {}

  // Walks the children first, then transforms the node's named fields. A
  // node reached again (a tree may share nodes) is left alone: transforming
  // it twice would garble it.
  void walk(KtSet *node, int depth) {
    if (depth > kMaxDepth || !seen_.insert(node).second) {
      return;
    }
    KtSet **children = ktobj_getobj_list(node, nullptr);
    if (children != nullptr) {
      for (KtSet **child = children; *child != nullptr; ++child) {
        walk(*child, depth + 1);
      }
      free(children);
    }
    if (depth == 0 || names_ == nullptr) {
      return;
    }
    for (const char *const *name = names_; *name != nullptr; ++name) {
      transform_field(node, *name);
    }
  }

 private:
  // The whole field is transformed, whatever its length: the key files keep
  // stored TLS sessions in fields longer than 1024 bytes.
  void transform_field(KtSet *node, const char *name) {
    KtSet *value = ktobj_getobj(node, name, 0);
    if (value == nullptr || value->count() != 0) {
      // Missing, or a subtree rather than a byte buffer: nothing to do.
      return;
    }
    // The length counts one spare byte, so 1 means less than one whole byte
    // of hex text.
    int room = ktobj_get_buf_len(node, name);
    if (room <= 1) {
      return;
    }
    auto *bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(room)));
    if (bytes == nullptr) {
      return;
    }
    int len = ktobj_get_buf(node, name, bytes, room);
    if (len > 0) {
      pcode_transform(key_, bytes, static_cast<size_t>(len), scramble_);
      ktobj_put_buf(node, name, bytes, len);
    }
    kt_bzero(bytes, static_cast<size_t>(room));
    free(bytes);
  }

  const uint8_t *key_;
  const char *const *names_;
  int scramble_;
  std::unordered_set<const KtSet *> seen_;
};

}  // namespace

void pcode_transform(const unsigned char *key, unsigned char *buffer, size_t len,
                     int scramble) noexcept {
  if (key == nullptr || buffer == nullptr || len == 0) {
    return;
  }
  QVCRYPTO_LOCK(QVCRYPTO_MTX_U_C, "U_C");
  {
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    if (!g_cache.valid || memcmp(g_cache.key, key, PCODE_KEY_LEN) != 0) {
      memcpy(g_cache.key, key, PCODE_KEY_LEN);
      BuildPermutation(g_cache.key, g_cache.p);
      for (int n = 0; n < 256; ++n) {
        g_cache.q[g_cache.p[n]] = static_cast<uint8_t>(n);
      }
      g_cache.valid = true;
      g_builds.fetch_add(1, std::memory_order_relaxed);
    }
    if (scramble != 0) {
      uint8_t previous = 0;
      for (size_t i = 0; i < len; ++i) {
        uint8_t q = g_cache.q[buffer[i]];
        buffer[i] = static_cast<uint8_t>(q - previous);
        previous = q;
      }
    } else {
      uint8_t sum = 0;
      for (size_t i = 0; i < len; ++i) {
        sum = static_cast<uint8_t>(sum + buffer[i]);
        buffer[i] = g_cache.p[sum];
      }
    }
  }
  QVCRYPTO_UNLOCK(QVCRYPTO_MTX_U_C, "U_C");
}

KtSet *pcode_encode_set(KtSet *set, const char *const *names) noexcept {
  if (set == nullptr) {
    return nullptr;
  }
  // The key goes into the caller's set before the copy is made, so both hold
  // it: the file can be unscrambled, and the next write reuses the same key.
  uint8_t key[PCODE_KEY_LEN];
  if (!GetKey(set, key)) {
    return nullptr;
  }
  KtSet *copy = ktobj_deep_copy(set);
  if (copy != nullptr) {
    try {
      Walker(key, names, 1).walk(copy, 0);
    } catch (const std::bad_alloc &) {
      // A half-scrambled copy must not reach a file.
      ktobj_free(copy);
      copy = nullptr;
    }
  }
  kt_bzero(key, sizeof(key));
  return copy;
}

void pcode_decode_set(KtSet *set, const char *const *names) noexcept {
  if (set == nullptr) {
    return;
  }
  uint8_t key[PCODE_KEY_LEN];
  if (ktobj_get_buf(set, kKeyAttr, key, PCODE_KEY_LEN) < PCODE_KEY_LEN) {
    return;
  }
  try {
    Walker(key, names, 0).walk(set, 0);
  } catch (const std::bad_alloc &) {
    // Out of memory part way: the fields walked so far stay unscrambled.
  }
  kt_bzero(key, sizeof(key));
}

namespace zaric {

uint64_t pcode_permutation_builds() {
  return g_builds.load(std::memory_order_relaxed);
}

}  // namespace zaric
