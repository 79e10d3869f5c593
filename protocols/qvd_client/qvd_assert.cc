// Assertion lists: a growable array of owned (value, type) copies.
#include "protocols/qvd_client/qvd_assert.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "sdk/zaric_errno.h"

// Lines of the topic "PA" at sub-level 0, built only when some topic may
// print.
#define PA_LOG(...)                             \
  do {                                          \
    if (herror_topic_max_level.level >= 4) {    \
      herror_topic("PA", 0, 0, __VA_ARGS__);    \
    }                                           \
  } while (0)

namespace {

// The array grows by this many pairs when it is full.
constexpr int kGrowPairs = 50;

// dg_scanf_next's format buffer: '+', the format and its NUL.
constexpr size_t kFormatBuffer = 1024;

// Holds tells whether |p| points into the string |s| (its NUL included).
// Compared as addresses: |p| may belong to another allocation altogether.
bool Holds(const char *s, const char *p) {
  auto start = reinterpret_cast<uintptr_t>(s);
  auto at = reinterpret_cast<uintptr_t>(p);
  return at >= start && at - start <= strlen(s);
}

// FreeUnlessHeld frees |owned|, unless |type| points into it: then it is
// kept in |*held| for the caller to free last.
void FreeUnlessHeld(char *owned, const char *type, char **held) {
  if (*held == nullptr && Holds(owned, type)) {
    *held = owned;
  } else {
    free(owned);
  }
}

}  // namespace

struct AssertPair {
  char *value;
  char *type;
};

struct assert_t {
  AssertPair *pairs;
  int count;
  int capacity;
};

struct assert_t_iter {
  const assert_t *list;
  char *filter;  // NULL: every pair
  int position;  // -1 before the first pair
};

assert_t *assert_t_create() noexcept {
  auto *list = static_cast<assert_t *>(calloc(1, sizeof(assert_t)));
  if (list == nullptr) {
    PA_LOG("assert_t_create: malloc failed");
  }
  return list;
}

void assert_t_destroy(assert_t *list) noexcept {
  if (list == nullptr) {
    PA_LOG("assert_t_destroy: Receiver a NULL assert_t");
    return;
  }
  for (int i = 0; i < list->count; ++i) {
    free(list->pairs[i].value);
    free(list->pairs[i].type);
  }
  free(list->pairs);
  free(list);
}

assert_t *assert_t_duplicate(const assert_t *list) noexcept {
  if (list == nullptr) {
    PA_LOG("assert_t_duplicate: NULL assert_t structure received");
    return nullptr;
  }
  assert_t *copy = assert_t_create();
  if (copy == nullptr) {
    PA_LOG("assert_t_duplicate: Unable to create assert_t structure");
    return nullptr;
  }
  for (int i = 0; i < list->count; ++i) {
    if (assert_t_add(copy, list->pairs[i].type, list->pairs[i].value) != 0) {
      PA_LOG("assert_t_duplicate: Error while adding to new assert_t structure");
      assert_t_destroy(copy);
      return nullptr;
    }
  }
  return copy;
}

int assert_t_add(assert_t *list, const char *type, const char *value) noexcept {
  if (list == nullptr || type == nullptr || value == nullptr) {
    PA_LOG("assert_t_add: Invalid parameters");
    return -1;
  }
  // Grow only when full: an emptied list keeps its array instead of adding
  // another 50 pairs each time it is filled again.
  if (list->count == list->capacity) {
    if (list->capacity > INT_MAX - kGrowPairs) {
      PA_LOG("assert_t_add: malloc failed");
      return -1;
    }
    int capacity = list->capacity + kGrowPairs;
    auto *pairs = static_cast<AssertPair *>(
        realloc(list->pairs, static_cast<size_t>(capacity) * sizeof(AssertPair)));
    if (pairs == nullptr) {
      PA_LOG("assert_t_add: malloc failed");
      return -1;
    }
    list->pairs = pairs;
    list->capacity = capacity;
  }
  char *value_copy = strdup(value);
  char *type_copy = value_copy != nullptr ? strdup(type) : nullptr;
  if (type_copy == nullptr) {
    PA_LOG("assert_t_add: strdup failed");
    free(value_copy);
    return -1;
  }
  list->pairs[list->count].value = value_copy;
  list->pairs[list->count].type = type_copy;
  ++list->count;
  return 0;
}

int assert_t_remove(assert_t *list, const char *type) noexcept {
  if (list == nullptr || type == nullptr) {
    return -1;
  }
  // |type| may point into a string the list owns (a type or value it gave
  // out): that string is freed only once every pair has been compared.
  char *held = nullptr;
  int i = 0;
  while (i < list->count) {
    AssertPair *pair = &list->pairs[i];
    if (strcmp(pair->type, type) != 0) {
      ++i;
      continue;
    }
    FreeUnlessHeld(pair->value, type, &held);
    FreeUnlessHeld(pair->type, type, &held);
    --list->count;
    // The last pair fills the hole; the same index is examined again.
    if (i != list->count) {
      *pair = list->pairs[list->count];
    }
    list->pairs[list->count] = AssertPair{nullptr, nullptr};
  }
  free(held);
  return 0;
}

int assert_t_n_elements(const assert_t *list) noexcept {
  if (list == nullptr) {
    PA_LOG("assert_t_n_elements: null asserts");
    return -1;
  }
  return list->count;
}

int assert_t_get_value(const assert_t *list, const char *type, const char **value) noexcept {
  if (list == nullptr || type == nullptr || value == nullptr) {
    PA_LOG("assert_t_n_elements: null parameters");
    return -1;
  }
  *value = nullptr;
  for (int i = 0; i < list->count; ++i) {
    if (strcmp(list->pairs[i].type, type) == 0) {
      *value = list->pairs[i].value;
      break;
    }
  }
  return 0;
}

assert_t_iter *assert_t_iter_create(const assert_t *list, const char *type_filter) noexcept {
  if (list == nullptr) {
    PA_LOG("assert_t_iter_create: Received NULL assert_t");
    return nullptr;
  }
  auto *iter = static_cast<assert_t_iter *>(calloc(1, sizeof(assert_t_iter)));
  if (iter == nullptr) {
    PA_LOG("assert_t_iter_create: calloc failed");
    return nullptr;
  }
  if (type_filter != nullptr) {
    iter->filter = strdup(type_filter);
    if (iter->filter == nullptr) {
      PA_LOG("assert_t_iter_create: strdup failed");
      free(iter);
      return nullptr;
    }
  }
  iter->list = list;
  iter->position = -1;
  return iter;
}

void assert_t_iter_destroy(assert_t_iter *iter) noexcept {
  if (iter == nullptr) {
    return;
  }
  free(iter->filter);
  free(iter);
}

int assert_t_iter_get_next(assert_t_iter *iter, const char **type, const char **value) noexcept {
  if (iter == nullptr) {
    PA_LOG("assert_t_iter_get_next: NULL iterator received");
    return -1;
  }
  const assert_t *list = iter->list;
  // Read against the current count: pairs removed since the last call are
  // never reached.
  if (iter->position >= list->count - 1) {
    return -1;
  }
  int next = iter->position + 1;
  if (iter->filter != nullptr) {
    while (next < list->count && strcmp(list->pairs[next].type, iter->filter) != 0) {
      ++next;
    }
    if (next == list->count) {
      return -1;
    }
  }
  iter->position = next;
  if (type != nullptr) {
    *type = list->pairs[next].type;
  }
  if (value != nullptr) {
    *value = list->pairs[next].value;
  }
  return 0;
}

int assert_t_add_to_dg(ZaricDatagram *dg, const assert_t *list) noexcept {
  if (dg == nullptr) {
    return -1;
  }
  int count = list != nullptr ? list->count : 0;
  int rc = dg_printf(dg, "d", static_cast<int32_t>(count));
  PA_LOG("assert_t_add_to_dg: Adding %d pairs to dg", count);
  if (rc != 0) {
    PA_LOG("assert_t_add_to_dg: failed to add to dg (rc=%d)", rc);
    return -1;
  }
  if (count == 0) {
    return 0;
  }
  assert_t_iter *iter = assert_t_iter_create(list, nullptr);
  if (iter == nullptr) {
    PA_LOG("assert_t_add_to_dg: Failed to create assertion iterator");
    return -1;
  }
  const char *type = nullptr;
  const char *value = nullptr;
  while (assert_t_iter_get_next(iter, &type, &value) == 0) {
    rc = dg_printf(dg, "ss", type, value);
    if (rc != 0) {
      PA_LOG("assert_t_add_to_dg: failed to add to dg (rc=%d)", rc);
      break;
    }
  }
  assert_t_iter_destroy(iter);
  return rc == 0 ? 0 : -1;
}

int assert_t_scan_from_dg(ZaricDatagram *dg, assert_t *list) noexcept {
  if (dg == nullptr || list == nullptr) {
    PA_LOG("assert_t_scan_from_dg: Missing parameters");
    return -1;
  }
  // Unsigned: a count with the top bit set is a large count, read until the
  // payload runs out, never a negative one that would read no pair and pass.
  uint32_t count = 0;
  if (dg_scanf_next(dg, "d", &count) != 0) {
    PA_LOG("assert_t_scan_from_dg: Error while scanning dg");
    return -1;
  }
  // Each pair takes at least 8 payload bytes, so a count beyond what the
  // payload holds ends at the first short read; nothing is sized by it.
  for (uint32_t i = 0; i < count; ++i) {
    const char *type = nullptr;
    const char *value = nullptr;
    if (dg_scanf_next(dg, "ss", &type, &value) != 0) {
      PA_LOG("assert_t_scan_from_dg: Error while scanning dg");
      return -1;
    }
    if (assert_t_add(list, type, value) != 0) {
      PA_LOG("assert_t_scan_from_dg: Error while adding assertion");
      return -1;
    }
  }
  return 0;
}

void assert_t_print(const assert_t *list) noexcept {
  if (list == nullptr) {
    return;
  }
  static const char kDashes[] = "---------------------------------------------";
  static_assert(sizeof(kDashes) == 46, "45 dashes");
  PA_LOG("%s", kDashes);
  PA_LOG("assert_t debug printing");
  PA_LOG("asserts # of assertions : %d", list->count);
  for (int i = 0; i < list->count; ++i) {
    PA_LOG("   Assertion #%d : Type  = %s", i + 1, list->pairs[i].type);
    PA_LOG("                  Value = %s", list->pairs[i].value);
  }
  PA_LOG("%s", kDashes);
}

int dg_scanf_next(ZaricDatagram *dg, const char *format, ...) noexcept {
  if (dg == nullptr || format == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  // A format cut to fit would read fewer fields than asked and still pass.
  char next[kFormatBuffer];
  int n = snprintf(next, sizeof(next), "+%s", format);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(next)) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  va_list ap;
  va_start(ap, format);
  int rc = dg_vscanf(dg, next, ap);
  va_end(ap);
  return rc;
}
