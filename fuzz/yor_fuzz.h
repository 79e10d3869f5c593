// What the content-inspection fuzz targets share: the quiet environment, a
// comm over one end of a socket pair that the target's entity takes as
// accepted, a turn of the loop on the test clock, the count of live
// sessions kept by the entity's creator and deletor hooks, and the readers
// of the operations' lengths and words.
#ifndef ZARIC_FUZZ_YOR_FUZZ_H
#define ZARIC_FUZZ_YOR_FUZZ_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "platform/base/cursor.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"
#include "tests/support/manual_clock.h"

namespace zaric_fuzz {

// The input's session: NULL once its deletor ran, and how many sessions
// live. A target's record of one input derives from it.
struct SessionTally {
  ZaricSession *session = nullptr;
  int live_sessions = 0;
};

// The tally of the input being run; the target points it at its record.
inline SessionTally *g_tally = nullptr;

// TallyCreate and TallyDelete are the entity's session creator and deletor.
inline int TallyCreate(ZaricSession *session) {
  g_tally->session = session;
  ++g_tally->live_sessions;
  return 0;
}

inline void TallyDelete(ZaricSession *) {
  g_tally->session = nullptr;
  --g_tally->live_sessions;
}

// QuietEnv makes the SDK environment with debug and error output silenced;
// it aborts when there is none.
inline ZaricEnv *QuietEnv() {
  Quiet();
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  Check(env != nullptr, "no environment");
  return env;
}

// PairComm opens a socket pair and gives its first end, non-blocking, to
// |entity| (started as a server without a port) as an accepted, connected
// comm. |send_buffer| > 0 sets that end's SO_SNDBUF, so that its output
// fills up. The other end goes to |*peer|, which the target closes.
inline ZaricComm *PairComm(ZaricEnv *env, ZaricEntity *entity, int send_buffer, int *peer) {
  int sv[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  if (send_buffer > 0) {
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  KtConn *conn = ktasync_do_new_conn(sv[0], 1, env->t_env);
  Check(conn != nullptr, "no connection");
  ZaricComm *comm = zaric_get_comm(entity, nullptr, ZARIC_COMM_TCP, 1, conn, 0);
  Check(comm != nullptr, "no comm");
  zaric_comm_connected(comm);
  *peer = sv[1];
  return comm;
}

// LoopTurn moves |clock| on by a millisecond and runs one pass of |env|'s loop,
// so that whatever is scheduled by then runs.
inline void LoopTurn(zaric_test::ManualClock *clock, ZaricEnv *env) {
  clock->Advance(1);
  zaric::T_event_run_once(env->t_env, 0);
}

// SetupBytes reads the input's two set-up bytes, the options and the
// handler call that misbehaves; 0 for each the input lacks.
inline void SetupBytes(zaric::Cursor *in, uint8_t *options, uint8_t *at) {
  *options = 0;
  *at = 0;
  in->get_u8(options);
  in->get_u8(at);
}

// Length16 and Word read an operation's big-endian 16- or 32-bit value; 0
// where the input ended.
inline uint32_t Length16(zaric::Cursor *in) {
  uint16_t length = 0;
  in->get_u16(&length);
  return length;
}

inline uint32_t Word(zaric::Cursor *in) {
  uint32_t word = 0;
  in->get_u32(&word);
  return word;
}

}  // namespace zaric_fuzz

#endif  // ZARIC_FUZZ_YOR_FUZZ_H
