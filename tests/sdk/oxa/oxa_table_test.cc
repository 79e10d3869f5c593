// The context's object table against a peer that crafts colliding keys, and
// its lookups of objects equal in content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/containers/hash.h"
#include "sdk/oxa/oxa_context.h"
#include "tests/support/colliding_names.h"

namespace {

constexpr int kBits = 11;  // 2048 crafted objects per row

// LongestChain is the longest bucket chain of the context's table.
int LongestChain(const OxaContext *ctx) {
  int longest = 0;
  for (int b = 0; b < hash_size(ctx->table); ++b) {
    int n = 0;
    for (const HashEntry *e = ctx->table->buckets[b]; e != nullptr; e = e->next) {
      ++n;
    }
    longest = std::max(longest, n);
  }
  return longest;
}

class OxaTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = oxa_context_create();
    ASSERT_NE(ctx_, nullptr);
    names_ = zaric_test::CollidingNames(kBits);
    ASSERT_EQ(names_.size(), 1u << kBits);
    for (const std::string &name : names_) {
      ASSERT_EQ(hash_str_hash(name.c_str()), hash_str_hash(names_[0].c_str())) << name;
    }
  }
  void TearDown() override { oxa_context_destroy(ctx_); }

  OxaContext *ctx_ = nullptr;
  std::vector<std::string> names_;
};

// Objects whose hash_obj2key the peer made equal spread over the table:
// with about one object per bucket, no chain comes near 16 unless the
// bucket choice follows the crafted keys (then one chain holds them all).
TEST_F(OxaTableTest, CraftedKeysSpreadOverTheTable) {
  struct Row {
    const char *what;
    std::function<OxaObj *(OxaContext *, const std::string &)> make;
  };
  const Row rows[] = {
      {"fields named alike, one value type",
       [](OxaContext *ctx, const std::string &name) {
         return oxa_ff_create(ctx, name.c_str(), OXA_VAL_STRING);
       }},
      {"fields whose value type cancels their name's hash",
       [](OxaContext *ctx, const std::string &) {
         std::string distinct = "f" + std::to_string(ctx->n_objs);
         auto type = static_cast<int>(hash_str_hash(distinct.c_str()) ^ 0x5A5A5A5Au);
         return oxa_ff_create(ctx, distinct.c_str(), type);
       }},
      {"formats named alike over one field",
       [](OxaContext *ctx, const std::string &name) {
         OxaField *field = ctx->gff[OXA_GFF_G_FLAGS];
         return oxa_format_create(ctx, name.c_str(), 1, &field);
       }},
      {"entries keyed by texts alike",
       [](OxaContext *ctx, const std::string &name) {
         OxaResInfo *info =
             oxa_resinfo_create(ctx, "info", nullptr, nullptr, OXA_RES_TABLE, nullptr);
         return oxa_resentry_create(ctx, info, OXA_VAL_STRING,
                                    reinterpret_cast<intptr_t>(name.c_str()), 0, OXA_VAL_INT, 1, 0);
       }},
      {"entries of one key with results alike",
       [](OxaContext *ctx, const std::string &name) {
         OxaResInfo *info =
             oxa_resinfo_create(ctx, "info", nullptr, nullptr, OXA_RES_TABLE, nullptr);
         return oxa_resentry_create(ctx, info, OXA_VAL_INT, 1, 0, OXA_VAL_STRING,
                                    reinterpret_cast<intptr_t>(name.c_str()), 0);
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    OxaContext *ctx = oxa_context_create();
    ASSERT_NE(ctx, nullptr);
    std::vector<unsigned int> keys;
    for (const std::string &name : names_) {
      OxaObj *obj = row.make(ctx, name);
      ASSERT_NE(obj, nullptr);
      keys.push_back(hash_obj2key(obj, nullptr));
    }
    // The crafting works: one key for all, and every object is its own.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), keys[0]), static_cast<long>(keys.size()));
    EXPECT_GE(hash_count(ctx->table), static_cast<int>(names_.size()) + OXA_GFF_COUNT);
    EXPECT_LE(LongestChain(ctx), 16);
    oxa_context_destroy(ctx);
  }
}

// Objects equal by hash_obj_cmp are found whatever their form, so a second
// one adopts the first: the keyed hash covers what equality compares.
TEST_F(OxaTableTest, EqualObjectsAreFound) {
  OxaResInfo *info = oxa_resinfo_create(ctx_, "sev", nullptr, nullptr, OXA_RES_TABLE, nullptr);
  ASSERT_NE(info, nullptr);
  OxaField *fields[2] = {oxa_ff_create(ctx_, names_[0].c_str(), OXA_VAL_INT),
                         oxa_ff_create(ctx_, names_[1].c_str(), OXA_VAL_INT)};
  const uint8_t id_bytes[] = {1, 2, 3};
  OxaLogId *id = oxa_logid_create(id_bytes, 3);
  OxaLogId *same_id = oxa_logid_create(id_bytes, 3);
  // Zero times 10^1 and zero times 10^-3: two encodings of one double.
  const intptr_t zero_e1 = 1 << 21;
  const intptr_t zero_em3 = (1 << 30) | (3 << 21);
  const intptr_t result = reinterpret_cast<intptr_t>("r");
  struct Row {
    const char *what;
    std::function<OxaObj *()> make;
  };
  const Row rows[] = {
      {"a field", [&] { return oxa_ff_create(ctx_, names_[2].c_str(), OXA_VAL_STRING); }},
      {"a predefined field", [&] { return oxa_ff_create(ctx_, "_gff_log_format", OXA_VAL_OBJ); }},
      {"a format", [&] { return oxa_format_create(ctx_, "fmt", 2, fields); }},
      {"a resolving information",
       [&] { return oxa_resinfo_create(ctx_, "sev", nullptr, nullptr, OXA_RES_TABLE, nullptr); }},
      {"an identifier", [&] { return oxa_uid_create(ctx_, "1.2.3"); }},
      {"an entry keyed by a double zero",
       [&, n = 0]() mutable {
         return oxa_resentry_create(ctx_, info, OXA_VAL_DOUBLE, n++ == 0 ? zero_e1 : zero_em3, 0,
                                    OXA_VAL_STRING, result, 0);
       }},
      {"an entry keyed by a log identifier",
       [&, n = 0]() mutable {
         return oxa_resentry_create(ctx_, info, OXA_VAL_LOGID,
                                    reinterpret_cast<intptr_t>(n++ == 0 ? id : same_id), 0,
                                    OXA_VAL_STRING, result, 0);
       }},
      {"an entry keyed by a field",
       [&] {
         return oxa_resentry_create(ctx_, info, OXA_VAL_OBJ, reinterpret_cast<intptr_t>(fields[1]),
                                    0, OXA_VAL_STRING, result, 0);
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    OxaObj *first = row.make();
    ASSERT_NE(first, nullptr);
    int32_t held = ctx_->n_objs;
    EXPECT_EQ(row.make(), first);
    EXPECT_EQ(ctx_->n_objs, held);
  }
  EXPECT_EQ(oxa_ff_create(ctx_, "_gff_log_format", OXA_VAL_OBJ), ctx_->gff[OXA_GFF_LOG_FORMAT]);
  oxa_logid_destroy(id);
  oxa_logid_destroy(same_id);
}

}  // namespace
