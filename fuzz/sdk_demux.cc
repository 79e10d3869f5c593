// Raw bytes from a fake peer through the header reader and the
// demultiplexer of one passive comm of a server entity of a test protocol.
// The input is the byte stream the peer writes on the connection; the end of
// the input is the end of the peer's stream.
//
// What it checks beyond clean memory use (a malloc larger than libFuzzer's
// limit counts as a failure, so an announced fragment total may not be
// allocated): the protocol demultiplexer only sees datagrams of its own
// types; what the comm writes back is a sequence of whole datagrams of
// version 1.1; once the peer's stream has ended the comm is gone, and with
// it every session that was created (each creator matched by a deletor).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_demux.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/support/manual_clock.h"

namespace {

constexpr int kTypeId = 0x21;  // owns 0x2000..0x21FF

using zaric_fuzz::Check;

int g_live_sessions = 0;

int Creator(ZaricSession *) {
  ++g_live_sessions;
  return 0;
}
void Deletor(ZaricSession *) {
  --g_live_sessions;
}
// The protocol reads a string from what it gets and lets the first payload
// byte choose its answer, so that every ending of a session is reached.
int Demux(ZaricSession *session, ZaricDatagram *dg) {
  Check(zaric::type_fits_entity_type(zaric::dg_type(dg), kTypeId),
        "a datagram of another protocol reached the demultiplexer");
  Check(dg->used >= 0 && (dg->used == 0 || dg->data != nullptr), "payload without bytes");
  const char *text = nullptr;
  dg_scanf(dg, "s", &text);
  if (dg->used == 0) {
    return 0;
  }
  switch (dg->data[0] % 5) {
    case 0:
      return 0;
    case 1: {
      uint8_t buffer[64];
      ZaricDatagram reply;
      dg_init(&reply, session, zaric::dg_type(dg) ^ 0x100, buffer, sizeof buffer);
      dg_printf(&reply, "d", dg->used);
      zaric_send_datagram(session, &reply);
      return 0;
    }
    case 2:
      return 1;
    case 3:
      return -1;
    default:
      return 7;
  }
}

const ZaricEntityType kType = {
    kTypeId, "fuzz", Demux, Creator, Deletor, nullptr, Creator, Deletor, nullptr, nullptr, nullptr,
};

struct World {
  // Installed before the environment exists, so that its timers run on it.
  zaric_test::ManualClock clock{1000000.0};
  ZaricEnv *env = nullptr;
  ZaricEntity *entity = nullptr;
};

World *Setup() {
  static World world;
  if (world.env == nullptr) {
    world.env = zaric_init(ZARIC_END_OF_LIST);
    Check(world.env != nullptr, "no environment");
    world.entity = zaric_init_entity(world.env, &kType, 0);
    Check(world.entity != nullptr, "no entity");
    // A server with no port: running, so that it takes passive comms, with
    // no listener.
    Check(zaric_start_server(world.entity) == 0, "server did not start");
  }
  return &world;
}

// Reads what the comm wrote; returns false once the comm's end closed.
bool Drain(int fd, std::string *out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

void CheckReplies(const std::string &bytes) {
  size_t at = 0;
  while (bytes.size() - at >= 12) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    uint32_t total = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    Check(total >= 12 && total - 12 <= 0x10000, "a reply with a bad length");
    Check(b(4) == 1 && b(5) == 1, "a reply of another version");
    if (bytes.size() - at < total) {
      break;
    }
    at += total;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World *world = Setup();
  ktd_env *loop = world->env->t_env;
  int sv[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  KtConn *conn = ktasync_do_new_conn(sv[0], 1, loop);
  Check(conn != nullptr, "no connection");
  ZaricComm *comm = zaric_get_comm(world->entity, nullptr, ZARIC_COMM_TCP, 1, conn, 0);
  Check(comm != nullptr, "no comm");
  zaric_comm_connected(comm);

  std::string replies;
  size_t sent = 0;
  bool open = true;
  bool shut = false;
  for (int pass = 0; pass < 20000; ++pass) {
    if (sent < size) {
      ssize_t n = send(sv[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sent = size;  // the comm's end is gone
      }
    }
    if (sent == size && !shut) {
      shutdown(sv[1], SHUT_WR);
      shut = true;
    }
    world->clock.Advance(1);
    zaric::T_event_run_once(loop, 0);
    open = Drain(sv[1], &replies);
    if (shut && !open && hash_count(world->entity->comms) == 0) {
      break;
    }
  }
  Check(!open && hash_count(world->entity->comms) == 0, "the comm outlived its peer's stream");
  // Let the connection's deferred end run.
  for (int i = 0; i < 3; ++i) {
    world->clock.Advance(1);
    zaric::T_event_run_once(loop, 0);
  }
  Check(g_live_sessions == 0, "a session outlived its comm");
  CheckReplies(replies);
  close(sv[1]);
  return 0;
}
