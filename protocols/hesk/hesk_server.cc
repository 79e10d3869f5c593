// The server side of the OID-query protocol: its entity type, the
// demultiplexer of requests and cancels, and the table of pending request
// identifiers with their size limits.
#include <cinttypes>
#include <cstdlib>

#include "platform/base/herror.h"
#include "platform/base/keyed_hash.h"
#include "platform/containers/hash.h"
#include "protocols/hesk/hesk_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"

namespace {

constexpr int kRequestHandlerSlot = 0;
constexpr int kCancelHandlerSlot = 1;

constexpr int kAttrs[] = {HESK_REQUEST_HANDLER, HESK_CANCEL_HANDLER, -1};

// A client may keep any number of sessions on one connection, most of them
// with no request pending: the identifier table starts with room for a few
// and grows with what is pending, so that an idle session stays small.
constexpr int kIdTableStartSize = 8;

const ZaricEntityType kHeskServerType = {
    0x17,    "hesk", hesk_server_demult, hesk_server_session_creator, hesk_server_session_deletor,
    nullptr,  // signal hook
    nullptr,  // generic session creator
    nullptr,  // generic session deletor
    nullptr,  // end hook
    nullptr,  // established hook
    kAttrs,
};

HeskServerState *StateOf(ZaricSession *session) {
  return session != nullptr ? static_cast<HeskServerState *>(session->etype_state) : nullptr;
}

// The identifiers come from the client, so their buckets come from the
// process's keyed hash: a client cannot choose identifiers that share one.
unsigned int HashId(const void *key, void * /*user*/) {
  zaric::SipHasher hasher(zaric::process_hash_key());
  hasher.add_u64(zaric::hash_word_value(key));
  return static_cast<unsigned int>(hasher.finish());
}

void FreeInfo(void *info) {
  free(info);
}

void *IdKey(int id) {
  return zaric::hash_word(static_cast<uint32_t>(id));
}

int HandleRequest(ZaricSession *session, HeskServerState *state, HeskRequestHandler handler,
                  ZaricDatagram *dg, uint32_t id) {
  HeskRequest *request = nullptr;
  if (hesk_request_create(&request) != 0) {
    HERROR_DEBUG(0, "hesk_server_demult: session (%" PRIxPTR ") - Fail to create HeskRequest",
                 zaric::ptr_value(session));
    return -1;
  }
  if (hesk_request_deserialize(dg, request) != 0) {
    HERROR_DEBUG(0, "hesk_server_demult: session (%" PRIxPTR ") - Fail to deserialize",
                 zaric::ptr_value(session));
    hesk_request_destroy(request);
    return -1;
  }
  auto *info = static_cast<HeskRequestInfo *>(malloc(sizeof(HeskRequestInfo)));
  if (info == nullptr) {
    HERROR_DEBUG(0, "hesk_server_demult: session(%" PRIxPTR ") - Fail to create RequestInfo",
                 zaric::ptr_value(session));
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    hesk_request_destroy(request);
    return -1;
  }
  info->id = static_cast<int32_t>(id);
  info->size_limit = request->size_limit;
  // The table destroys on delete: a repeated identifier replaces and frees
  // the record it held.
  if (hash_insert(state->ids, IdKey(info->id), info) == 0) {
    HERROR_DEBUG(0, "hesk_server_demult: session(%" PRIxPTR ") - add request (%d) failed",
                 zaric::ptr_value(session), info->id);
    free(info);
    hesk_request_destroy(request);
    return -1;
  }
  int result = 0;
  {
    zaric::CommHold hold(session->comm);
    result = handler(session, request, info->id);
  }
  hesk_request_destroy(request);
  return result;
}

}  // namespace

const ZaricEntityType *const hesk_server_entity_type = &kHeskServerType;

int hesk_server_session_creator(ZaricSession *session) noexcept {
  if (session == nullptr) {
    return -1;
  }
  auto *state = static_cast<HeskServerState *>(calloc(1, sizeof(HeskServerState)));
  if (state == nullptr) {
    HERROR_DEBUG(0, "hesk_server_session_creator: Malloc Failure");
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  state->ids = hash_create(kIdTableStartSize, HashId, nullptr, FreeInfo, nullptr, nullptr,
                           "hesk_server", 139);
  if (state->ids == nullptr) {
    HERROR_DEBUG(0, "hesk_server_session_creator: fail to create id table on session(%" PRIxPTR ")",
                 zaric::ptr_value(session));
    free(state);
    return -1;
  }
  // The table grows with the requests the client keeps pending, so that
  // its chains stay short.
  hash_set_resize_mode(state->ids, &zaric::kHashGrowOnly);
  hash_set_free_on_delete(state->ids);
  session->etype_state = state;
  return 0;
}

void hesk_server_session_deletor(ZaricSession *session) noexcept {
  HeskServerState *state = StateOf(session);
  if (state == nullptr) {
    return;
  }
  HERROR_DEBUG(
      0, "hesk_server_session_deletor: destroyed Table: Table(%" PRIxPTR ") on session %" PRIxPTR,
      zaric::ptr_value(state->ids), zaric::ptr_value(session));
  hash_destroy(state->ids);
  free(state);
  session->etype_state = nullptr;
}

int hesk_server_demult(ZaricSession *session, ZaricDatagram *dg) noexcept {
  HeskServerState *state = StateOf(session);
  auto request_handler =
      reinterpret_cast<HeskRequestHandler>(zaric::session_hook(session, kRequestHandlerSlot));
  if (request_handler == nullptr || state == nullptr) {
    HERROR_DEBUG(0, "hesk_server_demult: session (%" PRIxPTR ") - Missing Request Handler",
                 zaric::ptr_value(session));
    return -1;
  }
  uint32_t id = 0;
  if (dg == nullptr || dg_scanf(dg, "d", &id) != 0) {
    HERROR_DEBUG(0, "hesk_server_demult: session (%" PRIxPTR ") - Fail to read DG (%" PRIxPTR ")",
                 zaric::ptr_value(session), zaric::ptr_value(dg));
    return -1;
  }
  int type = zaric::dg_type(dg);
  switch (type) {
    case HESK_DG_REQUEST:
    case HESK_DG_SET_REQUEST:
      return HandleRequest(session, state, request_handler, dg, id);
    case HESK_DG_CANCEL: {
      // The record goes with the cancel whether or not the application
      // listens for cancels: kept, it would outlive the request until the
      // session ends, one per cancelled request.
      hash_delete(state->ids, IdKey(static_cast<int>(id)));
      auto cancel_handler =
          reinterpret_cast<HeskCancelHandler>(zaric::session_hook(session, kCancelHandlerSlot));
      if (cancel_handler == nullptr) {
        return 0;
      }
      zaric::CommHold hold(session->comm);
      return cancel_handler(session, static_cast<int>(id));
    }
    default:
      HERROR_DEBUG(0, "hesk_server_demult: Bad datagram type %d", type);
      return -2;
  }
}

int hesk_server_get_size_limit(ZaricSession *session, int id) noexcept {
  HeskServerState *state = StateOf(session);
  if (state == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  auto *info = static_cast<HeskRequestInfo *>(hash_lookup(state->ids, IdKey(id)));
  return info != nullptr ? info->size_limit : -1;
}

int hesk_server_release_request(ZaricSession *session, int id) noexcept {
  HeskServerState *state = StateOf(session);
  if (state == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrBadArgument);
    return -1;
  }
  if (hash_lookup(state->ids, IdKey(id)) == nullptr) {
    return -1;
  }
  hash_delete(state->ids, IdKey(id));
  return 0;
}
