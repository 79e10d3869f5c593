// Counts read from a reply size nothing: a short datagram announcing
// 0x7FFFFFFF dictionary entries, cache entries or mask bytes is refused
// without a large allocation. The test binary stands between the program
// and the C library's allocator and notes the largest single request made
// while a reply is read. The sanitizer build owns the allocator, so there
// the rows only check the results.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_session.h"
#include "tests/protocols/wox/wox_test_util.h"

#if !defined(ZARIC_SANITIZED)
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
}

namespace {
bool g_watching = false;
size_t g_largest = 0;

void Note(size_t size) {
  if (g_watching && size > g_largest) {
    g_largest = size;
  }
}
}  // namespace

extern "C" {
void *malloc(size_t size) {
  Note(size);
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  Note(size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size);
  return __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
  Note(size);
  return __libc_realloc(p, size);
}
}
#endif

namespace {

using wox_test::DictReply;
using wox_test::In;
using zaric_test::Be32;

int g_calls = 0;

int CountDict(ZaricSession *, int, char **, int, int, int) {
  ++g_calls;
  return 0;
}

int CountCat(ZaricSession *, int, unsigned char *, int, WoxCacheInfo *cache, const char *) {
  ++g_calls;
  EXPECT_EQ(cache, nullptr);
  return 0;
}

TEST(WoxMemory, AnnouncedCountsSizeNothing) {
  struct Row {
    const char *name;
    std::string payload;
    int result;
    int calls;
  } rows[] = {
      {"dictionary count 0x7FFFFFFF", DictReply(0, 1, 8, {"a"}).replace(12, 4, Be32(0x7FFFFFFF)),
       -1, 0},
      {"dictionary count 0x7FFFFFFF and no entry",
       DictReply(0, 1, 8, {}).replace(12, 4, Be32(0x7FFFFFFF)), -1, 0},
      // The cache entries fail; the handler gets the reply without them.
      {"cache entry count 0x7FFFFFFF", wox_test::CatReplyCounting(0x7FFFFFFF), 0, 1},
      {"mask of 0x7FFFFFFF bytes", Be32(WOX_KIND_CAT) + Be32(0) + Be32(0x7FFFFFFF) + "ab", -1, 0},
  };
  ZaricEnv env{};
  ZaricEntity entity{};
  entity.hooks[1] = reinterpret_cast<ZaricHookFunc>(CountDict);
  entity.hooks[2] = reinterpret_cast<ZaricHookFunc>(CountCat);
  ZaricComm comm{};
  comm.local = &entity;
  ZaricSession session{};
  session.comm = &comm;
  session.env = &env;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    In in(WOX_DG_REPLY, row.payload);
    g_calls = 0;
#if !defined(ZARIC_SANITIZED)
    g_largest = 0;
    g_watching = true;
#endif
    int result = wox_client_demultiplex_datagram(&session, &in.dg);
#if !defined(ZARIC_SANITIZED)
    g_watching = false;
    EXPECT_LT(g_largest, 4096u) << "an allocation sized from the announced count";
#endif
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(g_calls, row.calls);
  }
}

}  // namespace
