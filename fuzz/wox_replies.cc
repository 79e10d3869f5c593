// The URL-categorisation library's readers of outside bytes. The first byte
// picks the side (bit 0): clear, the client's demultiplexer with replies
// (0x902); set, the server's demultiplexer with requests (0x901). The second
// byte sets the handlers: bit 0 their result (1, else 0), bit 1 an entity
// without handlers. The rest is a sequence of chunks
// [kind byte][16-bit big-endian length][payload]: a kind byte of 0, 1 or 2
// (mod 4) puts that kind's word before the payload, 3 sends the payload as
// it is. A length past the end takes the rest.
//
// Each payload is an exact heap copy, so that ASan catches a read past its
// end. The client's handlers walk the cache information and write the mask
// as text into the per-thread buffer and into a buffer of the size the
// header states; the entries must hold what wox_add_to_cache_info accepts.
// The sessions are records of their own, as the demultiplexers see them:
// nothing is sent and no loop is needed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "protocols/wox/wox_protocol.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_session.h"

namespace {

using zaric_fuzz::Check;

int g_result = 0;

// MaskText writes the mask both ways and checks they agree.
void MaskText(const unsigned char *mask, int bits) {
  Check(mask != nullptr && bits > 0 && bits % 8 == 0, "a mask without bytes");
  const char *shared = wox_mask_to_string(mask, bits, nullptr);
  Check(shared != nullptr, "no per-thread text");
  std::vector<char> own(2 * ((static_cast<size_t>(bits) + 7) / 8) + 3, '\x7f');
  Check(wox_mask_to_string(mask, bits, own.data()) == own.data(), "not written into the buffer");
  Check(own.back() == '\0' && strcmp(own.data(), shared) == 0, "the two texts differ");
}

int OnDesc(ZaricSession *, const char *description, int) {
  Check(description != nullptr, "no description");
  return g_result;
}

int OnDict(ZaricSession *, int, char **entries, int count, int, int) {
  Check(entries != nullptr && count >= 0 && entries[count] == nullptr, "a bad entry array");
  for (int i = 0; i < count; ++i) {
    Check(entries[i] != nullptr, "a missing entry");
  }
  return g_result;
}

int OnCat(ZaricSession *, int mask_len, unsigned char *mask, int, WoxCacheInfo *cache,
          const char *redirect) {
  MaskText(mask, mask_len);
  Check(redirect == nullptr || strcmp(redirect, "none") != 0, "\"none\" passed as a URL");
  if (cache == nullptr) {
    return g_result;
  }
  int count = 0;
  int64_t bits = 0;
  for (WoxDataEntry *e = wox_get_first_cache_entry(cache); e != nullptr;
       e = wox_get_next_cache_entry(cache), ++count) {
    Check(e->mask_type == WOX_MASK_RELATIVE || e->mask_type == WOX_MASK_ABSOLUTE,
          "an entry of another mask type");
    Check(e->locator == nullptr || e->locator[0] != '\0', "an empty locator kept");
    MaskText(e->mask, e->mask_len);
    bits += e->mask_len;
  }
  Check(count == lst_count(cache->entries), "the walk missed entries");
  // The printout writes a line per bit: only for small caches.
  if (bits <= 4096) {
    int saved = dodebugprt;
    dodebugprt = 1;
    wox_add_cache_info_to_dg(cache);
    dodebugprt = saved;
  }
  return g_result;
}

int OnDescRequest(ZaricSession *) {
  return g_result;
}

int OnCatRequest(ZaricSession *, const char *url, int, zaric_info *info) {
  Check(url != nullptr && info != nullptr, "a request without URL or tree");
  return g_result;
}

struct Session {
  Session(bool client, bool handlers) {
    if (handlers && client) {
      entity.hooks[0] = reinterpret_cast<ZaricHookFunc>(OnDesc);
      entity.hooks[1] = reinterpret_cast<ZaricHookFunc>(OnDict);
      entity.hooks[2] = reinterpret_cast<ZaricHookFunc>(OnCat);
    } else if (handlers) {
      entity.hooks[0] = reinterpret_cast<ZaricHookFunc>(OnDescRequest);
      entity.hooks[1] = reinterpret_cast<ZaricHookFunc>(OnDescRequest);
      entity.hooks[2] = reinterpret_cast<ZaricHookFunc>(OnCatRequest);
    }
    comm.local = &entity;
    session.comm = &comm;
    session.env = &env;
  }
  ZaricEnv env{};
  ZaricEntity entity{};
  ZaricComm comm{};
  ZaricSession session{};
};

// NextChunk reads the next chunk into |payload|, the kind's word first
// unless the kind byte is 3 mod 4; false at the end.
bool NextChunk(zaric::Cursor *in, std::vector<uint8_t> *payload) {
  uint8_t kind = 0;
  if (!in->get_u8(&kind)) {
    return false;
  }
  payload->clear();
  if (kind % 4 != 3) {
    payload->insert(payload->end(), {0, 0, 0, static_cast<uint8_t>(kind % 4)});
  }
  uint16_t announced = 0;
  size_t len = in->get_u16(&announced) ? announced : in->remaining();
  if (len > in->remaining()) {
    len = in->remaining();
  }
  std::span<const uint8_t> chunk;
  in->get_bytes(len, &chunk);
  payload->insert(payload->end(), chunk.begin(), chunk.end());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric_fuzz::Quiet();
  zaric::Cursor in(data, size);
  uint8_t side = 0;
  uint8_t options = 0;
  if (!in.get_u8(&side)) {
    return 0;
  }
  in.get_u8(&options);
  g_result = options & 1;
  const bool client = (side & 1) == 0;
  Session s(client, (options & 2) == 0);
  std::vector<uint8_t> payload;
  while (NextChunk(&in, &payload)) {
    // An exact heap copy with no spare byte: ASan sees a read past the
    // payload, even by one byte.
    auto *copy = static_cast<uint8_t *>(malloc(payload.size()));
    Check(copy != nullptr || payload.empty(), "out of memory");
    if (!payload.empty()) {
      memcpy(copy, payload.data(), payload.size());
    }
    ZaricDatagram dg;
    dg_set_header(&dg, &s.session, client ? WOX_DG_REPLY : WOX_DG_REQUEST, copy,
                  static_cast<int>(payload.size()));
    int result = client ? wox_client_demultiplex_datagram(&s.session, &dg)
                        : wox_server_demultiplex_datagram(&s.session, &dg);
    free(copy);
    if (result != 0) {
      break;  // the SDK ends the session
    }
  }
  return 0;
}
