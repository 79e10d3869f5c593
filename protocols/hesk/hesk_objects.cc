/*
 * Builds, copies, compares and serializes OIDs, and the request, reply, per-OID result and table
 * objects that the OID-query library makes from them. An Oid owns a heap array of int32 components
 * along with its count. Requests keep OidReq entries and replies keep OidRep entries in lst lists,
 * and both entry types begin with their Oid, so hesk_compare_elements can read either. hesk_insert
 * can keep a list ordered by OID, refusing duplicates and OIDs that contain or are contained by a
 * neighbour. Each object comes from its create function and is released by its destroy function;
 * adders and setters copy the OIDs and values they receive.
 */
#include "protocols/hesk/hesk_objects.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/herror.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_errno.h"

namespace {

// Upper bound on the component count accepted by oid_create, oid_create_from_string and
// oid_deserialize.
constexpr int kMaxComponents = 65536;
// Digits allowed in one textual component; ten digits reach 9999999999, beyond INT32_MAX, so the
// parser also checks each component's range.
constexpr int kMaxDigits = 10;
// oid_to_string refuses longer OIDs; at this limit its buffer is 5461 * 12 + 1 = 65533 bytes.
constexpr int kMaxTextComponents = 5461;

// Logs the message, sets the library errno to |code| and returns -1, so callers can return its
// result directly.
int Fail(ZaricErrorCode code, const char *message) {
  HERROR_DEBUG(0, "%s", message);
  ZARIC_SET_ERRNO(code);
  return -1;
}

// Logs the function name and up to two of the offending pointers, sets kZaricErrBadArgument and
// returns -1.
int BadArgument(const char *function, const void *a, const void *b = nullptr) {
  HERROR_DEBUG(0, "%s: Invalid Argument (%" PRIxPTR ") (%" PRIxPTR ")", function,
               zaric::ptr_value(a), zaric::ptr_value(b));
  ZARIC_SET_ERRNO(kZaricErrBadArgument);
  return -1;
}

// Oids keep their own count; the array is allocated for exactly that many.
Oid *NewOid(int count) {
  auto *oid = static_cast<Oid *>(calloc(1, sizeof(Oid)));
  if (oid == nullptr) {
    return nullptr;
  }
  // With a count of 0, components stays NULL from calloc; oid_destroy frees it harmlessly and
  // oid_create skips the copy.
  if (count > 0) {
    oid->components = static_cast<int32_t *>(malloc(static_cast<size_t>(count) * sizeof(int32_t)));
    if (oid->components == nullptr) {
      free(oid);
      return nullptr;
    }
  }
  oid->count = count;
  return oid;
}

// Saturates rather than truncates: a difference of INT32_MAX - INT32_MIN = 4294967295 comes out as
// INT_MAX, which keeps its sign.
int ClampToInt(int64_t v) {
  if (v > INT_MAX) {
    return INT_MAX;
  }
  if (v < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(v);
}

// Adapter so lists made with lst_create_destr release their OidRep elements through
// oid_reply_destroy.
void DestroyOidRepElement(void *element) {
  oid_reply_destroy(static_cast<OidRep *>(element));
}

HeskIter *NewIter(const lst_list *list) {
  auto *iter = static_cast<HeskIter *>(malloc(sizeof(HeskIter)));
  if (iter == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return nullptr;
  }
  // The iterator holds the element that the next NextValue call will hand out, starting at
  // lst_next of the list itself.
  iter->next = lst_next(list);
  return iter;
}

// NextValue steps |iter| on and returns the element's value; NULL at the end
// and for an element without one.
void *NextValue(HeskIter *iter, const char *function) {
  // A NULL iterator and the end of the list both yield NULL, the same result as an element without
  // a value; only the errno set below tells them apart.
  if (iter == nullptr || iter->next == nullptr) {
    return nullptr;
  }
  lst_element *e = iter->next;
  iter->next = lst_next(e);
  // An element without a value still advances the iterator; the caller gets NULL and
  // kZaricErrUnknown.
  if (e->value == nullptr) {
    HERROR_DEBUG(0, "%s: NO data in this entry", function);
    ZARIC_SET_ERRNO(kZaricErrUnknown);
  }
  return e->value;
}

void DestroyOidReq(OidReq *req, hesk_opaque_destr_t destr) {
  if (req == nullptr) {
    return;
  }
  oid_destroy(req->oid);
  zaric_value_free(req->value);
  // The opaque is released only when a destructor is passed, so callers pass NULL while the opaque
  // still belongs to the application.
  if (req->opaque != nullptr && destr != nullptr) {
    destr(req->opaque);
  }
  free(req);
}

}  // namespace

// ---------------------------------------------------------------------------
// OIDs

int oid_create(Oid **out, const int32_t *components, int count) noexcept {
  // The count must lie in 0..kMaxComponents, and components may be NULL only when the count is 0.
  if (out == nullptr || count < 0 || count > kMaxComponents ||
      (count > 0 && components == nullptr)) {
    return BadArgument("oid_create", out, components);
  }
  Oid *oid = NewOid(count);
  if (oid == nullptr) {
    return Fail(kZaricErrNoMemory, "oid_create: Malloc Failure");
  }
  if (count > 0) {
    // The components are copied, so the caller keeps ownership of its array.
    memcpy(oid->components, components, static_cast<size_t>(count) * sizeof(int32_t));
  }
  *out = oid;
  return 0;
}

// Parses dotted decimal text: "1.3.6" yields components 1, 3 and 6, and oid_create is called at
// the terminator. An empty string, a leading or trailing point, "1..2", or any other character
// fails with -1.
int oid_create_from_string(Oid **out, const char *text) noexcept {
  if (out == nullptr || text == nullptr) {
    return BadArgument("oid_create_from_string", out, text);
  }
  std::vector<int32_t> parts;
  int64_t component = 0;
  int digits = 0;
  // True at the start of every component, so each component needs at least one digit; a point or
  // the end of the text in that position stops the parse.
  bool expect_digit = true;
  for (const char *p = text;; ++p) {
    char c = *p;
    if (expect_digit) {
      if (c < '0' || c > '9') {
        break;  // also the end of the text
      }
      expect_digit = false;
    }
    if (c >= '0' && c <= '9') {
      // An eleventh digit in one component fails at once, without the log at the end of the
      // function.
      if (++digits > kMaxDigits) {
        return -1;  // silently, as for too many components
      }
      component = component * 10 + (c - '0');
      continue;
    }
    if (c != '.' && c != '\0') {
      break;
    }
    // Ten digits can exceed the component's range; such text is as bad as
    // any other rather than wrapped to a negative component.
    if (component > INT32_MAX) {
      break;
    }
    // More components than kMaxComponents also fail without a log.
    if (static_cast<int>(parts.size()) >= kMaxComponents) {
      return -1;
    }
    parts.push_back(static_cast<int32_t>(component));
    component = 0;
    digits = 0;
    expect_digit = true;
    // Only the terminator completes the OID; oid_create copies the parts, and the vector is freed
    // on return.
    if (c == '\0') {
      return oid_create(out, parts.data(), static_cast<int>(parts.size()));
    }
  }
  // Every malformed text ends here and is logged with the text itself.
  HERROR_DEBUG(0, "oid_create_from_string: Fail to convert string to Oid (%s)", text);
  return -1;
}

// A deep copy made through oid_create, so the copy owns its own component array.
int oid_duplicate(Oid **out, const Oid *oid) noexcept {
  if (out == nullptr || oid == nullptr) {
    return BadArgument("oid_duplicate", out, oid);
  }
  return oid_create(out, oid->components, oid->count);
}

void oid_destroy(Oid *oid) noexcept {
  if (oid != nullptr) {
    free(oid->components);
    free(oid);
  }
}

char *oid_to_string(const Oid *oid) noexcept {
  if (oid == nullptr) {
    BadArgument("oid_to_string", oid);
    return nullptr;
  }
  // Refused without setting errno; the caller gets NULL, as it does for a NULL oid or a failed
  // allocation.
  if (oid->count > kMaxTextComponents) {
    HERROR_DEBUG(0, "oid_to_string: oid length is too long (%d)", oid->count);
    return nullptr;
  }
  // 11 characters and a point per component at most.
  size_t size = static_cast<size_t>(oid->count) * 12 + 1;
  auto *text = static_cast<char *>(malloc(size));
  if (text == nullptr) {
    Fail(kZaricErrNoMemory, "oid_to_string: Malloc Failure");
    return nullptr;
  }
  size_t used = 0;
  text[0] = '\0';
  for (int i = 0; i < oid->count; ++i) {
    // With 12 bytes reserved per component, snprintf never truncates here, so adding n keeps used
    // below size. An OID of count 0 yields the empty string, which the caller frees.
    int n = snprintf(text + used, size - used, i == 0 ? "%d" : ".%d", oid->components[i]);
    used += static_cast<size_t>(n);
  }
  return text;
}

// Gives the caller a malloc'd copy of the components to free; an empty OID succeeds with NULL and
// a count of 0.
int oid_to_array(const Oid *oid, int32_t **out, int *out_count) noexcept {
  if (oid == nullptr || out == nullptr || out_count == nullptr) {
    return BadArgument("oid_to_array", oid, out);
  }
  *out = nullptr;
  *out_count = 0;
  if (oid->count == 0) {
    return 0;
  }
  size_t size = static_cast<size_t>(oid->count) * sizeof(int32_t);
  auto *array = static_cast<int32_t *>(malloc(size));
  if (array == nullptr) {
    return Fail(kZaricErrNoMemory, "oid_to_array: Malloc Failure");
  }
  memcpy(array, oid->components, size);
  *out = array;
  *out_count = oid->count;
  return 0;
}

// The diff sign orders left against right like strcmp. Containment is 3 for equal OIDs, 2 when
// left is a prefix of right, 1 when right is a prefix of left, and 0 when they differ within their
// shared length.
int oid_compare_e(const Oid *left, const Oid *right, int *out_diff, int *out_containment) noexcept {
  if (left == nullptr || right == nullptr || out_diff == nullptr || out_containment == nullptr) {
    return BadArgument("oid_compare_e", left, right);
  }
  int n = left->count < right->count ? left->count : right->count;
  // The difference is taken in 64 bits and clamped: a 32-bit difference
  // wraps for components 2^31 apart and sorts them the wrong way round.
  int64_t diff = 0;
  // Stops at the first differing component; the later components never affect the result.
  for (int i = 0; i < n && diff == 0; ++i) {
    diff = static_cast<int64_t>(left->components[i]) - right->components[i];
  }
  int containment = 0;
  // With the shared prefix equal, the longer side decides: 1.3 against 1.3.6 gives diff -6 and
  // containment 2.
  if (diff == 0) {
    if (left->count == right->count) {
      containment = 3;
    } else if (left->count < right->count) {
      diff = -static_cast<int64_t>(right->components[n]);
      containment = 2;
    } else {
      diff = left->components[n];
      containment = 1;
    }
  }
  *out_diff = ClampToInt(diff);
  *out_containment = containment;
  return 0;
}

// Writes the count and the components with the 'D' format. The components are reinterpreted as
// uint32, so a negative component travels as its two's-complement bits.
int oid_serialize(ZaricDatagram *dg, const Oid *oid) noexcept {
  if (dg == nullptr || oid == nullptr) {
    return BadArgument("oid_serialize", dg, oid);
  }
  if (dg_printf(dg, "D", oid->count, reinterpret_cast<const uint32_t *>(oid->components)) != 0) {
    HERROR_DEBUG(0, "oid_serialize: dg_printf 'D' failed");
    return -1;
  }
  return 0;
}

int oid_deserialize(ZaricDatagram *dg, Oid **out) noexcept {
  if (dg == nullptr || out == nullptr) {
    return BadArgument("oid_deserialize", dg, out);
  }
  // The count is read first and checked against what the payload still
  // holds, so that a short datagram cannot ask for a large array.
  uint32_t start = dg->read_pos;
  uint32_t count = 0;
  // The count read is only a probe, compared against the bytes left after it. With used 20 and
  // read_pos 8 after the count, 12 bytes remain, allowing at most 3 components. read_pos is
  // restored on both paths.
  if (dg_scanf(dg, "+d", &count) != 0 || count > kMaxComponents ||
      count > (static_cast<uint32_t>(dg->used) - dg->read_pos) / 4) {
    dg->read_pos = start;
    HERROR_DEBUG(0, "oid_deserialize: dg_scanf 'D' failed");
    return -1;
  }
  // Rewinding lets '+D' read the count and the components together into an array sized for exactly
  // the checked count.
  dg->read_pos = start;
  Oid *oid = NewOid(static_cast<int>(count));
  if (oid == nullptr) {
    return Fail(kZaricErrNoMemory, "oid_deserialize: Malloc Failure");
  }
  uint32_t capacity = count;
  if (dg_scanf(dg, "+D", &capacity, reinterpret_cast<uint32_t *>(oid->components)) != 0) {
    oid_destroy(oid);
    HERROR_DEBUG(0, "oid_deserialize: dg_scanf 'D' failed");
    return -1;
  }
  *out = oid;
  return 0;
}

// The value types an OidRep may carry; oid_reply_set_zaric_value refuses all others.
bool zaric::oid_reply_accepts_type(int type) noexcept {
  return type == ZARIC_VT_NONE || type == ZARIC_VT_IP || type == ZARIC_VT_STRING ||
         type == ZARIC_VT_BUFF || (type >= 26 && type <= 31) || type == ZARIC_VT_IPV6;
}

// ---------------------------------------------------------------------------
// Ordered lists

int hesk_compare_elements(const void *existing, const void *added, int *out_diff,
                          int *out_containment) noexcept {
  // Reads the leading Oid pointer of either entry type and compares them with oid_compare_e; diff
  // is existing minus added.
  if (existing == nullptr || added == nullptr) {
    return BadArgument("hesk_compare_elements", existing, added);
  }
  // OidReq and OidRep both begin with their Oid.
  const Oid *a = *static_cast<const Oid *const *>(existing);
  const Oid *b = *static_cast<const Oid *const *>(added);
  return oid_compare_e(a, b, out_diff, out_containment);
}

// Order 0 inserts at the start, 1 at the end, and any other value sorts by |compare|. Only the
// sorted path checks for duplicates and for containment.
int hesk_insert(lst_list *list, void *element, int order, hesk_compare_t compare) noexcept {
  if (list == nullptr || element == nullptr) {
    HERROR_DEBUG(0, "hesk_insert: Invalid Argument: list (%" PRIxPTR "), data (%" PRIxPTR ")",
                 zaric::ptr_value(list), zaric::ptr_value(element));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (order == 0 || order == 1) {
    if (lst_insert(list, element, order == 0) == nullptr) {
      return Fail(kZaricErrUnknown, order == 0 ? "hesk_insert: Fail to insert at start"
                                               : "hesk_insert: Fail to insert at end");
    }
    return 0;
  }
  if (compare == nullptr) {
    HERROR_DEBUG(0, "hesk_insert: Missing comperator (%" PRIxPTR ")", zaric::ptr_value(compare));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  int diff = 0;
  int containment = 0;
  // Walks back from the last element to the first one smaller than the new element. Inserting 1.4
  // into [1.2, 1.5] skips 1.5 and lands after 1.2.
  for (lst_element *e = lst_last(list); e != nullptr; e = lst_prev(e)) {
    if (compare(e->value, element, &diff, &containment) != 0) {
      HERROR_DEBUG(0, "hesk_insert: Failed to compare data");
      return -1;
    }
    if (diff == 0) {
      HERROR_DEBUG(0, "hesk_insert: Oid is already in the list");
      return -1;
    }
    // A positive diff means the existing element sorts after the new one, so the walk moves
    // further toward the start.
    if (diff > 0) {
      continue;
    }
    // The smaller neighbour must not be a prefix of the new OID: adding 1.2.3 after 1.2 gives diff
    // -3 and containment 2, and is refused.
    if (containment != 0) {
      HERROR_DEBUG(0, "hesk_insert: Containment test failed(2)");
      return -1;
    }
    // The following neighbour is checked as well, with the arguments swapped, so the new OID may
    // not be its prefix either.
    lst_element *next = lst_next(e);
    if (next != nullptr) {
      if (compare(element, next->value, &diff, &containment) != 0) {
        HERROR_DEBUG(0, "hesk_insert: Failed to compare data(2)");
        return -1;
      }
      if (containment != 0) {
        HERROR_DEBUG(0, "hesk_insert: Containment test failed(3)");
        return -1;
      }
    }
    if (lst_insert_after(list, e, element) == nullptr) {
      return Fail(kZaricErrUnknown, "hesk_insert: Fail to append data");
    }
    return 0;
  }
  // Every element sorted after the new one, or the list is empty. containment still holds the
  // comparison with the first element, so adding 1.2 to [1.2.3] is refused here, while an empty
  // list keeps it at 0 and the element is prepended.
  if (containment != 0) {
    HERROR_DEBUG(0, "hesk_insert: Containment test failed");
    return -1;
  }
  if (lst_prepend(list, element) == nullptr) {
    return Fail(kZaricErrUnknown, "hesk_insert: Fail to insert data to list");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Requests

int hesk_request_create(HeskRequest **out) noexcept {
  // Scope and reply mode start at 0 from calloc, and the opaque duplicator and destructor start as
  // NULL.
  if (out == nullptr) {
    return BadArgument("hesk_request_create", out);
  }
  auto *request = static_cast<HeskRequest *>(calloc(1, sizeof(HeskRequest)));
  if (request == nullptr) {
    return Fail(kZaricErrNoMemory, "hesk_request_create: Malloc Failure");
  }
  request->oids = lst_create();
  if (request->oids == nullptr) {
    free(request);
    return Fail(kZaricErrUnknown, "hesk_request_create: failed to create list");
  }
  // The default size limit for a new request.
  request->size_limit = 500;
  *out = request;
  return 0;
}

void hesk_request_destroy(HeskRequest *request) noexcept {
  if (request == nullptr) {
    return;
  }
  void *element = nullptr;
  // Drains the list before destroying it, releasing each OidReq's opaque with the request's
  // destructor, since the list itself was made without one.
  while (lst_remove_first(request->oids, &element) != 0) {
    DestroyOidReq(static_cast<OidReq *>(element), request->opaque_destr);
  }
  lst_destroy(request->oids);
  free(request->message_text);
  free(request->peer_text);
  free(request);
}

// Copies the OID and the optional value, but stores the opaque as it is; once added, the request
// owns the opaque and hesk_request_destroy releases it.
int hesk_request_add_e(HeskRequest *request, const Oid *oid, void *opaque,
                       const zaric_value_t *value, int order) noexcept {
  if (request == nullptr || oid == nullptr) {
    return BadArgument("hesk_request_add_e", request, oid);
  }
  // An opaque is accepted only when the request can both duplicate and destroy it.
  if (opaque != nullptr && (request->opaque_dup == nullptr || request->opaque_destr == nullptr)) {
    HERROR_DEBUG(0,
                 "hesk_request_add_e: Add oid Fail: missing duplicator (%" PRIxPTR
                 ")or destructor (%" PRIxPTR ")",
                 zaric::ptr_value(request->opaque_dup), zaric::ptr_value(request->opaque_destr));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  // Any failed step frees the partial entry without calling a destructor, leaving the caller's
  // opaque untouched.
  auto *req = static_cast<OidReq *>(calloc(1, sizeof(OidReq)));
  if (req == nullptr || oid_duplicate(&req->oid, oid) != 0 ||
      (value != nullptr && (req->value = zaric_value_dup(value)) == nullptr)) {
    DestroyOidReq(req, nullptr);
    HERROR_DEBUG(0, "hesk_request_add_e: Failed to create OidReq");
    return -1;
  }
  req->opaque = opaque;
  if (hesk_insert(request->oids, req, order, hesk_compare_elements) != 0) {
    // The opaque stays the caller's: the request never took it.
    req->opaque = nullptr;
    DestroyOidReq(req, nullptr);
    HERROR_DEBUG(0, "hesk_request_add_e: Failed to insert oid to list");
    return -1;
  }
  return 0;
}

int hesk_request_add(HeskRequest *request, const Oid *oid) noexcept {
  // Order 2 takes the sorted path through hesk_compare_elements, so a duplicate or a containing
  // OID makes this fail.
  return hesk_request_add_e(request, oid, nullptr, nullptr, 2);
}

int hesk_request_set_scope(HeskRequest *request, int scope) noexcept {
  if (request == nullptr) {
    return BadArgument("hesk_request_set_scope", request);
  }
  request->scope = scope;
  return 0;
}

int hesk_request_get_scope(const HeskRequest *request) noexcept {
  if (request == nullptr) {
    BadArgument("hesk_request_get_scope", request);
    // A NULL request logs and returns 3, not -1.
    return 3;
  }
  return request->scope;
}

int hesk_request_set_reply_mode(HeskRequest *request, int mode) noexcept {
  if (request == nullptr) {
    return BadArgument("hesk_request_set_reply_mode", request);
  }
  request->reply_mode = mode;
  return 0;
}

int hesk_request_get_reply_mode(const HeskRequest *request) noexcept {
  if (request == nullptr) {
    BadArgument("hesk_request_get_reply_mode", request);
    // A NULL request logs and returns 2.
    return 2;
  }
  return request->reply_mode;
}

int hesk_request_set_size_limit(HeskRequest *request, int limit) noexcept {
  if (request == nullptr) {
    return BadArgument("hesk_request_set_size_limit", request);
  }
  request->size_limit = limit;
  return 0;
}

int hesk_request_get_size_limit(const HeskRequest *request) noexcept {
  if (request == nullptr) {
    BadArgument("hesk_request_get_size_limit", request);
    return 0;
  }
  return request->size_limit;
}

int hesk_request_get_num_of_oids(const HeskRequest *request) noexcept {
  if (request == nullptr) {
    BadArgument("hesk_request_get_num_of_oids", request);
    return 0;
  }
  return lst_count(request->oids);
}

HeskIter *hesk_request_iter_create(const HeskRequest *request) noexcept {
  if (request == nullptr) {
    BadArgument("hesk_request_iter_create", request);
    return nullptr;
  }
  return NewIter(request->oids);
}

Oid *hesk_request_iter_next_opq_for_set(HeskIter *iter, void **out_opaque,
                                        zaric_value_t **out_value) noexcept {
  // The outputs point into the request's own entry and are not copies; they remain valid only
  // until the request is destroyed.
  auto *req = static_cast<OidReq *>(NextValue(iter, "hesk_request_iter_next_opq_for_set"));
  if (out_opaque != nullptr) {
    *out_opaque = req != nullptr ? req->opaque : nullptr;
  }
  if (out_value != nullptr) {
    *out_value = req != nullptr ? req->value : nullptr;
  }
  return req != nullptr ? req->oid : nullptr;
}

Oid *hesk_request_iter_next(HeskIter *iter) noexcept {
  return hesk_request_iter_next_opq_for_set(iter, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Replies

int hesk_reply_create(HeskReply **out) noexcept {
  if (out == nullptr) {
    return BadArgument("hesk_reply_create", out);
  }
  auto *reply = static_cast<HeskReply *>(calloc(1, sizeof(HeskReply)));
  if (reply == nullptr) {
    return Fail(kZaricErrNoMemory, "hesk_reply_create: Malloc Failure");
  }
  // The list frees its OidRep elements itself when the reply is destroyed.
  reply->oids = lst_create_destr(DestroyOidRepElement);
  if (reply->oids == nullptr) {
    free(reply);
    return Fail(kZaricErrUnknown, "hesk_reply_create: failed to create list");
  }
  // A new reply carries the final-reply mark until deserialization or its builder changes it.
  reply->last_reply = LastReply_True;
  *out = reply;
  return 0;
}

void hesk_reply_destroy(HeskReply *reply) noexcept {
  if (reply != nullptr) {
    // lst_destroy releases every OidRep through DestroyOidRepElement, so entries taken from the
    // iterator must not be freed by callers.
    lst_destroy(reply->oids);
    free(reply);
  }
}

int hesk_reply_get_num_of_oids(const HeskReply *reply) noexcept {
  if (reply == nullptr) {
    BadArgument("hesk_reply_get_num_of_oids", reply);
    return 0;
  }
  return lst_count(reply->oids);
}

int hesk_reply_get_error(const HeskReply *reply) noexcept {
  if (reply == nullptr) {
    BadArgument("hesk_reply_get_error", reply);
    // A NULL reply logs and returns -2.
    return -2;
  }
  return reply->error;
}

int hesk_reply_get_last_reply_mark(const HeskReply *reply) noexcept {
  if (reply == nullptr) {
    BadArgument("hesk_reply_get_last_reply_mark", reply);
    return LastReply_Missing;
  }
  return reply->last_reply;
}

HeskIter *hesk_reply_iter_create(const HeskReply *reply) noexcept {
  if (reply == nullptr) {
    BadArgument("hesk_reply_iter_create", reply);
    return nullptr;
  }
  return NewIter(reply->oids);
}

// The returned OidRep stays owned by the reply's list.
OidRep *hesk_reply_iter_next(HeskIter *iter) noexcept {
  return static_cast<OidRep *>(NextValue(iter, "hesk_reply_iter_next"));
}

// ---------------------------------------------------------------------------
// Results

int oid_reply_create(OidRep **out) noexcept {
  if (out == nullptr) {
    return BadArgument("oid_reply_create", out);
  }
  auto *rep = static_cast<OidRep *>(calloc(1, sizeof(OidRep)));
  if (rep == nullptr) {
    return Fail(kZaricErrNoMemory, "oid_reply_create: Malloc Failure");
  }
  *out = rep;
  return 0;
}

// The OID and the value are optional and both are copied; if either copy fails, the partial result
// is destroyed and *out is left unset.
int oid_reply_create_with_all(OidRep **out, const Oid *oid, const zaric_value_t *value,
                              int error) noexcept {
  OidRep *rep = nullptr;
  if (oid_reply_create(&rep) != 0) {
    return -1;
  }
  if ((oid != nullptr && oid_reply_set_oid(rep, oid) != 0) ||
      (value != nullptr && oid_reply_set_zaric_value(rep, value) != 0)) {
    oid_reply_destroy(rep);
    return -1;
  }
  rep->error = error;
  *out = rep;
  return 0;
}

// Deep copy through oid_reply_create_with_all, so the copy shares nothing with |rep|.
int oid_reply_duplicate(OidRep **out, const OidRep *rep) noexcept {
  if (out == nullptr || rep == nullptr) {
    return BadArgument("oid_reply_duplicate", out, rep);
  }
  return oid_reply_create_with_all(out, rep->oid, rep->value, rep->error);
}

void oid_reply_destroy(OidRep *rep) noexcept {
  if (rep != nullptr) {
    oid_destroy(rep->oid);
    zaric_value_free(rep->value);
    free(rep);
  }
}

int oid_reply_set_oid(OidRep *rep, const Oid *oid) noexcept {
  if (rep == nullptr || oid == nullptr) {
    return BadArgument("oid_reply_set_oid", rep, oid);
  }
  Oid *copy = nullptr;
  if (oid_duplicate(&copy, oid) != 0) {
    return -1;
  }
  // The copy is made before the old OID is freed, so a failed copy leaves |rep| unchanged.
  oid_destroy(rep->oid);
  rep->oid = copy;
  return 0;
}

Oid *oid_reply_get_oid(const OidRep *rep) noexcept {
  if (rep == nullptr) {
    BadArgument("oid_reply_get_oid", rep);
    return nullptr;
  }
  return rep->oid;
}

int oid_reply_set_zaric_value(OidRep *rep, const zaric_value_t *value) noexcept {
  if (rep == nullptr || value == nullptr) {
    return BadArgument("oid_reply_set_zaric_value", rep, value);
  }
  // The old value is released before the type check, so a refused type leaves |rep| with no value.
  zaric_value_free(rep->value);
  rep->value = nullptr;
  if (!zaric::oid_reply_accepts_type(value->type)) {
    HERROR_DEBUG(0, "oid_reply_set_zaric_value: not supported value type (%d)", value->type);
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  rep->value = zaric_value_dup(value);
  return rep->value != nullptr ? 0 : -1;
}

zaric_value_t *oid_reply_get_zaric_value(const OidRep *rep) noexcept {
  if (rep == nullptr) {
    BadArgument("oid_reply_get_zaric_value", rep);
    return nullptr;
  }
  return rep->value;
}

int oid_reply_set_error(OidRep *rep, int error) noexcept {
  if (rep == nullptr) {
    return BadArgument("oid_reply_set_error", rep);
  }
  rep->error = error;
  return 0;
}

int oid_reply_get_error(const OidRep *rep) noexcept {
  if (rep == nullptr) {
    BadArgument("oid_reply_get_error", rep);
    return -2;
  }
  return rep->error;
}

int oid_reply_get_all(const OidRep *rep, Oid **out_oid, zaric_value_t **out_value,
                      int *out_error) noexcept {
  if (rep == nullptr) {
    return BadArgument("oid_reply_get_all", rep);
  }
  if (out_oid != nullptr) {
    *out_oid = rep->oid;
  }
  if (out_value != nullptr) {
    *out_value = rep->value;
  }
  if (out_error != nullptr) {
    *out_error = rep->error;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Tables

ZaricTable *ZaricTable_create(int ncol, const int32_t *types, zaric_table_destr_t destr) noexcept {
  // Elements are stored row after row in one flat list; each column's type is copied, and |destr|
  // frees the elements when the table is destroyed.
  if (ncol <= 0 || types == nullptr) {
    HERROR_DEBUG(0, "ZaricTable_create: invalid arguments - ncol = %d ; format = %" PRIxPTR, ncol,
                 zaric::ptr_value(types));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return nullptr;
  }
  auto *table = static_cast<ZaricTable *>(calloc(1, sizeof(ZaricTable)));
  if (table == nullptr) {
    Fail(kZaricErrNoMemory, "ZaricTable_create: failed to allocate memory for ZaricTable");
    return nullptr;
  }
  table->types = static_cast<int32_t *>(malloc(static_cast<size_t>(ncol) * sizeof(int32_t)));
  if (table->types == nullptr) {
    free(table);
    Fail(kZaricErrNoMemory, "ZaricTable_create: failed to allocate memory for ZARIC_VT");
    return nullptr;
  }
  memcpy(table->types, types, static_cast<size_t>(ncol) * sizeof(int32_t));
  // A failure here still frees the copied types before returning NULL.
  table->elements = lst_create_destr(destr);
  if (table->elements == nullptr) {
    free(table->types);
    free(table);
    Fail(kZaricErrNoMemory, "ZaricTable_create: failed to create elements list");
    return nullptr;
  }
  table->ncol = ncol;
  return table;
}

void ZaricTable_destroy(ZaricTable *table) noexcept {
  if (table != nullptr) {
    lst_destroy(table->elements);
    free(table->types);
    free(table);
  }
}

// On success the list owns |element|; on failure the caller keeps it, as hesk_table_add_oid_reply
// does by destroying its copy.
int ZaricTable_add_element(ZaricTable *table, void *element, int type) noexcept {
  if (table == nullptr) {
    HERROR_DEBUG(0, "ZaricTable_add_element: invalid table");
    return -1;
  }
  int n = lst_count(table->elements);
  // The column is the element count modulo ncol: with ncol 3, the fourth element (n = 3) must
  // match column 0's type.
  if (type != table->types[n % table->ncol]) {
    HERROR_DEBUG(0,
                 "ZaricTable_add_element: the virtual type provided doesn't match the type given "
                 "in table initialization");
    return -1;
  }
  if (lst_append(table->elements, element) == nullptr) {
    return Fail(kZaricErrUnknown, "ZaricTable_add_element: failed to append element");
  }
  // The first element of each row counts a new row, so that fourth element raises nrows to 2.
  if (n % table->ncol == 0) {
    ++table->nrows;
  }
  return 0;
}

// Wraps a ZaricTable of OidRep elements and records how many header bytes a serialized table needs
// for |ncol| columns.
int hesk_table_create(int ncol, const int32_t *types, HeskTableModify **out) noexcept {
  if (ncol <= 0 || types == nullptr || out == nullptr) {
    HERROR_DEBUG(0,
                 "hesk_table_create: invalid arguments - number_of_columns = %d ; format = "
                 "%" PRIxPTR " ; table = %" PRIxPTR,
                 ncol, zaric::ptr_value(types), zaric::ptr_value(out));
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  auto *modify = static_cast<HeskTableModify *>(calloc(1, sizeof(HeskTableModify)));
  if (modify == nullptr) {
    return Fail(kZaricErrNoMemory, "hesk_table_create: failed to allocate memory");
  }
  modify->table = ZaricTable_create(ncol, types, DestroyOidRepElement);
  if (modify->table == nullptr) {
    free(modify);
    return Fail(kZaricErrNoMemory, "hesk_table_create: failed to create ZaricTable");
  }
  // The error starts at -2, the same value the getters report for a NULL object.
  modify->error = -2;
  // The error, the last-reply mark, the further word and the column types.
  modify->header_size = dg_sizeof("dddD", ncol);
  *out = modify;
  return 0;
}

void hesk_table_destroy(HeskTableModify *table) noexcept {
  if (table != nullptr) {
    ZaricTable_destroy(table->table);
    free(table);
  }
}

int hesk_table_add_oid_reply(HeskTableModify *table, const OidRep *rep) noexcept {
  if (table == nullptr || rep == nullptr) {
    return BadArgument("hesk_table_add_oid_reply", table, rep);
  }
  OidRep *copy = nullptr;
  if (oid_reply_duplicate(&copy, rep) != 0) {
    return -1;
  }
  // A result without a value is checked against its column as ZARIC_VT_NONE.
  int type = copy->value != nullptr ? copy->value->type : ZARIC_VT_NONE;
  if (ZaricTable_add_element(table->table, copy, type) != 0) {
    oid_reply_destroy(copy);
    return -1;
  }
  return 0;
}

int hesk_table_get_last_reply_mark(const HeskTableModify *table) noexcept {
  if (table == nullptr) {
    HERROR_DEBUG(0, "hesk_reply_get_last_reply_mark: empty table");
    // A NULL table reports LastReply_Missing and sets no errno.
    return LastReply_Missing;
  }
  return table->last_reply;
}
