// The management add-on protocol under a hostile peer: one session of the
// add-on library's client entity, or of a server entity of its server type,
// on a comm over a socket pair, fed the peer's datagrams through the SDK's
// demultiplexer.
//
// Input: one set-up byte, then operations until the input ends.
//   byte 0  bit 0  0: a client session whose data handler is PelcAdmin's
//                  own reply reader, on a PaClient made as PelcAdmin makes
//                  one (code 1: "d" status and an assertion list); 1: a
//                  server session, whose data hook reads a command (code 1:
//                  "sss" and an assertion list)
//           bit 1  server: the hello counts as received already, so that
//                  data reaches the data hook (the plain comm carries no
//                  service, so a hello itself is always refused)
//   operations, by the low 2 bits of their first byte b:
//     0  a hello (0x1201), 1 a data datagram (0x1202), 2 another type of
//        the pair's range (0x1200 + (b >> 2)): a 16-bit big-endian length,
//        then the payload (a length past the end takes the rest)
//     3  the comm's send congestion clears (0x20002)
// Every payload is an exact heap copy, so that ASan sees a read past its
// end. Beyond clean memory: a client session keeps its add-on record until
// its deletor; a session ended by its demultiplexer takes no more
// datagrams; every session is gone once its comm is; the PaClient's reply
// list, copies and token list are freed with it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "fuzz/fuzz_util.h"
#include "fuzz/yor_fuzz.h"
#include "platform/base/cursor.h"
#include "programs/PelcAdmin/pa.h"
#include "protocols/qvd_client/qvd_assert.h"
#include "protocols/qvd_client/qvd_client.h"
#include "protocols/qvd_client/qvd_hooks.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_demux.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_oldrev.h"
#include "sdk/zaric_session.h"
#include "tests/support/manual_clock.h"

namespace {

using zaric_fuzz::Check;
using zaric_fuzz::Length16;

struct Run : zaric_fuzz::SessionTally {
  int signals = 0;
};
Run *g_run = nullptr;

struct World {
  zaric_test::ManualClock clock{2000000.0};
  ZaricEnv *env = nullptr;
  ZaricEntity *client = nullptr;
  ZaricEntity *server = nullptr;
};

// ReadList reads an assertion list at the read position; 0 or -1.
int ReadList(ZaricDatagram *dg) {
  assert_t *list = assert_t_create();
  Check(list != nullptr, "no list");
  int rc = assert_t_scan_from_dg(dg, list);
  Check(assert_t_n_elements(list) >= 0, "a list with a negative count");
  assert_t_destroy(list);
  return rc;
}

// The client's creator and deletor: the library's, counted.
int ClientCreate(ZaricSession *session) {
  int rc = qvd_client_session_creator(session);
  if (rc == 0) {
    zaric_fuzz::TallyCreate(session);
  }
  return rc;
}

void ClientDelete(ZaricSession *session) {
  Check(*zaric_session_opaque(session) != nullptr, "the add-on record went before its deletor");
  qvd_client_session_deletor(session);
  zaric_fuzz::TallyDelete(session);
}

// PelcAdmin's reply handler, behind the check that the add-on record is
// there.
int ClientData(ZaricSession *session, ZaricDatagram *dg, uint16_t code) {
  Check(*zaric_session_opaque(session) != nullptr, "data without an add-on record");
  return pa_qvd_client_dg_handler(session, dg, code);
}

// A PaClient as pa_qvd_client_exe_command fills it: copies of the command,
// the administrator's name and password and the fingerprint, a token list,
// no result yet. Its add-on client and server records stay NULL: the
// session is not opened through them.
PaClient *MakeClient() {
  auto *client = static_cast<PaClient *>(calloc(1, sizeof(PaClient)));
  Check(client != nullptr, "no PaClient");
  client->status = PA_NO_RESULT;
  client->command = strdup("addapp");
  client->name = strdup("admin");
  client->password = strdup("pw");
  client->fingerprint = strdup("A B C");
  client->tokens = assert_t_create();
  Check(client->command != nullptr && client->name != nullptr && client->password != nullptr &&
            client->fingerprint != nullptr && client->tokens != nullptr &&
            assert_t_add(client->tokens, "name", "x") == 0,
        "PaClient fields");
  return client;
}

void ClientSignal(ZaricSession *, int) { ++g_run->signals; }

// The daemon's hooks: a command read as the administration program sends it.
int ServerHello(ZaricSession *, const char *, const char *, int *status) {
  *status = 0;
  return 0;
}

int ServerData(ZaricSession *, ZaricDatagram *dg) {
  uint16_t code = 0;
  if (qvd_addon_scan_code(dg, &code) != 0 || code != 1) {
    return -1;
  }
  const char *command = nullptr;
  const char *name = nullptr;
  const char *password = nullptr;
  if (dg_scanf_next(dg, "sss", &command, &name, &password) != 0) {
    return -1;
  }
  Check(command != nullptr && name != nullptr && password != nullptr, "a NULL string field");
  return ReadList(dg);
}

void ServerSignal(ZaricSession *) { ++g_run->signals; }

World *Setup() {
  static World world;
  if (world.env == nullptr) {
    world.env = zaric_fuzz::QuietEnv();
    world.client = zaric_init_entity(
        world.env, qvd_client_entity_type(), ZARIC_SESSION_CREATOR_HANDLER, ClientCreate,
        ZARIC_SESSION_DELETOR_HANDLER, ClientDelete, QVD_HELLO_REPLY_HOOK,
        reinterpret_cast<ZaricHookFunc>(qvd_client_hello_reply_hook), QVD_DATA_HOOK,
        reinterpret_cast<ZaricHookFunc>(qvd_client_data_hook), QVD_SIGNAL_HOOK,
        reinterpret_cast<ZaricHookFunc>(qvd_signal_handler), ZARIC_SINGLE_SESSION_COMM, 0);
    world.server = zaric_init_entity(
        world.env, qvd_server_entity_type(), ZARIC_SESSION_CREATOR_HANDLER,
        zaric_fuzz::TallyCreate, ZARIC_SESSION_DELETOR_HANDLER, zaric_fuzz::TallyDelete,
        QVD_HELLO_HOOK, reinterpret_cast<ZaricHookFunc>(ServerHello), QVD_DATA_HOOK,
        reinterpret_cast<ZaricHookFunc>(ServerData), QVD_SIGNAL_HOOK,
        reinterpret_cast<ZaricHookFunc>(ServerSignal), ZARIC_SINGLE_SESSION_COMM, 0);
    Check(world.client != nullptr && world.server != nullptr, "no entities");
    // Running a server without a port lets an entity take the comm of a
    // socket pair as an accepted one.
    Check(zaric_start_server(world.client) == 0 && zaric_start_server(world.server) == 0,
          "the entities did not start");
  }
  return &world;
}

void Deliver(ZaricComm *comm, ZaricSession *session, int type, std::span<const uint8_t> bytes) {
  std::unique_ptr<uint8_t[]> payload;
  if (!bytes.empty()) {
    payload.reset(new uint8_t[bytes.size()]);
    memcpy(payload.get(), bytes.data(), bytes.size());
  }
  ZaricDatagram dg;
  dg_set_header(&dg, session, type, payload.get(), static_cast<int>(bytes.size()));
  zaric_demultiplex_datagram(comm, &dg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World *world = Setup();
  zaric::Cursor in(data, size);
  uint8_t options = 0;
  in.get_u8(&options);
  bool server_side = (options & 1) != 0;

  Run run;
  g_run = &run;
  // Owned by the input, as PelcAdmin's end of a command owns it; the
  // session holds it only as its add-on value.
  std::unique_ptr<PaClient, void (*)(PaClient *)> client(server_side ? nullptr : MakeClient(),
                                                         pa_client_free);
  zaric_fuzz::g_tally = &run;

  int peer = -1;
  ZaricEntity *entity = server_side ? world->server : world->client;
  ZaricComm *comm = zaric_fuzz::PairComm(world->env, entity, 0, &peer);
  {
    zaric::CommHold hold(comm);
    ZaricSession *session = zaric_create_session(zaric_env_next_id(world->env), comm, 0);
    Check(session != nullptr && session == run.session, "no session");
    if (server_side) {
      if ((options & 2) != 0) {
        *zaric_session_state(session) = reinterpret_cast<void *>(static_cast<intptr_t>(1));
      }
    } else {
      Check(qvd_addon_parse_attrs(session, QVD_ADDON_DG_HANDLER, ClientData,
                                  QVD_ADDON_SIGNAL_HANDLER, ClientSignal,
                                  QVD_ADDON_END_OF_LIST) == 0,
            "attributes refused");
      qvd_addon_set_opaque(session, client.get());
    }
    uint8_t op = 0;
    while (run.session != nullptr && !hold.gone() && in.get_u8(&op)) {
      session = run.session;
      bool closed = (session->flags & ZARIC_SESS_CLOSED) != 0;
      if ((op & 3) == 3) {
        zaric_comm_notify(comm, ZARIC_SIGNAL_QUEUE_EMPTY);
        continue;
      }
      int type = (op & 3) == 0   ? QVD_DG_HELLO
                 : (op & 3) == 1 ? QVD_DG_DATA
                                 : 0x1200 + (op >> 2);
      size_t length = Length16(&in);
      if (length > in.remaining()) {
        length = in.remaining();
      }
      std::span<const uint8_t> chunk;
      in.get_bytes(length, &chunk);
      Deliver(comm, session, type, chunk);
      if (closed) {
        Check(run.session == session, "a closed session was destroyed by a datagram");
      }
    }
    // What the session's end left scheduled, then the peer goes away.
    for (int i = 0; i < 3; ++i) {
      zaric_fuzz::LoopTurn(&world->clock, world->env);
    }
    close(peer);
    for (int i = 0; i < 4; ++i) {
      zaric_fuzz::LoopTurn(&world->clock, world->env);
    }
  }
  if (run.session != nullptr) {
    zaric_destroy_comm(run.session->comm);
    for (int i = 0; i < 2; ++i) {
      zaric_fuzz::LoopTurn(&world->clock, world->env);
    }
  }
  Check(run.live_sessions == 0 && run.session == nullptr, "a session outlived the input");
  g_run = nullptr;
  zaric_fuzz::g_tally = nullptr;
  return 0;
}
