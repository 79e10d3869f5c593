// The content-inspection protocol: a client hands a stream of content to an
// inspection server, which answers with an opinion and may stream content
// back to the destination (the content as it should be delivered, possibly
// changed) and, when the request allows it, to the source.
//
// The client's input is one byte stream addressed by absolute stream offsets
// from 0. Three flows carry it:
//   flow 1 (destination)  what the application receives through
//                         YOR_DEST_DATA_HANDLER: ranges of its own input the
//                         server lets pass, and data chunks the server sends;
//   flow 2 (to server)    the ranges of the input the server asks for, sent
//                         as data datagrams;
//   flow 4 (source)       data chunks the server sends for the source,
//                         received through YOR_SOURCE_DATA_HANDLER.
// The server steers flows 1 and 2 with buffer-status grants (pass or skip a
// length of the input) and fills flows 1 and 4 with data chunks; the client
// reports how far it consumed the chunks, and the server keeps within the
// windows the client announced.
//
//   type   direction                 payload (integers big-endian)
//   0x203  client to server          i request tree; d announced window;
//                                    d destination buffer size; d source
//                                    buffer size
//   0x204  both (flow 2 / flow 1)    raw data, at most 65536 bytes
//   0x205  both                      empty: drop the session
//   0x206  both                      d flow: 2 from the client; 1 or 4 from
//                                    the server (a missing word means 1)
//   0x207  client to server          d consumed destination offset; d consumed
//                                    source offset; d flags (1 destination,
//                                    4 source reported); only the first word:
//                                    flags 1
//   0x208  server to client (flow 4) raw data
//   0x301  server to client          d opinion; s log text; i information tree
//   0x302  server to client          d flags (0x10 set: flow 2, else flow 1;
//                                    0x01 set: skip, else pass); d length
//                                    (0x40000000: unlimited)
//
// Handlers are entity attributes (zaric_init_entity), passed converted to
// ZaricHookFunc; each is optional. A handler may end its session, and may
// destroy its comm or entity: the library then touches nothing of the
// session again. Everything runs on the thread of the session's event loop.
#ifndef ZARIC_PROTOCOLS_YOR_YOR_PROTOCOL_H
#define ZARIC_PROTOCOLS_YOR_YOR_PROTOCOL_H

#include <cstdint>

#include "sdk/zaric_dg.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"

struct ZaricSession;

// Datagram types (the pair of entity types owns 0x200 to 0x3FF).
enum : int {
  YOR_DG_REQUEST = 0x203,
  YOR_DG_DATA = 0x204,
  YOR_DG_DROP = 0x205,
  YOR_DG_EOF = 0x206,
  YOR_DG_FLOW_CONTROL = 0x207,
  YOR_DG_SOURCE_DATA = 0x208,
  YOR_DG_REPLY = 0x301,
  YOR_DG_BUFFER_STATUS = 0x302,
};

// Flow numbers, as 0x206 and the flags words name them.
enum : int {
  YOR_FLOW_DEST = 1,
  YOR_FLOW_SERVER = 2,
  YOR_FLOW_SOURCE = 4,
};

// Flags of a buffer status (0x302) and of a flow-control report (0x207).
enum : int {
  YOR_STATUS_SKIP = 0x01,   // clear: pass
  YOR_STATUS_FLOW2 = 0x10,  // clear: flow 1
  YOR_REPORT_DEST = 1,
  YOR_REPORT_SOURCE = 4,
};

// Stream offsets and lengths are 32-bit words below these marks.
inline constexpr uint32_t YOR_UNLIMITED = 0x40000000u;    // a grant or position without end
inline constexpr uint32_t YOR_END_UNKNOWN = 0x40000001u;  // the input's end, until pushed

// Sizes.
enum : int {
  YOR_MAX_DATA_DG = 65536,       // payload of one 0x204 or 0x208
  YOR_REQUEST_BUF_SIZE = 32768,  // the request datagram's fixed buffer
  YOR_SMALL_BUF_SIZE = 256,      // reports and ends of stream
  YOR_DEST_CHUNK = 4096,         // most bytes per call of a data handler
  YOR_SERVER_CHUNK = 8192,       // most bytes of input per 0x204 to the server
  // Default buffer sizes of a client session (see "yor_client" "buffer_size"
  // and "use_old_buffer_size" in the configuration).
  YOR_DEFAULT_INPUT_SIZE = 655360,
  YOR_DEFAULT_DEST_SIZE = 524288,
  YOR_DEFAULT_SOURCE_SIZE = 524288,
  YOR_DEFAULT_WINDOW = 524288,
  YOR_DEFAULT_SPACE_THRESHOLD = 131072,
};

// Handler attributes. Client: hook slots 0 to 2; server: slots 0 to 3.
enum : int {
  YOR_DEST_DATA_HANDLER = 0x10201,    // YorDataHandler
  YOR_REPLY_HANDLER = 0x10202,        // YorReplyHandler
  YOR_SOURCE_DATA_HANDLER = 0x10203,  // YorDataHandler
  YOR_SERVER_DATA_HANDLER = 0x10301,  // YorServerDataHandler
  YOR_REQUEST_HANDLER = 0x10302,      // YorRequestHandler
  YOR_EMPTY_COMM_HANDLER = 0x10303,   // YorEmptyCommHandler
  YOR_CHUNK_HANDLER = 0x10304,        // YorChunkHandler
};

// Signals the client library passes to the application's
// ZARIC_SIGNALS_HANDLER (ZaricSignalFunc). YOR_SIGNAL_BUFFER_SPACE carries the
// input buffer's free bytes as an intptr_t in the data pointer; the other
// three are the comm signals 0x20001 (connected), 0x20003 (connect failed)
// and 0x20002 (send queue drained) renumbered, with NULL data.
enum : int {
  YOR_SIGNAL_BUFFER_SPACE = 0x20201,
  YOR_SIGNAL_CONNECTED = 0x20202,
  YOR_SIGNAL_CONNECT_FAILED = 0x20203,
  YOR_SIGNAL_CAN_SEND = 0x20204,
};

// Request parameters ("av_req_" "param" holds "%d %d %d %d": content type,
// protocol, action, reply mode).
enum : int {
  YOR_UNSPECIFIED_CONTENT = 0,
  YOR_BIN_CONTENT = 1,
  YOR_TEXT_CONTENT = 2,
  YOR_COMPOUND_CONTENT = 4,
};
enum : int {
  YOR_UNKNOWN_PROTOCOL = -1,
  YOR_FTP_PROTOCOL = 21,
  YOR_SMTP_PROTOCOL = 25,
  YOR_HTTP_PROTOCOL = 80,
};
enum : int {
  YOR_RDONLY = 1,
  YOR_RDWR = 2,
  YOR_NONE = 3,
};
enum : int {
  YOR_REPLY_ANYTIME = 1,
  YOR_SEND_SAFE_DATA = 2,
  YOR_REPLY_FIRST = 3,
};

// The opinion, first word of a reply: bits 0-1 equal to 2 say the content is
// safe (any other value: the server cannot handle the request); bits 2-3
// equal to 1 say it was not changed (any other value: changed). 6 is safe
// and unchanged, 2 safe and changed.
inline bool yor_opinion_safe(int opinion) { return (opinion & 3) == 2; }
inline bool yor_opinion_unchanged(int opinion) { return ((opinion >> 2) & 3) == 1; }

// Client handlers. A data handler gets a chunk of at most 4096 bytes, or
// (NULL, -1) once at the end of its flow's stream; the bytes are the
// library's and valid during the call. The reply handler gets the opinion,
// the log text and the information tree, both freed after the call. A
// non-zero result ends the session.
typedef int (*YorDataHandler)(ZaricSession *session, const char *data, int length);
typedef int (*YorReplyHandler)(ZaricSession *session, int opinion, const char *log_text,
                               zaric_info *info);

// Server handlers. The data handler gets each 0x204 payload (valid during the
// call), and (NULL, 0) at the client's end of stream; the request handler
// the request tree, freed after the call. Both results are the
// demultiplexer's: 0 keeps the session. The empty-comm and chunk handlers
// are called when the client has room for more; 0 continues, anything else
// ends the session.
typedef int (*YorServerDataHandler)(ZaricSession *session, const char *data, int length);
typedef int (*YorRequestHandler)(ZaricSession *session, zaric_info *request);
typedef int (*YorEmptyCommHandler)(ZaricSession *session);
typedef int (*YorChunkHandler)(ZaricSession *session, int flags);

// The entity types: client "yor" (0x02) and server "yor" (0x03).
extern const ZaricEntityType *const yor_client_entity_type;
extern const ZaricEntityType *const yor_server_entity_type;

// ---------------------------------------------------------------------------
// Request parameters

// yor_request_info_set writes "av_req_" "name", "av_req_" "prot_cmd" (both
// skipped when NULL) and "av_req_" "param" into |info|. 0, or non-zero when a
// write failed.
int yor_request_info_set(zaric_info *info, const char *name, int content_type, int protocol,
                         const char *prot_cmd, int action, int reply_mode) noexcept;

// yor_request_info_get reads them back; each out may be NULL. The texts
// point into |info| (NULL when missing). 0, or -1 when the parameter text is
// missing or does not hold four numbers.
int yor_request_info_get(zaric_info *info, const char **name, int *content_type, int *protocol,
                         const char **prot_cmd, int *action, int *reply_mode) noexcept;

// ---------------------------------------------------------------------------
// Client side

// yor_init_request opens a session from |client| to |server| (automatic comm
// choice) and sends the request with |request|, which stays the caller's.
// NULL when no session could be opened ("Unable to make session"). When the
// request could not be built or sent, the session's end is scheduled and the
// session is still returned.
ZaricSession *yor_init_request(ZaricEntity *client, ZaricEntity *server,
                               zaric_info *request) noexcept;

// yor_push_data appends |size| bytes of |data| to the session's input
// buffer, whole or not at all, and schedules the flow processing. |data|
// NULL pushes the end of the input (whatever |size|). 0 (also for a size of
// 0 or less, which does nothing); -1 when the bytes do not fit, when they
// would take the input to offset 0x40000000, after the end was pushed, or
// for a session without client state.
int yor_push_data(ZaricSession *session, const void *data, int size) noexcept;

// yor_drop sends the drop datagram and ends the session. 0, or -1 when the
// drop could not be sent (the session is ended all the same).
int yor_drop(ZaricSession *session) noexcept;

// zaric_session_does_not_need_peer marks |session| as not needing its peer
// (ZARIC_SESS_NO_PEER, once): the session no longer keeps its comm, and it
// survives the comm's loss or the peer's end on the entity's void comm,
// where it still delivers what it holds.
void zaric_session_does_not_need_peer(ZaricSession *session) noexcept;

// The hooks of the client entity type.
int yor_client_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept;
int yor_client_session_creator(ZaricSession *session) noexcept;
void yor_client_session_deletor(ZaricSession *session) noexcept;
void yor_client_signal_hook(ZaricSession *session, int signal, void *data) noexcept;

// ---------------------------------------------------------------------------
// Server side

// The server session's state (ZaricSession::etype_state). The library fills
// it from the request and the client's flow-control reports; the server
// application's own senders of 0x204, 0x208, 0x302, 0x206 and 0x301 add to
// the sent counters and set reply_sent.
struct YorServerState {
  int allow_send_to_source;  // the request's "allow_send_to_source" is "true"
  int allow_dual_direction;  // its "allow_dual_direction_flow" is "true"
  // The client's announced window and buffer sizes, from its request; a
  // word above INT32_MAX counts as INT32_MAX. A request without the source
  // buffer size announces none (0): nothing may go toward the source.
  int32_t window;
  int32_t dest_size;
  int32_t source_size;
  uint32_t dest_sent;        // bytes sent toward the destination (0x204)
  uint32_t source_sent;      // bytes sent toward the source (0x208)
  uint32_t dest_consumed;    // the client's consumed offsets, from its reports
  uint32_t source_consumed;
  int dest_threshold;  // the window check calls the handlers once the free
  int source_threshold;  // room in either direction reaches its threshold
  int reply_sent;
  int eof_received;  // the client's 0x206 arrived
  // The request arrived: until then the client has announced no window,
  // and the window check asks no handler.
  int request_received;
};

// yor_server_dest_space and yor_server_source_space return the free room at
// the client, buffer size - (sent - consumed), the outstanding bytes taken as
// the distance of the two 32-bit words (they wrap past 4 GiB), clamped to
// the int range (negative when the server sent beyond the window), and
// store the buffer size through |out_size| when it is not NULL. 0 for a
// session without server state.
int yor_server_dest_space(ZaricSession *session, int *out_size) noexcept;
int yor_server_source_space(ZaricSession *session, int *out_size) noexcept;

// yor_server_set_dest_threshold and yor_server_set_source_threshold: a
// |value| greater than 0 sets the threshold to the smaller of it and the
// buffer size. Both return the threshold (0 without server state).
int yor_server_set_dest_threshold(ZaricSession *session, int value) noexcept;
int yor_server_set_source_threshold(ZaricSession *session, int value) noexcept;

// The hooks of the server entity type. The demultiplexer passes an empty
// 0x204 to no one: only the client's end of stream reaches the data handler
// without bytes.
int yor_server_demultiplex_datagram(ZaricSession *session, ZaricDatagram *dg) noexcept;
int yor_server_session_creator(ZaricSession *session) noexcept;
void yor_server_session_deletor(ZaricSession *session) noexcept;
void yor_server_signal_hook(ZaricSession *session, int signal, void *data) noexcept;

#endif  // ZARIC_PROTOCOLS_YOR_YOR_PROTOCOL_H
