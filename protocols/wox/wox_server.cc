// The server side of the URL-categorisation protocol: its entity type and
// the demultiplexer that reads requests and hands them to the application.
// The replies are the server application's to write.
#include "platform/base/herror.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"

namespace {

constexpr int kDescRequestSlot = 0;
constexpr int kDictRequestSlot = 1;
constexpr int kCatRequestSlot = 2;

constexpr int kAttrs[] = {WOX_DESC_REQUEST_HANDLER, WOX_DICT_REQUEST_HANDLER,
                          WOX_CAT_REQUEST_HANDLER, -1};

const ZaricEntityType kWoxServerType = {
    0x09,    "wox", wox_server_demultiplex_datagram, wox_session_creator, wox_session_deletor,
    nullptr,  // signal hook
    nullptr,  // generic session creator
    nullptr,  // generic session deletor
    nullptr,  // end hook
    nullptr,  // established hook
    kAttrs,
};

// CallPlain calls a description or dictionary request handler; a missing
// one counts as 0.
int CallPlain(ZaricSession *session, int slot) {
  auto handler = reinterpret_cast<WoxDescRequestHandler>(zaric::session_hook(session, slot));
  if (handler == nullptr) {
    return 0;
  }
  zaric::CommHold hold(session->comm);
  return handler(session);
}

int ReadCat(ZaricSession *session, ZaricDatagram *dg) {
  zaric_info *info = zaric_info_init();
  if (info == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  int32_t version = 0;
  const char *url = nullptr;
  if (dg_scanf(dg, "+dsi", &version, &url, info) != 0) {
    HERROR_DEBUG(0, "wox_server_demultiplex_datagram: can't read the category request");
    zaric_info_destroy(info);
    return -1;
  }
  int result = 0;
  auto handler =
      reinterpret_cast<WoxCatRequestHandler>(zaric::session_hook(session, kCatRequestSlot));
  if (handler != nullptr) {
    zaric::CommHold hold(session->comm);
    result = handler(session, url, version, info);
  }
  zaric_info_destroy(info);
  return result;
}

}  // namespace

const ZaricEntityType *const wox_server_entity_type = &kWoxServerType;

int wox_server_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept {
  if (session == nullptr || dg == nullptr || zaric::dg_type(dg) != WOX_DG_REQUEST) {
    HERROR_DEBUG(0, "wox_server_demultiplex_datagram received a datagram of unsupported type");
    return -2;
  }
  int32_t kind = 0;
  if (dg_scanf(dg, "d", &kind) != 0) {
    HERROR_DEBUG(0, "wox_server_demultiplex_datagram: can't read the request kind");
    return -1;
  }
  switch (kind) {
    case WOX_KIND_DESC:
      HERROR_DEBUG(0, "wox_server_demultiplex_datagram: DESC");
      return CallPlain(session, kDescRequestSlot);
    case WOX_KIND_DICT:
      HERROR_DEBUG(0, "wox_server_demultiplex_datagram: DICT");
      return CallPlain(session, kDictRequestSlot);
    case WOX_KIND_CAT:
      HERROR_DEBUG(0, "wox_server_demultiplex_datagram: CAT");
      return ReadCat(session, dg);
    default:
      HERROR_DEBUG(0, "wox_server_demultiplex_datagram: Bad request type %d\n",
                   static_cast<int>(kind));
      return -2;
  }
}
