// The log-record server side on one session context: the input is a
// sequence of chunks [type byte][16-bit big-endian length][payload], each
// handed to the server's demultiplexer as a datagram of type 0xA01 (byte
// 0x01), 0xA02 (0x02) or 0xA05 (0x05); any other byte b picks by b % 3 (0:
// 0xA01, 1: 0xA02, 2: 0xA05). A length past the end takes the rest. Each
// payload is an exact heap copy, so that ASan catches a read past its end.
//
// The log handler prints every record with oxa_log_to_string into 10000
// characters, as oxa_server does, then destroys it. The context handler
// prints every object of the context and checks that the context holds
// together: at least its seven predefined fields, and each full object at
// its own local index.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/base/cursor.h"
#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_server.h"
#include "sdk/zaric_dg.h"

namespace {

using zaric_fuzz::Check;

int LogHandler(ZaricSession *, int count, OxaLog **records, int) {
  static char text[10000];
  for (int i = 0; i < count; ++i) {
    if (records[i] != nullptr) {
      int n = oxa_log_to_string(records[i], text, sizeof text);
      Check(n == -2 || (n >= 0 && static_cast<size_t>(n) == strlen(text)),
            "oxa_log_to_string: result is not the text's length");
      Check(strlen(text) < sizeof text, "oxa_log_to_string: text not terminated");
    }
    oxa_log_destroy(records[i]);
  }
  return 0;
}

int ContextHandler(ZaricSession *, OxaContext *context, int) {
  static char text[4096];
  Check(context->n_objs >= OXA_GFF_COUNT, "the predefined fields are gone");
  for (int32_t i = 0; i < context->n_objs; ++i) {
    const OxaObj *obj = context->objs[i];
    Check(obj != nullptr, "a NULL object in the context");
    if (obj->type != OXA_OBJ_RESENTRY) {
      Check(static_cast<const OxaFullObj *>(obj)->index == i + 1,
            "an object is not at its local index");
    }
    oxa_obj_to_string(obj, text, sizeof text);
  }
  return 0;
}

int TypeOf(uint8_t selector) {
  switch (selector) {
    case 0x01:
      return OXA_DG_LOG;
    case 0x02:
      return OXA_DG_CONTEXT;
    case 0x05:
      return OXA_DG_BATCH;
    default: {
      static const int kTypes[] = {OXA_DG_LOG, OXA_DG_CONTEXT, OXA_DG_BATCH};
      return kTypes[selector % 3];
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  OxaContext *context = oxa_context_create();
  Check(context != nullptr, "oxa_context_create failed");
  OxaSessionState state = {context, oxa_map_create(context, 0)};
  Check(state.map != nullptr, "oxa_map_create failed");

  zaric::Cursor in(data, size);
  uint8_t selector = 0;
  while (in.get_u8(&selector)) {
    uint16_t announced = 0;
    size_t len = in.get_u16(&announced) ? announced : in.remaining();
    if (len > in.remaining()) {
      len = in.remaining();
    }
    std::span<const uint8_t> chunk;
    in.get_bytes(len, &chunk);
    std::vector<uint8_t> payload(chunk.begin(), chunk.end());
    ZaricDatagram dg;
    dg_set_header(&dg, nullptr, TypeOf(selector), payload.data(), static_cast<int>(payload.size()));
    zaric::oxa_server_demux(nullptr, &state, LogHandler, ContextHandler, &dg);
  }

  oxa_map_destroy(state.map);
  oxa_context_destroy(context);
  return 0;
}
