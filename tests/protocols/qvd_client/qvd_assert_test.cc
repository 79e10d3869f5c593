/*
 * Checks assert_t, a list of type and value string pairs. The tests cover adding, lookup, removal,
 * filtered iteration and duplication, plus its datagram form: a big-endian pair count, then each
 * type and value as a string field. Make builds a list from Pairs, and Walk drains a fresh
 * iterator back into Pairs, so most checks compare a whole list in order. Received wraps a payload
 * as an incoming datagram, and Out collects written bytes. The file also covers dg_scanf_next's
 * position-keeping reads and limits, and the text that assert_t_print sends through the herror
 * output hook.
 */
#include "protocols/qvd_client/qvd_assert.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/base/herror.h"
#include "sdk/zaric_errno.h"
#include "tests/sdk/sdk_test_peer.h"

namespace {

using zaric_test::Be32;
using zaric_test::StrField;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lets unique_ptr release a list through assert_t_destroy, so a list is freed even when an ASSERT
// leaves a test early.
struct ListDeleter {
  void operator()(assert_t *list) const { assert_t_destroy(list); }
};
using List = std::unique_ptr<assert_t, ListDeleter>;

// The same for iterators, through assert_t_iter_destroy.
struct IterDeleter {
  void operator()(assert_t_iter *iter) const { assert_t_iter_destroy(iter); }
};
using Iter = std::unique_ptr<assert_t_iter, IterDeleter>;

// This uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that
// returns a value; pairs are added in the given order.
List Make(const Pairs &pairs) {
  List list{assert_t_create()};
  EXPECT_NE(list, nullptr);
  for (const auto &[type, value] : pairs) {
    EXPECT_EQ(assert_t_add(list.get(), type.c_str(), value.c_str()), 0);
  }
  return list;
}

// Walk gives the pairs an iterator with |filter| yields, in order.
Pairs Walk(const assert_t *list, const char *filter = nullptr) {
  // A null filter yields every pair, as FilteredIteration shows.
  Iter iter{assert_t_iter_create(list, filter)};
  EXPECT_NE(iter, nullptr);
  Pairs out;
  const char *type = nullptr;
  const char *value = nullptr;
  // get_next returns 0 with a pair and -1 once none is left, so the loop ends at the first
  // non-zero return.
  while (assert_t_iter_get_next(iter.get(), &type, &value) == 0) {
    // The strings belong to the list, so they are copied into std::string before the list can
    // change.
    out.emplace_back(type, value);
  }
  return out;
}

// A received datagram over |payload| (kept alive by the caller).
ZaricDatagram Received(std::string &payload) {
  ZaricDatagram dg{};
  dg_set_header(&dg, nullptr, 0x1202, payload.data(), static_cast<int>(payload.size()));
  return dg;
}

// A datagram written into a fixed buffer of |capacity| bytes.
struct Out {
  // The vector has one byte more than the capacity given to dg_init. payload() copies only dg.used
  // bytes, so the spare byte never shows.
  explicit Out(int capacity) : buffer(static_cast<size_t>(capacity) + 1) {
    dg_init(&dg, nullptr, 0x1202, buffer.data(), capacity);
  }
  std::string payload() const { return std::string(buffer.data(), static_cast<size_t>(dg.used)); }
  std::vector<char> buffer;
  ZaricDatagram dg{};
};

TEST(AssertList, GrowthKeepsEveryPairInOrder) {
  // 101 pairs cross both growth steps (50 and 100 pairs).
  Pairs pairs;
  for (int i = 0; i < 101; ++i) {
    pairs.emplace_back("t" + std::to_string(i), "value " + std::to_string(i));
  }
  List list = Make(pairs);
  EXPECT_EQ(assert_t_n_elements(list.get()), 101);
  EXPECT_EQ(Walk(list.get()), pairs);
  // The copy is checked after the original is gone, so it must own its pairs.
  List copy{assert_t_duplicate(list.get())};
  ASSERT_NE(copy, nullptr);
  list.reset();  // the copy owns its own strings
  EXPECT_EQ(Walk(copy.get()), pairs);
}

TEST(AssertList, GetValueGivesTheFirstPairOfItsType) {
  List list = Make({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  const char *value = "unset";
  EXPECT_EQ(assert_t_get_value(list.get(), "a", &value), 0);
  EXPECT_STREQ(value, "1");
  // An absent type is not an error: the call returns 0 and sets the value to null.
  EXPECT_EQ(assert_t_get_value(list.get(), "zz", &value), 0);
  EXPECT_EQ(value, nullptr);
}

// Removal fills each hole with the last pair and re-checks the same slot, so the order of what
// remains changes.
TEST(AssertList, RemoveMovesTheLastPairsIntoTheHoles) {
  struct Case {
    const char *name;
    Pairs before;
    const char *type;
    Pairs after;
  };
  // Worked example "twice in five": a b c b d loses b at slot 1, and d moves in, giving a d c b;
  // then the final b is removed, leaving a d c. Worked example "moved pair removed too": x a x
  // moves the last x into slot 0, and the re-check removes it as well, leaving a.
  const Case cases[] = {
      {"twice in five", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"b", "4"}, {"d", "5"}}, "b",
       {{"a", "1"}, {"d", "5"}, {"c", "3"}}},
      {"moved pair removed too", {{"x", "1"}, {"a", "2"}, {"x", "3"}}, "x", {{"a", "2"}}},
      {"last pair", {{"a", "1"}, {"b", "2"}}, "b", {{"a", "1"}}},
      {"only pair", {{"a", "1"}}, "a", {}},
      {"every pair", {{"b", "1"}, {"b", "2"}, {"b", "3"}}, "b", {}},
      {"absent", {{"a", "1"}, {"b", "2"}}, "z", {{"a", "1"}, {"b", "2"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    List list = Make(c.before);
    EXPECT_EQ(assert_t_remove(list.get(), c.type), 0);
    EXPECT_EQ(Walk(list.get()), c.after);
    EXPECT_EQ(assert_t_n_elements(list.get()), static_cast<int>(c.after.size()));
    // The list stays usable after the removal.
    ASSERT_EQ(assert_t_add(list.get(), "new", "v"), 0);
    Pairs grown = c.after;
    grown.emplace_back("new", "v");
    EXPECT_EQ(Walk(list.get()), grown);
  }
}

TEST(AssertList, RemoveByAStringTheListOwns) {
  // The type to remove may be a string the list itself gave out: it must
  // stay readable while every later pair is compared against it.
  struct Case {
    const char *name;
    Pairs before;
    bool from_value;  // the value of the first "b" pair, else its type
    Pairs after;
  };
  // In the second case, the first "b" pair's value is the text "b", so it names the type to
  // remove.
  const Case cases[] = {
      {"type of a removed pair", {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"b", "4"}}, false,
       {{"a", "2"}}},
      {"value of a removed pair", {{"a", "1"}, {"b", "b"}, {"b", "2"}, {"b", "3"}}, true,
       {{"a", "1"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    List list = Make(c.before);
    const char *type = nullptr;
    if (c.from_value) {
      ASSERT_EQ(assert_t_get_value(list.get(), "b", &type), 0);
    } else {
      Iter iter{assert_t_iter_create(list.get(), "b")};
      // A null value output is accepted when only the type is wanted.
      ASSERT_EQ(assert_t_iter_get_next(iter.get(), &type, nullptr), 0);
    }
    ASSERT_NE(type, nullptr);
    // Removal must still compare the later pairs against type, though type came from a pair that
    // is itself removed.
    EXPECT_EQ(assert_t_remove(list.get(), type), 0);
    EXPECT_EQ(Walk(list.get()), c.after);
  }
}

TEST(AssertList, FilteredIteration) {
  const Pairs pairs = {{"a", "1"}, {"x", "2"}, {"b", "3"}, {"x", "4"}};
  struct Case {
    const char *name;
    const char *filter;
    Pairs expected;
  };
  // Filtered walks keep list order and skip non-matching pairs; a filter that matches nothing
  // gives an empty walk.
  const Case cases[] = {
      {"no filter", nullptr, pairs},
      {"repeated type", "x", {{"x", "2"}, {"x", "4"}}},
      {"first pair", "a", {{"a", "1"}}},
      {"matches nothing", "q", {}},
  };
  List list = Make(pairs);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(list.get(), c.filter), c.expected);
  }
}

TEST(AssertList, IteratorAtItsEndStaysAndSeesLaterPairs) {
  List list = Make({{"a", "1"}, {"x", "2"}});
  Iter iter{assert_t_iter_create(list.get(), "x")};
  ASSERT_NE(iter, nullptr);
  const char *type = nullptr;
  const char *value = nullptr;
  ASSERT_EQ(assert_t_iter_get_next(iter.get(), &type, &value), 0);
  EXPECT_STREQ(value, "2");
  EXPECT_EQ(assert_t_iter_get_next(iter.get(), &type, &value), -1);
  // An exhausted iterator keeps returning -1 and does not restart.
  EXPECT_EQ(assert_t_iter_get_next(iter.get(), &type, &value), -1);
  ASSERT_EQ(assert_t_add(list.get(), "b", "3"), 0);
  ASSERT_EQ(assert_t_add(list.get(), "x", "4"), 0);
  // The iterator keeps its position, so pairs added after it ran out are still reached.
  ASSERT_EQ(assert_t_iter_get_next(iter.get(), &type, &value), 0);
  EXPECT_STREQ(value, "4");
  // Pairs removed behind the iterator's position are never reached.
  ASSERT_EQ(assert_t_remove(list.get(), "x"), 0);
  // Worked example: a x b x becomes a b, and the iterator's position is past both remaining slots.
  EXPECT_EQ(assert_t_iter_get_next(iter.get(), &type, &value), -1);
}

TEST(AssertList, NullArgumentsFailWithoutTouchingAnything) {
  List list = Make({{"a", "1"}});
  const char *value = nullptr;
  EXPECT_EQ(assert_t_add(nullptr, "a", "1"), -1);
  EXPECT_EQ(assert_t_add(list.get(), nullptr, "1"), -1);
  EXPECT_EQ(assert_t_add(list.get(), "a", nullptr), -1);
  EXPECT_EQ(assert_t_remove(nullptr, "a"), -1);
  EXPECT_EQ(assert_t_remove(list.get(), nullptr), -1);
  EXPECT_EQ(assert_t_n_elements(nullptr), -1);
  EXPECT_EQ(assert_t_get_value(nullptr, "a", &value), -1);
  EXPECT_EQ(assert_t_get_value(list.get(), nullptr, &value), -1);
  EXPECT_EQ(assert_t_get_value(list.get(), "a", nullptr), -1);
  EXPECT_EQ(assert_t_duplicate(nullptr), nullptr);
  EXPECT_EQ(assert_t_iter_create(nullptr, nullptr), nullptr);
  EXPECT_EQ(assert_t_iter_get_next(nullptr, nullptr, &value), -1);
  // Both destroy functions take null without failing.
  assert_t_iter_destroy(nullptr);
  assert_t_destroy(nullptr);
  // A single zero count word makes the datagram well formed, so each call fails only for its null
  // argument.
  std::string payload = Be32(0);
  ZaricDatagram dg = Received(payload);
  EXPECT_EQ(assert_t_scan_from_dg(nullptr, list.get()), -1);
  EXPECT_EQ(assert_t_scan_from_dg(&dg, nullptr), -1);
  EXPECT_EQ(assert_t_add_to_dg(nullptr, list.get()), -1);
  EXPECT_EQ(dg_scanf_next(nullptr, "d"), -1);
  EXPECT_EQ(dg_scanf_next(&dg, nullptr), -1);
  // The refused calls left the list as it was.
  EXPECT_EQ(Walk(list.get()), (Pairs{{"a", "1"}}));
}

TEST(AssertWire, RoundTrip) {
  struct Case {
    const char *name;
    Pairs pairs;
    std::string payload;
  };
  // Repeated types are written as separate pairs, and empty strings still get their own fields.
  const Case cases[] = {
      {"empty", {}, Be32(0)},
      {"two pairs",
       {{"name", "x"}, {"fingerprint", "TIDE ITCH"}},
       Be32(2) + StrField("name") + StrField("x") + StrField("fingerprint") +
           StrField("TIDE ITCH")},
      {"empty strings", {{"", ""}}, Be32(1) + StrField("") + StrField("")},
      {"repeated type", {{"t", "1"}, {"t", "2"}},
       Be32(2) + StrField("t") + StrField("1") + StrField("t") + StrField("2")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    List list = Make(c.pairs);
    Out out(256);
    ASSERT_EQ(assert_t_add_to_dg(&out.dg, list.get()), 0);
    EXPECT_EQ(out.payload(), c.payload);
    std::string payload = out.payload();
    ZaricDatagram in = Received(payload);
    List back = Make({});
    ASSERT_EQ(assert_t_scan_from_dg(&in, back.get()), 0);
    EXPECT_EQ(Walk(back.get()), c.pairs);
  }
}

TEST(AssertWire, NullListIsWrittenAsNoPairs) {
  Out out(16);
  // A null list is written as a zero count, not refused.
  ASSERT_EQ(assert_t_add_to_dg(&out.dg, nullptr), 0);
  EXPECT_EQ(out.payload(), Be32(0));
}

TEST(AssertWire, ReadingContinuesAfterEarlierFieldsAndAppends) {
  // A reply: a status word, then the list, read into a list that already
  // holds a pair.
  std::string payload = Be32(7) + Be32(1) + StrField("k") + StrField("v");
  ZaricDatagram dg = Received(payload);
  int32_t status = 0;
  ASSERT_EQ(dg_scanf(&dg, "d", &status), 0);
  EXPECT_EQ(status, 7);
  List list = Make({{"old", "0"}});
  // Scanning starts at the datagram's read position, after the status word, and appends after the
  // pair already present.
  ASSERT_EQ(assert_t_scan_from_dg(&dg, list.get()), 0);
  EXPECT_EQ(Walk(list.get()), (Pairs{{"old", "0"}, {"k", "v"}}));
}

TEST(AssertWire, WriteFailsWhenTheBufferIsFull) {
  List list = Make({{"type", "value"}});
  const std::string whole = Be32(1) + StrField("type") + StrField("value");
  struct Case {
    const char *name;
    int capacity;
  };
  // Three bytes cannot hold the four-byte count, eight run out inside the type field, and whole
  // minus one misses only the final byte.
  const Case cases[] = {
      {"no room for the count", 3},
      {"no room for the type", 8},
      {"no room for the value", static_cast<int>(whole.size()) - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Out out(c.capacity);
    EXPECT_EQ(assert_t_add_to_dg(&out.dg, list.get()), -1);
  }
  // The exact size succeeds, so the room check is not off by one.
  Out exact(static_cast<int>(whole.size()));
  EXPECT_EQ(assert_t_add_to_dg(&exact.dg, list.get()), 0);
}

TEST(AssertWire, MalformedPayloads) {
  const std::string pair = StrField("t") + StrField("v");
  struct Case {
    const char *name;
    std::string payload;
    int rc;
    size_t added;  // pairs added before the failure
  };
  // Pairs read before a failure stay in the list: "count above the pairs" keeps two and "huge
  // count" keeps one. A count of 0x80000000 fails with none, and bytes after the counted pairs are
  // ignored.
  const Case cases[] = {
      {"empty payload", "", -1, 0},
      {"count cut short", std::string("\0\0\0", 3), -1, 0},
      {"count above the pairs", Be32(3) + pair + pair, -1, 2},
      {"huge count", Be32(0xFFFFFFFFu) + pair, -1, 1},
      {"top-bit count, no pairs", Be32(0x80000000u), -1, 0},
      {"type length cut short", Be32(1) + std::string("\0\0", 2), -1, 0},
      {"type cut short", Be32(1) + Be32(5) + "ab", -1, 0},
      {"type without its NUL", Be32(1) + Be32(2) + "ab" + StrField("v"), -1, 0},
      {"value missing", Be32(1) + StrField("t"), -1, 0},
      {"value longer than the payload", Be32(1) + StrField("t") + Be32(0xFFFFFFFFu) + "v", -1, 0},
      {"zero-length strings", Be32(1) + Be32(0) + Be32(0), 0, 1},
      {"bytes after the list", Be32(1) + pair + "junk", 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is needed because Received takes a mutable string that must outlive the datagram.
    std::string payload = c.payload;
    ZaricDatagram dg = Received(payload);
    List list = Make({});
    EXPECT_EQ(assert_t_scan_from_dg(&dg, list.get()), c.rc);
    EXPECT_EQ(assert_t_n_elements(list.get()), static_cast<int>(c.added));
  }
}

TEST(AssertWire, ScanNextReadsOnFromThePosition) {
  std::string payload = Be32(1) + Be32(2);
  ZaricDatagram dg = Received(payload);
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_EQ(dg_scanf_next(&dg, "d", &first), 0);
  ASSERT_EQ(dg_scanf_next(&dg, "d", &second), 0);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // A third read past the two words fails.
  EXPECT_EQ(dg_scanf_next(&dg, "d", &second), -1);
  // The longest format that fits the 1024-byte buffer with its '+' and NUL
  // is read; a longer one fails rather than being cut.
  dg = Received(payload);
  // 1022 characters plus the '+' and the NUL fill exactly 1024 bytes; a format of only spaces
  // reads nothing, so it succeeds.
  EXPECT_EQ(dg_scanf_next(&dg, std::string(1022, ' ').c_str()), 0);
  // One more character no longer fits and is refused, not cut short.
  EXPECT_EQ(dg_scanf_next(&dg, std::string(1023, ' ').c_str()), -1);
}

TEST(AssertWire, ScanNextFailuresSetTheErrorCode) {
  std::string payload = Be32(1);
  const std::string too_long(1023, ' ');
  struct Case {
    const char *name;
    bool null_dg;
    const char *format;
    int code;
  };
  const Case cases[] = {
      {"NULL datagram", true, "d", kZaricErrBadArgument},
      {"NULL format", false, nullptr, kZaricErrBadArgument},
      {"format too long", false, too_long.c_str(), kZaricErrBadArgument},
      {"payload too short", false, "dd", kZaricErrDgShortRead},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZaricDatagram dg = Received(payload);
    uint32_t first = 0;
    uint32_t second = 0;
    // Reset so each row's code is its own.
    ZARIC_SET_ERRNO(kZaricErrNone);
    // Two outputs are passed so the "dd" row fails on the short payload, not on a missing
    // argument.
    EXPECT_EQ(dg_scanf_next(c.null_dg ? nullptr : &dg, c.format, &first, &second), -1);
    // Argument errors give kZaricErrBadArgument; running out of payload gives
    // kZaricErrDgShortRead.
    EXPECT_EQ(zaric::sdk_errno(), c.code);
  }
}

// Matches the herror output hook: it appends each text to the std::string passed as data and
// returns 0.
int Collect(const char *text, void *data) {
  *static_cast<std::string *>(data) += text;
  return 0;
}

TEST(AssertDebug, PrintDumpsEveryPair) {
  std::string text;
  herror_set_topic("PA", 0);
  // From here on herror text goes into text instead of its usual output.
  herror_set_output_func(Collect, &text);
  List list = Make({{"name", "x"}, {"id", "7"}});
  assert_t_print(list.get());
  assert_t_print(nullptr);
  // The refused add logs "Invalid parameters", which is collected with the printout.
  EXPECT_EQ(assert_t_add(list.get(), nullptr, "v"), -1);
  // The hook is restored so output after this test no longer reaches text, which ends with the
  // test.
  herror_set_output_func(nullptr, nullptr);
  const std::string dashes(45, '-');
  const char *expected[] = {
      "assert_t debug printing",
      "asserts # of assertions : 2",
      "   Assertion #1 : Type  = name",
      "                  Value = x",
      "   Assertion #2 : Type  = id",
      "                  Value = 7",
      "assert_t_add: Invalid parameters",
  };
  // The search starts at the first dashes line that opens the printout.
  size_t at = text.find(dashes);
  ASSERT_NE(at, std::string::npos) << text;
  for (const char *line : expected) {
    // Each line is searched from the previous match, so the expected lines must appear in this
    // order.
    size_t next = text.find(line, at);
    EXPECT_NE(next, std::string::npos) << line << "\n" << text;
    // A missing line keeps the old position, so the remaining lines are still checked.
    at = next == std::string::npos ? at : next;
  }
  // A closing dashes line must follow the last pair's value.
  EXPECT_NE(text.find(dashes, text.find("Value = 7")), std::string::npos);
}

}  // namespace
