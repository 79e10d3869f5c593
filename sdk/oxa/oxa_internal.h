// What the files of the log-record library share with one another and with
// nothing outside it: applications and the SDK core never include this
// header.
#ifndef ZARIC_SDK_OXA_OXA_INTERNAL_H
#define ZARIC_SDK_OXA_OXA_INTERNAL_H

#include <concepts>
#include <cstdint>
#include <cstdlib>

#include "platform/base/keyed_hash.h"
#include "sdk/oxa/oxa_context.h"

namespace zaric {

// oxa_valinfo_to_string_within prints a value as oxa_valinfo_to_string does,
// and its walks also spend |*visits_left|, node visits that several values
// share (the items of one record): a value gets its own 100,000 visits, or
// what is left of them when that is less, and the visits it made are taken
// from |*visits_left|. With them spent a walk stops and gives the value it
// had reached, as on a chain too deep. A NULL |visits_left| shares nothing.
int oxa_valinfo_to_string_within(int64_t *visits_left, int type, intptr_t value, intptr_t extra,
                                 OxaResInfo *info, const OxaLog *record, char *text,
                                 size_t size) noexcept;

// The resolving work this process has done so far, for the debug line a
// server writes after each batch: node visits of all walks (a run of nodes
// that pass values on counting as one), and the table entries a lookup
// looked at (compared, or its index probed or extended by).
struct OxaResolveWork {
  int64_t visits;
  int64_t entries;
};
OxaResolveWork oxa_resolve_work() noexcept;
// oxa_count_entries adds |n| entries looked at to the process's count.
void oxa_count_entries(int64_t n) noexcept;

// oxa_find_entry returns the first entry of |node|, in arrival order, whose
// key equals |value| of |type| by oxa_val_hash_cmp, or NULL; the entry stays
// the context's. A table of more than 8 entries is looked up in expected
// constant time through its index (OxaResInfo::entry_index), which the call
// makes or extends by the entries appended since the last call: a call may
// so cost as many hashes as entries came since. Keys that equal nothing
// (buffers, unknown types) never match. Should memory for the index run
// out, the entries are scanned one by one, with the same result.
const OxaResEntry *oxa_find_entry(OxaResInfo *node, int type, const OxaValue &value) noexcept;
// oxa_entry_index_free frees the index of |node|, if it has one, and leaves
// NULL in its place.
void oxa_entry_index_free(OxaResInfo *node) noexcept;

// oxa_obj_new returns a zeroed object of record |T| whose type is |type|,
// or NULL when memory runs out; oxa_obj_destroy frees it.
template <typename T>
T *oxa_obj_new(int type) noexcept {
  auto *obj = static_cast<T *>(calloc(1, sizeof(T)));
  if (obj != nullptr) {
    obj->type = type;
  }
  return obj;
}

// The same for a decoded full object, whose index field carries
// |peer_index| until the object is added to a context.
template <std::derived_from<OxaFullObj> T>
T *oxa_obj_new(int type, int32_t peer_index) noexcept {
  T *obj = oxa_obj_new<T>(type);
  if (obj != nullptr) {
    obj->index = peer_index;
  }
  return obj;
}

// The context's table chooses buckets by a keyed hash of each object's
// identity: what hash_obj_cmp compares, written as unambiguous bytes (a
// presence mark and length before every text). Objects that hash_obj_cmp
// calls equal add equal bytes, and a peer who does not know the process's
// key cannot make distinct objects share a bucket. hash_obj2key stays what
// it was for its other callers.
//
// oxa_obj_hash_into adds the identity of |obj| (NULL too) to |h|. An entry
// adds its information's address, its key and its result, as equality
// compares all three: one key sent with ever new results would otherwise
// pile every entry into one chain.
void oxa_obj_hash_into(SipHasher *h, const OxaObj *obj) noexcept;
// oxa_val_hash_into adds the identity of a typed value as oxa_val_hash_cmp
// compares it. A value that equals nothing (a buffer, an unknown type) adds
// the address of its OxaValue, so that each stays in a bucket of its own
// choosing rather than all in one.
void oxa_val_hash_into(SipHasher *h, int type, const OxaValue *value) noexcept;
// oxa_text_hash_into adds a text that may be NULL.
void oxa_text_hash_into(SipHasher *h, const char *text) noexcept;

}  // namespace zaric

#endif  // ZARIC_SDK_OXA_OXA_INTERNAL_H
