/*
 * Exercises an object context and its peer-index map: decoding payloads into shared objects,
 * mapping peer indices to local ones, keeping one object per content, and turning values into text
 * through chains of resolution information. OxaContextTest gives each test a fresh context and a
 * map bound to it, feeds payloads through deserialize_obj, and reads back the context's 1-based
 * object list and the map. DecodeTable drives a table of rows; each row is a sequence of payloads
 * with expected return codes, then checks on the dumped objects, the peer-to-local mapping and the
 * emitted debug lines. OxaResolveTest adds helpers that build information nodes, entries and owned
 * masks, and checks how oxa_valinfo_to_string walks next and default links, bounds its steps and
 * limits its text.
 */
#include "sdk/oxa/oxa_context.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sdk/oxa/oxa_internal.h"
#include "tests/sdk/oxa/oxa_test_util.h"
#include "tests/support/proc_status.h"

namespace {

using oxa_test::Bytes;
using oxa_test::DebugLines;
using oxa_test::Hex;
using oxa_test::Writer;
using ::testing::MatchesRegex;

// Renders into a 4096-byte stack buffer; a negative return from oxa_obj_to_string becomes "<n>",
// so a failure shows as its code in the compared text, for example "<-2>" when the buffer is too
// small.
std::string ObjText(const OxaObj *obj) {
  char text[4096];
  int n = oxa_obj_to_string(obj, text, sizeof text);
  return n < 0 ? "<" + std::to_string(n) + ">" : std::string(text);
}

class OxaContextTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh context, which already holds the seven predefined fields, and a
  // map made from it. DecodeTable calls TearDown and then SetUp for each row to get this same
  // state again.
  void SetUp() override {
    ctx_ = oxa_context_create();
    ASSERT_NE(ctx_, nullptr);
    map_ = oxa_map_create(ctx_, 0);
    ASSERT_NE(map_, nullptr);
  }
  // Destroys in the reverse order of creation, because the map is made from the context.
  void TearDown() override {
    oxa_map_destroy(map_);
    oxa_context_destroy(ctx_);
  }

  // Feed runs one context payload (an exact heap copy, so ASan sees any read
  // past its end) into the context.
  int Feed(const Bytes &payload, OxaContext *into = nullptr) {
    // The extra byte keeps the allocation non-empty when the payload is empty. deserialize_obj is
    // still given only payload.size(), so the spare byte is never part of the input.
    auto *copy = static_cast<uint8_t *>(malloc(payload.size() + 1));
    if (!payload.empty()) {
      memcpy(copy, payload.data(), payload.size());
    }
    // pos is the read offset. Each call feeds one whole payload, so it starts at 0 and its final
    // value is not checked.
    size_t pos = 0;
    // Objects land in into when it is given, else in ctx_, while peer indices always resolve
    // through map_, which is bound to ctx_. EntryOfAnotherContextCannotBeTied relies on this
    // split.
    int rc = deserialize_obj(map_, into != nullptr ? into : ctx_, copy, payload.size(), &pos);
    free(copy);
    return rc;
  }

  // Dump prints the objects from local index 8 on, one line each.
  std::string Dump() const {
    std::string out;
    // Local indices are 1-based, and objs[i - 1] holds index i. The first seven are the predefined
    // fields, so starting at 8 shows only what was added. When n_objs is 7 the loop does not run
    // and the result is "".
    for (int32_t i = 8; i <= ctx_->n_objs; ++i) {
      out += (out.empty() ? "" : "\n") + ObjText(ctx_->objs[i - 1]);
    }
    return out;
  }

  // Local gives the local index a peer index maps to, 0 when unmapped.
  int32_t Local(int32_t peer) {
    OxaObj *obj = nullptr;
    // Type 0 accepts an object of any type here. Peer 0 succeeds with a null object and an
    // unmapped peer fails, so both come out as 0.
    if (get_obj_from_index(map_, peer, 0, &obj) != 0 || obj == nullptr) {
      return 0;
    }
    // Only full objects are ever mapped (mapping an entry leaves the peer unmapped, as
    // MapAndLookupRules shows), so the cast can read the local index.
    return static_cast<OxaFullObj *>(obj)->index;
  }

  OxaContext *ctx_ = nullptr;
  OxaMap *map_ = nullptr;
};

// gff[i] must be the same object as objs[i] and carry local index i + 1, so the predefined fields
// fill locals 1 to 7 in this exact order.
TEST_F(OxaContextTest, FreshContextHoldsTheSevenPredefinedFields) {
  const char *names[] = {"_gff_log_id",     "_gff_parent_id", "_gff_replace_id",  "_gff_update_id",
                         "_gff_log_format", "_gff_g_flags",   "_gff_log_priority"};
  // The raw val_type numbers expected for each name in names, compared as they stand.
  const int types[] = {13, 13, 13, 13, 14, 2, 2};
  ASSERT_EQ(ctx_->n_objs, 7);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(names[i]);
    OxaField *f = ctx_->gff[i];
    ASSERT_EQ(static_cast<OxaObj *>(f), ctx_->objs[i]);
    EXPECT_EQ(f->type, OXA_OBJ_FIELD);
    EXPECT_EQ(f->index, i + 1);
    EXPECT_EQ(f->context, ctx_);
    EXPECT_STREQ(f->name, names[i]);
    EXPECT_EQ(f->val_type, types[i]);
  }
  EXPECT_EQ(ObjText(ctx_->gff[OXA_GFF_LOG_FORMAT]), "FF      : _gff_log_format(oxa-obj)");
}

// One payload of a row and the result deserialize_obj must give.
struct Step {
  Bytes payload;
  // The return deserialize_obj must give for this payload: 0 on success, -1 on failure in every
  // row.
  int rc;
};

struct DecodeRow {
  const char *name;
  // The steps are fed in order into one fresh context, so a later step sees the objects and
  // mappings that earlier steps made.
  std::vector<Step> steps;
  const char *dump;  // the objects from local index 8 on, after all steps
  std::vector<std::pair<int32_t, int32_t>> mapped;  // peer -> local (0: unmapped)
  std::vector<const char *> debug;                  // lines that must appear
};

// Ends a Writer chain with its bytes, so a temporary Writer can be built inline inside a row.
Bytes W(const Writer &w) {
  return w.bytes();
}

// Repeats first n times instead of counting up, so a format built from it names one peer index n
// times. This tests the count of fields, not distinct fields.
std::vector<uint32_t> Peers(uint32_t first, size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(first);
  }
  return out;
}

// Every row starts from a fresh context of seven objects, so a row's first new object gets local 8
// unless it merges onto an existing one (the predefined-name row maps peer 10 to local 5). The
// conflict row shows that a refused object takes no index: b, refused at peer 8, later arrives at
// peer 9 and gets local 9.
std::vector<DecodeRow> DecodeRows() {
  // msg_cnt and fmt are raw hex payloads. Rows use msg_cnt wherever the dump expects the msg and
  // cnt fields first.
  const Bytes msg_cnt = Hex("01 08 07 04 6d736700 01 09 02 04 636e7400");
  const Bytes sev = W(Writer().Field(12, OXA_VAL_INT, "sev"));
  const Bytes fmt = Hex("02 0b 02 04 666d7400 08 0c");
  // Information at peer 20 with two entries. Later rows compare against its dump with entries=2.
  const Bytes names = W(Writer()
                            .ResInfo(20, OXA_RES_TABLE, "sev_names")
                            .ResEntry(20)
                            .Typed(OXA_VAL_INT, {1, 0})
                            .Typed(OXA_VAL_STRING, {reinterpret_cast<intptr_t>("low"), 0})
                            .ResEntry(20)
                            .Typed(OXA_VAL_INT, {2, 0})
                            .Typed(OXA_VAL_STRING, {reinterpret_cast<intptr_t>("high"), 0}));
  // A bit-set information at peer 21 with no entries, used by the bit-set entry rows.
  const Bytes bits = W(Writer().ResInfo(21, OXA_RES_BITSET, "bits"));
  // Local numbers follow arrival order from 8. In the format row, msg and cnt take 8 and 9, sev at
  // peer 12 takes 10, and the format at peer 11 takes 11. In the gap row, peers 1, 5 and 3 get 8,
  // 9 and 10, while 2, 4 and 6 read as unmapped.
  return {
      {"fields, as a client announces them",
       {{msg_cnt, 0}},
       "FF      : msg(string)\nFF      : cnt(int)",
       {{8, 8}, {9, 9}, {10, 0}, {7, 0}},
       {"oxa_map_add_index has GAP 0->8"}},
      {"the same field under two peer indices is one object",
       {{W(Writer().Field(8, OXA_VAL_STRING, "msg").Field(9, OXA_VAL_STRING, "msg")), 0}},
       "FF      : msg(string)",
       {{8, 8}, {9, 8}},
       {"deserialize_obj: obj already exists"}},
      {"a field of a predefined name and type merges onto it",
       {{Hex("01 0a 0e 10 5f6766665f6c6f675f666f726d6174 00"), 0}},
       "",
       {{10, 5}},
       {"deserialize_obj: obj already exists"}},
      {"a field of a predefined name but another type is its own",
       {{W(Writer().Field(10, OXA_VAL_STRING, "_gff_g_flags")), 0}},
       "FF      : _gff_g_flags(string)",
       {{10, 8}},
       {}},
      {"a format of two fields",
       {{msg_cnt, 0}, {sev, 0}, {fmt, 0}},
       "FF      : msg(string)\nFF      : cnt(int)\nFF      : sev(int)\n"
       "FORMAT  : fmt = msg(string),sev(int)",
       {{11, 11}, {12, 10}},
       {}},
      {"an empty name is NULL, and equal to another empty name",
       {{W(Writer().Field(8, OXA_VAL_INT, "").Field(9, OXA_VAL_INT, "")), 0}},
       "FF      : (null)(int)",
       {{8, 8}, {9, 8}},
       {}},
      {"a format naming peer index 0 holds no field there",
       {{msg_cnt, 0}, {W(Writer().Format(11, "", {8, 0})), 0}},
       "FF      : msg(string)\nFF      : cnt(int)\nFORMAT  : (null) = msg(string),(null)",
       {{11, 10}},
       {}},
      {"a format of 100 fields",
       {{msg_cnt, 0}, {W(Writer().Format(11, "f", Peers(9, 100))), 0}},
       nullptr,
       {{11, 10}},
       {}},
      {"a format of 101 fields is refused",
       {{msg_cnt, 0}, {W(Writer().Format(11, "f", Peers(9, 101))), -1}},
       "FF      : msg(string)\nFF      : cnt(int)",
       {{11, 0}},
       {"Too many FFS in format deserialize"}},
      {"a format naming an unmapped peer index fails",
       {{W(Writer().Format(11, "f", {8})), -1}},
       "",
       {{11, 0}},
       {"get_obj_from_index: index=0 (p_index=8) ctx->n_objs=7"}},
      {"a format naming a format fails",
       {{msg_cnt, 0},
        {W(Writer().Format(11, "f", {8})), 0},
        {W(Writer().Format(12, "g", {11})), -1}},
       "FF      : msg(string)\nFF      : cnt(int)\nFORMAT  : f = msg(string)",
       {{12, 0}},
       {"get_obj_from_index: type missmatch 2 1"}},
      {"a gap reads as unmapped and may be filled later",
       {{W(Writer().Field(1, OXA_VAL_INT, "a")), 0},
        {W(Writer().Field(5, OXA_VAL_INT, "b")), 0},
        {W(Writer().Field(3, OXA_VAL_INT, "c")), 0}},
       "FF      : a(int)\nFF      : b(int)\nFF      : c(int)",
       {{1, 8}, {2, 0}, {3, 10}, {4, 0}, {5, 9}, {6, 0}},
       {"oxa_map_add_index has GAP 2->5"}},
      {"a peer index mapped to another object is a conflict",
       {{W(Writer().Field(8, OXA_VAL_INT, "a")), 0},
        {W(Writer().Field(8, OXA_VAL_INT, "b")), -1},
        // the refused object left nothing behind: it comes in fresh
        {W(Writer().Field(9, OXA_VAL_INT, "b")), 0}},
       "FF      : a(int)\nFF      : b(int)",
       {{8, 8}, {9, 9}},
       {"oxa_map_add_index: conflict",
        "add_obj_to_context:faild to add index: orig_index=8 index=9",
        "deserialize_obj: failed to add obj to context"}},
      {"objects before a bad one stay",
       {{W(Writer().Field(8, OXA_VAL_INT, "a").Byte(6).Varint(9)), -1}},
       "FF      : a(int)",
       {{8, 8}},
       {"deserialize_obj: bad obj  6 "}},
      {"an object cut short fails",
       // a name of 5 bytes with 2 left
       {{Hex("01 08 02 05 6100"), -1}},
       "",
       {{8, 0}},
       {}},
      {"a table with its entries",
       {{names, 0}},
       "ResInfo : sev_names res_type=3 entries=2 next=(null) default=(null)\n"
       "ResEntry: sev_names ( 1 -> low )\nResEntry: sev_names ( 2 -> high )",
       {{20, 8}},
       {}},
      {"an entry received twice is kept once",
       {{names, 0},
        {W(Writer()
               .ResEntry(20)
               .Typed(OXA_VAL_INT, {1, 0})
               .Typed(OXA_VAL_STRING, {reinterpret_cast<intptr_t>("low"), 0})),
         0}},
       "ResInfo : sev_names res_type=3 entries=2 next=(null) default=(null)\n"
       "ResEntry: sev_names ( 1 -> low )\nResEntry: sev_names ( 2 -> high )",
       {},
       {"deserialize_obj: obj already exists"}},
      {"an entry with a known key and another result is added",
       {{names, 0},
        {W(Writer()
               .ResEntry(20)
               .Typed(OXA_VAL_INT, {1, 0})
               .Typed(OXA_VAL_STRING, {reinterpret_cast<intptr_t>("LOW"), 0})),
         0}},
       "ResInfo : sev_names res_type=3 entries=3 next=(null) default=(null)\n"
       "ResEntry: sev_names ( 1 -> low )\nResEntry: sev_names ( 2 -> high )\n"
       "ResEntry: sev_names ( 1 -> LOW )",
       {},
       {}},
      {"entries keyed by equal buffers are never merged",
       {{W(Writer()
               .ResInfo(20, OXA_RES_TABLE, "t")
               .ResEntry(20)
               .Varint(OXA_VAL_BUFFER)
               .Buf({1, 2})
               .Typed(OXA_VAL_INT, {1, 0})
               .ResEntry(20)
               .Varint(OXA_VAL_BUFFER)
               .Buf({1, 2})
               .Typed(OXA_VAL_INT, {1, 0})),
         0}},
       "ResInfo : t res_type=3 entries=2 next=(null) default=(null)\n"
       "ResEntry: t ( 0102 -> 1 )\nResEntry: t ( 0102 -> 1 )",
       {},
       {}},
      {"information with next, default, and the other kinds",
       {{names, 0},
        {W(Writer()
               .ResInfo(22, OXA_RES_TABLE2, "b", 20, 20)
               .ResInfo(23, OXA_RES_FUNCTION, "f")
               .ResInfo(24, OXA_RES_NONE, "n", 0, 22)
               .ResInfo(25, 7, "u")),
         0}},
       "ResInfo : sev_names res_type=3 entries=2 next=(null) default=(null)\n"
       "ResEntry: sev_names ( 1 -> low )\nResEntry: sev_names ( 2 -> high )\n"
       "ResInfo : b res_type=5 entries=0 next=sev_names default=sev_names\n"
       "ResInfo : f res_type=4 func=(nil) next=(null) default=(null)\n"
       "ResInfo : n res_type=0 next=(null) default=b\n"
       "ResInfo : u res_type=7 next=(null) default=(null)",
       {{22, 11}, {25, 14}},
       {"deserialize_resinfo:Unknown res_type=7"}},
      {"a bit-set entry keyed by an index",
       {{bits, 0},
        {W(Writer()
               .ResEntry(21)
               .Typed(OXA_VAL_INDEX, {0, 0})
               .Typed(OXA_VAL_STRING, {reinterpret_cast<intptr_t>("a"), 0})),
         0}},
       "ResInfo : bits res_type=1 entries=1 next=(null) default=(null)\n"
       "ResEntry: bits ( 0 -> a )",
       {},
       {}},
      {"a bit-set entry keyed by a string fails",
       {{bits, 0},
        {W(Writer()
               .ResEntry(21)
               .Typed(OXA_VAL_STRING, {reinterpret_cast<intptr_t>("k"), 0})
               .Typed(OXA_VAL_STRING, {reinterpret_cast<intptr_t>("a"), 0})),
         -1}},
       "ResInfo : bits res_type=1 entries=0 next=(null) default=(null)",
       {},
       {}},
      {"an entry of a kind-0 information fails",
       {{W(Writer().ResInfo(21, OXA_RES_NONE, "n")), 0},
        {W(Writer().ResEntry(21).Typed(OXA_VAL_INT, {1, 0}).Typed(OXA_VAL_INT, {2, 0})), -1}},
       "ResInfo : n res_type=0 next=(null) default=(null)",
       {},
       {}},
      {"an entry without information fails",
       {{W(Writer().ResEntry(0).Typed(OXA_VAL_INT, {1, 0}).Typed(OXA_VAL_INT, {2, 0})), -1}},
       "",
       {},
       {}},
      {"an entry naming a field as its information fails",
       {{msg_cnt, 0},
        {W(Writer().ResEntry(8).Typed(OXA_VAL_INT, {1, 0}).Typed(OXA_VAL_INT, {2, 0})), -1}},
       "FF      : msg(string)\nFF      : cnt(int)",
       {},
       {"get_obj_from_index: type missmatch 1 3"}},
      {"an entry whose key is an object",
       {{msg_cnt, 0},
        {names, 0},
        {W(Writer()
               .ResEntry(20)
               .Varint(OXA_VAL_OBJ)
               .Value(OXA_VAL_OBJ, {}, 9)
               .Typed(OXA_VAL_VOID, {0, 0})),
         0}},
       "FF      : msg(string)\nFF      : cnt(int)\n"
       "ResInfo : sev_names res_type=3 entries=3 next=(null) default=(null)\n"
       "ResEntry: sev_names ( 1 -> low )\nResEntry: sev_names ( 2 -> high )\n"
       "ResEntry: sev_names ( FF      : cnt(int) -> (void) )",
       {},
       {}},
      {"unique identifiers",
       {{W(Writer().Uid(30, "abc").Uid(31, "abc")), 0}},
       "Oxa UID : abc",
       {{30, 8}, {31, 8}},
       {}},
  };
}

TEST_F(OxaContextTest, DecodeTable) {
  for (const DecodeRow &row : DecodeRows()) {
    SCOPED_TRACE(row.name);
    // TearDown then SetUp gives each row a fresh context and map. The fixture's own TearDown still
    // runs once after the test ends.
    TearDown();
    SetUp();
    // debug is made before the steps, so lines emitted by any step can be checked afterwards.
    DebugLines debug;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(Feed(row.steps[i].payload), row.steps[i].rc);
    }
    // A null dump skips the text check. The 100-field format row uses this because its text is
    // long.
    if (row.dump != nullptr) {
      EXPECT_EQ(Dump(), row.dump);
    }
    for (const auto &[peer, local] : row.mapped) {
      EXPECT_EQ(Local(peer), local) << "peer " << peer;
    }
    for (const char *line : row.debug) {
      EXPECT_TRUE(debug.Has(line)) << line;
    }
    // every object sits at its own local index
    for (int32_t i = 1; i <= ctx_->n_objs; ++i) {
      OxaObj *obj = ctx_->objs[i - 1];
      if (obj->type != OXA_OBJ_RESENTRY) {
        EXPECT_EQ(static_cast<OxaFullObj *>(obj)->index, i);
      }
    }
  }
}

TEST_F(OxaContextTest, GeneratedUniqueIdentifier) {
  // The uid fed here carries no text of its own. The object that results prints with generated
  // text of the same shape that oxa_uid_generate gives.
  ASSERT_EQ(Feed(W(Writer().Uid(30, ""))), 0);
  // 8 objects: the seven predefined fields plus the one uid.
  ASSERT_EQ(ctx_->n_objs, 8);
  EXPECT_THAT(ObjText(ctx_->objs[7]),
              MatchesRegex("Oxa UID : ([0-9]+\\.)?[0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]+"));

  char a[OXA_UID_TEXT_SIZE];
  char b[OXA_UID_TEXT_SIZE];
  oxa_uid_generate(a);
  oxa_uid_generate(b);
  EXPECT_STRNE(a, b);
  // within one second a counter goes first
  EXPECT_THAT(b, MatchesRegex("([0-9]+\\.)?[0-9a-f]+\\.[0-9a-f]+\\.[0-9a-f]+"));
}

// A resentry is tied to information found through the map in ctx_, but is added to another
// context, so the tie is refused.
TEST_F(OxaContextTest, EntryOfAnotherContextCannotBeTied) {
  ASSERT_EQ(Feed(W(Writer().ResInfo(20, OXA_RES_TABLE, "t"))), 0);
  OxaContext *other = oxa_context_create();
  ASSERT_NE(other, nullptr);
  DebugLines debug;
  // the map resolves peer 20 in this test's context; the entry goes to the
  // other one
  EXPECT_EQ(
      Feed(W(Writer().ResEntry(20).Typed(OXA_VAL_INT, {1, 0}).Typed(OXA_VAL_INT, {2, 0})), other),
      -1);
  EXPECT_TRUE(debug.Has("add_obj_to_context:Unable to tie obj..."));
  EXPECT_TRUE(debug.Has("deserialize_obj: failed to add obj to context"));
  // Still 7 objects: the refused entry left nothing behind in the other context.
  EXPECT_EQ(other->n_objs, 7);
  oxa_context_destroy(other);
}

TEST_F(OxaContextTest, HugePeerIndexMapsWithBoundedMemory) {
  // VmRSS is read in kB before mapping. A growth below 16 * 1024 kB shows that the map does not
  // allocate a slot for every peer index up to 2^31.
  long before = zaric_test::ProcStatusKb(getpid(), "VmRSS");
  DebugLines debug;
  ASSERT_EQ(Feed(W(Writer().Field(0x7FFFFFF0, OXA_VAL_INT, "far").Field(8, OXA_VAL_INT, "near"))),
            0);
  EXPECT_TRUE(debug.Has("oxa_map_add_index has GAP 0->2147483632"));
  // size is one past the highest mapped peer: 0x7FFFFFF0 + 1 = 0x7FFFFFF1. Mapping peer 8
  // afterwards lies below it and leaves size unchanged.
  EXPECT_EQ(map_->size, 0x7FFFFFF1);
  EXPECT_EQ(Local(0x7FFFFFF0), 8);
  // near gets local 9 although its peer index is far smaller than far's, because locals follow
  // arrival order.
  EXPECT_EQ(Local(8), 9);
  // The neighbour just below a mapped index and a point inside the gap both read as unmapped.
  EXPECT_EQ(Local(0x7FFFFFEF), 0);
  EXPECT_EQ(Local(0x10000), 0);
  // the largest peer index, too
  ASSERT_EQ(Feed(W(Writer().Field(0x7FFFFFFF, OXA_VAL_INT, "last"))), 0);
  // 0x7FFFFFFF + 1 = 2^31, which no longer fits in int32, hence the int64_t comparison.
  EXPECT_EQ(map_->size, int64_t{1} << 31);
  EXPECT_EQ(Local(0x7FFFFFFF), 10);
  // a dense map would hold 8 GiB here
  EXPECT_LT(zaric_test::ProcStatusKb(getpid(), "VmRSS") - before, 16 * 1024);
  // a peer index of 2^31 and above is negative: refused
  EXPECT_EQ(Feed(W(Writer().Field(0x80000000u, OXA_VAL_INT, "neg"))), -1);
  EXPECT_TRUE(debug.Has("bad index value -2147483648 11"));
}

TEST_F(OxaContextTest, MapAndLookupRules) {
  DebugLines debug;
  // f is the first object beyond the seven predefined ones, so it gets local 8.
  OxaField *f = oxa_ff_create(ctx_, "f", OXA_VAL_INT);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->index, 8);

  // without a map only the identity works
  EXPECT_EQ(oxa_map_add_index(nullptr, 8, f), 0);
  // With no map, only the identity (peer 8 for local 8) succeeds. Any other peer fails and logs
  // the debug line below.
  EXPECT_EQ(oxa_map_add_index(nullptr, 9, f), -1);
  EXPECT_TRUE(debug.Has("oxa_map_add_index: unable to map with NULL mapper"));
  // Negative peers are refused. The debug line carries the peer and the object's local index, here
  // -3 and 8.
  EXPECT_EQ(oxa_map_add_index(map_, -3, f), -1);
  EXPECT_TRUE(debug.Has("bad index value -3 8"));
  // Peer 0 is accepted with success, but lookups of peer 0 always give a null object (see
  // get_obj_from_index below).
  EXPECT_EQ(oxa_map_add_index(map_, 0, f), 0);

  // map, remap to the same object, unmap
  EXPECT_EQ(oxa_map_add_index(map_, 3, f), 0);
  // Mapping a peer again to the same object is not a conflict. Only another object is a conflict,
  // as DecodeTable's conflict row shows.
  EXPECT_EQ(oxa_map_add_index(map_, 3, f), 0);
  EXPECT_EQ(Local(3), 8);
  // Mapping a peer to null clears it, so Local reads 0 again.
  EXPECT_EQ(oxa_map_add_index(map_, 3, nullptr), 0);
  EXPECT_EQ(Local(3), 0);
  // the same above the dense part
  EXPECT_EQ(oxa_map_add_index(map_, 70000, f), 0);
  EXPECT_EQ(Local(70000), 8);
  EXPECT_EQ(oxa_map_add_index(map_, 70000, nullptr), 0);
  EXPECT_EQ(Local(70000), 0);

  // entries are never mapped
  OxaResInfo *info = oxa_resinfo_create(ctx_, "t", nullptr, nullptr, OXA_RES_TABLE, nullptr);
  OxaResEntry *e = oxa_resentry_create(ctx_, info, OXA_VAL_INT, 1, 0, OXA_VAL_INT, 2, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(info->n_entries, 1);
  // Mapping an entry returns 0 yet leaves peer 4 unmapped, with only a debug line to show it.
  EXPECT_EQ(oxa_map_add_index(map_, 4, e), 0);
  EXPECT_TRUE(debug.Has("!IS_FULL_OBJ with index"));
  EXPECT_EQ(Local(4), 0);

  // out starts non-null so that the check below can see peer 0 overwrite it with null.
  OxaObj *out = f;
  EXPECT_EQ(get_obj_from_index(map_, 0, OXA_OBJ_FORMAT, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(get_obj_from_index(nullptr, 5, 0, &out), -1);
  EXPECT_TRUE(debug.Has("NULL context. Unable to convert ID to object"));
  // n_objs=10 in the line counts the seven predefined objects plus f, info and e. index=0 means
  // that peer 100000 has no local mapping.
  EXPECT_EQ(get_obj_from_index(map_, 100000, 0, &out), -1);
  EXPECT_TRUE(debug.Has("get_obj_from_index: index=0 (p_index=100000) ctx->n_objs=10"));
  // A map cannot be made without a context.
  EXPECT_EQ(oxa_map_create(nullptr, 0), nullptr);
}

TEST_F(OxaContextTest, CreationKeepsOneObjectPerContent) {
  OxaField *a = oxa_ff_create(ctx_, "a", OXA_VAL_INT);
  OxaField *b = oxa_ff_create(ctx_, "b", OXA_VAL_STRING);
  // The same name and type returns the existing object; the same name with another type makes a
  // new one.
  EXPECT_EQ(oxa_ff_create(ctx_, "a", OXA_VAL_INT), a);
  EXPECT_NE(oxa_ff_create(ctx_, "a", OXA_VAL_STRING), a);
  OxaField *fields[] = {a, b};
  OxaFormat *fmt = oxa_format_create(ctx_, "f", 2, fields);
  ASSERT_NE(fmt, nullptr);
  // A format with the same name and fields returns the existing format.
  EXPECT_EQ(oxa_format_create(ctx_, "f", 2, fields), fmt);
  EXPECT_EQ(ObjText(fmt), "FORMAT  : f = a(int),b(string)");
  OxaUid *u = oxa_uid_create(ctx_, "x");
  EXPECT_EQ(oxa_uid_create(ctx_, "x"), u);
  // 12 = 7 predefined + a, b, the string-typed a, fmt and u. The repeated creations added nothing.
  EXPECT_EQ(ctx_->n_objs, 12);

  // without a context the object stands alone
  OxaField *alone = oxa_ff_create(nullptr, "a", OXA_VAL_INT);
  ASSERT_NE(alone, nullptr);
  EXPECT_NE(alone, a);
  EXPECT_EQ(hash_obj_cmp(alone, a, nullptr), 0);
  EXPECT_EQ(hash_obj2key(alone, nullptr), hash_obj2key(a, nullptr));
  oxa_obj_destroy(alone);

  // objects of different types are never equal; a bad type is -1
  DebugLines debug;
  // Type 9 is not an object type the comparison knows, as its debug line says.
  OxaObj bad{9};
  EXPECT_NE(hash_obj_cmp(a, u, nullptr), 0);
  // Identical pointers compare as 0 even for an unknown type. Two distinct objects of that type
  // give -1 instead.
  EXPECT_EQ(hash_obj_cmp(&bad, &bad, nullptr), 0);  // the same object
  OxaObj bad2{9};
  EXPECT_EQ(hash_obj_cmp(&bad, &bad2, nullptr), -1);
  EXPECT_TRUE(debug.Has("hash_obj_cmp: bad obj type = 9"));
  // The key for an unknown type is the all-ones unsigned value.
  EXPECT_EQ(hash_obj2key(&bad, nullptr), static_cast<unsigned int>(-1));
  EXPECT_TRUE(debug.Has("hash_obj2key: bad obj type = 9"));
  // Entries of one key with other results are two objects; the comparison
  // says so in a debug line.
  OxaResInfo *info = oxa_resinfo_create(ctx_, "t", nullptr, nullptr, OXA_RES_TABLE, nullptr);
  // Both entries have key 1 under the same information but differ in result, so they stay two
  // objects.
  OxaResEntry *low = oxa_resentry_create(ctx_, info, OXA_VAL_INT, 1, 0, OXA_VAL_STRING,
                                         reinterpret_cast<intptr_t>("low"), 0);
  OxaResEntry *high = oxa_resentry_create(ctx_, info, OXA_VAL_INT, 1, 0, OXA_VAL_STRING,
                                          reinterpret_cast<intptr_t>("LOW"), 0);
  ASSERT_NE(low, high);
  EXPECT_NE(hash_obj_cmp(low, high, nullptr), 0);
  EXPECT_TRUE(debug.Has("resentry_compare: same ref different val (ignore?)"));
  EXPECT_EQ(ObjText(&bad), "unknown OBJ-TYPE 9");
  EXPECT_EQ(ObjText(nullptr), "(null)");
  // 8 bytes is too small for a's text, and oxa_obj_to_string returns -2, the same code Show
  // reports as "<-2>".
  char small[8];
  EXPECT_EQ(oxa_obj_to_string(a, small, sizeof small), -2);
}

// --- Resolving values through information ------------------------------------

class OxaResolveTest : public OxaContextTest {
 protected:
  // Maps a negative return to "<n>", as ObjText does. The buffer is 4096 bytes, but the printer
  // itself stops at 2048 bytes, as the bit-set test shows.
  std::string Show(int type, intptr_t value, OxaResInfo *info) {
    char text[4096];
    int n = oxa_valinfo_to_string(type, value, 0, info, nullptr, text, sizeof text);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(text);
  }
  // Makes the node in ctx_, so it is freed along with the context.
  OxaResInfo *Info(const char *name, int kind, OxaResInfo *next = nullptr,
                   OxaResInfo *def = nullptr) {
    return oxa_resinfo_create(ctx_, name, next, def, kind, nullptr);
  }
  // Both extras are 0. Asserts that creation succeeded, so a failed entry stops the test at once.
  void Entry(OxaResInfo *info, int key_type, intptr_t key, int result_type, intptr_t result) {
    ASSERT_NE(oxa_resentry_create(ctx_, info, key_type, key, 0, result_type, result, 0), nullptr);
  }
  // Passes a C string as a value word. The literals used with it are static, so they outlive every
  // entry.
  static intptr_t S(const char *s) { return reinterpret_cast<intptr_t>(s); }
  // MaskWord builds an owned mask of |bits| bits with the bits |set| set.
  intptr_t Mask(uint32_t bits, std::vector<uint32_t> set) {
    std::vector<uint8_t> bytes((bits + 7) / 8);
    for (uint32_t i : set) {
      bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    OxaValue v{};
    EXPECT_EQ(oxa_val_set(OXA_VAL_MASK, &v, bits, bytes.data()), 0);
    masks_.push_back(v.value);
    return v.value;
  }
  // Destroys the masks before the fixture tears down the context and map.
  void TearDown() override {
    for (intptr_t m : masks_) {
      oxa_val_destroy(OXA_VAL_MASK, m, 0);
    }
    OxaContextTest::TearDown();
  }
  std::vector<intptr_t> masks_;
};

// Bit-set information turns each set bit's index through its entries; the index 0 entry prints a
// and the index 2 entry prints c.
TEST_F(OxaResolveTest, BitSetPrintsTheSetOfItsBits) {
  OxaResInfo *bits = Info("bits", OXA_RES_BITSET);
  Entry(bits, OXA_VAL_INDEX, 0, OXA_VAL_STRING, S("a"));
  Entry(bits, OXA_VAL_INDEX, 2, OXA_VAL_STRING, S("c"));
  // Mask(3, {0, 2}) has bits 0 and 2 set, and these print as a and c.
  EXPECT_EQ(Show(OXA_VAL_MASK, Mask(3, {0, 2}), bits), "{a,c}");
  // a bit without an entry prints its index
  EXPECT_EQ(Show(OXA_VAL_MASK, Mask(10, {0, 1, 2, 9}), bits), "{a,1,c,9}");
  EXPECT_EQ(Show(OXA_VAL_MASK, Mask(4, {}), bits), "{}");
  // other values go through the entries like a table
  EXPECT_EQ(Show(OXA_VAL_INDEX, 2, bits), "c");
  // the text is limited to 2048 bytes
  std::vector<uint32_t> all;
  for (uint32_t i = 0; i < 1024; ++i) {
    all.push_back(i);
  }
  // All 1024 bits set make text longer than 2048 bytes, so the call gives -2. A single high bit
  // still fits.
  EXPECT_EQ(Show(OXA_VAL_MASK, Mask(1024, all), bits), "<-2>");
  EXPECT_EQ(Show(OXA_VAL_MASK, Mask(1024, {1023}), bits), "{1023}");
}

TEST_F(OxaResolveTest, NestedBitSetsAndAChainTooDeepToPrint) {
  // Each node maps bit 0 to a mask of bit 0 and passes it to the next node:
  // a chain of n nodes prints n + 1 nested braces.
  auto chain = [&](int n) {
    // Builds from n down to 1, so each node's next is the node built just before it. n1 is
    // returned. Node n has no entry, so the walk ends there and prints the incoming mask as its
    // set of indices.
    OxaResInfo *next = nullptr;
    for (int i = n; i > 0; --i) {
      std::string name = "n" + std::to_string(i) + "_" + std::to_string(n);
      OxaResInfo *node = Info(name.c_str(), OXA_RES_BITSET, next);
      if (i < n) {
        Entry(node, OXA_VAL_INDEX, 0, OXA_VAL_MASK, Mask(1, {0}));
      }
      next = node;
    }
    return next;
  };
  EXPECT_EQ(Show(OXA_VAL_MASK, Mask(1, {0}), chain(3)), "{{{0}}}");
  // deeper than the 2048-byte text can nest: refused, without recursing down
  // the whole chain
  EXPECT_EQ(Show(OXA_VAL_MASK, Mask(1, {0}), chain(3000)), "<-2>");
}

// A walk takes at most 100,000 steps, however long its chain, and long runs
// of nodes that pass values on (kind 0, a function node without function, a
// table without entries) print exactly as when walked node by node, also
// for each bit of a mask.
TEST_F(OxaResolveTest, LongPassThroughChainsKeepTheirStepBound) {
  // p<k> is k nodes before "end", its default; p50000 is a bit set without
  // entries, which passes an index on but is no pass-through node.
  constexpr int kNodes = 100000;
  const int kinds[] = {OXA_RES_NONE, OXA_RES_FUNCTION, OXA_RES_TABLE, OXA_RES_TABLE2};
  OxaResInfo *end = Info("end", OXA_RES_TABLE);
  Entry(end, OXA_VAL_INDEX, 7, OXA_VAL_STRING, S("seven"));
  std::vector<OxaResInfo *> p = {end};
  for (int k = 1; k <= kNodes; ++k) {
    std::string name = "p" + std::to_string(k);
    // p[k] defaults to p[k - 1] and has no next. kinds[k % 4] cycles the kinds, so p1 is a
    // function node, p2 a table, p3 a second-kind table and p4 kind 0.
    p.push_back(Info(name.c_str(), k == 50000 ? OXA_RES_BITSET : kinds[k % 4], nullptr, p.back()));
    ASSERT_NE(p.back(), nullptr);
  }
  // Each bit's walk visits bits, p99998 down to p1, and end: 1 + 99,998 + 1 = 100,000 visits, just
  // within the bound.
  OxaResInfo *bits = Info("bits", OXA_RES_BITSET, nullptr, p[kNodes - 2]);
  std::vector<uint32_t> set;
  std::string expected = "{";
  for (uint32_t i = 0; i < 400; ++i) {
    set.push_back(i);
    expected += (i > 0 ? "," : "") + (i == 7 ? std::string("seven") : std::to_string(i));
  }
  expected += "}";

  struct Row {
    const char *what;
    int type;
    intptr_t value;
    OxaResInfo *start;
    std::string text;
  };
  // From p99999 the walk visits 99,999 p-nodes plus end, 100,000 in all, and finds seven. From
  // p100000 it needs one more, so end is never reached and 7 prints unchanged.
  const Row rows[] = {
      {"the last of 100,000 steps reaches the table", OXA_VAL_INDEX, 7, p[kNodes - 1], "seven"},
      {"one node more: the walk stops before it", OXA_VAL_INDEX, 7, p[kNodes], "7"},
      {"each of 400 bits takes its own 100,000 steps", OXA_VAL_MASK, Mask(400, set), bits,
       expected},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Show(row.type, row.value, row.start), row.text);
  }

  // An entry for a table inside the runs walked above: the walk now stops
  // there, 30002 nodes before the end.
  ASSERT_EQ(p[30002]->kind, OXA_RES_TABLE);
  // 30002 % 4 = 2, so the node is a table. From p100000 the walk reaches it after 69,999 nodes,
  // well within the bound.
  Entry(p[30002], OXA_VAL_INDEX, 7, OXA_VAL_STRING, S("middle"));
  EXPECT_EQ(Show(OXA_VAL_INDEX, 7, p[kNodes]), "middle");
  EXPECT_EQ(Show(OXA_VAL_INDEX, 7, p[kNodes - 1]), "middle");
}

// All the walks of one value share 100,000 node visits: a mask's bits that
// each walk a long chain of tables cost no more than one walk, and once the
// visits are spent a bit prints as from a chain too deep.
TEST_F(OxaResolveTest, BitsOfOneValueShareTheVisitBound) {
  // 60,000 tables, each with an entry no bit matches, before "names".
  OxaResInfo *names = Info("names", OXA_RES_TABLE);
  Entry(names, OXA_VAL_INDEX, 0, OXA_VAL_STRING, S("a"));
  Entry(names, OXA_VAL_INDEX, 1, OXA_VAL_STRING, S("b"));
  Entry(names, OXA_VAL_INDEX, 2, OXA_VAL_STRING, S("c"));
  OxaResInfo *chain = names;
  // Each table gets an entry for key 100000, which no bit matches. The tables therefore hold
  // entries, are not pass-through nodes, and must each be visited.
  for (int k = 1; k <= 60000; ++k) {
    std::string name = "q" + std::to_string(k);
    chain = Info(name.c_str(), OXA_RES_TABLE, nullptr, chain);
    ASSERT_NE(chain, nullptr);
    Entry(chain, OXA_VAL_INDEX, 100000, OXA_VAL_STRING, S("never"));
  }
  // 60,002 = bits + 60,000 tables + names. That leaves 39,998 visits for bit 1, fewer than the
  // chain needs, and none for bit 2.
  OxaResInfo *bits = Info("bits", OXA_RES_BITSET, nullptr, chain);
  // Bit 0 spends 60,002 visits; bit 1 stops in the chain with the rest,
  // bit 2 at once.
  EXPECT_EQ(Show(OXA_VAL_MASK, Mask(3, {0, 1, 2}), bits), "{a,1,2}");
  // Each value has its own visits.
  EXPECT_EQ(Show(OXA_VAL_INDEX, 2, chain), "c");
  EXPECT_EQ(Show(OXA_VAL_MASK, Mask(3, {2}), bits), "{c}");
}

TEST_F(OxaResolveTest, TablesFollowNextOnAMatchAndDefaultOtherwise) {
  OxaResInfo *upper = Info("upper", OXA_RES_TABLE);
  Entry(upper, OXA_VAL_STRING, S("one"), OXA_VAL_STRING, S("ONE"));
  OxaResInfo *fallback = Info("fallback", OXA_RES_TABLE2);
  Entry(fallback, OXA_VAL_INT, 2, OXA_VAL_STRING, S("two (default)"));
  // A match in names continues through next, upper; a miss goes to the default, fallback.
  OxaResInfo *names = Info("names", OXA_RES_TABLE, upper, fallback);
  Entry(names, OXA_VAL_INT, 1, OXA_VAL_STRING, S("one"));
  // A second entry for key 1. Lookup keeps the first one in arrival order.
  Entry(names, OXA_VAL_INT, 1, OXA_VAL_STRING, S("first wins over this"));
  OxaResInfo *none = Info("none", OXA_RES_NONE, nullptr, names);
  OxaResInfo *func = Info("func", OXA_RES_FUNCTION, nullptr, names);
  OxaResInfo *odd = Info("odd", 9, nullptr, names);

  // 1 matches in names, giving "one", which then goes through upper to give "ONE".
  EXPECT_EQ(Show(OXA_VAL_INT, 1, names), "ONE");
  // 2 misses in names, so fallback is tried and it matches.
  EXPECT_EQ(Show(OXA_VAL_INT, 2, names), "two (default)");
  EXPECT_EQ(Show(OXA_VAL_INT, 5, names), "5");
  // an int key does not match a value of another type
  EXPECT_EQ(Show(OXA_VAL_PROTO, 1, names), "1");
  // Kind 0 and a function node without a function both pass the value on to their default, names.
  EXPECT_EQ(Show(OXA_VAL_INT, 1, none), "ONE");
  EXPECT_EQ(Show(OXA_VAL_INT, 1, func), "ONE");
  DebugLines debug;
  EXPECT_EQ(Show(OXA_VAL_INT, 1, odd), "ONE");
  EXPECT_TRUE(debug.Has("oxa_val_with_info_to_string:Unknown res_type=9"));
  // With no information, the value prints as it is.
  EXPECT_EQ(Show(OXA_VAL_INT, 1, nullptr), "1");

  // a longer table keeps every entry in arrival order
  OxaResInfo *many = Info("many", OXA_RES_TABLE);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    texts.push_back("v" + std::to_string(i));
  }
  for (int i = 0; i < 40; ++i) {
    Entry(many, OXA_VAL_INT, i, OXA_VAL_STRING, S(texts[static_cast<size_t>(i)].c_str()));
  }
  ASSERT_EQ(many->n_entries, 40);
  EXPECT_EQ(Show(OXA_VAL_INT, 0, many), "v0");
  EXPECT_EQ(Show(OXA_VAL_INT, 17, many), "v17");
  EXPECT_EQ(Show(OXA_VAL_INT, 39, many), "v39");

  int type = 0;
  OxaValue out{};
  OxaValue one{1, 0};
  // The result is returned as an owned value of the reported type, so it is destroyed with that
  // type.
  ASSERT_EQ(oxa_val_with_info_to_string(OXA_VAL_INT, &one, names, nullptr, &type, &out), 0);
  EXPECT_EQ(type, OXA_VAL_STRING);
  EXPECT_STREQ(reinterpret_cast<const char *>(out.value), "ONE");
  oxa_val_destroy(type, out.value, out.extra);
}

// A table of more than a few entries is looked up through an index by key:
// it must give exactly the entry the scan in arrival order gives.
TEST_F(OxaResolveTest, LargeTablesFindTheFirstEntryOfAnEqualKey) {
  // First of all, the scan every lookup must agree with.
  auto scan = [](const OxaResInfo *node, int type, const OxaValue &v) -> const OxaResEntry * {
    for (int32_t i = 0; i < node->n_entries; ++i) {
      const OxaResEntry *e = node->entries[i];
      if (oxa_val_hash_cmp(e->key_type, &e->key, type, &v) == 0) {
        return e;
      }
    }
    return nullptr;
  };
  auto add = [&](OxaResInfo *info, int type, intptr_t key, intptr_t extra, const char *result) {
    ASSERT_NE(oxa_resentry_create(ctx_, info, type, key, extra, OXA_VAL_STRING, S(result), 0),
              nullptr);
  };
  // 0.625 as 0.625 * 10^0 and as 0.0625 * 10^1 (the exponent in bits 21-29).
  const intptr_t kFiveEighths = 0x140000;
  // The two encodings of 0.625 are checked by oxa_val_double before being used as distinct keys
  // that must compare equal.
  const intptr_t kFiveEighthsTimesTen = 0x20000 | (1 << 21);
  ASSERT_EQ(oxa_val_double(kFiveEighths, 0), 0.625);
  ASSERT_EQ(oxa_val_double(kFiveEighthsTimesTen, 0), 0.625);
  const uint8_t bytes[] = {1, 2, 3};
  OxaValue buffer{};
  ASSERT_EQ(oxa_val_set(OXA_VAL_BUFFER, &buffer, 3, bytes), 0);

  OxaResInfo *big = Info("big", OXA_RES_TABLE);
  std::vector<std::string> names;
  // The names are kept in a vector so the pointers passed to the entries stay valid for the whole
  // test.
  for (int i = 0; i < 5000; ++i) {
    names.push_back("i" + std::to_string(i));
  }
  for (int i = 0; i < 5000; ++i) {
    add(big, OXA_VAL_INT, i, 0, names[static_cast<size_t>(i)].c_str());
  }
  // A second entry for key 7, added after i7, so i7 must still be the one found.
  add(big, OXA_VAL_INT, 7, 0, "second 7");
  add(big, OXA_VAL_INDEX, 7, 0, "index 7");
  add(big, OXA_VAL_STRING, S("name"), 0, "string");
  add(big, OXA_VAL_DOUBLE, kFiveEighths, 0, "five eighths");
  add(big, OXA_VAL_DOUBLE, kFiveEighthsTimesTen, 0, "five eighths again");
  add(big, OXA_VAL_DOUBLE, 0, 0, "zero");
  add(big, OXA_VAL_BUFFER, buffer.value, 0, "buffer");
  // The same buffer is added twice. Since buffers never compare equal, neither entry can be found.
  add(big, OXA_VAL_BUFFER, buffer.value, 0, "buffer again");

  struct Row {
    const char *what;
    int type;
    intptr_t value;
    intptr_t extra;
    const char *found;  // the result of the entry found; NULL: none
  };
  const Row rows[] = {
      {"first of the ints", OXA_VAL_INT, 0, 0, "i0"},
      {"last of the ints", OXA_VAL_INT, 4999, 0, "i4999"},
      {"a duplicate key: the first entry wins", OXA_VAL_INT, 7, 0, "i7"},
      {"an absent int", OXA_VAL_INT, 5000, 0, nullptr},
      {"the same word of another type", OXA_VAL_INDEX, 7, 0, "index 7"},
      {"an equal text", OXA_VAL_STRING, S("name"), 0, "string"},
      {"a text under the other text type", OXA_VAL_STRING64, S("name"), 0, nullptr},
      {"a double as the first entry encodes it", OXA_VAL_DOUBLE, kFiveEighths, 0, "five eighths"},
      {"a double encoded as the second entry", OXA_VAL_DOUBLE, kFiveEighthsTimesTen, 0,
       "five eighths"},
      {"a zero under another exponent", OXA_VAL_DOUBLE, 5 << 21, 0, "zero"},
      {"a buffer equals no buffer key, not even its own", OXA_VAL_BUFFER, buffer.value, 0, nullptr},
  };
  auto check = [&](const Row &row) {
    SCOPED_TRACE(row.what);
    OxaValue v{row.value, row.extra};
    // Each row is checked twice: against the reference scan, and against its expected result.
    const OxaResEntry *want = scan(big, row.type, v);
    const OxaResEntry *got = zaric::oxa_find_entry(big, row.type, v);
    EXPECT_EQ(got, want);
    if (row.found == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(reinterpret_cast<const char *>(got->result.value), row.found);
    }
  };
  for (const Row &row : rows) {
    check(row);
  }
  // After the lookups above, big has an index by key.
  ASSERT_NE(big->entry_index, nullptr);

  // Entries added after the index was made: a new key is found, a second
  // entry of a key already there is not.
  add(big, OXA_VAL_INT, 5000, 0, "late");
  // 4999 is already in the index, so this later entry stays hidden behind i4999.
  add(big, OXA_VAL_INT, 4999, 0, "late duplicate");
  check({"a key added after the index", OXA_VAL_INT, 5000, 0, "late"});
  check({"a duplicate added after the index", OXA_VAL_INT, 4999, 0, "i4999"});
  // The printer goes through the same lookup.
  EXPECT_EQ(Show(OXA_VAL_INT, 5000, big), "late");
  EXPECT_EQ(Show(OXA_VAL_INT, 7, big), "i7");
  // The buffer is freed only after every lookup that uses it.
  oxa_val_destroy(OXA_VAL_BUFFER, buffer.value, 0);
}

TEST_F(OxaResolveTest, NullObjectValues) {
  // a NULL oxa-obj (peer index 0) hashes to 0, equals only NULL, prints
  // "(null)"
  OxaValue null_obj{0, 0};
  // The first predefined field, used as a non-null object value.
  OxaValue field{reinterpret_cast<intptr_t>(ctx_->gff[0]), 0};
  // A null object value hashes to 0 and equals only another null object value, in either order of
  // comparison.
  EXPECT_EQ(oxa_val_hash_value(OXA_VAL_OBJ, 0), 0u);
  EXPECT_EQ(oxa_val_hash_cmp(OXA_VAL_OBJ, &null_obj, OXA_VAL_OBJ, &null_obj), 0);
  EXPECT_NE(oxa_val_hash_cmp(OXA_VAL_OBJ, &null_obj, OXA_VAL_OBJ, &field), 0);
  EXPECT_NE(oxa_val_hash_cmp(OXA_VAL_OBJ, &field, OXA_VAL_OBJ, &null_obj), 0);
  EXPECT_EQ(Show(OXA_VAL_OBJ, 0, nullptr), "(null)");
  EXPECT_EQ(Show(OXA_VAL_OBJ, field.value, nullptr), "FF      : _gff_log_id(log-id)");
}

}  // namespace
