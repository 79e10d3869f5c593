// The client session's stream machinery, shared by the client side's files
// and open to the library's tests and fuzz targets: the interval lists of
// the three flows, the cyclic buffers, and the flow processing that the
// library otherwise runs from the event loop.
#ifndef ZARIC_PROTOCOLS_YOR_YOR_CLIENT_INTERNAL_H
#define ZARIC_PROTOCOLS_YOR_YOR_CLIENT_INTERNAL_H

#include <cstdint>

#include "protocols/yor/yor_protocol.h"

// Interval kinds.
enum : int {
  YOR_IV_PASS = 1,   // deliver or send this range of the input
  YOR_IV_SKIP = 2,   // advance past this range of the input
  YOR_IV_DATA = 555, // a chunk from the server held in a cyclic buffer;
                     // length 0: the server's end of stream
};

// Interval arrays start at 150 entries and grow by 150 up to 600.
enum : int {
  YOR_INTERVALS_STEP = 150,
  YOR_INTERVALS_MAX = 600,
};

// One range of a flow. Pass and skip intervals are ranges of the input's
// stream; data intervals ranges of their cyclic buffer's own stream.
struct YorInterval {
  uint32_t start;
  int32_t length;  // YOR_UNLIMITED for an unlimited grant; <= 0 is consumed
                   // as is (data: 0 is the end of stream)
  int kind;        // YOR_IV_*
};

struct YorFlow {
  int count;         // intervals in use, from intervals[0]
  uint32_t granted;  // offset up to which pass and skip were granted;
                     // YOR_UNLIMITED: further grants are ignored
  uint32_t position; // offset the flow has reached
  int done;          // its end of stream was handled
  YorInterval *intervals;
  int capacity;
  int active;        // set by a pass or data interval; cleared once its end
                     // of stream was delivered
};

// A cyclic buffer: |held| bytes from ring index |read| (wrapping at |size|),
// the first of them at stream offset |first|.
struct YorRing {
  uint8_t *data;
  uint32_t size;
  uint32_t read;
  uint32_t held;
  uint32_t first;
};

// The client session's state (ZaricSession::etype_state). The rings keep the
// sizes the session was created with; window and space_threshold likewise.
struct YorClientState {
  int reply_received;
  int opinion;
  int eof_sent;              // 0x206 with flow 2 went out
  int eof_received_dest;     // the server's end of stream on flow 1
  int eof_delivered_dest;
  int eof_received_source;   // on flow 4
  int eof_delivered_source;
  YorFlow dest;    // flow 1
  YorFlow server;  // flow 2
  YorFlow source;  // flow 4
  YorRing input;   // filled by yor_push_data
  YorRing dest_ring;    // the server's chunks of flow 1
  YorRing source_ring;  // the server's chunks of flow 4
  uint32_t input_end;   // YOR_END_UNKNOWN until the end was pushed
  int report_pending;   // a flow-control report failed; resent on CAN_SEND
  uint32_t reported_dest;
  uint32_t reported_source;
  int window;
  int space_threshold;
};

namespace zaric {

// yor_intersect_interval_with_cyclic: -1 when |iv| starts before the first
// held byte of |ring|, 0 when it starts at or after the end of the held
// bytes; otherwise |*out| addresses the interval's start in the ring, and
// the result is the smaller of the interval's length and the held bytes from
// there to the end of the held data or of the ring, whichever comes first.
int yor_intersect_interval_with_cyclic(const YorInterval *iv, const YorRing *ring,
                                       const uint8_t **out) noexcept;

// yor_process_flows runs the flow processing of |session| at once (what the
// library schedules with delay 0): flows 1 and 2, flow 4 when active, the
// input's release, the buffer-space signal and a due flow-control report. It
// may call the application's handlers and end the session; the caller reads
// nothing of the session afterwards unless its comm survived (CommHold).
void yor_process_flows(ZaricSession *session) noexcept;

}  // namespace zaric

#endif  // ZARIC_PROTOCOLS_YOR_YOR_CLIENT_INTERNAL_H
