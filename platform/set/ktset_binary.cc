// The set binary form: the token stream of a tree, Huffman-coded with a code
// built for that one tree, behind a dictionary that carries the code tree.
//
//   offset 0      T bytes  dictionary: the code tree, then 0x01
//   offset T      4 bytes  D, little-endian
//   offset T + 4  D bytes  the codes of the tokens, least significant bit
//                          first, then eight 0 bits, then 0 bits to the byte
//
// Tokens: every name; the open token 0x01 and the close token 0x02. A node is
// written as open, name, (attribute name, value)*, close, or as its name alone
// when the decoder will bind that name to this very node.
//
// Dictionary: a leaf is its text escaped (0x01, 0x02, 0x03 as 0x03 and the
// byte + 10; the empty text as 0x03 0x0A) and ends at the next 0x01 or 0x02;
// an inner node is 0x02, its 0 branch, 0x01, its 1 branch.
//
// The bytes come from peers that have not yet authenticated: every length is
// checked against what remains, the dictionary may nest at most 64 levels
// (no encoder makes codes that long), and nothing is allocated from an
// announced size.
#include <endian.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_malloc.h"
#include "platform/base/owners.h"
#include "platform/containers/hash.h"
#include "platform/set/ktset.h"
#include "platform/set/ktset_internal.h"

// ---------------------------------------------------------------------------
// KtHeap

KtHeap::KtHeap(int capacity) noexcept : pairs_(nullptr), capacity_(capacity < 0 ? 0 : capacity) {
  pairs_ = static_cast<Pair *>(malloc((static_cast<size_t>(capacity_) + 1) * sizeof(Pair)));
}

KtHeap::~KtHeap() {
  free(pairs_);
}

int KtHeap::insert(int32_t key, uint32_t value) noexcept {
  if (pairs_ == nullptr || count_ >= capacity_) {
    return -1;
  }
  int pos = ++count_;
  while (pos > 1 && key < pairs_[pos / 2].key) {
    pairs_[pos] = pairs_[pos / 2];
    pos /= 2;
  }
  pairs_[pos] = Pair{key, value};
  return 1;
}

int KtHeap::extract_min(int32_t *key, uint32_t *value) noexcept {
  if (pairs_ == nullptr || count_ == 0) {
    return -1;
  }
  *key = pairs_[1].key;
  *value = pairs_[1].value;
  Pair last = pairs_[count_];
  --count_;
  int pos = 1;
  for (;;) {
    int child = 2 * pos;
    if (child > count_) {
      break;
    }
    if (child + 1 <= count_ && pairs_[child + 1].key < pairs_[child].key) {
      ++child;
    }
    if (!(pairs_[child].key < last.key)) {
      break;
    }
    pairs_[pos] = pairs_[child];
    pos = child;
  }
  if (count_ > 0) {
    pairs_[pos] = last;
  }
  return 1;
}

namespace {

constexpr uint8_t kOpenByte = 0x01;
constexpr uint8_t kCloseByte = 0x02;
constexpr uint8_t kEscapeByte = 0x03;
// The deepest code tree a dictionary may carry: a code of n bits needs a
// tree with at least the (n + 2)th Fibonacci number of tokens, so no encoder
// comes near it.
constexpr int kMaxCodeBits = 64;
// The encoder packs a code and its length in one word.
constexpr int kMaxEncodedCodeBits = 58;

// ---------------------------------------------------------------------------
// Encoding

// A distinct token: its text and the length of its escaped form, taken
// from the atom when the token first occurs, so that building and writing
// the dictionary needn't go back to atoms that have left the caches.
struct EncToken {
  const KtAtomEntry *entry;
  const char *chars;
  uint32_t len;
  uint32_t escaped_len;
};

// A node of the code tree: leaves are tokens 0..n-1, inner nodes follow.
struct CodeNode {
  uint32_t zero;
  uint32_t one;
};

uint32_t EscapedLength(const KtAtomEntry *entry) {
  if (entry->len == 0) {
    return 2;
  }
  uint32_t n = entry->len;
  if ((entry->flags & KtAtomEntry::kHasControl) != 0) {
    for (uint32_t i = 0; i < entry->len; ++i) {
      auto c = static_cast<unsigned char>(entry->chars[i]);
      if (c >= kOpenByte && c <= kEscapeByte) {
        ++n;
      }
    }
  }
  return n;
}

// TokenSequence: the token numbers of a tree in order. It grows by blocks,
// so that growing never copies what is already there: a large tree has
// millions of tokens.
class TokenSequence {
 public:
  static constexpr size_t kBlock = size_t{1} << 16;

  size_t size() const { return size_; }
  // push appends |index|; throws std::bad_alloc without memory.
  void push(uint32_t index) {
    if (size_ % kBlock == 0) {
      blocks_.push_back(std::make_unique_for_overwrite<uint32_t[]>(kBlock));
      block_ = blocks_.back().get();
    }
    block_[size_ % kBlock] = index;
    ++size_;
  }
  // each calls |f| with every index in order until it returns false;
  // false then.
  template <class F>
  bool each(F f) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      size_t n = b + 1 < blocks_.size() ? kBlock : size_ - b * kBlock;
      const uint32_t *block = blocks_[b].get();
      for (size_t i = 0; i < n; ++i) {
        if (!f(block[i])) {
          return false;
        }
      }
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<uint32_t[]>> blocks_;
  uint32_t *block_ = nullptr;  // the last block
  size_t size_ = 0;
};

class Encoder {
 public:
  Encoder(KtScope *scope, const KtAtom &open, const KtAtom &close)
      : scope_(scope), open_(open.entry()), close_(close.entry()), epoch_(scope->slot_epoch()) {}

  // walk appends the tokens of |node|; false when the tree cannot be encoded.
  bool walk(KtSet *node) {
    const KtAtomEntry *name = token_entry(node->name());
    if (!allowed(name)) {
      return false;
    }
    bool named = name->len != 0;
    if (named && scope_->lookup_atom(node->name()) == node) {
      return emit(name);
    }
    // The decoder enters a scope for every node; one it could not enter must
    // not be written.
    if (scope_->depth() + 1 > zaric::kMaxNesting) {
      return false;
    }
    if (!emit(open_) || !emit(name)) {
      return false;
    }
    if (node->count() > 0) {
      if (scope_->push(node) < 0) {
        return false;
      }
      for (const KtSetAttr *attr = node->first_attr(); attr != nullptr; attr = attr->next) {
        if (attr->name.text()[0] == '_') {
          continue;
        }
        const KtAtomEntry *attr_name = token_entry(attr->name);
        if (!allowed(attr_name) || !emit(attr_name) || !walk(attr->value)) {
          return false;
        }
      }
      scope_->pop();
    }
    if (!emit(close_)) {
      return false;
    }
    if (named) {
      scope_->define_atom(node->name(), node);
    }
    return true;
  }

  const std::vector<EncToken> &tokens() const { return tokens_; }
  const std::vector<int32_t> &weights() const { return weights_; }
  const TokenSequence &sequence() const { return sequence_; }
  const KtAtomEntry *open() const { return open_; }
  const KtAtomEntry *close() const { return close_; }

 private:
  // The null atom travels as the empty name.
  const KtAtomEntry *token_entry(const KtAtom &name) {
    return name.is_null() ? empty_.entry() : name.entry();
  }

  // A name that is exactly 0x01 or 0x02 is the open or close token itself:
  // no decoder could tell it from them, so the tree is refused rather than
  // encoded into bytes that cannot be read back.
  bool allowed(const KtAtomEntry *name) {
    if (name == open_ || name == close_) {
      zaric::error(0, 0, "EncodeKtSet: the name 0x%02x is a token byte and cannot be encoded",
                   static_cast<unsigned char>(name->chars[0]));
      return false;
    }
    return true;
  }

  // emit appends a token, counting its occurrences. Under a scope that holds
  // the names' slots the token number lives in the name's own slot, and a
  // token met before takes only the first branch.
  bool emit(const KtAtomEntry *entry) {
    if (epoch_ != 0 && entry->slot_epoch == epoch_ && entry->token != 0 &&
        sequence_.size() < static_cast<size_t>(INT32_MAX)) {
      uint32_t index = entry->token - 1;
      ++weights_[index];
      sequence_.push(index);
      return true;
    }
    return emit_first(entry);
  }

  bool emit_first(const KtAtomEntry *entry) {
    if (sequence_.size() >= static_cast<size_t>(INT32_MAX)) {
      return false;  // weights are 32-bit
    }
    uint32_t index;
    if (epoch_ != 0) {
      auto *slot = const_cast<KtAtomEntry *>(entry);
      scope_->claim_slots(slot);
      if (slot->token == 0) {
        slot->token = add_token(entry) + 1;
      }
      index = slot->token - 1;
    } else {
      if (table_ == nullptr && !make_table()) {
        return false;
      }
      void **slot = hash_lookup_ref(table_.get(), entry);
      if (slot != nullptr) {
        index = static_cast<uint32_t>(zaric::hash_word_value(*slot) - 1);
      } else {
        index = add_token(entry);
        if (hash_insert(table_.get(), const_cast<KtAtomEntry *>(entry),
                        zaric::hash_word(static_cast<uintptr_t>(index) + 1)) == 0) {
          return false;
        }
      }
    }
    ++weights_[index];
    sequence_.push(index);
    return true;
  }

  // make_table makes the token table, which only a scope without slots of
  // its own needs: the names' slots hold the token numbers otherwise, and a
  // table of this size costs more to make and free than a small tree's whole
  // encoding. The tag and line are the ones QV_HASH_DEBUG's registry has
  // always listed for this table.
  bool make_table() {
    table_.reset(hash_create_plain(5000, nullptr, nullptr, nullptr, "EncodeSet", 215));
    zaric::ktset_grow_table(table_.get());
    return table_ != nullptr;
  }

  uint32_t add_token(const KtAtomEntry *entry) {
    auto index = static_cast<uint32_t>(tokens_.size());
    tokens_.push_back(EncToken{entry, entry->chars, entry->len, EscapedLength(entry)});
    weights_.push_back(0);
    return index;
  }

  KtScope *scope_;
  zaric::UniqueWith<HashTable, hash_destroy> table_;  // made on first use
  const KtAtomEntry *open_;
  const KtAtomEntry *close_;
  uint64_t epoch_;
  KtAtom empty_ = KtAtom::empty_atom();
  std::vector<EncToken> tokens_;
  std::vector<int32_t> weights_;  // occurrences of each token
  TokenSequence sequence_;
};

// Bounded output into the encoding.
class ByteWriter {
 public:
  ByteWriter(unsigned char *bytes, size_t size) : bytes_(bytes), size_(size) {}
  bool put(uint8_t b) {
    if (pos_ >= size_) {
      return false;
    }
    bytes_[pos_++] = b;
    return true;
  }
  bool put(std::span<const uint8_t> bytes) {
    if (bytes.size() > size_ - pos_) {
      return false;
    }
    if (!bytes.empty()) {
      memcpy(bytes_ + pos_, bytes.data(), bytes.size());
    }
    pos_ += bytes.size();
    return true;
  }
  bool put_u32le(uint32_t w) {
    if (size_ - pos_ < 4) {
      return false;
    }
    bytes_[pos_] = static_cast<uint8_t>(w);
    bytes_[pos_ + 1] = static_cast<uint8_t>(w >> 8);
    bytes_[pos_ + 2] = static_cast<uint8_t>(w >> 16);
    bytes_[pos_ + 3] = static_cast<uint8_t>(w >> 24);
    pos_ += 4;
    return true;
  }
  // fill_rest zeroes what has not been written.
  void fill_rest() {
    memset(bytes_ + pos_, 0, size_ - pos_);
    pos_ = size_;
  }
  size_t pos() const { return pos_; }

 private:
  unsigned char *bytes_;
  size_t size_;
  size_t pos_ = 0;
};

// Bits go in least significant first: bit i of the data is bit i % 8 of
// byte i / 8. Whole 32-bit words leave the accumulator at once.
class BitWriter {
 public:
  explicit BitWriter(ByteWriter *out) : out_(out) {}
  // put adds the low |len| bits of |code|, whose higher bits are 0.
  bool put(uint64_t code, int len) {
    if (len > 32) {
      return put_long(code, len);
    }
    acc_ |= code << bits_;
    bits_ += len;
    if (bits_ >= 32) {
      if (!out_->put_u32le(static_cast<uint32_t>(acc_))) {
        return false;
      }
      acc_ >>= 32;
      bits_ -= 32;
    }
    return true;
  }
  // put_long adds a code longer than 32 bits in two pieces.
  bool put_long(uint64_t code, int len) {
    return put(code & 0xFFFFFFFFu, 32) && put(code >> 32, len - 32);
  }
  // flush writes the bits still held, the last byte filled up with 0 bits.
  bool flush() {
    while (bits_ > 0) {
      if (!out_->put(static_cast<uint8_t>(acc_))) {
        return false;
      }
      acc_ >>= 8;
      bits_ = bits_ > 8 ? bits_ - 8 : 0;
    }
    return true;
  }

 private:
  ByteWriter *out_;
  uint64_t acc_ = 0;
  int bits_ = 0;
};

bool WriteDictionary(ByteWriter *out, const std::vector<EncToken> &tokens,
                     const std::vector<CodeNode> &nodes, uint32_t at) {
  if (at < tokens.size()) {
    const EncToken &token = tokens[at];
    if (token.len == 0) {
      return out->put(kEscapeByte) && out->put(10);
    }
    std::span<const uint8_t> text(reinterpret_cast<const uint8_t *>(token.chars), token.len);
    if (token.escaped_len == token.len) {
      return out->put(text);  // nothing to escape
    }
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] >= kOpenByte && text[i] <= kEscapeByte) {
        if (!out->put(text.subspan(start, i - start)) || !out->put(kEscapeByte) ||
            !out->put(static_cast<uint8_t>(text[i] + 10))) {
          return false;
        }
        start = i + 1;
      }
    }
    return out->put(text.subspan(start));
  }
  const CodeNode &node = nodes[at - tokens.size()];
  return out->put(kCloseByte) && WriteDictionary(out, tokens, nodes, node.zero) &&
         out->put(kOpenByte) && WriteDictionary(out, tokens, nodes, node.one);
}

// AssignCodes gives each token below |at| its code, packed as
// code << 6 | length so that the pass over the sequence reads 8 bytes per
// token.
bool AssignCodes(std::vector<uint64_t> *packed, const std::vector<CodeNode> &nodes, uint32_t at,
                 int depth, uint64_t code) {
  if (at < packed->size()) {
    (*packed)[at] = code << 6 | static_cast<uint64_t>(depth);
    return true;
  }
  if (depth >= kMaxEncodedCodeBits) {
    return false;
  }
  const CodeNode &node = nodes[at - packed->size()];
  return AssignCodes(packed, nodes, node.zero, depth + 1, code) &&
         AssignCodes(packed, nodes, node.one, depth + 1, code | (uint64_t{1} << depth));
}

unsigned char *Encode(KtSet *node, int *out_len, int verbose) {
  // The whole encoding runs under the set lock: the walk's scope and token
  // table allocate a record per node, which then takes no lock of its own.
  zaric::SetLockGuard lock;
  KtAtom open;
  KtAtom close;
  if (!lock.locked() || !KtAtom::make("\x01", 1, &open) || !KtAtom::make("\x02", 1, &close)) {
    return nullptr;
  }
  auto scope = std::make_unique<KtScope>(zaric::ktset_scope_root());
  if (!scope->ok()) {
    return nullptr;
  }

  Encoder enc(scope.get(), open, close);
  if (!enc.walk(node)) {
    return nullptr;
  }
  const std::vector<EncToken> &tokens = enc.tokens();
  const std::vector<int32_t> &weights = enc.weights();
  const TokenSequence &sequence = enc.sequence();
  const uint32_t n = static_cast<uint32_t>(tokens.size());
  if (verbose) {
    printf("total tokens are : %d\n", static_cast<int>(sequence.size()));
    printf("total unique tokens are : %d\n", static_cast<int>(n));
  }

  // The code. Leaves enter the heap in a fixed order, so that one tree always
  // gives the same bytes: names in order of first appearance, then the open
  // and the close token.
  KtHeap heap(static_cast<int>(n));
  if (!heap.ok()) {
    return nullptr;
  }
  // Each of the n - 1 inner nodes of the code tree writes 0x02 and the 0x01
  // between its branches; the dictionary ends with one more 0x01.
  uint64_t dict_len = 2 * uint64_t{n} - 1;
  uint32_t open_index = 0;
  uint32_t close_index = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (tokens[i].entry == enc.open()) {
      open_index = i;
    } else if (tokens[i].entry == enc.close()) {
      close_index = i;
    } else {
      heap.insert(weights[i], i);
    }
    dict_len += tokens[i].escaped_len;
  }
  heap.insert(weights[open_index], open_index);
  heap.insert(weights[close_index], close_index);
  std::vector<CodeNode> nodes(n - 1);
  uint64_t total_bits = 0;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    int32_t k0;
    int32_t k1;
    uint32_t v0;
    uint32_t v1;
    heap.extract_min(&k0, &v0);
    heap.extract_min(&k1, &v1);
    total_bits += static_cast<uint64_t>(k0) + static_cast<uint64_t>(k1);
    nodes[i] = CodeNode{v0, v1};
    heap.insert(k0 + k1, n + i);
  }
  int32_t root_weight;
  uint32_t root;
  heap.extract_min(&root_weight, &root);
  std::vector<uint64_t> packed(n);
  if (!AssignCodes(&packed, nodes, root, 0, 0)) {
    return nullptr;
  }

  uint64_t data_len = (total_bits + 15) / 8;
  if (verbose) {
    printf("encoded tree len is %d encode data len is %d\n", static_cast<int>(dict_len),
           static_cast<int>(data_len));
  }
  uint64_t total = dict_len + 4 + data_len;
  if (total > static_cast<uint64_t>(INT_MAX)) {
    zaric::error(0, 0, "EncodeKtSet: encoding of %llu bytes is too long",
                 static_cast<unsigned long long>(total));
    return nullptr;
  }
  auto *bytes = static_cast<unsigned char *>(malloc(total));
  if (bytes == nullptr) {
    return nullptr;
  }
  ByteWriter out(bytes, total);
  if (!WriteDictionary(&out, tokens, nodes, root) || !out.put(kOpenByte) || out.pos() != dict_len) {
    zaric::error(0, 0, "Bug !!: treelen checksum error \n");
    free(bytes);
    return nullptr;
  }
  for (int shift = 0; shift < 32; shift += 8) {
    out.put(static_cast<uint8_t>(data_len >> shift));
  }
  BitWriter bits(&out);
  bool ok = sequence.each([&](uint32_t index) {
    uint64_t p = packed[index];
    return bits.put(p >> 6, static_cast<int>(p & 63));
  });
  // Eight 0 bits end the data: a decoder takes a code's bits in whole steps
  // of 8, then 4, and answers the end of the data when a step is not all
  // there, so the last code needs room behind it.
  ok = ok && bits.put(0, 8) && bits.flush();
  if (!ok || out.pos() > total) {
    zaric::error(0, 0, "Bug !!: datalen checksum error \n");
    free(bytes);
    return nullptr;
  }
  out.fill_rest();  // nothing is left unwritten when the sums agree
  *out_len = static_cast<int>(total);
  return bytes;
}

// ---------------------------------------------------------------------------
// Decoding

struct DictNode {
  uint32_t zero;  // children, or kLeaf
  uint32_t one;   // or the token index of a leaf
};
constexpr uint32_t kLeaf = UINT32_MAX;

// An entry of a decoding table: a token with the length of its whole code,
// or (kind kTable) the offset and the index bits of a further table. The
// kind tells the open and close tokens without a look at their names.
enum TokenKind : uint8_t { kName = 0, kOpen = 1, kClose = 2, kEnd = 3, kTable = 4 };
struct TableEntry {
  uint32_t value;
  uint8_t len;
  uint8_t kind;
};

struct Token {
  uint32_t index;
  TokenKind kind;
};

// The bits a code of |len| bits needs left in the data: the form's decoder
// takes a first index of 8 bits, then 4 bits at a time, each taken whole,
// and answers the end of the data when they are not all there. The tables
// here are laid out differently; this rule decides alone.
inline uint64_t BitsNeeded(uint32_t len) {
  return len <= 8 ? 8 : 8 + uint64_t{(len - 8 + 3) / 4} * 4;
}

class Dictionary {
 public:
  // read parses the code tree at the start of |in|; false on any error.
  bool read(zaric::Cursor *in, const KtAtom &open, const KtAtom &close) {
    try {
      if (!parse_tree(in, 0, &root_) || error_) {
        return false;
      }
      atoms_.resize(names_.size());
      if (!zaric::intern_all(names_.data(), names_.size(), atoms_.data())) {
        return false;
      }
      open_ = open.entry();
      close_ = close.entry();
      // The first table takes as many bits as the deepest code needs, up to
      // kRootBits: a small tree gets a small table, and the frequent tokens
      // of a large one are found with one look-up. Children come before
      // their parents in nodes_.
      heights_.resize(nodes_.size());
      for (size_t i = 0; i < nodes_.size(); ++i) {
        const DictNode &node = nodes_[i];
        heights_[i] =
            node.zero == kLeaf ? 0 : 1 + std::max(heights_[node.zero], heights_[node.one]);
      }
      root_bits_ = std::min(heights_[root_], kRootBits);
      tables_.resize(size_t{1} << root_bits_);
      fill(0, root_bits_, root_, 0, 0, 0);
      return true;
    } catch (...) {
      return false;  // no memory for the tree or its tables
    }
  }

  const std::vector<KtAtom> &atoms() const { return atoms_; }
  // The first table has up to kRootBits index bits, every further one up to
  // kSubBits.
  static constexpr int kRootBits = 10;
  static constexpr int kSubBits = 4;
  // root_bits: the index bits of the first table; 0 when the code tree is a
  // single leaf, which gives no token at all.
  int root_bits() const { return root_bits_; }
  const TableEntry &entry(uint32_t index) const { return tables_[index]; }

 private:
  bool parse_tree(zaric::Cursor *in, int depth, uint32_t *out) {
    uint8_t b;
    if (!in->peek_u8(&b)) {
      HERROR_DEBUG(0, "HuffmanDecoding::create_tree :end of input stream reached");
      error_ = true;
      return false;
    }
    if (b == kCloseByte) {
      if (depth >= kMaxCodeBits) {
        error_ = true;  // deeper than any encoder makes it
        return false;
      }
      in->skip(1);
      uint32_t zero;
      if (!parse_tree(in, depth + 1, &zero)) {
        return false;
      }
      // The separator is not checked: it is the byte that ended the 0
      // branch's last leaf (0x01 or 0x02), and the form's decoders take either.
      in->skip(1);  // the 0x01 between the branches
      uint32_t one;
      if (!parse_tree(in, depth + 1, &one)) {
        return false;
      }
      *out = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(DictNode{zero, one});
      return true;
    }
    std::span<const uint8_t> rest = in->rest();
    const void *stop_open = memchr(rest.data(), kOpenByte, rest.size());
    const void *stop_close = memchr(rest.data(), kCloseByte, rest.size());
    size_t end = rest.size();
    if (stop_open != nullptr) {
      end = static_cast<size_t>(static_cast<const uint8_t *>(stop_open) - rest.data());
    }
    if (stop_close != nullptr) {
      size_t at = static_cast<size_t>(static_cast<const uint8_t *>(stop_close) - rest.data());
      end = at < end ? at : end;
    }
    if (end == rest.size()) {
      HERROR_DEBUG(0, "HuffmanDecoding::create_tree :Unterminated name on input stream");
      error_ = true;
      in->skip(rest.size());
      return false;
    }
    std::span<const uint8_t> text;
    in->get_bytes(end, &text);
    *out = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(DictNode{kLeaf, static_cast<uint32_t>(names_.size())});
    names_.push_back(leaf_name(text));
    return true;
  }

  // leaf_name unescapes a leaf's text. A bad escape names the leaf
  // "huffleaf_decode_error" and is not a dictionary error. The text ends at
  // its first 0 byte, as names hold none. The name is interned once the
  // whole dictionary is read.
  std::string_view leaf_name(std::span<const uint8_t> text) {
    if (memchr(text.data(), kEscapeByte, text.size()) == nullptr &&
        memchr(text.data(), 0, text.size()) == nullptr) {
      return std::string_view(reinterpret_cast<const char *>(text.data()), text.size());
    }
    std::string name;
    bool illegal = false;
    for (size_t i = 0; i < text.size(); ++i) {
      uint8_t c = text[i];
      if (c == 0) {
        break;
      }
      if (c == kEscapeByte) {
        // Wider than the 10 to 13 the encoder writes: the form's decoders take
        // any escape byte from 10 to 127, and so does this one.
        if (i + 1 >= text.size() || text[i + 1] < 10 || text[i + 1] > 127) {
          illegal = true;
          break;
        }
        c = static_cast<uint8_t>(text[++i] - 10);
      }
      name.push_back(static_cast<char>(c));
    }
    if (illegal) {
      zaric::error(0, 0, "HuffmanLeaf: illegal string");
      name = "huffleaf_decode_error";
    }
    size_t nul = name.find('\0');
    if (nul != std::string::npos) {
      name.resize(nul);
    }
    unescaped_.push_back(static_cast<std::string &&>(name));
    return unescaped_.back();
  }

  // fill fills the table at |table| of |bits| index bits from the code tree
  // at |at|, which sits |k| bits below the table's start at index |offset|;
  // the table starts |depth| bits into the code. A subtree that reaches
  // below the table goes on in a further table of up to kSubBits bits, so
  // that the tables hold at most 16 entries per node of the code tree
  // beyond the first table.
  void fill(uint32_t table, int bits, uint32_t at, int k, uint32_t offset, int depth) {
    const DictNode node = nodes_[at];
    if (node.zero == kLeaf) {
      const KtAtomEntry *entry = atoms_[node.one].entry();
      uint8_t kind = entry == open_ ? kOpen : (entry == close_ ? kClose : kName);
      for (uint32_t i = offset; i < (1u << bits); i += 1u << k) {
        tables_[table + i] = TableEntry{node.one, static_cast<uint8_t>(depth + k), kind};
      }
      return;
    }
    if (k == bits) {
      int sub_bits = std::min(heights_[at], kSubBits);
      uint32_t sub = static_cast<uint32_t>(tables_.size());
      tables_.resize(tables_.size() + (size_t{1} << sub_bits));
      tables_[table + offset] = TableEntry{sub, static_cast<uint8_t>(sub_bits), kTable};
      fill(sub, sub_bits, at, 0, 0, depth + bits);
      return;
    }
    fill(table, bits, node.zero, k + 1, offset, depth);
    fill(table, bits, node.one, k + 1, offset + (1u << k), depth);
  }

  std::vector<DictNode> nodes_;
  std::vector<int> heights_;             // of each node's subtree
  std::vector<std::string_view> names_;  // of the leaves, in the message or in unescaped_
  std::deque<std::string> unescaped_;
  std::vector<KtAtom> atoms_;
  std::vector<TableEntry> tables_;
  uint32_t root_ = 0;
  int root_bits_ = 0;
  const KtAtomEntry *open_ = nullptr;
  const KtAtomEntry *close_ = nullptr;
  bool error_ = false;
};

// Bits come out least significant first, through a window of up to 64 bits,
// refilled with a word of 8 bytes where that many remain and a byte at a
// time near the end. Past the end of the data the window reads as 0 bits;
// the caller checks what it needed against remaining().
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  uint64_t remaining() const { return uint64_t{data_.size() - next_} * 8 + held_; }
  // far_from_end: at least 64 bits remain, more than any code needs.
  bool far_from_end() const { return data_.size() - next_ >= 8; }
  // peek returns the next |n| bits (n <= 16).
  uint32_t peek(int n) {
    if (held_ < n) {
      refill();
    }
    return static_cast<uint32_t>(window_) & ((1u << n) - 1);
  }
  // consume drops |n| bits that peek has shown.
  void consume(int n) {
    window_ >>= n;
    held_ -= n;
  }

 private:
  void refill() {
    if (data_.size() - next_ >= 8) {
      // Whole bytes fill the window up to 56 or more bits. The bits of the
      // word beyond them are the data's next bits, which a later refill
      // puts at the same places again.
      uint64_t word;
      memcpy(&word, data_.subspan(next_, 8).data(), sizeof(word));
      window_ |= le64toh(word) << held_;
      next_ += static_cast<size_t>(63 - held_) >> 3;
      held_ |= 56;
      return;
    }
    while (held_ <= 56 && next_ < data_.size()) {
      window_ |= uint64_t{data_[next_++]} << held_;
      held_ += 8;
    }
  }

  std::span<const uint8_t> data_;
  size_t next_ = 0;  // the next byte to enter the window
  uint64_t window_ = 0;
  int held_ = 0;  // bits in the window
};

class Decoder {
 public:
  Decoder(const Dictionary *dict, BitReader *bits, KtScope *scope)
      : dict_(dict), bits_(bits), scope_(scope) {}

  // read_root reads the tree: one node, or a reference that the empty scope
  // cannot resolve. Tokens after it are ignored.
  KtSet *read_root() { return read_value(next_token()); }

 private:
  // read_value reads a node or a reference whose first token is |token|.
  KtSet *read_value(Token token) {
    if (token.kind == kEnd) {
      zaric::error(0, 0, "DecodeKtSet: premature end");
      return nullptr;
    }
    if (token.kind == kOpen) {
      return read_node();
    }
    if (token.kind == kClose) {
      // A close token where a value belongs is malformed; taking it for a
      // name would give a tree that no encoder can write.
      zaric::error(0, 0, "Illegal token in stream\n");
      return nullptr;
    }
    const KtAtom &atom = dict_->atoms()[token.index];
    KtSet *node = scope_->lookup_atom(atom);
    if (node != nullptr) {
      return node;
    }
    // An unresolved reference does not fail the decode: it is reported, and a
    // node of that name without attributes stands in, so that the rest of the
    // tree is still read.
    KtSet *current = scope_->current();
    zaric::error(0, 0, "DecodeKtSet:scope error <%s::%s> unfound",
                 current != nullptr ? current->name().text() : "", atom.text());
    return new KtSet(atom);
  }

  // next_token decodes one token, or kEnd when the data cannot hold it (see
  // BitsNeeded).
  [[gnu::always_inline]] Token next_token() {
    // Only near the end of the data can a code ask for more bits than remain.
    bool near_end = !bits_->far_from_end();
    uint64_t left = near_end ? bits_->remaining() : UINT64_MAX;
    int bits = dict_->root_bits();
    if (left < 8 || bits == 0) {
      return Token{0, kEnd};
    }
    uint32_t table = 0;
    uint32_t used = 0;  // code bits consumed by the tables passed
    for (;;) {
      const TableEntry &entry = dict_->entry(table + bits_->peek(bits));
      if (entry.kind != kTable) {
        if (near_end && left < BitsNeeded(entry.len)) {
          return Token{0, kEnd};
        }
        bits_->consume(static_cast<int>(entry.len - used));
        return Token{entry.value, static_cast<TokenKind>(entry.kind)};
      }
      used += static_cast<uint32_t>(bits);
      if (near_end && left < BitsNeeded(used)) {
        return Token{0, kEnd};
      }
      bits_->consume(bits);
      table = entry.value;
      bits = entry.len;
    }
  }

  KtSet *read_node() {
    Token token = next_token();
    if (token.kind == kEnd) {
      zaric::error(0, 0, "DecodeKtSet: premature end");
      return nullptr;
    }
    if (token.kind != kName) {
      zaric::error(0, 0, "Illegal token in stream\n");
      return nullptr;
    }
    KtSet *node = new KtSet(dict_->atoms()[token.index]);
    if (node == nullptr) {
      return nullptr;
    }
    if (scope_->push(node) < 0) {
      return fail(node);
    }
    for (;;) {
      token = next_token();
      if (token.kind == kEnd) {
        zaric::error(0, 0, "DecodeKtSet: premature end");
        return fail(node);
      }
      if (token.kind == kClose) {
        break;
      }
      if (token.kind == kOpen) {
        zaric::error(0, 0, "Illegal token in stream\n");
        return fail(node);
      }
      const KtAtom &attr_name = dict_->atoms()[token.index];
      KtSet *value = read_value(next_token());
      if (value == nullptr) {
        return fail(node);
      }
      if (node->add(attr_name, value) != 0) {
        if (value->refs() == 0) {
          ktset_unref(value);
        }
        return fail(node);
      }
    }
    scope_->pop();
    if (!node->name().empty()) {
      scope_->define_atom(node->name(), node);
    }
    return node;
  }

  KtSet *fail(KtSet *node) {
    scope_->pop();
    ktset_unref(node);
    return nullptr;
  }

  const Dictionary *dict_;
  BitReader *bits_;
  KtScope *scope_;
};

KtSet *Decode(const unsigned char *bytes, int len) {
  zaric::SetLockGuard lock;
  KtAtom open;
  KtAtom close;
  if (!lock.locked() || !KtAtom::make("\x01", 1, &open) || !KtAtom::make("\x02", 1, &close)) {
    return nullptr;
  }
  const size_t size = static_cast<size_t>(len);
  zaric::Cursor whole(bytes, size);
  // The dictionary may not reach into the four bytes of D that follow it.
  zaric::Cursor dict_in(bytes, size - 4);
  auto dict = std::make_unique<Dictionary>();
  if (!dict->read(&dict_in, open, close)) {
    zaric::error(0, 0, "DecodeKtSet: Dictionary error");
    return nullptr;
  }
  // Past the dictionary and its final byte: D, then D bytes of data.
  size_t dict_len = size - 4 - dict_in.remaining() + 1;
  uint32_t data_len;
  zaric::Cursor data;
  if (!whole.skip(dict_len) || !whole.get_u32le(&data_len) || !whole.get_sub(data_len, &data)) {
    zaric::error(0, 0, "DecodeKtSet : buffer length checksum failed");
    return nullptr;
  }
  KtScope scope(zaric::ktset_scope_root());
  if (!scope.ok()) {
    return nullptr;
  }
  BitReader bits(data.rest());
  Decoder decoder(dict.get(), &bits, &scope);
  return decoder.read_root();
}

}  // namespace

unsigned char *EncodeKtSet(KtSet *node, int *out_len, int verbose, void *) noexcept {
  if (node == nullptr || out_len == nullptr) {
    return nullptr;
  }
  try {
    return Encode(node, out_len, verbose);
  } catch (...) {
    return nullptr;  // no memory for the token sequence
  }
}

KtSet *DecodeKtSet(const unsigned char *bytes, int len, void *) noexcept {
  if (bytes == nullptr || len == 0) {
    return nullptr;
  }
  if (len <= 3) {
    zaric::error(0, 0, "DecodeKtSet : buffer too short (%d)", len);
    return nullptr;
  }
  try {
    return Decode(bytes, len);
  } catch (...) {
    return nullptr;
  }
}
