// dg_printf and dg_scanf against a hand-written packer and unpacker of the
// same fields (htonl and memcpy into the same buffer), for the formats the
// SDK sends most: "ddccds", "dddss" and "hddddb" with a 64 KB piece.
//
// Each row prints nanoseconds per datagram for both and the speed ratio
// reference / ours (1.0: as fast as the hand-written code; target >= 0.5).
// Allocations are counted while ours runs (malloc is wrapped below): there
// must be none. Readers must return pointers into the datagram, not copies.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "sdk/zaric_dg.h"

// Every malloc, calloc and realloc of the process is counted while counting
// is on, by wrapping glibc's allocator entry points. Sanitizer builds bring
// allocators of their own: there nothing is counted (shown as -1).
#if defined(__SANITIZE_ADDRESS__)
#define ZARIC_BENCH_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature rather than __SANITIZE_ADDRESS__, so both
// spellings turn counting off.
#define ZARIC_BENCH_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef ZARIC_BENCH_COUNT_ALLOCATIONS
// Counting is on whenever neither sanitizer test above matched.
#define ZARIC_BENCH_COUNT_ALLOCATIONS 1
#endif

namespace {
// Only Row sets this, and only around the timing of the SDK side, so allocations by printf, the
// vectors or the reference code are never counted.
bool g_counting = false;
// -1 means nothing is counted; Row then prints -1 instead of a difference.
long g_allocations = ZARIC_BENCH_COUNT_ALLOCATIONS ? 0 : -1;
}  // namespace

#if ZARIC_BENCH_COUNT_ALLOCATIONS
// The wrappers below forward to these glibc entry points; calling malloc itself from inside them
// would recurse into the wrapper.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);

// Defined in the executable, this malloc replaces the library's for the whole process, so
// allocations made inside the SDK reach it too; it counts calls, not bytes.
extern "C" void *malloc(size_t size) {
  if (g_counting) {
    ++g_allocations;
  }
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size) {
  if (g_counting) {
    ++g_allocations;
  }
  return __libc_calloc(n, size);
}
// Every realloc call counts once, whether it grows, shrinks or gets a null pointer; free is not
// wrapped because only allocations matter.
extern "C" void *realloc(void *p, size_t size) {
  if (g_counting) {
    ++g_allocations;
  }
  return __libc_realloc(p, size);
}
#endif

namespace {

// Row keeps the best of this many rounds for each side.
constexpr int kRounds = 7;
constexpr int kPieceLen = 65536;
// 256 bytes beyond the piece hold the fixed fields: "hddddb" needs 2 + 4 * 4 + 4 (length) + 65536
// = 65558 bytes, well within 65792.
constexpr int kBufLen = kPieceLen + 256;
// Written into the header by both dg_init and RefPacker.
constexpr int kType = 0x0A01;

// The hand-written reference: a header in wire order, then fields appended
// with htonl and memcpy, each checked against the buffer's room.
struct RefPacker {
  // The header is filled apart from buf; total_length holds 12, the header alone, until finish
  // adds the payload.
  ZaricDgHeader *header;
  uint8_t *buf;
  // Room in buf; used never exceeds it, so cap - used in put cannot wrap.
  size_t cap;
  size_t used = 0;
  // Sticky: after the first field that does not fit, every later put is skipped, so buf keeps only
  // the fields before it.
  bool ok = true;

  // All header fields go in network order; version 1.1 and a total_length of 12 until finish.
  RefPacker(ZaricDgHeader *h, uint8_t *b, size_t c, uint32_t session) : header(h), buf(b), cap(c) {
    h->total_length = htonl(12);
    h->version[0] = 1;
    h->version[1] = 1;
    h->type = htons(kType);
    h->session_id = htonl(session);
  }
  // Comparing against cap - used, rather than used + n against cap, keeps a huge n from
  // overflowing.
  void put(const void *p, size_t n) {
    if (!ok || cap - used < n) {
      ok = false;
      return;
    }
    memcpy(buf + used, p, n);
    used += n;
  }
  void u8(uint8_t v) { put(&v, 1); }
  void u16(uint16_t v) {
    v = htons(v);
    put(&v, 2);
  }
  void u32(uint32_t v) {
    v = htonl(v);
    put(&v, 4);
  }
  // The length counts the terminating NUL: "abc" is written as the u32 4, then 'a' 'b' 'c' 0,
  // eight bytes in all.
  void str(const char *s) {
    size_t n = strlen(s) + 1;
    u32(static_cast<uint32_t>(n));
    put(s, n);
  }
  // Unlike str, no terminator is added; the prefix is exactly n.
  void bytes(const void *p, size_t n) {
    u32(static_cast<uint32_t>(n));
    put(p, n);
  }
  // For "ddccds" with "log_server_entity" (17 characters + NUL): 4 + 4 + 1 + 1 + 4 + 4 + 18 = 36
  // payload bytes, so total_length is 48; after a failed put, used counts only the fields that
  // fit.
  void finish() { header->total_length = htonl(static_cast<uint32_t>(12 + used)); }
};

// Reads a payload alone, starting at its first field, with no header in front.
struct RefUnpacker {
  const uint8_t *buf;
  size_t len;
  size_t pos = 0;
  // Sticky like RefPacker's: once a read runs past len, every later read yields 0 or nullptr.
  bool ok = true;

  // Hands back a pointer into buf, never a copy; len - pos avoids overflow on a huge n.
  const uint8_t *take(size_t n) {
    if (!ok || len - pos < n) {
      ok = false;
      return nullptr;
    }
    const uint8_t *p = buf + pos;
    pos += n;
    return p;
  }
  uint8_t u8() {
    const uint8_t *p = take(1);
    return p != nullptr ? *p : 0;
  }
  // memcpy, not a cast, because fields sit at any offset: after two u8 fields a u32 starts at an
  // odd one.
  uint16_t u16() {
    uint16_t v = 0;
    if (const uint8_t *p = take(2); p != nullptr) {
      memcpy(&v, p, 2);
    }
    return ntohs(v);
  }
  uint32_t u32() {
    uint32_t v = 0;
    if (const uint8_t *p = take(4); p != nullptr) {
      memcpy(&v, p, 4);
    }
    return ntohl(v);
  }
  // A length of 0 yields a literal "" that is not in the buffer; otherwise the last counted byte
  // must be the NUL, and the returned pointer points into buf.
  const char *str() {
    uint32_t n = u32();
    if (n == 0) {
      return "";
    }
    const uint8_t *p = take(n);
    if (p == nullptr || p[n - 1] != 0) {
      ok = false;
      return nullptr;
    }
    return reinterpret_cast<const char *>(p);
  }
  // *n is set even when take fails; the pointer is then nullptr and ok false.
  const uint8_t *bytes(uint32_t *n) {
    *n = u32();
    return take(*n);
  }
};

// The hand-written packers and unpackers, one function per format, as a
// protocol library would write them instead of calling dg_printf and
// dg_scanf. They are kept out of line like those (noinline): inlined into the
// timing loop, the compiler would fold the constant fields and the reference
// would no longer be a packer of values handed to it.
#define REF_FN __attribute__((noinline))

// c and d keep only their low 8 bits; the result is the packer's ok, false when the fields exceed
// cap.
REF_FN bool RefPackDdccds(ZaricDgHeader *h, uint8_t *buf, size_t cap, uint32_t session, uint32_t a,
                          uint32_t b, int c, int d, uint32_t e, const char *s) {
  RefPacker p(h, buf, cap, session);
  p.u32(a);
  p.u32(b);
  p.u8(static_cast<uint8_t>(c));
  p.u8(static_cast<uint8_t>(d));
  p.u32(e);
  p.str(s);
  p.finish();
  return p.ok;
}

// Fields are read in packing order; false when any read ran past len or the string lacked its NUL.
REF_FN bool RefUnpackDdccds(const uint8_t *buf, size_t len, uint32_t *a, uint32_t *b, uint8_t *c,
                            uint8_t *d, uint32_t *e, const char **s) {
  RefUnpacker u{buf, len};
  *a = u.u32();
  *b = u.u32();
  *c = u.u8();
  *d = u.u8();
  *e = u.u32();
  *s = u.str();
  return u.ok;
}

REF_FN bool RefPackDddss(ZaricDgHeader *h, uint8_t *buf, size_t cap, uint32_t session, uint32_t a,
                         uint32_t b, uint32_t c, const char *s, const char *t) {
  RefPacker p(h, buf, cap, session);
  p.u32(a);
  p.u32(b);
  p.u32(c);
  p.str(s);
  p.str(t);
  p.finish();
  return p.ok;
}

REF_FN bool RefUnpackDddss(const uint8_t *buf, size_t len, uint32_t *a, uint32_t *b, uint32_t *c,
                           const char **s, const char **t) {
  RefUnpacker u{buf, len};
  *a = u.u32();
  *b = u.u32();
  *c = u.u32();
  *s = u.str();
  *t = u.str();
  return u.ok;
}

// hv keeps its low 16 bits.
REF_FN bool RefPackHddddb(ZaricDgHeader *h, uint8_t *buf, size_t cap, uint32_t session, int hv,
                          uint32_t a, uint32_t b, uint32_t c, uint32_t d, const void *bytes,
                          int n) {
  RefPacker p(h, buf, cap, session);
  p.u16(static_cast<uint16_t>(hv));
  p.u32(a);
  p.u32(b);
  p.u32(c);
  p.u32(d);
  p.bytes(bytes, static_cast<size_t>(n));
  p.finish();
  return p.ok;
}

REF_FN bool RefUnpackHddddb(const uint8_t *buf, size_t len, uint16_t *hv, uint32_t *a, uint32_t *b,
                            uint32_t *c, uint32_t *d, const uint8_t **bytes, uint32_t *n) {
  RefUnpacker u{buf, len};
  *hv = u.u16();
  *a = u.u32();
  *b = u.u32();
  *c = u.u32();
  *d = u.u32();
  *bytes = u.bytes(n);
  return u.ok;
}

// Each callable runs its own loop of iters datagrams, and iters is passed as the operation count,
// so both figures are nanoseconds per datagram.
void Row(const std::string &name, size_t iters, const std::function<void()> &ours,
         const std::function<void()> &ref) {
  double best_ours = 1e300;
  double best_ref = 1e300;
  // The printed count covers all kRounds runs of the SDK side together.
  long allocations_before = g_allocations;
  for (int i = 0; i < kRounds; ++i) {
    // Counting runs only around the SDK side, so allocations of the reference never enter the
    // figure.
    g_counting = true;
    best_ours =
        std::min(best_ours, zaric_bench::best_ns_per_op(ours, static_cast<double>(iters), 1));
    g_counting = false;
    best_ref = std::min(best_ref, zaric_bench::best_ns_per_op(ref, static_cast<double>(iters), 1));
  }
  // Above 1 the SDK is faster; reference 20 ns and ours 40 ns give 0.5, just meeting the target.
  double ratio = best_ref / best_ours;
  std::printf("%-34s %9.2f %9.2f %7.3f  target >= 0.5 %-6s  allocations %ld\n", name.c_str(),
              best_ours, best_ref, ratio, ratio >= 0.5 ? "met" : "MISSED",
              g_allocations < 0 ? -1 : g_allocations - allocations_before);
  // Each row appears as soon as it is measured, even when stdout is a pipe.
  std::fflush(stdout);
}

// Exits with status 1 at the first failed condition.
void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "sdk_dgformat: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main() {
  // Shared by both sides: every write row overwrites it, so each read row first packs a known
  // datagram again.
  std::vector<uint8_t> buf(kBufLen);
  std::vector<uint8_t> piece(kPieceLen, 0x5A);
  const uint32_t session = 77;
  // dg_init reads the session's identifier from its first field.
  struct {
    uint32_t id;
  } session_rec{session};
  // zs points at this local record, which lives until main returns.
  auto *zs = reinterpret_cast<ZaricSession *>(&session_rec);
  // Reused by every row; before each read row it holds the datagram packed just above.
  ZaricDatagram dg;
  // Kept apart from buf, so the reference writes only the payload into buf.
  ZaricDgHeader ref_header;
  // Texts the compiler cannot see through: both sides call strlen.
  char name_buf[] = "log_server_entity";
  char text_buf[] = "some text of the record";
  benchmark::DoNotOptimize(name_buf);
  benchmark::DoNotOptimize(text_buf);
  const char *name = name_buf;
  const char *text = text_buf;
  // 1 << 20 = 1,048,576 datagrams for small writes and for reads; a piece write copies 64 KB, so
  // it runs only 1 << 13 = 8192 times.
  constexpr size_t kSmallIters = 1 << 20;
  constexpr size_t kPieceIters = 1 << 13;

  std::printf("\n%-34s %9s %9s %7s\n", "datagram formats (ns per datagram)", "zaric", "by hand",
              "ref/ours");

  // "ddccds"
  Row(
      "ddccds write", kSmallIters,
      [&] {
        // dg_init inside the loop restarts the datagram each time, so dg_printf always packs from
        // the first byte instead of appending until the buffer is full.
        for (size_t i = 0; i < kSmallIters; ++i) {
          dg_init(&dg, zs, kType, buf.data(), kBufLen);
          // The result is ignored while timing; it is checked once after the row.
          dg_printf(&dg, "ddccds", static_cast<uint32_t>(i), 2, 3, 4, 5, name);
          // Makes the writes into buf count as observed, so the loop cannot be dropped as dead
          // code.
          benchmark::ClobberMemory();
        }
      },
      [&] {
        for (size_t i = 0; i < kSmallIters; ++i) {
          RefPackDdccds(&ref_header, buf.data(), kBufLen, session, static_cast<uint32_t>(i), 2, 3,
                        4, 5, name);
          benchmark::ClobberMemory();
        }
      });
  // One datagram with known values for the read rows; the check stops the run if packing it fails.
  dg_init(&dg, zs, kType, buf.data(), kBufLen);
  Check(dg_printf(&dg, "ddccds", 1, 2, 3, 4, 5, name) == 0, "ddccds write failed");
  Row(
      "ddccds read", kSmallIters,
      [&] {
        uint32_t a, b, e;
        uint8_t c, d;
        const char *s;
        for (size_t i = 0; i < kSmallIters; ++i) {
          dg_scanf(&dg, "ddccds", &a, &b, &c, &d, &e, &s);
          benchmark::DoNotOptimize(s);
          benchmark::DoNotOptimize(a + b + c + d + e);
        }
      },
      [&] {
        uint32_t a, b, e;
        uint8_t c, d;
        const char *s;
        for (size_t i = 0; i < kSmallIters; ++i) {
          // The reference reads the same dg.used bytes of payload from dg.data that dg_scanf
          // reads.
          RefUnpackDdccds(dg.data, static_cast<size_t>(dg.used), &a, &b, &c, &d, &e, &s);
          benchmark::DoNotOptimize(s);
          benchmark::DoNotOptimize(a + b + c + d + e);
        }
      });
  {
    uint32_t a, b, e;
    uint8_t c, d;
    const char *s;
    Check(dg_scanf(&dg, "ddccds", &a, &b, &c, &d, &e, &s) == 0, "ddccds read failed");
    // 18 = 4 + 4 + 1 + 1 + 4 for the fixed fields, plus the string's 4-byte length prefix.
    Check(s == reinterpret_cast<const char *>(dg.data) + 18, "'s' did not point into the payload");
  }

  // "dddss"
  Row(
      "dddss write", kSmallIters,
      [&] {
        for (size_t i = 0; i < kSmallIters; ++i) {
          dg_init(&dg, zs, kType, buf.data(), kBufLen);
          dg_printf(&dg, "dddss", static_cast<uint32_t>(i), 2, 3, name, text);
          benchmark::ClobberMemory();
        }
      },
      [&] {
        for (size_t i = 0; i < kSmallIters; ++i) {
          RefPackDddss(&ref_header, buf.data(), kBufLen, session, static_cast<uint32_t>(i), 2, 3,
                       name, text);
          benchmark::ClobberMemory();
        }
      });
  dg_init(&dg, zs, kType, buf.data(), kBufLen);
  Check(dg_printf(&dg, "dddss", 1, 2, 3, name, text) == 0, "dddss write failed");
  Row(
      "dddss read", kSmallIters,
      [&] {
        uint32_t a, b, c;
        const char *s, *t;
        for (size_t i = 0; i < kSmallIters; ++i) {
          dg_scanf(&dg, "dddss", &a, &b, &c, &s, &t);
          benchmark::DoNotOptimize(s);
          benchmark::DoNotOptimize(t);
          benchmark::DoNotOptimize(a + b + c);
        }
      },
      [&] {
        uint32_t a, b, c;
        const char *s, *t;
        for (size_t i = 0; i < kSmallIters; ++i) {
          RefUnpackDddss(dg.data, static_cast<size_t>(dg.used), &a, &b, &c, &s, &t);
          benchmark::DoNotOptimize(s);
          benchmark::DoNotOptimize(t);
          benchmark::DoNotOptimize(a + b + c);
        }
      });

  // "hddddb" with a 64 KB piece
  Row(
      "hddddb 64 KB write", kPieceIters,
      [&] {
        for (size_t i = 0; i < kPieceIters; ++i) {
          dg_init(&dg, zs, kType, buf.data(), kBufLen);
          // The piece is passed as a pointer and an int length, the pair the "b" field takes.
          dg_printf(&dg, "hddddb", 1, static_cast<uint32_t>(i), 3, 4, 5, piece.data(), kPieceLen);
          benchmark::ClobberMemory();
        }
      },
      [&] {
        for (size_t i = 0; i < kPieceIters; ++i) {
          RefPackHddddb(&ref_header, buf.data(), kBufLen, session, 1, static_cast<uint32_t>(i), 3,
                        4, 5, piece.data(), kPieceLen);
          benchmark::ClobberMemory();
        }
      });
  dg_init(&dg, zs, kType, buf.data(), kBufLen);
  Check(dg_printf(&dg, "hddddb", 1, 2, 3, 4, 5, piece.data(), kPieceLen) == 0,
        "hddddb write failed");
  // Reading hands back a pointer rather than copying the piece, so each read costs no more than a
  // small one and the larger count applies.
  Row(
      "hddddb 64 KB read", kSmallIters,
      [&] {
        uint16_t h;
        uint32_t a, b, c, d, n;
        const uint8_t *p;
        for (size_t i = 0; i < kSmallIters; ++i) {
          dg_scanf(&dg, "hddddb", &h, &a, &b, &c, &d, &p, &n);
          benchmark::DoNotOptimize(p);
          benchmark::DoNotOptimize(h + a + b + c + d + n);
        }
      },
      [&] {
        uint16_t h;
        uint32_t a, b, c, d, n;
        const uint8_t *p;
        for (size_t i = 0; i < kSmallIters; ++i) {
          RefUnpackHddddb(dg.data, static_cast<size_t>(dg.used), &h, &a, &b, &c, &d, &p, &n);
          benchmark::DoNotOptimize(p);
          benchmark::DoNotOptimize(h + a + b + c + d + n);
        }
      });
  {
    uint16_t h;
    uint32_t a, b, c, d, n;
    const uint8_t *p;
    Check(dg_scanf(&dg, "hddddb", &h, &a, &b, &c, &d, &p, &n) == 0, "hddddb read failed");
    // 22 = 2 + 4 * 4 for the fixed fields plus the 4-byte length prefix.
    Check(p == dg.data + 22 && n == kPieceLen, "'b' did not point into the payload");
  }
  return 0;
}
