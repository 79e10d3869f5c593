// The index map of a log-record session: the client's peer indices to the
// context's local indices.
//
// The map's size is one more than the highest peer index mapped, and a peer
// index comes straight from a network varint: a dense array grown to that
// size would let one context datagram naming peer index 0x7FFFFFFF claim
// 8 GiB. So small peer indices (the usual, consecutive ones) live in a
// bounded array and larger ones in a hash table; skipped indices simply have
// no entry and read as unmapped, as they would in a zero-filled array.
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"
#include "sdk/oxa/oxa_context.h"

namespace zaric {

struct OxaMapStore {
  // Peer indices below kDenseLimit: at most 256 KiB per session.
  static constexpr int32_t kDenseLimit = 65536;

  std::vector<int32_t> dense;
  HashTable *sparse = nullptr;  // peer index -> local index, as words

  ~OxaMapStore() { hash_destroy(sparse); }

  int32_t get(int32_t peer) const {
    if (peer < kDenseLimit) {
      return static_cast<size_t>(peer) < dense.size() ? dense[static_cast<size_t>(peer)] : 0;
    }
    if (sparse == nullptr) {
      return 0;
    }
    return static_cast<int32_t>(
        zaric::hash_word_value(hash_lookup(sparse, zaric::hash_word(peer))));
  }

  bool set(int32_t peer, int32_t local) {
    if (peer < kDenseLimit) {
      auto at = static_cast<size_t>(peer);
      if (at >= dense.size()) {
        if (local == 0) {
          return true;
        }
        try {
          dense.resize(at + 1, 0);
        } catch (...) {
          return false;
        }
      }
      dense[at] = local;
      return true;
    }
    void *key = zaric::hash_word(peer);
    if (local == 0) {
      if (sparse != nullptr) {
        hash_delete(sparse, key);
      }
      return true;
    }
    if (sparse == nullptr) {
      sparse = hash_create_base(0, nullptr, nullptr, nullptr);
      if (sparse == nullptr) {
        return false;
      }
      hash_set_resize_mode(sparse, &kHashGrowOnly);
    }
    return hash_insert(sparse, key, zaric::hash_word(local)) != 0;
  }
};

}  // namespace zaric

namespace {

// The store is made at the first mapping, since many sessions never map
// anything; until then the size is 0 and every peer index reads unmapped.
int32_t MapLookup(const OxaMap *map, int32_t peer) {
  if (peer <= 0 || peer >= map->size) {
    return 0;
  }
  return map->store->get(peer);
}

}  // namespace

OxaMap *oxa_map_create(OxaContext *context, intptr_t word) noexcept {
  if (context == nullptr) {
    return nullptr;
  }
  auto *map = static_cast<OxaMap *>(calloc(1, sizeof(OxaMap)));
  if (map == nullptr) {
    return nullptr;
  }
  map->context = context;
  map->word = word;
  return map;
}

void oxa_map_destroy(OxaMap *map) noexcept {
  if (map == nullptr) {
    return;
  }
  delete map->store;
  free(map);
}

int oxa_map_add_index(OxaMap *map, int32_t peer_index, OxaObj *obj) noexcept {
  if (peer_index == 0) {
    return 0;
  }
  if (obj != nullptr && obj->type == OXA_OBJ_RESENTRY) {
    HERROR_DEBUG(0, "!IS_FULL_OBJ with index");
    return 0;
  }
  int32_t local = obj != nullptr ? static_cast<OxaFullObj *>(obj)->index : 0;
  if (peer_index < 0 || local < 0) {
    HERROR_DEBUG(0, "bad index value %d %d", peer_index, local);
    return -1;
  }
  if (local == 0) {
    if (map != nullptr && peer_index < map->size) {
      map->store->set(peer_index, 0);
    }
    return 0;
  }
  if (map == nullptr) {
    if (peer_index == local) {
      return 0;
    }
    HERROR_DEBUG(0, "oxa_map_add_index: unable to map with NULL mapper");
    return -1;
  }
  // An unmapped entry (never set, skipped by a growth, or unmapped) takes any
  // object; a mapped one only the object it already names.
  int32_t current = MapLookup(map, peer_index);
  if (current != 0 && current != local) {
    HERROR_DEBUG(0, "oxa_map_add_index: conflict");
    return -1;
  }
  if (peer_index > map->size) {
    HERROR_DEBUG(0, "oxa_map_add_index has GAP %d->%d", static_cast<int>(map->size), peer_index);
  }
  if (map->store == nullptr) {
    map->store = new (std::nothrow) zaric::OxaMapStore;
    if (map->store == nullptr) {
      return -1;
    }
  }
  if (!map->store->set(peer_index, local)) {
    return -1;
  }
  if (peer_index >= map->size) {
    map->size = static_cast<int64_t>(peer_index) + 1;
  }
  return 0;
}

int get_obj_from_index(OxaMap *map, int32_t peer_index, int expected_type, OxaObj **out) noexcept {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  if (peer_index == 0) {
    return 0;
  }
  if (map == nullptr || map->context == nullptr) {
    HERROR_DEBUG(0, "NULL context. Unable to convert ID to object");
    return -1;
  }
  const OxaContext *context = map->context;
  int32_t local = MapLookup(map, peer_index);
  if (local >= 1 && local <= context->n_objs) {
    OxaObj *obj = context->objs[local - 1];
    if (expected_type == 0 || expected_type == obj->type) {
      *out = obj;
      return 0;
    }
    HERROR_DEBUG(0, "get_obj_from_index: type missmatch %d %d", obj->type, expected_type);
    return -1;
  }
  HERROR_DEBUG(0, "get_obj_from_index: index=%d (p_index=%d) ctx->n_objs=%d", local, peer_index,
               context->n_objs);
  return -1;
}
