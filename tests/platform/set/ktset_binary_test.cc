// The set binary form: the documented example, generated trees both ways,
// and malformed input from a peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/set/ktset.h"
#include "tests/platform/set/ktset_tree.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(KtSet *node) {
  int len = -1;
  unsigned char *bytes = EncodeKtSet(node, &len);
  if (bytes == nullptr) {
    return Bytes();
  }
  Bytes out(bytes, bytes + len);
  free(bytes);
  return out;
}

KtSet *Decode(const Bytes &bytes) {
  return DecodeKtSet(bytes.data(), static_cast<int>(bytes.size()));
}

// The example: a node n without attributes, under the code tree open = 0,
// n = 10, close = 11.
const Bytes kExample = {0x02, 0x03, 0x0B, 0x01, 0x02, 0x6E, 0x01, 0x03,
                        0x0C, 0x01, 0x02, 0x00, 0x00, 0x00, 0x1A, 0x00};

Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Hand-made encodings: a dictionary, D and data bits written least
// significant first.
class BitsOut {
 public:
  void put(uint64_t code, int len) {
    for (int i = 0; i < len; ++i) {
      if (bits_ % 8 == 0) {
        bytes_.push_back(0);
      }
      if ((code >> i) & 1) {
        bytes_.back() |= static_cast<uint8_t>(1u << (bits_ % 8));
      }
      ++bits_;
    }
  }
  Bytes with_dictionary(const Bytes &dict) const {
    Bytes out = dict;
    uint32_t d = static_cast<uint32_t>(bytes_.size());
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<uint8_t>(d >> (8 * i)));
    }
    return Cat(out, bytes_);
  }

 private:
  Bytes bytes_;
  size_t bits_ = 0;
};

Bytes Escaped(const std::string &text) {
  if (text.empty()) {
    return {0x03, 0x0A};
  }
  Bytes out;
  for (unsigned char c : text) {
    if (c >= 1 && c <= 3) {
      out.push_back(0x03);
      out.push_back(static_cast<uint8_t>(c + 10));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// comb is a dictionary whose leaf i sits at depth i + 1 (code: i ones, then
// a zero) and whose last leaf shares the deepest level (all ones).
Bytes Comb(const std::vector<std::string> &leaves) {
  Bytes out;
  for (size_t i = 0; i + 1 < leaves.size(); ++i) {
    out.push_back(0x02);
    out = Cat(out, Escaped(leaves[i]));
    out.push_back(0x01);
  }
  out = Cat(out, Escaped(leaves.back()));
  out.push_back(0x01);
  return out;
}

void PutCombCode(BitsOut *bits, size_t leaf, size_t leaves) {
  for (size_t i = 0; i < leaf; ++i) {
    bits->put(1, 1);
  }
  if (leaf + 1 < leaves) {
    bits->put(0, 1);
  }
}

// MaxCodeBits walks an encoding's dictionary and returns its deepest leaf.
int MaxCodeBits(const Bytes &bytes, size_t *pos, int depth) {
  if (bytes[*pos] == 0x02) {
    ++*pos;
    int zero = MaxCodeBits(bytes, pos, depth + 1);
    ++*pos;
    int one = MaxCodeBits(bytes, pos, depth + 1);
    return std::max(zero, one);
  }
  while (bytes[*pos] != 0x01 && bytes[*pos] != 0x02) {
    ++*pos;
  }
  return depth;
}

TEST(KtSetBinaryTest, TheExampleBothWays) {
  KtSet *n = ktobj_new("n");
  EXPECT_EQ(Encode(n), kExample);
  ktobj_free(n);

  Bytes bytes = kExample;
  KtSet *node = Decode(bytes);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(ktobj_name(node), "n");
  EXPECT_EQ(node->count(), 0);
  EXPECT_EQ(node->refs(), 0);
  EXPECT_EQ(bytes, kExample);  // the input is only read
  ktobj_free(node);

  testing::internal::CaptureStdout();
  int len = 0;
  KtSet *again = ktobj_new("n");
  free(EncodeKtSet(again, &len, 1, nullptr));
  ktobj_free(again);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "total tokens are : 3\ntotal unique tokens are : 3\n"
            "encoded tree len is 10 encode data len is 2\n");
}

// Generated trees with shared nodes, distinct nodes of one name, empty names,
// names holding the bytes 0x01..0x03 and, in some, hundreds of distinct
// tokens come back node for node; encoding is reproducible and the tree that
// came back encodes to the same bytes.
TEST(KtSetBinaryTest, GeneratedTreesRoundTrip) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    ktset_test::TreeOptions opt;
    opt.control_bytes = true;
    opt.distinct_leaves = seed % 3 == 0 ? 300 : 0;
    KtSet *tree = ktset_test::random_tree(seed, opt);
    Bytes bytes = Encode(tree);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(Encode(tree), bytes);
    KtSet *back = Decode(bytes);
    ASSERT_NE(back, nullptr);
    std::string why;
    EXPECT_TRUE(ktset_test::TreeMatcher().match(tree, back, &why)) << why;
    EXPECT_EQ(Encode(back), bytes);
    if (opt.distinct_leaves > 0) {
      size_t pos = 0;
      EXPECT_GT(MaxCodeBits(bytes, &pos, 0), 8);  // through the 4-bit tables
    }
    ktobj_free(back);
    ktobj_free(tree);
  }
}

// While another scope holds the names' slots the encoder numbers the tokens
// in a table of its own: the same bytes come out, and they read back.
TEST(KtSetBinaryTest, SameBytesWhileAnotherScopeHoldsTheSlots) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    ktset_test::TreeOptions opt;
    opt.distinct_leaves = seed % 3 == 0 ? 300 : 0;
    KtSet *tree = ktset_test::random_tree(seed, opt);
    const Bytes free_slots = Encode(tree);
    ASSERT_FALSE(free_slots.empty());
    Bytes held_slots;
    ASSERT_EQ(ktset_lock(), 0);
    {
      KtScope holder(nullptr);
      EXPECT_NE(holder.slot_epoch(), 0u);  // the slots are this scope's now
      held_slots = Encode(tree);
    }
    ktset_unlock();
    EXPECT_EQ(held_slots, free_slots);
    KtSet *back = Decode(held_slots);
    ASSERT_NE(back, nullptr);
    std::string why;
    EXPECT_TRUE(ktset_test::TreeMatcher().match(tree, back, &why)) << why;
    ktobj_free(back);
    ktobj_free(tree);
  }
}

// The same fault as in the text form: a node met again after another node of
// its name must not be written as a bare name.
TEST(KtSetBinaryTest, RepeatedNodeAfterAnotherOfItsName) {
  KtSet *root = ktobj_new("r");
  KtSet *first = ktobj_new("a");
  ktobj_put(first, "v", "1");
  KtSet *second = ktobj_new("a");
  ktobj_put(second, "v", "2");
  root->add(KtAtom("p"), first);
  root->add(KtAtom("q"), second);
  root->add(KtAtom("r"), first);
  root->add(KtAtom("s"), first);
  KtSet *back = Decode(Encode(root));
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(ktobj_get(back->nth(2), "v"), "1");
  EXPECT_EQ(back->nth(2), back->nth(3));  // in scope: one shared node
  std::string why;
  EXPECT_TRUE(ktset_test::TreeMatcher().match(root, back, &why)) << why;
  ktobj_free(back);
  ktobj_free(root);
}

TEST(KtSetBinaryTest, HiddenAttributesAndNames) {
  KtSet *node = ktobj_new("");
  ktobj_put(node, "_hidden", "x");
  ktobj_put(node, "", "");
  KtSet *back = Decode(Encode(node));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->count(), 1);
  EXPECT_STREQ(ktobj_name(back), "");
  EXPECT_STREQ(ktobj_get(back, ""), "");
  ktobj_free(back);
  ktobj_free(node);
}

// Names that are exactly the open or close byte would be read back as those
// tokens: such trees are refused instead of encoded into unreadable bytes.
TEST(KtSetBinaryTest, RefusesNamesThatAreTokenBytes) {
  ktset_test::ErrorCapture errors;
  for (const char *name : {"\x01", "\x02"}) {
    SCOPED_TRACE(static_cast<int>(name[0]));
    KtSet *as_node = ktobj_new("r");
    ktobj_put(as_node, "k", name);
    EXPECT_TRUE(Encode(as_node).empty());
    KtSet *as_attr = ktobj_new("r");
    ktobj_put(as_attr, name, "v");
    EXPECT_TRUE(Encode(as_attr).empty());
    ktobj_free(as_node);
    ktobj_free(as_attr);
  }
  EXPECT_NE(errors.text().find("cannot be encoded"), std::string::npos);
}

TEST(KtSetBinaryTest, RefusesWhatCannotBeDecoded) {
  KtSet *top = ktobj_new("n");
  KtSet *node = top;
  for (int i = 1; i < 63; ++i) {
    KtSet *next = ktobj_new("n");
    node->add(KtAtom("x"), next);
    node = next;
  }
  Bytes ok = Encode(top);
  ASSERT_FALSE(ok.empty());  // 63 nested nodes
  KtSet *back = Decode(ok);
  EXPECT_NE(back, nullptr);
  ktobj_free(back);
  KtSet *deeper = ktobj_new("n");
  deeper->add(KtAtom("x"), top);
  EXPECT_TRUE(Encode(deeper).empty());
  ktobj_free(deeper);

  KtSet *loop = ktobj_new("loop");
  loop->add(KtAtom("self"), loop);
  EXPECT_TRUE(Encode(loop).empty());
  ktset_ref(loop);  // breaking the cycle must not free it yet
  loop->remove(KtAtom("self"));
  ktobj_free(loop);
}

// The decoder's tables: codes longer than the 8-bit first table and longer
// than 32 bits, up to the 64 levels a dictionary may have.
TEST(KtSetBinaryTest, DecodesLongCodes) {
  for (size_t depth : {9u, 33u, 44u, 64u}) {
    SCOPED_TRACE(depth);
    std::vector<std::string> leaves = {"\x01", "\x02", "k"};
    while (leaves.size() < depth) {
      leaves.push_back("f" + std::to_string(leaves.size()));
    }
    leaves.push_back("deep");
    BitsOut bits;
    const size_t n = leaves.size();
    PutCombCode(&bits, 0, n);      // open
    PutCombCode(&bits, n - 1, n);  // deep (all ones)
    PutCombCode(&bits, 2, n);      // k
    PutCombCode(&bits, 0, n);      // open
    PutCombCode(&bits, n - 2, n);  // f...
    PutCombCode(&bits, 1, n);      // close
    PutCombCode(&bits, 1, n);      // close
    bits.put(0, 8);
    KtSet *node = Decode(bits.with_dictionary(Comb(leaves)));
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(ktobj_name(node), "deep");
    EXPECT_STREQ(ktobj_get(node, "k"), leaves[n - 2].c_str());
    ktobj_free(node);
  }
}

struct BadCase {
  const char *name;
  Bytes bytes;
  const char *message;  // what the decoder prints
  const char *result;   // the decoded node's name, or NULL for no tree
};

Bytes WithD(const Bytes &bytes, uint32_t d) {
  Bytes out(bytes.begin(), bytes.begin() + 10);
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(d >> (8 * i)));
  }
  return Cat(out, Bytes(bytes.begin() + 14, bytes.end()));
}

Bytes ExampleWithData(const Bytes &data) {
  Bytes out(kExample.begin(), kExample.begin() + 10);
  uint32_t d = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(d >> (8 * i)));
  }
  return Cat(out, data);
}

// Codes under the example's dictionary: open 0, n 10, close 11.
TEST(KtSetBinaryTest, MalformedInput) {
  Bytes dict_bad_escape = {0x02, 0x03, 0x0B, 0x01, 0x02, 0x03, 0x05, 0x01, 0x03, 0x0C, 0x01};
  const BadCase cases[] = {
      {"empty", {}, "", nullptr},
      {"three bytes", {0x02, 0x01, 0x01}, "DecodeKtSet : buffer too short (3)\n", nullptr},
      {"cut inside the dictionary", Bytes(kExample.begin(), kExample.begin() + 7),
       "DecodeKtSet: Dictionary error\n", nullptr},
      {"cut inside the data", Bytes(kExample.begin(), kExample.begin() + 15),
       "DecodeKtSet : buffer length checksum failed\n", nullptr},
      {"D of 0xFFFFFFFF", WithD(kExample, 0xFFFFFFFFu),
       "DecodeKtSet : buffer length checksum failed\n", nullptr},
      {"100 KB of 0x02", Bytes(100 * 1024, 0x02), "DecodeKtSet: Dictionary error\n", nullptr},
      {"dictionary of 65 levels",
       [] {
         std::vector<std::string> leaves = {"\x01", "\x02"};
         while (leaves.size() < 66) {
           leaves.push_back("f" + std::to_string(leaves.size()));
         }
         BitsOut bits;
         bits.put(0, 16);
         return bits.with_dictionary(Comb(leaves));
       }(),
       "DecodeKtSet: Dictionary error\n", nullptr},
      // open, n, then fewer bits than a token needs
      {"data ends before the close", ExampleWithData({0x02}), "DecodeKtSet: premature end\n",
       nullptr},
      // open, open
      {"open token as a name", ExampleWithData({0x00, 0x00}), "Illegal token in stream\n\n",
       nullptr},
      // open, n, n, close (as the value)
      {"close token as a value", ExampleWithData({0x6A, 0x00}), "Illegal token in stream\n\n",
       nullptr},
      // n alone: a reference nothing defines becomes an empty node
      {"reference to nothing", ExampleWithData({0x01, 0x00}),
       "DecodeKtSet:scope error <::n> unfound\n", "n"},
      {"bad escape in a leaf", Cat(dict_bad_escape, {0x02, 0x00, 0x00, 0x00, 0x1A, 0x00}),
       "HuffmanLeaf: illegal string\n", "huffleaf_decode_error"},
      {"trailing bytes", Cat(kExample, {0xFF, 0xFF, 0xFF}), "", "n"},
  };
  ktset_test::ErrorCapture errors;
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    KtSet *node = Decode(c.bytes);
    EXPECT_EQ(errors.text(), c.message);
    if (c.result == nullptr) {
      EXPECT_EQ(node, nullptr);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_STREQ(ktobj_name(node), c.result);
      ktobj_free(node);
    }
  }
  errors.clear();
  EXPECT_EQ(DecodeKtSet(nullptr, 16), nullptr);
  EXPECT_EQ(DecodeKtSet(kExample.data(), -1), nullptr);
  EXPECT_EQ(errors.text(), "DecodeKtSet : buffer too short (-1)\n");
}

// A tree whose token counts grow like the Fibonacci numbers gives codes of
// more than 32 bits, written in two pieces. About 22 million tokens: the
// tree is built from shared empty-named containers (always written in full),
// so only the decoded tree is large.
TEST(KtSetBinaryTest, CodesOver32BitsRoundTrip) {
#if defined(ZARIC_SANITIZED)
  GTEST_SKIP() << "a 22-million-token tree: too large for the sanitizer build";
#endif
  const int64_t containers = 1000;
  const int64_t pair = containers + 2;             // open and close
  const int64_t empty_fixed = 2 * containers + 2;  // "" as names
  // The weights, smallest first, each above the sum of all but the one
  // before it, so that the code tree is a comb.
  std::vector<int64_t> weights;
  std::vector<char> kinds;  // 'a' a name token, 'p' the open/close pair
  bool pair_done = false;
  int names = 0;
  while (names < 31 || !pair_done) {
    int64_t sum = 0;
    for (int64_t w : weights) {
      sum += w;
    }
    int64_t min = weights.size() < 2 ? 1 : std::max(weights.back(), sum - weights.back() + 1);
    if (!pair_done && min <= pair && sum < pair && pair <= sum + min) {
      weights.insert(weights.end(), {pair, pair});
      kinds.insert(kinds.end(), {'p', 'p'});
      pair_done = true;
      continue;
    }
    weights.push_back(min);
    kinds.push_back('a');
    ++names;
  }
  // The empty name is the first name token heavy enough to carry its fixed
  // occurrences; the rest of its count are attributes named "".
  int64_t empty_extra = -1;
  for (size_t i = 0; i < weights.size(); ++i) {
    if (kinds[i] == 'a' && weights[i] >= empty_fixed) {
      kinds[i] = 'e';
      empty_extra = weights[i] - empty_fixed;
      break;
    }
  }
  ASSERT_GE(empty_extra, 0);
  int64_t heavy_total = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    if (kinds[i] == 'a' && weights[i] > containers) {
      heavy_total += weights[i];
    }
  }

  // The inclusions go to the heavy names in proportion, the rounding left
  // over to the heaviest.
  std::vector<int64_t> shares(weights.size(), 0);
  int64_t given = 0;
  size_t heaviest = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    if (kinds[i] == 'a' && weights[i] > containers) {
      shares[i] = containers * weights[i] / heavy_total;
      given += shares[i];
      heaviest = i;
    }
  }
  shares[heaviest] += containers - given;

  KtSet *root = ktobj_new("");
  KtSet *v = ktobj_new("v");
  root->add(KtAtom(""), v);  // defines v for every reference below
  for (size_t i = 0; i < weights.size(); ++i) {
    if (kinds[i] != 'a') {
      continue;
    }
    KtAtom name(("a" + std::to_string(i)).c_str());
    int64_t direct = weights[i];
    if (shares[i] > 0) {
      KtSet *box = ktobj_new("");
      int64_t per_box = weights[i] / shares[i];
      for (int64_t j = 0; j < per_box; ++j) {
        box->add(name, v);
      }
      for (int64_t j = 0; j < shares[i]; ++j) {
        root->add(KtAtom(""), box);
      }
      direct -= shares[i] * per_box;
    }
    for (int64_t j = 0; j < direct; ++j) {
      root->add(name, v);
    }
  }
  for (int64_t j = 0; j < empty_extra; ++j) {
    root->add(KtAtom(""), v);
  }

  Bytes bytes = Encode(root);
  ASSERT_FALSE(bytes.empty());
  size_t pos = 0;
  EXPECT_GT(MaxCodeBits(bytes, &pos, 0), 32);
  KtSet *back = Decode(bytes);
  ASSERT_NE(back, nullptr);
  std::string why;
  EXPECT_TRUE(ktset_test::TreeMatcher().match(root, back, &why)) << why;
  EXPECT_EQ(Encode(back), bytes);
  ktobj_free(back);
  ktobj_free(root);
}

}  // namespace
