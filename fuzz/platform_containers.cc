// Operation sequences decoded from the input over HashTable (string, byte
// string and word keys), the timer heap and Cache, each checked step by step
// against a standard model (unordered_map, multimap, an LRU list on a test
// clock) with its destructor calls counted. Keys and values are heap objects
// that the destructors free, so ASan sees a word destroyed twice or used
// after its destruction; any disagreement aborts.
//
// Input: one byte selects the container, a few bytes configure it, then each
// operation is an opcode byte followed by its argument bytes (missing bytes
// read as 0).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/containers/cache.h"
#include "platform/containers/hash.h"
#include "platform/containers/heap.h"
#include "tests/support/fake_now.h"

namespace {

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

uint8_t Arg(zaric::Cursor *in) {
  uint8_t b = 0;
  in->get_u8(&b);
  return b;
}

using zaric::hash_word;
using zaric::hash_word_value;
bool Destroyable(const void *w) {
  return hash_word_value(w) > 16;
}

// Objects the harness allocated and nobody has freed yet.
std::unordered_set<void *> g_live;
int g_destroyed = 0;

void *Track(void *p) {
  CHECK(p != nullptr);
  g_live.insert(p);
  return p;
}

// The destructor handed to every container: the word must be a live object.
void DestroyTracked(void *p) {
  CHECK(g_live.erase(p) == 1);
  ++g_destroyed;
  free(p);
}

// Word keys are not objects: their destructor only counts.
void DestroyWordKey(void *p) {
  CHECK(Destroyable(p));
  ++g_destroyed;
}

// GiveBack frees a word the container handed back to the harness.
void GiveBack(void *w) {
  if (Destroyable(w)) {
    CHECK(g_live.erase(w) == 1);
    free(w);
  }
}

// A value: a small word (never destroyed) or a fresh object.
void *MakeValue(uint8_t v) {
  if (v < 24) {
    return hash_word(v % 17);
  }
  return Track(malloc(4));
}

// ---------------------------------------------------------------- HashTable

enum class KeyKind { kString, kBytes, kWord };
constexpr size_t kByteKeyLen = 4;

struct HashModelEntry {
  void *key;
  void *value;
  void **ref;
};

void *MakeKey(KeyKind kind, int n, uint8_t noise) {
  switch (kind) {
    case KeyKind::kString: {
      char *k = static_cast<char *>(Track(malloc(8)));
      snprintf(k, 8, "k%d", n);
      return k;
    }
    case KeyKind::kBytes: {
      // The compared bytes, then bytes the table must ignore.
      auto *k = static_cast<uint8_t *>(Track(malloc(kByteKeyLen + 2)));
      k[0] = static_cast<uint8_t>(n);
      k[1] = static_cast<uint8_t>(n ^ 0x5a);
      k[2] = 0;
      k[3] = 0xff;
      k[4] = noise;
      k[5] = static_cast<uint8_t>(~noise);
      return k;
    }
    case KeyKind::kWord:
      break;
  }
  // Small words, handler-style words, and words at both ends of the range
  // (the word rule must not overflow).
  uintptr_t u = static_cast<uintptr_t>(n);
  switch (n % 4) {
    case 0:
      return hash_word(u);
    case 1:
      return hash_word(u | (uintptr_t{1} << 30));
    case 2:
      return hash_word(static_cast<uintptr_t>(INTPTR_MIN) + (u << 16));
    default:
      return hash_word(~u);
  }
}

void FuzzHash(KeyKind kind, zaric::Cursor *in) {
  const bool words = kind == KeyKind::kWord;
  hash_func_t hash = nullptr;
  hash_cmp_t cmp = nullptr;
  void *user = nullptr;
  if (kind == KeyKind::kString) {
    hash = hash_str_hash;
    cmp = hash_str_cmp;
  } else if (kind == KeyKind::kBytes) {
    hash = hash_byte_hash;
    cmp = hash_byte_cmp;
    user = hash_word(kByteKeyLen);
  }
  int size = Arg(in) % 9;  // 0 means 1024
  HashTable *t = hash_create(size, hash, cmp, DestroyTracked,
                             words ? DestroyWordKey : DestroyTracked, user, __FILE__, __LINE__);
  CHECK(t != nullptr);
  std::unordered_map<int, HashModelEntry> model;
  bool flag = false;
  int expected = 0;

  // drop accounts for a word that leaves the table: destroyed with the flag,
  // else handed back.
  auto drop = [&](void *w, bool is_key) {
    if (is_key && words) {
      expected += flag && Destroyable(w);
      return;
    }
    if (flag) {
      expected += Destroyable(w);
    } else {
      GiveBack(w);
    }
  };
  auto probe_of = [&](int n) { return MakeKey(kind, n, 0x33); };
  auto free_probe = [&](void *p) {
    if (!words) {
      GiveBack(p);
    }
  };

  uint8_t op;
  while (in->get_u8(&op)) {
    int n = Arg(in) % 32;
    auto it = model.find(n);
    switch (op % 8) {
      case 0:
      case 1: {
        // Insert; opcode 1 passes the held key (and maybe value) again.
        uint8_t v = Arg(in);
        void *key;
        void *value;
        if (op % 8 == 1 && it != model.end()) {
          key = it->second.key;
          value = (v & 1) ? it->second.value : MakeValue(v);
        } else {
          key = MakeKey(kind, n, v);
          value = MakeValue(v);
        }
        int r = hash_insert(t, key, value);
        if (it == model.end()) {
          CHECK(r == static_cast<int>(model.size()) + 1);
          void **ref = hash_lookup_ref(t, key);
          CHECK(ref != nullptr && *ref == value);
          model[n] = {key, value, ref};
        } else {
          CHECK(r == 1);
          if (it->second.value != value) {
            drop(it->second.value, false);
          }
          if (it->second.key != key) {
            drop(it->second.key, true);
          }
          it->second.key = key;
          it->second.value = value;
        }
        break;
      }
      case 2: {
        void *probe = probe_of(n);
        void *r = hash_delete(t, probe);
        free_probe(probe);
        if (it == model.end()) {
          CHECK(r == nullptr);
        } else {
          CHECK(r == it->second.value);
          drop(it->second.value, false);
          drop(it->second.key, true);
          model.erase(it);
        }
        break;
      }
      case 3: {
        void *probe = probe_of(n);
        void **ref = hash_lookup_ref(t, probe);
        void *value = hash_lookup(t, probe);
        free_probe(probe);
        if (it == model.end()) {
          CHECK(ref == nullptr && value == nullptr);
        } else {
          CHECK(ref == it->second.ref);  // the value word never moves
          CHECK(*ref == it->second.value && value == it->second.value);
        }
        break;
      }
      case 4:
        flag = !flag;
        if (flag) {
          hash_set_free_on_delete(t);
        } else {
          hash_clear_free_on_delete(t);
        }
        break;
      case 5: {
        // Walk the table: every entry once, as the model has it.
        HashIter *iter = hash_iter_create(t);
        CHECK(iter != nullptr);
        size_t seen = 0;
        while (!hash_iter_ended(iter)) {
          HashEntry *e = hash_iter_current(iter);
          bool found = false;
          for (const auto &[m, entry] : model) {
            if (entry.key == e->key) {
              CHECK(entry.value == e->value);
              found = true;
            }
          }
          CHECK(found);
          ++seen;
          hash_iter_advance(iter);
        }
        CHECK(seen == model.size());
        free(iter);
        break;
      }
      case 6: {
        // Any resize mode; the valid ones then grow and shrink the table.
        HashResizeMode mode = {1 << (Arg(in) % 12), Arg(in) % 3,   Arg(in) % 5,
                               Arg(in) % 10u,       Arg(in) % 10u, nullptr};
        int r = hash_set_resize_mode(t, &mode);
        bool valid = mode.method == 1 && mode.factor >= 2 && mode.factor <= 8 &&
                     mode.trigger_ratio >= 2 && mode.trigger_ratio <= 8 && mode.direction <= 3 &&
                     mode.max_size >= hash_size(t);
        CHECK((r == 0) == valid);
        break;
      }
      default: {
        int r = hash_resize(t);
        CHECK(r == -1 || r == hash_size(t));
        break;
      }
    }
    int buckets = hash_size(t);
    CHECK(buckets > 0 && (buckets & (buckets - 1)) == 0);
    CHECK(hash_count(t) == static_cast<int>(model.size()));
    CHECK(g_destroyed == expected);
  }
  for (const auto &[n, entry] : model) {
    expected += Destroyable(entry.value) + Destroyable(entry.key);
  }
  hash_destroy(t);
  CHECK(g_destroyed == expected);
}

// ---------------------------------------------------------------- timer heap

struct Elem {
  uint8_t id;  // the identity
  uint32_t serial;
};

unsigned ElemHash(const void *e, void *) {
  return static_cast<const Elem *>(e)->id * 2654435761u;
}
int ElemCmp(const void *a, const void *b, void *) {
  return static_cast<const Elem *>(a)->id == static_cast<const Elem *>(b)->id ? 0 : 1;
}

void FuzzHeap(zaric::Cursor *in) {
  TimerHeap *heap = heap_create(ElemHash, ElemCmp, DestroyTracked);
  CHECK(heap != nullptr);
  std::multimap<double, Elem *> model;
  std::map<uint8_t, std::multimap<double, Elem *>::iterator> by_id;
  int expected = 0;
  uint32_t serial = 0;
  auto forget = [&](uint8_t id) {
    auto it = by_id.find(id);
    model.erase(it->second);
    by_id.erase(it);
  };
  uint8_t op;
  while (in->get_u8(&op)) {
    uint8_t id = Arg(in) % 48;
    auto held = by_id.find(id);
    switch (op % 5) {
      case 0:
      case 1: {
        // Opcode 1 passes the held element itself again.
        double key = static_cast<int8_t>(Arg(in)) / 2.0;
        Elem *e;
        if (op % 5 == 1 && held != by_id.end()) {
          e = held->second->second;
        } else {
          e = static_cast<Elem *>(Track(malloc(sizeof(Elem))));
          e->id = id;
          e->serial = serial++;
        }
        if (held != by_id.end()) {
          expected += held->second->second != e;
          forget(id);
        }
        CHECK(heap_insert(heap, key, e) == 0);
        by_id[id] = model.emplace(key, e);
        break;
      }
      case 2: {
        int present = held != by_id.end() ? 1 : 0;
        if (present) {
          forget(id);  // before heap_remove frees it
          ++expected;
        }
        Elem probe{id, 0};
        CHECK(heap_remove(heap, &probe) == present);
        break;
      }
      default: {
        double key = 0;
        bool pop = op % 5 == 4;
        auto *e = static_cast<Elem *>(pop ? heap_pop(heap, &key) : heap_top(heap, &key));
        if (model.empty()) {
          CHECK(e == nullptr);
          break;
        }
        // Of equal keys any may come first; it must hold the smallest key.
        CHECK(e != nullptr && key == model.begin()->first);
        auto it = by_id.find(e->id);
        CHECK(it != by_id.end() && it->second->second == e && it->second->first == key);
        if (pop) {
          forget(e->id);
          GiveBack(e);
        }
        break;
      }
    }
    CHECK(heap_count(heap) == static_cast<int>(model.size()));
    CHECK(g_destroyed == expected);
  }
  expected += static_cast<int>(model.size());
  heap_destroy(heap);
  CHECK(g_destroyed == expected);
}

// ---------------------------------------------------------------- Cache

struct LruEntry {
  int n;
  void *key;
  void *value;
  time_t expiry;
};

void FuzzCache(zaric::Cursor *in) {
  zaric_test::g_fake_now = 1000;
  zaric::cache_set_clock(zaric_test::FakeNow);
  int slots = Arg(in) % 8;  // 0 is taken as 1
  int default_ttl = Arg(in) % 4;
  const int capacity = slots < 1 ? 1 : slots;
  int expected = 0;
  std::list<LruEntry> model;  // most recently used first
  auto find = [&](int n) {
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (it->n == n) {
        return it;
      }
    }
    return model.end();
  };
  auto drop = [&](const LruEntry &e) { expected += Destroyable(e.value) + Destroyable(e.key); };
  {
    Cache cache(slots, hash_str_hash, hash_str_cmp, DestroyTracked, DestroyTracked, default_ttl);
    uint8_t op;
    while (in->get_u8(&op)) {
      int n = Arg(in) % 12;
      auto it = find(n);
      switch (op % 5) {
        case 0:
        case 1: {
          // Opcode 1 passes the held key (and maybe value) again.
          uint8_t v = Arg(in);
          int ttl = Arg(in) % 4;
          time_t expiry = zaric_test::g_fake_now + (ttl > 0 ? ttl : default_ttl);
          void *key;
          void *value;
          if (op % 5 == 1 && it != model.end()) {
            key = it->key;
            value = (v & 1) ? it->value : MakeValue(v);
          } else {
            key = MakeKey(KeyKind::kString, n, 0);
            value = MakeValue(v);
          }
          CHECK(cache.put(key, value, ttl) != 0);
          if (it != model.end()) {
            expected += (it->value != value && Destroyable(it->value)) + (it->key != key);
            model.erase(it);
          } else if (static_cast<int>(model.size()) == capacity) {
            drop(model.back());
            model.pop_back();
          }
          model.push_front({n, key, value, expiry});
          break;
        }
        case 2: {
          char probe[8];
          snprintf(probe, sizeof(probe), "k%d", n);
          int left = -99;
          void *v = cache.get(probe, &left);
          if (it == model.end()) {
            CHECK(v == nullptr && left == -99);
          } else if (default_ttl > 0 && it->expiry < zaric_test::g_fake_now) {
            CHECK(v == nullptr && left == -99);
            drop(*it);
            model.erase(it);
          } else {
            CHECK(v == it->value);
            CHECK(left ==
                  (default_ttl > 0 ? static_cast<int>(it->expiry - zaric_test::g_fake_now) : -1));
            model.splice(model.begin(), model, it);
          }
          break;
        }
        case 3: {
          char probe[8];
          snprintf(probe, sizeof(probe), "k%d", n);
          CHECK(cache.remove(probe) == (it != model.end() ? 1 : 0));
          if (it != model.end()) {
            drop(*it);
            model.erase(it);
          }
          break;
        }
        default:
          zaric_test::g_fake_now += Arg(in) % 4;
          break;
      }
      CHECK(g_destroyed == expected);
    }
    for (const LruEntry &e : model) {
      drop(e);
    }
  }
  CHECK(g_destroyed == expected);
  zaric::cache_set_clock(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The cache reports a missing key as an error line; keep the run quiet.
  zaric_fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric::Cursor in(data, size);
  uint8_t which;
  if (!in.get_u8(&which)) {
    return 0;
  }
  g_destroyed = 0;
  switch (which % 5) {
    case 0:
      FuzzHash(KeyKind::kString, &in);
      break;
    case 1:
      FuzzHash(KeyKind::kBytes, &in);
      break;
    case 2:
      FuzzHash(KeyKind::kWord, &in);
      break;
    case 3:
      FuzzHeap(&in);
      break;
    default:
      FuzzCache(&in);
      break;
  }
  // Everything the harness allocated went back: destroyed by a container or
  // handed back and freed.
  CHECK(g_live.empty());
  return 0;
}
