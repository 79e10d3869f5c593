// What both handshakes ask of the policy and of each other, besides the
// names: the address exchange that older peers run, the methods a side
// allows (and the one a client picks), and the check that lets a peer on
// this host use a marked service without authentication.
//
// Method lists handed to the handshakes are arrays of plain strings
// (copies, each at most 256 characters, with a NULL after the last, also
// when there are none) freed with vix_free_name_array;
// only methods the context has registered are ever in them, never
// "local_ipcheck".
//
// A peer names its own addresses in the exchange, and the names then choose
// policy rows and key records. A peer whose socket address is not local
// cannot claim a loopback address or one of this host's: those are dropped
// from its list (with a debug line), and when nothing is left the socket
// address stands alone. Nor can it claim one of this host's names as its
// VIX name: the server's policy query then knows it by its socket address.
#ifndef ZARIC_SECURECHANNEL_HANDSHAKE_VIX_SELECT_H
#define ZARIC_SECURECHANNEL_HANDSHAKE_VIX_SELECT_H

#include <cstdint>

#include "platform/loop/ktasync.h"
#include "securechannel/handshake/vix_ctx.h"

// The code every failure of the address exchange records.
enum : int { VIX_EXCHANGE_NAMES_ERROR = 144 };

// exchange_names runs the address exchange and then resumes the calling
// handler in |return_state|. At version 0x1FFFFFFF or below nothing is
// exchanged: the socket's peer address becomes the peer record's only
// address and the caller's handler runs at once in |return_state|. Else a
// handler is pushed (its frame's opaque is |opaque|) that sends the own
// address list (from above 0x30000002 a u32 byte length and the addresses,
// else the first address as one u32), reads the peer's (a byte length of 4
// to 4099, read down to a multiple of 4; or one address for older peers),
// stores it on the connection's peer record (KtConn::vix_peer, which may
// move) and pops. Returns the handler result: 1 to go on, -1 on error
// (code 144 recorded with its text).
int exchange_names(KtConn *conn, int return_state, void *opaque) noexcept;
int exchange_names_plain(KtConn *conn, int return_state) noexcept;

// policy_query gives the methods a server offers to the peer named |dst|
// (inbound; |port| in network order; the name converted by the context's
// hooks first): 0 with |*out_count| (possibly 0) and |*out_names|, or -1.
// When |conn|'s peer is not local (ktasync_islocal), a |dst| that names this
// host ("local_vix_name", a loopback or own address, the own VIX name, a
// name of the policy's group "ME") is replaced by the peer's socket address.
int policy_query(vix_env *vix, KtConn *conn, const char *src, const char *dst, uint16_t port,
                 const char *service, int *out_count, char ***out_names) noexcept;

// policy_query_by_address is the same for an older peer, asked once per
// address of |peer| (make_policy_queries, inbound).
int policy_query_by_address(vix_env *vix, const char *src, const KtPeer *peer, uint16_t port,
                            const char *service, int *out_count, char ***out_names) noexcept;

// policy_choose picks the client's method among the |count| |offered|
// names: the first of the client's own allowed methods (outbound, in the
// policy's order) that was offered. Returns the handler table's name of it
// (it lives with the context), or NULL.
const char *policy_choose(vix_env *vix, KtConn *conn, const char *src, const char *dst,
                          uint16_t port, const char *service, int count,
                          char *const *offered) noexcept;

// policy_choose_by_address is the same for an older server, with the
// server's addresses as destinations (make_policy_queries, outbound).
const char *policy_choose_by_address(vix_env *vix, const char *src, const KtPeer *peer,
                                     uint16_t port, const char *service, int count,
                                     char *const *offered) noexcept;

// make_policy_queries asks |policy| once per address of |peer| in order,
// the address's dotted text as destination (|direction| 0 inbound, 1
// outbound; |port| in network order, as the callers hold it): the first
// answer that is not the single method "deny" is returned (a query result
// of 2 fails at once). 0 with the policy's method list (pm_methods_free),
// or -1 ("make_policy_queries: could not answer policy query").
int make_policy_queries(PM_policy *policy, const char *src, const KtPeer *peer, int direction,
                        const char *service, uint16_t port, int *out_count,
                        PM_method ***out_methods) noexcept;

// filter_method_array keeps, in order and at the front, the methods the
// context registered, other than "local_ipcheck"; the others are freed
// ("filter_method_array: auth method %s not initialized, remove it from
// query result.") and their slots cleared. Returns the new count.
int filter_method_array(vix_env *vix, PM_method **methods, int count) noexcept;

// build_methods_array makes one method record per name: 0 with the array
// (pm_methods_free), or -1.
int build_methods_array(int count, char *const *names, PM_method ***out_methods) noexcept;

// call_handlers_list converts |dst| through the context's hooks into |out|
// (|out_len| bytes); "local_vix_name" and a name no hook converts are used
// unchanged. 0, or -1 when a hook reports a fatal error.
int call_handlers_list(vix_env *vix, KtConn *conn, const char *src, const char *dst, char *out,
                       int out_len) noexcept;

// ktd_localservice: 1 when the peer is on this host (ktasync_islocal) and
// the service allows "local_ipcheck" for it; 0 to authenticate as usual
// (always for a remote peer, without a query); -1 on error. |port| is in
// network order; |side| 0 server, 1 client.
int ktd_localservice(vix_env *vix, KtConn *conn, uint16_t port, const char *service,
                     int side) noexcept;

#endif  // ZARIC_SECURECHANNEL_HANDSHAKE_VIX_SELECT_H
