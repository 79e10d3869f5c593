// The client side of the URL-categorisation protocol: its entity type, the
// three requests, and the demultiplexer that reads the replies and hands
// them to the application's handlers.
//
// Whatever a reply gives a handler (dictionary texts, mask, cache
// information) is the library's for the call and freed after it, also when
// the handler destroyed its comm: the library then frees it and touches the
// session no more.
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/base/herror.h"
#include "protocols/client/zaric_client.h"
#include "protocols/wox/wox_internal.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"

namespace {

constexpr int kDescHandlerSlot = 0;
constexpr int kDictHandlerSlot = 1;
constexpr int kCatHandlerSlot = 2;

constexpr int kAttrs[] = {WOX_DESC_HANDLER, WOX_DICT_HANDLER, WOX_CAT_HANDLER, -1};

const ZaricEntityType kWoxClientType = {
    0x08,    "wox", wox_client_demultiplex_datagram, wox_session_creator, wox_session_deletor,
    nullptr,  // signal hook
    nullptr,  // generic session creator
    nullptr,  // generic session deletor
    nullptr,  // end hook
    nullptr,  // established hook
    kAttrs,
};

// The empty mask's one byte.
const unsigned char kZeroByte = 0;

// A category mask of up to this many bytes (2048 categories) is handed to
// the handler from the stack.
constexpr size_t kSmallMaskBytes = 256;

// The dictionary's texts: |count| copies and a NULL after them.
struct DictTexts {
  char **texts = nullptr;
  int count = 0;
  ~DictTexts() {
    if (texts != nullptr) {
      for (int i = 0; i < count; ++i) {
        free(texts[i]);
      }
      free(texts);
    }
  }
};

struct CacheFree {
  void operator()(WoxCacheInfo *cache) const { wox_free_cache_info(cache); }
};
using CachePtr = std::unique_ptr<WoxCacheInfo, CacheFree>;

struct MaskFree {
  void operator()(unsigned char *mask) const { free(mask); }
};
using MaskPtr = std::unique_ptr<unsigned char, MaskFree>;

void SendSmall(ZaricSession *session, int kind, const char *failure) {
  unsigned char buffer[WOX_SMALL_RQST_BUF_SIZE];
  ZaricDatagram dg;
  dg_init(&dg, session, WOX_DG_REQUEST, buffer, sizeof buffer);
  if (session == nullptr || dg_printf(&dg, "d", kind) != 0 ||
      zaric_send_datagram(session, &dg) != 0) {
    HERROR_DEBUG(0, "%s", failure);
  }
}

int ReadDesc(ZaricSession *session, ZaricDatagram *dg, int status) {
  const char *description = nullptr;
  if (dg_scanf(dg, "+s", &description) != 0) {
    HERROR_DEBUG(0, "wox_client_demultiplex_datagram: can't read the description");
    return -1;
  }
  auto handler = reinterpret_cast<WoxDescHandler>(zaric::session_hook(session, kDescHandlerSlot));
  if (handler == nullptr) {
    return 0;
  }
  zaric::CommHold hold(session->comm);
  return handler(session, description, status);
}

int ReadDict(ZaricSession *session, ZaricDatagram *dg, int status) {
  int32_t version = 0;
  int32_t count = 0;
  int32_t mask_len = 0;
  if (dg_scanf(dg, "+ddd", &version, &count, &mask_len) != 0) {
    HERROR_DEBUG(0, "wox_client_demultiplex_datagram: can't read the dictionary");
    return -1;
  }
  // Each entry takes at least its length word: a count beyond that cannot
  // be read, and must not size the array.
  uint32_t left = static_cast<uint32_t>(dg->used) - dg->read_pos;
  if (count < 0 || static_cast<uint32_t>(count) > left / 4) {
    HERROR_DEBUG(0, "wox_client_demultiplex_datagram: bad dictionary entry count %d",
                 static_cast<int>(count));
    return -1;
  }
  DictTexts dict;
  dict.texts = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
  if (dict.texts == nullptr) {
    ZARIC_SET_ERRNO(kZaricErrNoMemory);
    return -1;
  }
  for (; dict.count < count; ++dict.count) {
    const char *text = nullptr;
    if (dg_scanf(dg, "+s", &text) != 0) {
      HERROR_DEBUG(0, "wox_client_demultiplex_datagram: can't read dictionary entry %d",
                   dict.count);
      return -1;
    }
    dict.texts[dict.count] = strdup(text);
    if (dict.texts[dict.count] == nullptr) {
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return -1;
    }
  }
  auto handler = reinterpret_cast<WoxDictHandler>(zaric::session_hook(session, kDictHandlerSlot));
  if (handler == nullptr) {
    return 0;
  }
  zaric::CommHold hold(session->comm);
  return handler(session, version, dict.texts, count, mask_len, status);
}

// ReadCache reads the redirection URL, the cache value and the entries.
// The URL stays NULL, and no cache information comes back, when they cannot
// be read; a failure among the entries drops the cache information alone.
CachePtr ReadCache(ZaricDatagram *dg, const char **redirect) {
  const char *url = nullptr;
  if (dg_scanf(dg, "+s", &url) != 0) {
    HERROR_DEBUG(0, "wox_client_demultiplex_datagram: can't read the redirection URL");
    return nullptr;
  }
  *redirect = strcmp(url, "none") == 0 ? nullptr : url;
  uint32_t value = 0;
  if (dg_scanf(dg, "+d", &value) != 0) {
    HERROR_DEBUG(0, "wox_client_demultiplex_datagram: can't read the cache value");
    return nullptr;
  }
  CachePtr cache(wox_create_cache_info(value));
  if (cache != nullptr && wox_create_cache_info_from_dg(dg, cache.get()) != 0) {
    HERROR_DEBUG(0, "wox_client_demultiplex_datagram: error while adding to cache_info");
    cache.reset();
  }
  return cache;
}

int ReadCat(ZaricSession *session, ZaricDatagram *dg, int status) {
  zaric::WoxMask read;
  if (!zaric::wox_read_mask(dg, &read)) {
    HERROR_DEBUG(0, "wox_client_demultiplex_datagram: can't read the category mask");
    return -1;
  }
  // The handler gets a copy of its own; the usual short mask is copied to
  // the stack, a longer one to the heap.
  size_t bytes = static_cast<size_t>(read.bits / 8);
  unsigned char small[kSmallMaskBytes];
  unsigned char *mask = small;
  MaskPtr heap;
  if (bytes > sizeof small) {
    heap.reset(static_cast<unsigned char *>(malloc(bytes)));
    if (heap == nullptr) {
      ZARIC_SET_ERRNO(kZaricErrNoMemory);
      return -1;
    }
    mask = heap.get();
  }
  memcpy(mask, read.bytes, bytes);
  const char *redirect = nullptr;
  CachePtr cache = ReadCache(dg, &redirect);
  auto handler = reinterpret_cast<WoxCatHandler>(zaric::session_hook(session, kCatHandlerSlot));
  if (handler == nullptr) {
    return 0;
  }
  zaric::CommHold hold(session->comm);
  return handler(session, read.bits, mask, status, cache.get(), redirect);
}

}  // namespace

const ZaricEntityType *const wox_client_entity_type = &kWoxClientType;

bool zaric::wox_read_mask(ZaricDatagram *dg, WoxMask *out) noexcept {
  const void *bytes = nullptr;
  uint32_t length = 0;
  if (dg_scanf(dg, "+b", &bytes, &length) != 0) {
    return false;
  }
  if (bytes == nullptr || length == 0) {
    out->bytes = &kZeroByte;
    out->bits = 8;
    return true;
  }
  int64_t bits = static_cast<int64_t>(length) * 8;
  if (bits > INT_MAX) {
    HERROR_DEBUG(0, "wox_read_mask: a mask of %" PRIu32 " bytes is too long", length);
    return false;
  }
  out->bytes = static_cast<const unsigned char *>(bytes);
  out->bits = static_cast<int>(bits);
  return true;
}

int wox_session_creator(ZaricSession *) noexcept {
  return 0;
}

void wox_session_deletor(ZaricSession *) noexcept {}

ZaricSession *wox_new_session(ZaricEntity *client, ZaricEntity *server) noexcept {
  ZaricSession *session = zaric_new_session(client, server, ZARIC_COMM_RESOLVE);
  if (session == nullptr) {
    HERROR_DEBUG(0, "wox_new_session: session creation failed");
  }
  return session;
}

void wox_client_make_desc_rqst(ZaricSession *session) noexcept {
  SendSmall(session, WOX_KIND_DESC, "wox_client_make_desc_rqst : can't send datagram");
}

void wox_client_make_dict_rqst(ZaricSession *session) noexcept {
  SendSmall(session, WOX_KIND_DICT, "wox_client_make_dict_rqst : can't send datagram");
}

int wox_client_make_cat_rqst(ZaricSession *session, const char *url, int version,
                             zaric_info *info) noexcept {
  unsigned char buffer[WOX_CAT_RQST_BUF_SIZE];
  ZaricDatagram dg;
  dg_init(&dg, session, WOX_DG_REQUEST, buffer, sizeof buffer);
  if (session == nullptr || dg_printf(&dg, "ddsi", WOX_KIND_CAT, version, url, info) != 0 ||
      zaric_send_datagram(session, &dg) != 0) {
    HERROR_DEBUG(0, "wox_client_make_cat_rqst : can't send datagram");
    return -1;
  }
  return 0;
}

void wox_end_session(ZaricSession *session) noexcept {
  zaric_end_session(session);
}

int wox_client_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept {
  if (session == nullptr || dg == nullptr || zaric::dg_type(dg) != WOX_DG_REPLY) {
    HERROR_DEBUG(0, "wox_client_demultiplex_datagram received a datagram of unsupported type");
    return -1;
  }
  int32_t kind = 0;
  int32_t status = 0;
  if (dg_scanf(dg, "dd", &kind, &status) != 0) {
    HERROR_DEBUG(0, "wox_client_demultiplex_datagram: can't read the reply kind and status");
    return -1;
  }
  switch (kind) {
    case WOX_KIND_DESC:
      return ReadDesc(session, dg, status);
    case WOX_KIND_DICT:
      return ReadDict(session, dg, status);
    case WOX_KIND_CAT:
      return ReadCat(session, dg, status);
    default:
      HERROR_DEBUG(0, "wox_client_demultiplex_datagram: Bad datagram RQST type %d\n",
                   static_cast<int>(kind));
      return -2;
  }
}
