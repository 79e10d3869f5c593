/*
 * Keeps pending requests in a hash table keyed by identifier, each entry an allocated record that
 * holds its table, identifier, opaque and time-out. zaric_request_add picks the next free
 * identifier, arms a timer keyed by the entry and then inserts it. Removal, time-out and
 * destruction all take an entry out by hash deletion, whose destructor FreeEntry cancels the timer
 * and frees the entry. Time-outs and destruction reach the handler through EndEntry, which copies
 * the fields it needs before that deletion. Iterators copy the identifiers into their own array
 * and never read the table again.
 */
#include "sdk/zaric_request.h"

#include <cinttypes>
#include <cstdint>
#include <cstdlib>

#include "platform/base/herror.h"
#include "platform/containers/hash.h"

namespace {

constexpr int kStatusTimedOut = -1;
constexpr int kStatusTableDestroyed = -3;
// The largest int; NextId wraps past it to 1. For example, with last_id 0x7FFFFFFF and 1 still
// pending, the next identifier is 2.
constexpr int kLastId = 0x7FFFFFFF;

void RequestTimedOut(void *arg);

// The entries' destructor, run whenever an entry leaves the table.
void FreeEntry(void *word) {
  auto *entry = static_cast<ZaricRequestEntry *>(word);
  // Only entries added with a positive time-out ever had a timer armed, so only those are
  // descheduled.
  if (entry->timeout_ms > 0) {
    zaric_deschedule(entry->table->env, RequestTimedOut, entry);
  }
  free(entry);
}

// Takes what the handler needs out of |entry| before removing it, since the
// removal frees the entry. The table is not touched after the handler, which
// may have destroyed it.
void EndEntry(ZaricRequestEntry *entry, int status) {
  ZaricRequestTable *table = entry->table;
  int id = entry->id;
  void *opaque = entry->opaque;
  ZaricRequestHandler handler = table->handler;
  hash_delete(table->entries, zaric::hash_word(static_cast<uintptr_t>(id)));
  handler(id, status, opaque);
}

// The time-out timer. Each is keyed by its entry rather than by identifier:
// every table counts from 1, so identifiers of two tables on one loop meet.
void RequestTimedOut(void *arg) {
  auto *entry = static_cast<ZaricRequestEntry *>(arg);
  HERROR_DEBUG(0, "zaric_request: request %d timed out", entry->id);
  EndEntry(entry, kStatusTimedOut);
}

ZaricRequestEntry *FindEntry(ZaricRequestTable *table, int id) {
  return static_cast<ZaricRequestEntry *>(
      hash_lookup(table->entries, zaric::hash_word(static_cast<uintptr_t>(id))));
}

// The identifier after the last one; past kLastId it starts again at 1 and
// passes over those still pending, so that no identifier turns negative or
// names two requests.
int NextId(ZaricRequestTable *table) {
  // last_id moves only after a successful insertion, so the identifier of a failed addition is
  // offered again to the next one.
  int id = table->last_id;
  do {
    id = id >= kLastId ? 1 : id + 1;
  } while (FindEntry(table, id) != nullptr);
  return id;
}

}  // namespace

ZaricRequestTable *zaric_requset_create_tbl(ZaricEnv *env, ZaricRequestHandler handler,
                                            int buckets) noexcept {
  if (env == nullptr || handler == nullptr) {
    HERROR_DEBUG(0,
                 "zaric_requset_create_tbl: illegal values of arguments: env (%" PRIxPTR
                 ") ; handler (%" PRIxPTR ")",
                 zaric::ptr_value(env), zaric::ptr_value(handler));
    return nullptr;
  }
  auto *table = static_cast<ZaricRequestTable *>(calloc(1, sizeof(ZaricRequestTable)));
  if (table == nullptr) {
    HERROR_DEBUG(0, "zaric_requset_create_Table: failed to alloc ZaricRequestTable");
    return nullptr;
  }
  table->entries =
      hash_create(buckets, nullptr, nullptr, FreeEntry, nullptr, nullptr, "ZaricRequest", 221);
  if (table->entries == nullptr) {
    HERROR_DEBUG(0, "zaric_requset_create_tbl: Could not create REQ TBL");
    free(table);
    return nullptr;
  }
  // With this set, hash_delete runs FreeEntry, so removing an entry also cancels its timer and
  // frees it.
  hash_set_free_on_delete(table->entries);
  table->env = env;
  table->handler = handler;
  return table;
}

void zaric_requset_destroy_tbl(ZaricRequestTable *table) noexcept {
  if (table == nullptr) {
    return;
  }
  // The first entry is looked up again after each handler, which may have
  // removed or added others.
  for (HashEntry *e = zaric::hash_first(table->entries); e != nullptr;
       e = zaric::hash_first(table->entries)) {
    // EndEntry deletes the entry before calling the handler, so each pass finds a different first
    // entry. With 1 and 2 pending, the handler hears (1, -3) and (2, -3) and the loop then ends.
    EndEntry(static_cast<ZaricRequestEntry *>(e->value), kStatusTableDestroyed);
  }
  // Every entry has already left through EndEntry, so this releases an empty table.
  hash_destroy(table->entries);
  HERROR_DEBUG(0, "zaric_requset: destroyed Table: Table(%" PRIxPTR ")", zaric::ptr_value(table));
  free(table);
}

int zaric_request_add(ZaricRequestTable *table, int timeout_ms, void *opaque) noexcept {
  if (table == nullptr) {
    HERROR_DEBUG(0, "zaric_request_add: Invalid parameters received");
    return -1;
  }
  auto *entry = static_cast<ZaricRequestEntry *>(calloc(1, sizeof(ZaricRequestEntry)));
  if (entry == nullptr) {
    HERROR_DEBUG(0, "zaric_request_add: calloc failed");
    return -1;
  }
  entry->id = NextId(table);
  entry->timeout_ms = timeout_ms;
  entry->opaque = opaque;
  entry->table = table;
  if (timeout_ms > 0) {
    // The timer is armed before the insertion. If the insertion fails, FreeEntry below cancels it
    // again because timeout_ms is still positive, so no timer is left holding the freed entry.
    zaric_schedule(table->env, timeout_ms, RequestTimedOut, entry);
  }
  if (hash_insert(table->entries, zaric::hash_word(static_cast<uintptr_t>(entry->id)), entry) ==
      0) {
    HERROR_DEBUG(0, "zaric_request_add: failed to insert request %d", entry->id);
    FreeEntry(entry);
    return -1;
  }
  table->last_id = entry->id;
  return entry->id;
}

int zaric_request_remove(ZaricRequestTable *table, int id) noexcept {
  if (table == nullptr) {
    HERROR_DEBUG(0, "zaric_request_remove: Invalid parameters received");
    return -1;
  }
  if (FindEntry(table, id) == nullptr) {
    HERROR_DEBUG(0, "zaric_request_remove: Request %d was not found", id);
    return -2;
  }
  // The deletion runs FreeEntry, which cancels the time-out; the handler is not called here.
  hash_delete(table->entries, zaric::hash_word(static_cast<uintptr_t>(id)));
  return 0;
}

void *zaric_request_get_opaque(ZaricRequestTable *table, int id, int *status) noexcept {
  // Identifiers are always positive, so 0 or less cannot name a pending request and is rejected
  // without a lookup.
  if (table == nullptr || status == nullptr || id <= 0) {
    HERROR_DEBUG(0, "zaric_request_get_opaque: invalid parameters received");
    if (status != nullptr) {
      *status = -1;
    }
    return nullptr;
  }
  ZaricRequestEntry *entry = FindEntry(table, id);
  if (entry == nullptr) {
    HERROR_DEBUG(0, "zaric_request_get_opaque: Request id not found");
    *status = -2;
    return nullptr;
  }
  *status = 0;
  return entry->opaque;
}

ZaricRequestIterator *zaric_request_iterator_create(ZaricRequestTable *table) noexcept {
  if (table == nullptr) {
    HERROR_DEBUG(0, "zaric_request_iterator_create: Invalid parameters received");
    return nullptr;
  }
  auto *iter = static_cast<ZaricRequestIterator *>(calloc(1, sizeof(ZaricRequestIterator)));
  if (iter == nullptr) {
    HERROR_DEBUG(0, "zaric_request_iterator_create: malloc failed");
    return nullptr;
  }
  int count = hash_count(table->entries);
  // At least one slot is requested, so an empty table never asks malloc for zero bytes, where a
  // NULL result would look like a failure.
  iter->ids = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(count > 0 ? count : 1)));
  if (iter->ids == nullptr) {
    HERROR_DEBUG(0, "zaric_request_iterator_create: iterator creation failed");
    free(iter);
    return nullptr;
  }
  for (HashEntry *e : zaric::hash_entries(table->entries)) {
    // No bounds check is needed here because the array was sized from hash_count of the same table
    // just before.
    iter->ids[iter->count++] = static_cast<ZaricRequestEntry *>(e->value)->id;
  }
  return iter;
}

int zaric_request_iterator_next(ZaricRequestIterator *iter) noexcept {
  // Identifiers are positive, so the -1 returned at the end can never be mistaken for one.
  if (iter == nullptr || iter->next >= iter->count) {
    return -1;
  }
  return iter->ids[iter->next++];
}

void zaric_request_iterator_destroy(ZaricRequestIterator *iter) noexcept {
  if (iter == nullptr) {
    return;
  }
  free(iter->ids);
  free(iter);
}
