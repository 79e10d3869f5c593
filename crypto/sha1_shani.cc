// SHA-1 compression with the CPU's SHA extensions, compiled for those
// instructions only in this file and called only after sha1_cpu_has_shani()
// has found them.
#include <cpuid.h>
#include <immintrin.h>

#include "crypto/digest_internal.h"

namespace zaric {

bool sha1_cpu_has_shani() {
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  bool ssse3 = (ecx & (1u << 9)) != 0;
  bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  bool sha = (ebx & (1u << 29)) != 0;
  // The block function also shuffles bytes with SSSE3 and extracts the last
  // word with SSE4.1, so the SHA bit alone is not enough.
  return ssse3 && sse41 && sha;
}

// Four rounds with message words |cur| (complete), using |ein| for the
// round input and saving the current state in |eout| for the next group.
// |next| receives its final schedule step, |after| its middle one and |prev|
// its first; the groups at the start and end of the block skip the steps
// whose words are not loaded yet or no longer needed.
#define SHA1_NI_NEXTE(ein, cur) ein = _mm_sha1nexte_epu32(ein, cur)
#define SHA1_NI_ROUNDS(ein, eout, f) \
  eout = abcd;                       \
  abcd = _mm_sha1rnds4_epu32(abcd, ein, f)

__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_shani(uint32_t h[5],
                                                                   const uint8_t *data,
                                                                   size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcd_save = abcd;
    const __m128i e0_save = e0;
    __m128i e1;
    const auto *p = reinterpret_cast<const __m128i *>(data);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(p + 0), mask);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), mask);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), mask);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), mask);

    // Rounds 0-3.
    e0 = _mm_add_epi32(e0, m0);
    SHA1_NI_ROUNDS(e0, e1, 0);
    // Rounds 4-7.
    SHA1_NI_NEXTE(e1, m1);
    SHA1_NI_ROUNDS(e1, e0, 0);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    // Rounds 8-11.
    SHA1_NI_NEXTE(e0, m2);
    SHA1_NI_ROUNDS(e0, e1, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);

    // From rounds 12-15 on, group g uses cur = m[g % 4]: the next group's
    // words get sha1msg2, the words three groups on get sha1msg1 and those
    // two groups on the XOR.
#define SHA1_NI_GROUP(ein, eout, f, cur, next, later, prev) \
  SHA1_NI_NEXTE(ein, cur);                                  \
  next = _mm_sha1msg2_epu32(next, cur);                     \
  SHA1_NI_ROUNDS(ein, eout, f);                             \
  prev = _mm_sha1msg1_epu32(prev, cur);                     \
  later = _mm_xor_si128(later, cur)

    SHA1_NI_GROUP(e1, e0, 0, m3, m0, m1, m2);  // 12-15
    SHA1_NI_GROUP(e0, e1, 0, m0, m1, m2, m3);  // 16-19
    SHA1_NI_GROUP(e1, e0, 1, m1, m2, m3, m0);  // 20-23
    SHA1_NI_GROUP(e0, e1, 1, m2, m3, m0, m1);  // 24-27
    SHA1_NI_GROUP(e1, e0, 1, m3, m0, m1, m2);  // 28-31
    SHA1_NI_GROUP(e0, e1, 1, m0, m1, m2, m3);  // 32-35
    SHA1_NI_GROUP(e1, e0, 1, m1, m2, m3, m0);  // 36-39
    SHA1_NI_GROUP(e0, e1, 2, m2, m3, m0, m1);  // 40-43
    SHA1_NI_GROUP(e1, e0, 2, m3, m0, m1, m2);  // 44-47
    SHA1_NI_GROUP(e0, e1, 2, m0, m1, m2, m3);  // 48-51
    SHA1_NI_GROUP(e1, e0, 2, m1, m2, m3, m0);  // 52-55
    SHA1_NI_GROUP(e0, e1, 2, m2, m3, m0, m1);  // 56-59
    SHA1_NI_GROUP(e1, e0, 3, m3, m0, m1, m2);  // 60-63
    SHA1_NI_GROUP(e0, e1, 3, m0, m1, m2, m3);  // 64-67
#undef SHA1_NI_GROUP

    // Rounds 68-71: no further sha1msg1 is needed.
    SHA1_NI_NEXTE(e1, m1);
    m2 = _mm_sha1msg2_epu32(m2, m1);
    SHA1_NI_ROUNDS(e1, e0, 3);
    m3 = _mm_xor_si128(m3, m1);
    // Rounds 72-75.
    SHA1_NI_NEXTE(e0, m2);
    m3 = _mm_sha1msg2_epu32(m3, m2);
    SHA1_NI_ROUNDS(e0, e1, 3);
    // Rounds 76-79.
    SHA1_NI_NEXTE(e1, m3);
    SHA1_NI_ROUNDS(e1, e0, 3);

    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), abcd);
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace zaric
