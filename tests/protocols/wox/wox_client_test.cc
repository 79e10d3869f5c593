// The URL-categorisation library without a loop: the masks, the cache
// information, and the client's demultiplexer fed reply payloads on a
// session record of its own whose entity holds the test's handlers.
#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_session.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/protocols/wox/wox_test_util.h"

namespace {

using wox_test::BytesField;
using wox_test::CatReply;
using wox_test::DictReply;
using wox_test::Entry;
using wox_test::In;
using wox_test::NullBlock;
using zaric_test::Be32;
using zaric_test::StrField;

// ---------------------------------------------------------------------------
// Masks

TEST(WoxMask, BitsLandInTheirBytesAndPrintFirstByteFirst) {
  // Each row gives the mask size in bits, the bits to set and the hex text expected. The rows show
  // the layout: bit i lives in byte (bytes - 1 - i / 8) with weight 1 << (i % 8). For 16 bits, bit
  // 9 makes the first byte 0x02 and bit 0 makes the second byte 0x01, printed 0x0201. For 12 bits,
  // bit 11 falls in the first of two bytes as 0x08, giving 0x0800.
  struct Row {
    const char *name;
    int bits;
    std::vector<int> set;
    const char *text;
  } rows[] = {
      {"bit 0 and bit 9 of 16", 16, {0, 9}, "0x0201"},
      {"no bit of 16", 16, {}, "0x0000"},
      {"the top bit of 8", 8, {7}, "0x80"},
      {"12 bits take two bytes, bit 11 in the first", 12, {11}, "0x0800"},
      {"one bit", 1, {0}, "0x01"},
      {"24 bits, one per byte", 24, {23, 8, 3}, "0x800108"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The bit count is rounded up to whole bytes, and the mask is released with free at the end of
    // the loop. It starts all zero: every bit outside the row's set reads 0 below.
    unsigned char *mask = wox_mask_create(row.bits);
    ASSERT_NE(mask, nullptr);
    for (int i : row.set) {
      EXPECT_EQ(wox_mask_set_bit(mask, row.bits, i), 0);
    }
    // Every bit is read back, not just the set ones, so a write that lands on a neighbouring bit
    // or byte shows up as a stray 1.
    for (int i = 0; i < row.bits; ++i) {
      bool want = std::find(row.set.begin(), row.set.end(), i) != row.set.end();
      EXPECT_EQ(wox_mask_get_bit(mask, row.bits, i), want ? 1 : 0) << "bit " << i;
    }
    // With no buffer the text goes into the library's own per-thread buffer; with a buffer it goes
    // into the caller's.
    EXPECT_STREQ(wox_mask_to_string(mask, row.bits, nullptr), row.text);
    // This is sized for the largest row. Three bytes need "0x", six hex digits and a NUL: 2 * 3 +
    // 3 = 9 characters.
    char buffer[2 * 3 + 3];
    EXPECT_STREQ(wox_mask_to_string(mask, row.bits, buffer), row.text);
    free(mask);
  }
}

// Bits outside the mask are neither written nor read: a bit number comes
// from the application, which may take it from a server's dictionary.
TEST(WoxMask, BitsOutsideTheMaskAreRefused) {
  // guard[0] and guard[3] sit just outside the 2-byte mask. Any write below bit 0 or past bit 15
  // would change one of them, which the final comparison of all four bytes catches.
  unsigned char guard[4] = {0, 0, 0, 0};
  unsigned char *mask = guard + 1;  // a 16-bit mask between two guard bytes
  // The valid range is 0 to bits - 1. Here -1 and 16 are the nearest refused values and the int
  // extremes the farthest. A refused set returns -1 and a refused get reads as 0.
  for (int i : {-1, 16, 17, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wox_mask_set_bit(mask, 16, i), -1);
    EXPECT_EQ(wox_mask_get_bit(mask, 16, i), 0);
  }
  // A null mask is handled like an out-of-range bit: -1 on set and 0 on get.
  EXPECT_EQ(wox_mask_set_bit(nullptr, 16, 0), -1);
  EXPECT_EQ(wox_mask_get_bit(nullptr, 16, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(guard), 4), std::string(4, '\0'));
  // No mask is made for a zero or negative size.
  EXPECT_EQ(wox_mask_create(0), nullptr);
  EXPECT_EQ(wox_mask_create(-8), nullptr);
  // A null mask or a zero bit count prints as the bare prefix.
  EXPECT_STREQ(wox_mask_to_string(nullptr, 16, nullptr), "0x");
  EXPECT_STREQ(wox_mask_to_string(guard, 0, nullptr), "0x");
}

// The per-thread text buffer grows with the mask, whose length the
// server's dictionary sets, and each thread has its own.
TEST(WoxMask, TheTextBufferGrowsAndIsPerThread) {
  // 100000 bits make 12500 bytes and a text of 2 + 25000 characters plus the NUL. That is far
  // beyond what the short call before it needs, so the per-thread buffer has to grow between the
  // two calls.
  const int kBits = 100000;
  unsigned char *mask = wox_mask_create(kBits);
  ASSERT_NE(mask, nullptr);
  // Bit 99999 is the top bit of byte 0, so the long text starts with 0x80.
  wox_mask_set_bit(mask, kBits, kBits - 1);
  // Bytes 12498 and 12499 are the last two and hold no set bit. The text is copied into a
  // std::string at once because the next call reuses the buffer.
  std::string short_text = wox_mask_to_string(mask + 12498, 16, nullptr);
  EXPECT_EQ(short_text, "0x0000");
  const char *text = wox_mask_to_string(mask, kBits, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), 2u + 2u * 12500u);
  EXPECT_EQ(std::string(text, 4), "0x80");
  const char *other = nullptr;
  // A call on another thread gets its own buffer: its pointer differs, and this thread's text
  // still begins 0x80 afterwards.
  std::thread([&] { other = wox_mask_to_string(mask, 8, nullptr); }).join();
  EXPECT_NE(other, text);
  EXPECT_EQ(std::string(text, 4), "0x80") << "another thread wrote into this thread's text";
  free(mask);
}

// ---------------------------------------------------------------------------
// Cache information

std::string MaskText(const unsigned char *mask, int bits) {
  // The text is copied at once, since each later wox_mask_to_string on this thread overwrites the
  // returned buffer.
  return mask != nullptr ? wox_mask_to_string(mask, bits, nullptr) : "(null)";
}

// Describe lists the entries in iteration order: locator@ip:port mask/type.
std::string Describe(WoxCacheInfo *cache) {
  // A null cache prints none. This tells a reply whose cache information was dropped apart from an
  // empty cache, which prints its value and a bare colon.
  if (cache == nullptr) {
    return "none";
  }
  std::string out = std::to_string(cache->value) + ":";
  // wox_get_first_cache_entry restarts the walk and wox_get_next_cache_entry advances a cursor
  // kept inside the cache. Another walk of the same cache during a Describe would move that
  // cursor.
  for (WoxDataEntry *e = wox_get_first_cache_entry(cache); e != nullptr;
       e = wox_get_next_cache_entry(cache)) {
    char ip[INET_ADDRSTRLEN];
    // e->ip goes to inet_ntop unchanged and e->port goes through ntohs, so an entry added with
    // htons(80) prints as 80.
    in_addr addr{e->ip};
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    out += std::string(" ") + (e->locator != nullptr ? e->locator : "-") + "@" + ip + ":" +
           std::to_string(ntohs(e->port)) + " " + MaskText(e->mask, e->mask_len) + "/" +
           std::to_string(e->mask_len) + "/" + std::to_string(e->mask_type);
  }
  return out;
}

TEST(WoxCache, EntriesIterateNewestFirst) {
  // 77 is the cache's value, which Describe shows before the colon.
  WoxCacheInfo *cache = wox_create_cache_info(77);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(wox_get_first_cache_entry(cache), nullptr);
  EXPECT_EQ(wox_get_next_cache_entry(cache), nullptr);
  const unsigned char one[] = {0x01};
  const unsigned char two[] = {0x02, 0x00};
  EXPECT_EQ(wox_add_to_cache_info(cache, "first", "10.0.0.1", htons(80), one, 8, 0), 0);
  EXPECT_EQ(wox_add_to_cache_info(cache, "second", "10.0.0.2", htons(81), two, 16, 1), 0);
  // A 3-bit mask still takes one byte, which prints as 0x01. A null locator is accepted and stays
  // null.
  EXPECT_EQ(wox_add_to_cache_info(cache, nullptr, "10.0.0.3", htons(82), one, 3, 0), 0);
  EXPECT_EQ(Describe(cache),
            "77: -@10.0.0.3:82 0x01/3/0 second@10.0.0.2:81 0x0200/16/1 first@10.0.0.1:80 "
            "0x01/8/0");
  // After the end the walk starts again from the newest.
  EXPECT_EQ(wox_get_next_cache_entry(cache)->locator, nullptr);
  // The call just before wrapped past the end and returned the newest entry again, so this one
  // moves to the second newest.
  EXPECT_STREQ(wox_get_next_cache_entry(cache)->locator, "second");
  // wox_get_first_cache_entry resets the cursor to the newest entry wherever the walk stood.
  EXPECT_STREQ(wox_get_first_cache_entry(cache)->locator, nullptr);
  wox_free_cache_info(cache);
  // Freeing a null cache is accepted, and a null cache has no first entry.
  wox_free_cache_info(nullptr);
  EXPECT_EQ(wox_get_first_cache_entry(nullptr), nullptr);
}

// A refused entry leaves the cache as it was and says why.
TEST(WoxCache, RefusedEntriesLeaveTheCacheAsItWas) {
  // Every row starts from a valid call with the 8-bit mask 0xFF and changes one argument. A null
  // address gives the same message as a missing cache.
  const unsigned char mask[] = {0xFF};
  struct Row {
    const char *name;
    bool with_cache;
    const char *ip;
    const unsigned char *mask;
    int mask_len;
    int mask_type;
    const char *says;
  } rows[] = {
      {"no cache", false, "10.0.0.1", mask, 8, 0,
       "wox_add_to_cache_info: Cache Info not initiated"},
      {"no address", true, nullptr, mask, 8, 0, "wox_add_to_cache_info: Cache Info not initiated"},
      {"an address that is not dotted IPv4", true, "host.example", mask, 8, 0,
       "wox_add_to_cache_info: invalid ip data"},
      {"no mask", true, "10.0.0.1", nullptr, 8, 0,
       "wox_add_to_cache_info: Invalid mask length ... returning"},
      {"a mask length of 0", true, "10.0.0.1", mask, 0, 0,
       "wox_add_to_cache_info: Invalid mask length ... returning"},
      {"a negative mask length", true, "10.0.0.1", mask, -8, 0,
       "wox_add_to_cache_info: Invalid mask length ... returning"},
      {"mask type 2", true, "10.0.0.1", mask, 8, 2,
       "wox_add_to_cache_info: Unknown mask type...returning"},
      {"mask type -1", true, "10.0.0.1", mask, 8, -1,
       "wox_add_to_cache_info: Unknown mask type...returning"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    WoxCacheInfo *cache = wox_create_cache_info(1);
    ASSERT_NE(cache, nullptr);
    // A valid entry is added first, so each refusal is checked against an existing entry and not
    // just an empty cache.
    ASSERT_EQ(wox_add_to_cache_info(cache, "kept", "10.0.0.9", 0, mask, 8, 1), 0);
    asn_test::DebugCapture capture(true);
    // The row without a cache passes nullptr here. The cache made above is still described and
    // freed afterwards.
    EXPECT_EQ(wox_add_to_cache_info(row.with_cache ? cache : nullptr, "loc", row.ip, 0, row.mask,
                                    row.mask_len, row.mask_type),
              -1);
    EXPECT_NE(capture.text().find(row.says), std::string::npos) << capture.text();
    EXPECT_EQ(Describe(cache), "1: kept@10.0.0.9:0 0xff/8/1");
    wox_free_cache_info(cache);
  }
}

// The printout lists the entries newest first, "None" for a missing
// locator, and each entry's mask bit by bit.
TEST(WoxCache, PrintoutListsEntriesNewestFirst) {
  WoxCacheInfo *cache = wox_create_cache_info(0);
  ASSERT_NE(cache, nullptr);
  const unsigned char one[] = {0x01};
  ASSERT_EQ(wox_add_to_cache_info(cache, "first", "10.0.0.1", htons(80), one, 8, 1), 0);
  // A 2-bit mask stored in one byte. Its listing must stop at Mask[1].
  ASSERT_EQ(wox_add_to_cache_info(cache, nullptr, "10.0.0.2", htons(443), one, 2, 0), 0);
  ASSERT_EQ(wox_add_to_cache_info(cache, "nowhere", "0.0.0.0", htons(8080), one, 1, 0), 0);
  std::string text;
  {
    asn_test::DebugCapture capture(true);
    // This writes the bit-by-bit listing to the debug output captured here. The null call must
    // print nothing that breaks the ordered match below.
    wox_add_cache_info_to_dg(cache);
    wox_add_cache_info_to_dg(nullptr);
    // The printout leaves the cursor at the end, so the next call starts again from the newest
    // entry, nowhere. Two more calls reach the oldest entry, and the fourth returns null.
    EXPECT_STREQ(wox_get_next_cache_entry(cache)->locator, "nowhere");
    wox_get_next_cache_entry(cache);
    wox_get_next_cache_entry(cache);
    EXPECT_EQ(wox_get_next_cache_entry(cache), nullptr);
    text = capture.text();
  }
  // Ports are stored as received (network order) and printed as the
  // numbers they are; address 0 is no address.
  const char *pieces[] = {"==============================",
                          "Printing WOX cache info",
                          " 1. locator : nowhere",
                          "    ip       : None",
                          "    port     : 8080",
                          " 2. locator : None",
                          "    ip       : 10.0.0.2",
                          "    port     : 443",
                          "    mask_type: Relative",
                          "WOX mask :",
                          "Mask[0] = 1",
                          "Mask[1] = 0",
                          " 3. locator : first",
                          "    ip       : 10.0.0.1",
                          "    port     : 80",
                          "    mask_type: Absolute",
                          "Mask[7] = 0",
                          "==============================",
                          "wox_get_first_cache_entry: End of Cache info"};
  // Each piece must occur after the end of the one before. This checks the order while allowing
  // any other lines between the pieces.
  size_t at = 0;
  for (const char *piece : pieces) {
    size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " after " << at << " in\n" << text;
    at = found + strlen(piece);
  }
  // Only the 2-bit entry's listing lies between the second and third headers, and it must contain
  // no Mask[2].
  size_t first = text.find(" 2. locator");
  size_t second = text.find(" 3. locator");
  EXPECT_EQ(text.substr(first, second - first).find("Mask[2]"), std::string::npos)
      << "a 2-bit mask printed beyond its bits";
  wox_free_cache_info(cache);
}

// ---------------------------------------------------------------------------
// The client's demultiplexer

struct World {
  // calls holds one text per handler call and is cleared by each Feed. result is what every
  // handler returns, and the demultiplexer passes it back as its own result.
  std::vector<std::string> calls;
  int result = 0;
};
World *g_world = nullptr;

int OnDesc(ZaricSession *, const char *description, int status) {
  g_world->calls.push_back("desc " + std::to_string(status) + " " + description);
  return g_world->result;
}

int OnDict(ZaricSession *, int version, char **entries, int count, int mask_len, int status) {
  std::string call = "dict " + std::to_string(status) + " v" + std::to_string(version) + " bits" +
                     std::to_string(mask_len) + " [";
  for (int i = 0; i < count; ++i) {
    call += std::string(i > 0 ? "," : "") + entries[i];
  }
  // Besides the count, the entry array carries a null pointer after the last entry.
  EXPECT_EQ(entries[count], nullptr);
  g_world->calls.push_back(call + "]");
  return g_world->result;
}

int OnCat(ZaricSession *, int mask_len, unsigned char *mask, int status, WoxCacheInfo *cache,
          const char *redirect) {
  // A reply whose mask is empty or sent as the NULL block still reaches the handler with one zero
  // byte and a length of 8 bits, as the rows show, so the mask is not null here.
  EXPECT_NE(mask, nullptr);
  g_world->calls.push_back("cat " + std::to_string(status) + " " + MaskText(mask, mask_len) + "/" +
                           std::to_string(mask_len) + " " +
                           (redirect != nullptr ? redirect : "(null)") + " " + Describe(cache));
  return g_world->result;
}

// A session on a comm of a local entity that holds the handlers: what the
// demultiplexer reaches.
struct Session {
  // Hook slots 0, 1 and 2 hold the description, dictionary and category handlers, which the
  // demultiplexer reaches through session.comm->local. With handlers false every slot stays null.
  // The members point at one another, so a copy of a Session would still point into the original.
  explicit Session(bool handlers = true) {
    if (handlers) {
      entity.hooks[0] = reinterpret_cast<ZaricHookFunc>(OnDesc);
      entity.hooks[1] = reinterpret_cast<ZaricHookFunc>(OnDict);
      entity.hooks[2] = reinterpret_cast<ZaricHookFunc>(OnCat);
    }
    comm.local = &entity;
    session.comm = &comm;
    session.env = &env;
  }
  ZaricEnv env{};
  ZaricEntity entity{};
  ZaricComm comm{};
  ZaricSession session{};
};

class WoxClientDemuxTest : public ::testing::Test {
 protected:
  void SetUp() override { g_world = &world_; }
  void TearDown() override { g_world = nullptr; }

  // Wraps the payload in a datagram of |type|, clears the previous feed's calls and returns the
  // demultiplexer's result.
  int Feed(const std::string &payload, int type = WOX_DG_REPLY) {
    world_.calls.clear();
    In in(type, payload);
    return wox_client_demultiplex_datagram(&s_.session, &in.dg);
  }

  World world_;
  Session s_;
};

const Entry kFirst = {StrField("first.example"), 0x0A000001, 80, BytesField("\x01"), 0};
const Entry kSecond = {StrField("second.example"), 0x0A000002, 8080,
                       BytesField(std::string("\x02\x00", 2)), 1};
// The empty locator reaches the cache as a null locator, which Describe prints as -.
const Entry kThird = {StrField(""), 0x0A000003, 443, BytesField("\x80"), 0};

// Each row gives the reply payload, the demultiplexer's result and the handler calls in order. The
// redirection text none reaches the handler as null, while an empty string stays empty. A category
// reply whose cache information cannot be read still reaches its handler, with the cache described
// as none.
TEST_F(WoxClientDemuxTest, RepliesReachTheirHandlers) {
  struct Row {
    const char *name;
    std::string payload;
    int result;
    std::vector<std::string> calls;
  } rows[] = {
      {"description", Be32(0) + Be32(0) + StrField("URL categories"), 0, {"desc 0 URL categories"}},
      {"dictionary",
       DictReply(0, 7, 16, {"news", "games", "shops"}),
       0,
       {"dict 0 v7 bits16 [news,games,shops]"}},
      {"dictionary with no entries", DictReply(0, 7, 16, {}), 0, {"dict 0 v7 bits16 []"}},
      {"dictionary of another version",
       DictReply(2, 8, 32, {"news"}),
       0,
       {"dict 2 v8 bits32 [news]"}},
      {"16-bit mask and three entries, newest first",
       CatReply(0, BytesField("\x02\x01"), "http://block.example/", 5, {kFirst, kSecond, kThird}),
       0,
       {"cat 0 0x0201/16 http://block.example/ 5: -@10.0.0.3:443 0x80/8/0 "
        "second.example@10.0.0.2:8080 0x0200/16/1 first.example@10.0.0.1:80 0x01/8/0"}},
      {"empty mask", CatReply(0, BytesField(""), "none", 0, {}), 0, {"cat 0 0x00/8 (null) 0:"}},
      {"mask sent as the NULL block",
       CatReply(0, NullBlock(), "none", 0, {}),
       0,
       {"cat 0 0x00/8 (null) 0:"}},
      {"entry mask sent as the NULL block",
       CatReply(0, BytesField("\x01"), "none", 3,
                {{StrField("loc"), 0x7F000001, 1, NullBlock(), 1}}),
       0,
       {"cat 0 0x01/8 (null) 3: loc@127.0.0.1:1 0x00/8/1"}},
      {"locator sent as length 0",
       CatReply(0, BytesField("\x01"), "none", 3,
                {{Be32(0), 0x7F000001, 1, BytesField("\x01"), 0}}),
       0,
       {"cat 0 0x01/8 (null) 3: -@127.0.0.1:1 0x01/8/0"}},
      {"an empty redirection is not none",
       CatReply(0, BytesField("\x01"), "", 3, {}),
       0,
       {"cat 0 0x01/8  3:"}},
      // A count read as unsigned is more entries than any payload holds.
      {"negative cache entry count drops the cache information",
       wox_test::CatReplyCounting(0xFFFFFFFFu),
       0,
       {"cat 0 0x01/8 (null) none"}},
      {"entry of mask type 2 drops the cache information",
       CatReply(0, BytesField("\x01"), "none", 3,
                {kFirst, {StrField("bad"), 0x7F000001, 1, BytesField("\x01"), 2}}),
       0,
       {"cat 0 0x01/8 (null) none"}},
      // The handler's copy of the mask: on the stack up to 256 bytes, past
      // that on the heap.
      {"mask of 256 bytes",
       CatReply(0, BytesField("\x80" + std::string(254, '\0') + "\x01"), "none", 0, {}),
       0,
       {"cat 0 0x80" + std::string(508, '0') + "01/2048 (null) 0:"}},
      {"mask of 257 bytes",
       CatReply(0, BytesField("\x80" + std::string(255, '\0') + "\x01"), "none", 0, {}),
       0,
       {"cat 0 0x80" + std::string(510, '0') + "01/2056 (null) 0:"}},
      {"status 2",
       CatReply(2, BytesField(std::string(2, '\0')), "none", 0, {}),
       0,
       {"cat 2 0x0000/16 (null) 0:"}},
      {"unknown kind", Be32(3) + Be32(0), -2, {}},
      {"negative kind", Be32(0xFFFFFFFFu) + Be32(0), -2, {}},
      {"dictionary count beyond the payload",
       DictReply(0, 7, 16, {"a"}).replace(12, 4, Be32(2)),
       -1,
       {}},
      {"dictionary count 0x7FFFFFFF",
       DictReply(0, 7, 16, {"a"}).replace(12, 4, Be32(0x7FFFFFFF)),
       -1,
       {}},
      {"negative dictionary count",
       DictReply(0, 7, 16, {}).replace(12, 4, Be32(0xFFFFFFFFu)),
       -1,
       {}},
      {"dictionary entry without its NUL",
       DictReply(0, 7, 16, {}).replace(12, 4, Be32(1)) + Be32(2) + "ab",
       -1,
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Feed(row.payload), row.result);
    EXPECT_EQ(world_.calls, row.calls);
  }
}

// Each field cut off in turn: a reply whose kind, status or fields cannot
// be read calls no handler and gives -1, except that a category reply
// whose mask was read still reaches its handler, without the cache
// information and, when it too is cut, without the redirection URL.
TEST_F(WoxClientDemuxTest, RepliesCutShortAtEachByte) {
  // For each of these payloads, every prefix shorter than the whole is fed in turn.
  const std::string desc = Be32(0) + Be32(0) + StrField("text");
  const std::string dict = DictReply(0, 1, 8, {"news", "games"});
  const std::string cat = CatReply(0, BytesField("\x02\x01"), "http://r/", 9, {kFirst, kSecond});
  // Kind and status take 8 bytes, the mask's length field 4 and the mask 2, so the mask is
  // complete at byte 14.
  const size_t mask_end = 8 + 4 + 2;
  const size_t redirect_end = mask_end + 4 + 10;
  for (size_t cut = 0; cut < desc.size(); ++cut) {
    SCOPED_TRACE("description cut at " + std::to_string(cut));
    EXPECT_EQ(Feed(desc.substr(0, cut)), -1);
    EXPECT_EQ(world_.calls, std::vector<std::string>{});
  }
  for (size_t cut = 0; cut < dict.size(); ++cut) {
    SCOPED_TRACE("dictionary cut at " + std::to_string(cut));
    EXPECT_EQ(Feed(dict.substr(0, cut)), -1);
    EXPECT_EQ(world_.calls, std::vector<std::string>{});
  }
  for (size_t cut = 0; cut < cat.size(); ++cut) {
    SCOPED_TRACE("category reply cut at " + std::to_string(cut));
    int result = Feed(cat.substr(0, cut));
    // A cut before the mask is complete is a failed read: the result is -1 and no handler runs.
    if (cut < mask_end) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(world_.calls, std::vector<std::string>{});
      continue;
    }
    // From byte 14 on, the handler runs and the result is 0. The cache is dropped because every
    // cut falls before the end of the entries.
    EXPECT_EQ(result, 0);
    const char *redirect = cut < redirect_end ? "(null)" : "http://r/";
    EXPECT_EQ(world_.calls,
              std::vector<std::string>{std::string("cat 0 0x0201/16 ") + redirect + " none"});
  }
  // Only the whole reply carries the cache: value 9, with the newer entry second.example listed
  // first.
  EXPECT_EQ(Feed(cat), 0);
  EXPECT_EQ(world_.calls.size(), 1u);
  EXPECT_NE(world_.calls[0].find("9: second.example"), std::string::npos) << world_.calls[0];
}

// The readers' debug lines. The cache printout is the application's (its
// category handler calls wox_add_cache_info_to_dg): the demultiplexer
// writes none, so that it shows once.
TEST_F(WoxClientDemuxTest, ReadersSayWhatFailed) {
  struct Row {
    const char *name;
    int type;
    std::string payload;
    std::vector<const char *> says;
  } rows[] = {
      {"another datagram type",
       WOX_DG_REQUEST,
       Be32(0),
       {"wox_client_demultiplex_datagram received a datagram of unsupported type"}},
      {"unknown kind",
       WOX_DG_REPLY,
       Be32(7) + Be32(0),
       {"wox_client_demultiplex_datagram: Bad datagram RQST type 7"}},
      {"an entry of mask type 2",
       WOX_DG_REPLY,
       CatReply(0, BytesField("\x01"), "none", 3,
                {kFirst, {StrField("bad"), 0x7F000001, 1, BytesField("\x01"), 2}}),
       {"wox_add_to_cache_info: Adding ip=10.0.0.1", "wox_add_to_cache_info: Adding ip=127.0.0.1",
        "wox_add_to_cache_info: Unknown mask type...returning",
        "wox_create_cache_info_from_dg: error while adding entry",
        "wox_client_demultiplex_datagram: error while adding to cache_info"}},
      {"an entry without locator",
       WOX_DG_REPLY,
       CatReply(0, BytesField("\x01"), "none", 3, {kThird}),
       {"wox_add_to_cache_info: NULL locator received, not added"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string text;
    {
      asn_test::DebugCapture capture(true);
      Feed(row.payload, row.type);
      text = capture.text();
    }
    // The expected lines are matched in order, each one searched for after the end of the previous
    // match.
    size_t at = 0;
    for (const char *piece : row.says) {
      size_t found = text.find(piece, at);
      ASSERT_NE(found, std::string::npos) << piece << " after " << at << " in\n" << text;
      at = found + strlen(piece);
    }
    EXPECT_EQ(text.find("Printing WOX cache info"), std::string::npos) << text;
  }
}

// The reader adds the address as the word it received and makes its text
// for the debug line only when that is on: the entries must not depend on
// it, nor on the extreme addresses, whose text is also "no address" to
// some parsers.
TEST_F(WoxClientDemuxTest, EntriesDoNotDependOnDebugOutput) {
  const std::string reply = CatReply(0, BytesField("\x01"), "none", 9,
                                     {{StrField("low"), 0x00000000, 1, BytesField("\x01"), 0},
                                      {StrField("high"), 0xFFFFFFFF, 2, BytesField("\x02"), 1},
                                      kFirst});
  const std::vector<std::string> calls = {
      "cat 0 0x01/8 (null) 9: first.example@10.0.0.1:80 0x01/8/0 high@255.255.255.255:2 "
      "0x02/8/1 low@0.0.0.0:1 0x01/8/0"};
  // The reply is fed with debug output off and then on. The handler call must be identical both
  // times, while the Adding lines must appear only when debug output is on.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug output on" : "debug output off");
    std::string text;
    {
      asn_test::DebugCapture capture(debug);
      EXPECT_EQ(Feed(reply), 0);
      text = capture.text();
    }
    EXPECT_EQ(world_.calls, calls);
    const char *pieces[] = {"wox_add_to_cache_info: Adding ip=0.0.0.0",
                            "wox_add_to_cache_info: Adding ip=255.255.255.255",
                            "wox_add_to_cache_info: Adding ip=10.0.0.1"};
    size_t at = 0;
    for (const char *piece : pieces) {
      size_t found = text.find(piece, at);
      EXPECT_EQ(found != std::string::npos, debug) << piece << " in\n" << text;
      // A missing piece leaves the search position where it was, so the later pieces are still
      // looked for.
      at = found != std::string::npos ? found + strlen(piece) : at;
    }
  }
}

TEST_F(WoxClientDemuxTest, HandlerResultsAndMissingHandlers) {
  const std::string replies[] = {Be32(0) + Be32(0) + StrField("d"), DictReply(0, 1, 8, {"a"}),
                                 CatReply(0, BytesField("\x01"), "none", 0, {kFirst})};
  // Every handler returns 1, and for each of the three reply kinds the demultiplexer returns that
  // value unchanged.
  world_.result = 1;
  for (const std::string &payload : replies) {
    EXPECT_EQ(Feed(payload), 1);
    EXPECT_EQ(world_.calls.size(), 1u);
  }
  // An entity without handlers: every reply is read and dropped.
  Session bare(false);
  // Without handlers each reply is still parsed, and the result is 0.
  for (const std::string &payload : replies) {
    In in(WOX_DG_REPLY, payload);
    EXPECT_EQ(wox_client_demultiplex_datagram(&bare.session, &in.dg), 0);
  }
  // A request on the client side is not a reply.
  EXPECT_EQ(Feed(replies[0], WOX_DG_REQUEST), -1);
  // The request fed last is rejected with -1 and calls no handler.
  EXPECT_EQ(world_.calls, std::vector<std::string>{});
}

}  // namespace
