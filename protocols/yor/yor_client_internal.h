// The client session's stream machinery, shared by the client side's files
// and open to the library's tests and fuzz targets: the interval lists of
// the three flows, the cyclic buffers, and the flow processing that the
// library otherwise runs from the event loop.
#ifndef ZARIC_PROTOCOLS_YOR_YOR_CLIENT_INTERNAL_H
#define ZARIC_PROTOCOLS_YOR_YOR_CLIENT_INTERNAL_H

#include <cstdint>
#include <string_view>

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

// The pieces the client side's files share.

// yor_read_int reads an optionally signed decimal number that fits an int
// from the front of |*text|, after blanks, and moves past it; false (|*text|
// and |*out| unchanged) when there is none or it does not fit.
bool yor_read_int(std::string_view *text, int *out) noexcept;

// yor_client_state returns |session|'s client state, or NULL (also for a
// NULL session).
YorClientState *yor_client_state(ZaricSession *session) noexcept;

// yor_ring_push appends |len| bytes of |data| behind the bytes |ring| holds,
// wrapping at its end: true, or false with nothing changed when they do not
// fit. yor_ring_drop gives up the first |len| held bytes (all of them when
// |len| is larger), advancing the stream offset of the first held byte.
bool yor_ring_push(YorRing *ring, const void *data, uint32_t len) noexcept;
void yor_ring_drop(YorRing *ring, uint32_t len) noexcept;

// What became of a session after a step that may call the application's
// handlers: it goes on; it is closed (ended or dropped: deliver nothing
// more, its state stays valid until its destruction); or its comm was
// destroyed (touch neither the session nor its state).
enum class YorStep { kGoOn, kClosed, kGone };

// yor_add_interval adds an interval of |kind| to flow |flow_no| (1, 2 or 4)
// of |session| and then processes the flows. A data interval copies |length|
// bytes of |data| into the flow's cyclic buffer; |eof| makes it the
// server's end of stream instead (length 0, |data| unused). An interval the
// flow does not take is ignored (kGoOn, nothing processed).
YorStep yor_add_interval(ZaricSession *session, int flow_no, int kind, int32_t length,
                         const uint8_t *data, bool eof) noexcept;

// yor_process_flows_step is yor_process_flows telling what became of the
// session.
YorStep yor_process_flows_step(ZaricSession *session) noexcept;

// yor_flow_report sends the flow-control report when one is due (clearing
// the pending flag first; setting it again when the send fails).
void yor_flow_report(ZaricSession *session, YorClientState *state) noexcept;

// yor_flows_have_intervals: whether any of the three flows holds intervals,
// or flow 2 still owes its end of stream.
bool yor_flows_have_intervals(const YorClientState *state) noexcept;

// yor_schedule_flows schedules the flow processing of |session| with delay
// 0 (a pending one is replaced); yor_deschedule_flows cancels it.
void yor_schedule_flows(ZaricSession *session) noexcept;
void yor_deschedule_flows(ZaricSession *session) noexcept;

}  // namespace zaric

#endif  // ZARIC_PROTOCOLS_YOR_YOR_CLIENT_INTERNAL_H
