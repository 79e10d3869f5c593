// The SDK's own seams: what the SDK's files share with one another, with the
// secure channel (the SDK's declared link cycle) and with the tests,
// benchmarks and fuzz targets that drive the SDK from inside. No protocol
// library or application includes this header: what they may use lives in
// the public headers (sdk/zaric_*.h).
//
// Everything here runs on the thread of the environment's event loop, except
// where a comment says otherwise.
#ifndef ZARIC_SDK_INTERNAL_H
#define ZARIC_SDK_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include "platform/base/kt_string.h"
#include "sdk/zaric_comm.h"

struct ZaricEntity;
struct ZaricSession;
struct ktd_env;
struct vix_env;
struct vix_id;
class ktKeyHolder;

namespace zaric {

// ---------------------------------------------------------------------------
// Start-up

// process_init runs the process-wide start-up once, in a fixed order: the
// ASN.1 modules, then the random generator as OpenSSL's random method. It is
// idempotent and safe from any thread; zaric_init calls it first.
void process_init() noexcept;

// default_event_env is the event environment of ZARIC_EVENT_ENV NULL: the
// platform's process-wide default, on which the SDK takes one reference at
// its first need and never drops it. NULL when the process-wide lock fails.
// Safe from any thread.
ktd_env *default_event_env() noexcept;

// The steps that both revisions' zaric_init and zaric_env_destroy take alike
// (zaric_init.cc, zaric_env_oldrev.cc); where the two differ, each keeps its
// own step. Each reader takes its attribute's values from |args|; the ones
// that return bool return false, with the message written, when zaric_init
// must fail.

// The attribute values that both revisions read alike; each revision's own
// record of the attribute list derives from it.
struct InitAttributes {
  const char *vix_name = nullptr;
  const char *cert_file = nullptr;
  const char *password = nullptr;
  ktKeyHolder *keyholder = nullptr;
  const unsigned char *cert_buf = nullptr;
  int cert_len = 0;
  bool cert_buf_seen = false;
  vix_env *venv = nullptr;
  bool mt = false;
};

// A revision's reader of the attributes it reads its own way (|attrs| is
// its own record), the message of an unknown attribute among them.
using OwnAttributeReader = bool (*)(ZaricEnv *env, InitAttributes *attrs, int attr,
                                    va_list *args) noexcept;

// read_attribute_list reads the attribute list that starts with |attr|
// into |env| and |attrs|, the attributes both revisions read alike here and
// the others through |own|. Nothing past a failing attribute is read.
bool read_attribute_list(ZaricEnv *env, InitAttributes *attrs, int attr, va_list args,
                         OwnAttributeReader own) noexcept;

// init_ignored writes the message of an attribute given more than once.
void init_ignored(const char *attr) noexcept;
// read_first_copy: the first text that is not NULL is copied into |*slot|;
// false when the copy fails (|what| names the copy in the message).
bool read_first_copy(va_list *args, char **slot, const char *attr, const char *what) noexcept;
// apply_path_config_keys applies the keys "zaric_shared_local_path",
// "zaric_vix_policy_file" and "zaric_mt" (which sets |*mt|); false when a
// copy fails.
bool apply_path_config_keys(ZaricEnv *env, bool *mt) noexcept;
// start_env_loop sets up the sockets, the line format, the configuration
// dump, the event environment and, on the SDK's own loop, the SDK and
// temporary directories; false when one fails.
bool start_env_loop(ZaricEnv *env) noexcept;
// configure_env_mt turns multithread safety on or off, with its messages.
bool configure_env_mt(ZaricEnv *env, bool mt) noexcept;
// create_vix_id_hash makes the environment's table of identities.
bool create_vix_id_hash(ZaricEnv *env) noexcept;
// keep_default_identity puts |id| into the table as the default identity;
// frees it when that fails.
bool keep_default_identity(ZaricEnv *env, vix_id *id) noexcept;
// new_env is zaric_init around its revision's |build|: the process start-up,
// the allocation, the debug level and the version text, then |build|; the
// environment is destroyed (zaric_env_destroy) when |build| fails.
ZaricEnv *new_env(int attr, va_list args, bool (*build)(ZaricEnv *, int, va_list)) noexcept;
// destroy_env_config frees the configuration tree and the named events.
void destroy_env_config(ZaricEnv *env) noexcept;
// destroy_env_loop destroys the event environment when it is the SDK's own
// and frees the SDK directory and shared local path.
void destroy_env_loop(ZaricEnv *env) noexcept;

// ---------------------------------------------------------------------------
// Owned texts

// replace_copy replaces the owned text |*slot| with a copy of |text|, freeing
// the old one; a NULL |text| leaves NULL. Returns false when the copy fails,
// with |*slot| as it was.
inline bool replace_copy(char **slot, const char *text) noexcept {
  char *copy = nullptr;
  if (text != nullptr) {
    copy = copy_text(text);
    if (copy == nullptr) {
      return false;
    }
  }
  free(*slot);
  *slot = copy;
  return true;
}

// ---------------------------------------------------------------------------
// Comms

// Transport records of a comm by type; NULL for another type.
inline ZaricTcpConn *comm_tcp(const ZaricComm *comm) {
  return comm->type == ZARIC_COMM_TCP || comm->type == ZARIC_COMM_AUTH
             ? static_cast<ZaricTcpConn *>(comm->transport)
             : nullptr;
}
inline ZaricInternalConn *comm_internal(const ZaricComm *comm) {
  return comm->type == ZARIC_COMM_INTERNAL ? static_cast<ZaricInternalConn *>(comm->transport)
                                           : nullptr;
}

// The delayed destruction of a comm: one timer per comm, scheduled again
// (replacing the pending one) by each call. comm_schedule_destroy destroys
// |comm| after |ms| (0: at the next turn); comm_cancel_destroy removes the
// pending destruction.
void comm_schedule_destroy(ZaricComm *comm, int ms) noexcept;
void comm_cancel_destroy(ZaricComm *comm) noexcept;

// comm_forget_entity serves zaric_destroy_entity when it meets one of its
// comms whose destruction is under way further up the stack (a hook of that
// destruction destroys the entity): the comm's remaining sessions are
// destroyed now, while the entity still exists, its timers are cancelled,
// and it forgets the entity, which is freed before that destruction
// resumes.
void comm_forget_entity(ZaricComm *comm) noexcept;

// internal_cancel_delivery removes the pending delivery of |comm|'s inbound
// queue (an internal comm being destroyed).
void internal_cancel_delivery(ZaricComm *comm) noexcept;

// ---------------------------------------------------------------------------
// Sessions

// The flag bit of a session whose destruction has begun: a hook that
// destroys the session's comm meanwhile does not destroy it a second time.
constexpr int kSessionDestroying = 0x80;

// The flag bit of a session counted in its comm's ZaricComm::needing: set
// while the session is in the comm's table and needs the comm (flag 0x04 set
// or flag 0x08 clear). The count is taken back by this mark, not by the
// flags, so that it never drifts from the table whatever the flags became.
constexpr int kSessionCounted = 0x100;

// comm_count_session counts |session|, just put into |comm|'s table, when it
// needs the comm; comm_uncount_session takes it out of the count, just before
// or after it leaves the table. Both are idempotent.
void comm_count_session(ZaricComm *comm, ZaricSession *session) noexcept;
void comm_uncount_session(ZaricComm *comm, ZaricSession *session) noexcept;

// session_of returns the session |id| of |comm|, or NULL.
ZaricSession *session_of(ZaricComm *comm, uint32_t id) noexcept;

// session_timeout_cancel removes |session|'s pending inactivity timer
// (zaric_reschedule_timeout arms it); the timeout itself is left as it is.
void session_timeout_cancel(ZaricSession *session) noexcept;

// ---------------------------------------------------------------------------
// Pings and keep-alives

// The timers of a ping, as (function, record): the requester schedules
// ping_peer_timeout_timer after its request went out, or
// ping_peer_responder_timer when it could not be sent.
void ping_peer_timeout_timer(void *record);
void ping_peer_responder_timer(void *record);

// keep_alive_cancel removes |comm|'s keep-alive timer (zaric_destroy_comm).
void keep_alive_cancel(ZaricComm *comm) noexcept;

// ---------------------------------------------------------------------------
// The demultiplexer

// type_fits_entity_type tells whether datagram |type| belongs to the protocol
// of entity-type identifier |type_id|: ((type >> 8) & 0xFE) == (type_id & ~1).
inline bool type_fits_entity_type(int type, int type_id) {
  return ((type >> 8) & 0xFE) == (type_id & ~1);
}

// ---------------------------------------------------------------------------
// Named events

// event_records_live returns how many handler records of the process are
// allocated: registered, or removed and not yet freed.
int event_records_live() noexcept;

}  // namespace zaric

#endif  // ZARIC_SDK_INTERNAL_H
