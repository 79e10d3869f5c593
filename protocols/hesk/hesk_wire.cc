// The OID-query protocol's serialisers and decoders.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_errno.h"

namespace {

// Logs both pointers, sets the bad-argument error code and yields -1, so each public entry point
// can return its result in one statement.
int BadArgument(const char *function, const void *a, const void *b) {
  HERROR_DEBUG(0, "%s: Invalid Argument (%" PRIxPTR ") (%" PRIxPTR ")", function,
               zaric::ptr_value(a), zaric::ptr_value(b));
  ZARIC_SET_ERRNO(kZaricErrBadArgument);
  return -1;
}

// Bytes left between the read position and the used end of the payload. A negative used count, or
// a read position at or past the end, gives 0 instead of wrapping round as the unsigned
// subtraction would. For example, used 40 and read_pos 28 give 12, while read_pos 44 gives 0.
uint32_t Remaining(const ZaricDatagram *dg) {
  uint32_t used = dg->used > 0 ? static_cast<uint32_t>(dg->used) : 0;
  return dg->read_pos < used ? used - dg->read_pos : 0;
}

// CopyText keeps a text read from the payload, which lives only as long as
// the datagram; an empty text is stored as none.
bool CopyText(const char *text, char **out) {
  *out = nullptr;
  if (text == nullptr || text[0] == '\0') {
    return true;
  }
  *out = zaric::copy_text(text);
  // False only when the copy fails to allocate. A missing or empty text still succeeds, with *out
  // left null.
  return *out != nullptr;
}

}  // namespace

// Writes the OID, then its value only for a set request. hesk_request_deserialize reads a value
// only under the same scope, so the scope in the header decides how every entry is laid out.
int oid_req_serialize(ZaricDatagram *dg, const OidReq *req, int scope) noexcept {
  if (dg == nullptr || req == nullptr) {
    return BadArgument("oid_req_serialize", dg, req);
  }
  if (oid_serialize(dg, req->oid) != 0) {
    return -1;
  }
  if (scope == HeskScope_Set && zaric_value_serialize(dg, req->value) != 0) {
    HERROR_DEBUG(0, "oid_req_serialize: failed to serialize value");
    return -1;
  }
  return 0;
}

int hesk_request_serialize(ZaricDatagram *dg, const HeskRequest *request) noexcept {
  if (dg == nullptr || request == nullptr) {
    return BadArgument("hesk_request_serialize", dg, request);
  }
  // The header is four words: a zero, the OID count, the scope and the size limit. The decoder
  // reads the same four and discards the first.
  if (dg_printf(dg, "dddd", 0, lst_count(request->oids), request->scope, request->size_limit) !=
      0) {
    return -1;
  }
  // Entries go out in list order, and the first entry that fails ends the call with -1.
  for (lst_element *e = lst_next(request->oids); e != nullptr; e = lst_next(e)) {
    if (oid_req_serialize(dg, static_cast<const OidReq *>(e->value), request->scope) != 0) {
      return -1;
    }
  }
  // After the entries come four extension words and two texts, which the decoder treats as
  // optional.
  return dg_printf(dg, "ddddss", request->ext_words[0], request->ext_words[1],
                   request->ext_words[2], request->ext_words[3], request->message_text,
                   request->peer_text) == 0
             ? 0
             : -1;
}

int hesk_request_deserialize(ZaricDatagram *dg, HeskRequest *request) noexcept {
  if (dg == nullptr || request == nullptr) {
    return BadArgument("hesk_request_deserialize", dg, request);
  }
  uint32_t ignored = 0;
  uint32_t count = 0;
  int32_t scope = 0;
  int32_t size_limit = 0;
  if (dg_scanf(dg, "+dddd", &ignored, &count, &scope, &size_limit) != 0) {
    HERROR_DEBUG(0, "hesk_request_deserialize: failed to read header");
    return -1;
  }
  // Scope and size limit are stored before any entry is read, so they stay set even when a later
  // entry fails.
  request->scope = scope;
  request->size_limit = size_limit;
  // Each OID takes at least its count word, so a count larger than the
  // payload stops at its end; nothing is sized from it.
  for (uint32_t i = 0; i < count; ++i) {
    // The entry is zeroed, so any field not yet read is null when the cleanup below runs.
    auto *req = static_cast<OidReq *>(calloc(1, sizeof(OidReq)));
    if (req == nullptr) {
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      HERROR_DEBUG(0, "hesk_request_deserialize: Malloc Failure");
      return -1;
    }
    bool ok = oid_deserialize(dg, &req->oid) == 0;
    if (ok && scope == HeskScope_Set) {
      req->value = zaric_value_deserialize(dg);
      ok = req->value != nullptr;
    }
    // An entry that fails to decode, or that the list refuses, is freed here. Entries already
    // inserted stay in request->oids.
    if (!ok || hesk_insert(request->oids, req, 1, nullptr) != 0) {
      oid_destroy(req->oid);
      zaric_value_free(req->value);
      free(req);
      HERROR_DEBUG(0, "hesk_request_deserialize: failed to read OID %u", i);
      return -1;
    }
  }
  int32_t words[4] = {0, 0, 0, 0};
  const char *message = nullptr;
  const char *peer = nullptr;
  // If this trailer read fails, the call still returns 0: a request that ends after its entries is
  // accepted, with its extension words and texts unchanged.
  if (dg_scanf(dg, "+ddddss", &words[0], &words[1], &words[2], &words[3], &message, &peer) != 0) {
    HERROR_DEBUG(0,
                 "hesk_request_deserialize: failed to read data from dg: assuming pre-JT3 request");
    return 0;
  }
  char *message_copy = nullptr;
  char *peer_copy = nullptr;
  // Both texts are copied before the request is touched, so a failed copy leaves the request as it
  // was. message_copy is freed because it may have succeeded before the peer copy failed.
  if (!CopyText(message, &message_copy) || !CopyText(peer, &peer_copy)) {
    free(message_copy);
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    HERROR_DEBUG(0, "hesk_request_deserialize: Malloc Failure");
    return -1;
  }
  memcpy(request->ext_words, words, sizeof(words));
  // The old texts are freed only once both replacements exist; the request then owns the new
  // copies.
  free(request->message_text);
  free(request->peer_text);
  request->message_text = message_copy;
  request->peer_text = peer_copy;
  return 0;
}

int oid_reply_deserialize_e(ZaricDatagram *dg, OidRep **out, int mode) noexcept {
  if (dg == nullptr || out == nullptr) {
    return BadArgument("oid_reply_deserialize_e", dg, out);
  }
  int32_t error = 0;
  // Each result is an error word, then a value, then (in mode 1) an OID.
  if (dg_scanf(dg, "+d", &error) != 0) {
    return -1;
  }
  zaric_value_t *value = zaric_value_deserialize(dg);
  if (value == nullptr) {
    return -1;
  }
  // The value type is checked against the reply-accepted set before any OID is decoded or
  // allocated.
  if (!zaric::oid_reply_accepts_type(value->type)) {
    HERROR_DEBUG(0, "oid_reply_deserialize_e: value type %d not accepted", value->type);
    zaric_value_free(value);
    return -1;
  }
  Oid *oid = nullptr;
  int rc = 0;
  // Mode 1 reads the OID from the datagram. Any other mode builds a one-word OID locally, which is
  // how table elements (mode 0) are read.
  if (mode == 1) {
    rc = oid_deserialize(dg, &oid);
  } else {
    constexpr int32_t kTableOid[] = {0};
    rc = oid_create(&oid, kTableOid, 1);
  }
  OidRep *rep = nullptr;
  // On any failure both partial results are released; oid is still null if its read or creation
  // never produced one.
  if (rc != 0 || oid_reply_create(&rep) != 0) {
    oid_destroy(oid);
    zaric_value_free(value);
    return -1;
  }
  // The decoded Oid and value move into the result: a reply of many values
  // allocates only what it keeps.
  rep->oid = oid;
  rep->value = value;
  rep->error = error;
  *out = rep;
  return 0;
}

int hesk_reply_deserialize(ZaricDatagram *dg, HeskReply *reply) noexcept {
  if (dg == nullptr || reply == nullptr) {
    return BadArgument("hesk_reply_deserialize", dg, reply);
  }
  uint32_t ignored = 0;
  uint32_t count = 0;
  int32_t error = 0;
  int32_t mark = 0;
  // The reply header has the same four-word shape as a request's: a discarded word, the result
  // count, the error and the last-reply mark.
  if (dg_scanf(dg, "+dddd", &ignored, &count, &error, &mark) != 0) {
    HERROR_DEBUG(0, "hesk_reply_deserialize: failed to read header");
    return -1;
  }
  reply->error = error;
  reply->last_reply = mark;
  for (uint32_t i = 0; i < count; ++i) {
    OidRep *rep = nullptr;
    if (oid_reply_deserialize_e(dg, &rep, 1) != 0) {
      HERROR_DEBUG(0, "hesk_reply_deserialize: failed to read result %u", i);
      return -1;
    }
    // A result the list refuses is destroyed here, while the results before it stay in
    // reply->oids.
    if (hesk_insert(reply->oids, rep, 2, hesk_compare_elements) != 0) {
      oid_reply_destroy(rep);
      HERROR_DEBUG(0, "hesk_reply_deserialize: result %u repeats or nests an OID", i);
      return -1;
    }
  }
  return 0;
}

int hesk_table_deserialize(ZaricDatagram *dg, HeskTableModify **out) noexcept {
  if (dg == nullptr || out == nullptr) {
    return BadArgument("hesk_table_deserialize", dg, out);
  }
  uint32_t ignored = 0;
  uint32_t count = 0;
  int32_t error = 0;
  int32_t mark = 0;
  int32_t further = 0;
  uint32_t ncol = 0;
  // A table header adds a further-flag word and the column count to the reply header's four words.
  if (dg_scanf(dg, "+dddddd", &ignored, &count, &error, &mark, &further, &ncol) != 0) {
    HERROR_DEBUG(0, "hesk_table_deserialize: failed to read header");
    return -1;
  }
  // The column-type array is sized from the wire: only a count that the
  // payload can actually hold (its 'D' count word and one word per type) is
  // accepted, so a short datagram cannot ask for a large array.
  uint32_t room = Remaining(dg);
  // For example, with 20 bytes remaining at most (20 - 4) / 4 = 4 columns fit, so ncol 5 is
  // refused before any allocation. The room < 4 test also keeps the subtraction from wrapping, and
  // a zero column count is refused outright.
  if (ncol == 0 || room < 4 || ncol > (room - 4) / 4) {
    HERROR_DEBUG(0, "hesk_table_deserialize: bad number of columns %u", ncol);
    return -1;
  }
  std::vector<int32_t> types(ncol);
  uint32_t got = ncol;
  // A shorter vector would leave columns without a type, which elements
  // would then be checked against.
  if (dg_scanf(dg, "+D", &got, reinterpret_cast<uint32_t *>(types.data())) != 0 || got != ncol) {
    HERROR_DEBUG(0, "hesk_table_deserialize: bad column types");
    return -1;
  }
  HeskTableModify *table = nullptr;
  // The table is built from the column types; each element added later is checked by
  // ZaricTable_add_element against its own value type.
  if (hesk_table_create(static_cast<int>(ncol), types.data(), &table) != 0) {
    return -1;
  }
  table->error = error;
  table->last_reply = mark;
  table->further = further;
  for (uint32_t i = 0; i < count; ++i) {
    OidRep *rep = nullptr;
    // Mode 0: table elements carry no OID on the wire.
    if (oid_reply_deserialize_e(dg, &rep, 0) != 0) {
      hesk_table_destroy(table);
      HERROR_DEBUG(0, "hesk_table_deserialize: failed to read element %u", i);
      return -1;
    }
    // Moved, not copied: the table takes the result on success.
    if (ZaricTable_add_element(table->table, rep, rep->value->type) != 0) {
      // The refused result still belongs to this function, so it is destroyed along with the
      // partly filled table.
      oid_reply_destroy(rep);
      hesk_table_destroy(table);
      return -1;
    }
  }
  *out = table;
  return 0;
}
