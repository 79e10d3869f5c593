#include "tools/oxa_sender/oxa_sdk_sender.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/loop/event.h"
#include "protocols/client/zaric_client.h"
#include "sdk/oxa/oxa_server.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_demux.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_session.h"
#include "tools/oxa_sender/oxa_client.h"
#include "tools/oxa_sender/oxa_demo.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace oxa_test {
namespace {

constexpr char kUsage[] =
    "Usage: oxa_sender --sdk AUTH_PORT [IPv4 address] [--cert <file>] [--vix-name <name>]\n"
    "                  [-v <key path> <value>]...\n";

// A session that hears nothing it waits for within this time ends with
// SESSION_TIMEOUT, so that the sender never hangs on a silent server. It
// covers the authenticated connect too: the timer runs from the session's
// creation, before the handshake.
constexpr int kSessionTimeoutMs = 30000;

// What the one session of the run has seen so far.
struct SdkRun {
  ZaricEnv *env = nullptr;
  std::string ip;
  int port = 0;  // the authenticated port, host order
  std::vector<uint8_t> echo;
  bool echo_ok = false;
  bool version_ok = false;
  bool ended = false;
  int status = 1;
};

// The process runs one session; its hooks find the run here.
SdkRun *g_run = nullptr;

// The demultiplexer of the sender's entity type: the answers of the
// log-record protocol. Only the echo answer is expected.
int ClientDemux(ZaricSession *session, ZaricDatagram *dg) {
  if (g_run == nullptr || zaric::dg_type(dg) != kEchoReply) {
    return 0;
  }
  std::span<const uint8_t> got(dg->data, static_cast<size_t>(dg->used));
  if (got.size() != g_run->echo.size() ||
      (!got.empty() && memcmp(got.data(), g_run->echo.data(), got.size()) != 0)) {
    printf("sender: the echo came back as %s\n", ToHex(got).c_str());
    zaric_end_session(session);
    return 0;
  }
  g_run->echo_ok = true;
  printf("sender: echo 0xb04 came back with the same %zu bytes\n", got.size());
  return 0;
}

// The version answer comes last: the session ends with it.
int VersionAnswer(ZaricSession *session, ZaricDatagram *dg, void *) {
  if (dg == nullptr || g_run == nullptr) {
    return 0;  // the session is going away
  }
  InDg in;
  in.type = zaric::dg_type(dg);
  in.payload.assign(dg->data, dg->data + dg->used);
  VersionReply v;
  if (!ParseVersion(in, &v)) {
    printf("sender: the version answer (0x10b) does not read as \"dddss\"\n");
  } else {
    g_run->version_ok = true;
    printf("sender: version %u patch %u build %u product \"%s\" text \"%s\"\n", v.version, v.patch,
           v.build, v.product.c_str(), v.text.c_str());
  }
  zaric_end_session(session);
  return 0;
}

int SessionEstablished(ZaricSession *session) {
  if (g_run == nullptr) {
    return -1;
  }
  uint16_t local_port = 0;
  zaric_get_address(session, 0, nullptr, nullptr, &local_port);
  printf("sender: connected to %s:%d from port %d\n", g_run->ip.c_str(), g_run->port,
         ntohs(local_port));
  printf("sender: session %u ESTABLISHED\n", session->id);

  if (zaric_rpc_wait_for_dg(session, kVersionReply, VersionAnswer, nullptr) != 0) {
    printf("sender: cannot wait for the version answer\n");
    zaric_end_session(session);
    return 0;
  }
  SenderDatagrams dgs = MakeSenderDatagrams(session->id);
  g_run->echo.assign(dgs.echo->payload().begin(), dgs.echo->payload().end());
  for (auto &dg : dgs.in_order) {
    if (zaric_send_datagram(session, dg->dg()) != 0) {
      printf("sender: cannot send: %s\n", zaric_error_text(zaric::sdk_errno()));
      zaric_end_session(session);
      return 0;
    }
  }
  printf("%s\n", kSenderSentLine);
  return 0;
}

void SessionEnded(ZaricSession *session) {
  if (g_run == nullptr || g_run->ended) {
    return;
  }
  g_run->ended = true;
  int reason = session->end_reason;
  if (reason == END_BY_APPLICATION && g_run->echo_ok && g_run->version_ok) {
    printf("sender: END sent\n");
    g_run->status = 0;
  } else {
    printf("sender: session %u ended with %s\n", session->id,
           zaric_session_end_reason_name(reason));
    // The comm keeps what the secure channel recorded when it refused the
    // connection; the session is still on its comm while its deletors run.
    const ZaricComm *comm = session->comm;
    if (comm != nullptr && comm->auth_error_code != 0) {
      printf("sender: authentication failed with code %d: %s\n", comm->auth_error_code,
             comm->auth_error_text != nullptr ? comm->auth_error_text : "(no text)");
    }
  }
  // Nothing more to wait for: main destroys the entities, which ends the
  // comm, and runs the loop out.
  T_event_abort(g_run->env->t_env);
}

const int kClientAttrs[] = {-1};

const ZaricEntityType kSenderType = {
    0x0A,         // datagram types 0xA00 .. 0xBFF: the server's answers too
    "oxa",        // the service of its authenticated connections
    ClientDemux,  // demux
    nullptr,      // session creator
    nullptr,      // session deletor
    nullptr,      // signal hook
    nullptr,      // generic session creator
    nullptr,      // generic session deletor
    nullptr,      // end hook
    nullptr,      // established hook
    kClientAttrs,
};

// The sender's identity options, taken out of argv before zaric_init reads
// it: NULL when not given.
struct IdentityOptions {
  const char *cert_file = nullptr;
  const char *vix_name = nullptr;
};

// TakeIdentityOptions moves "--cert <file>" and "--vix-name <name>" out of
// |argv| (shortening |*argc|, keeping the order of the rest): false when one
// lacks its value.
bool TakeIdentityOptions(int *argc, char **argv, IdentityOptions *out) {
  int kept = 0;
  for (int i = 0; i < *argc; ++i) {
    const char **slot = nullptr;
    if (strcmp(argv[i], "--cert") == 0) {
      slot = &out->cert_file;
    } else if (strcmp(argv[i], "--vix-name") == 0) {
      slot = &out->vix_name;
    }
    if (slot == nullptr) {
      argv[kept++] = argv[i];
      continue;
    }
    if (i + 1 >= *argc) {
      return false;
    }
    *slot = argv[++i];
  }
  argv[kept] = nullptr;
  *argc = kept;
  return true;
}

// Release frees what RunSdkSender built, entities before their environment;
// NULLs are passed over.
void Release(ZaricEnv *env, ZaricEntity *client, ZaricEntity *server) {
  zaric_destroy_entity(client);
  zaric_destroy_entity(server);
  if (env != nullptr) {
    // Destroying the entities ended their connections; a connection is
    // freed on the loop's next pass.
    zaric_mainloop(env);
  }
  zaric_env_destroy(env);
}

}  // namespace

int RunSdkSender(int argc, char **argv) {
  IdentityOptions identity;
  if (!TakeIdentityOptions(&argc, argv, &identity)) {
    fputs(kUsage, stderr);
    return 1;
  }
  // A certificate file (relative to the SDK directory unless absolute) with
  // a VIX name and no password is opened with the internal-CA password of
  // that name; the configuration keys "zaric_sslca_file" and
  // "zaric_vix_name" override both.
  ZaricEnv *env = zaric_init(ZARIC_CONFIG_ARGV, &argc, argv, ZARIC_SSLCA_FILE, identity.cert_file,
                             ZARIC_VIX_NAME, identity.vix_name, ZARIC_END_OF_LIST);
  if (env == nullptr) {
    fprintf(stderr, "sender: zaric_init failed: %s\n", zaric_error_text(zaric::sdk_errno()));
    return 1;
  }
  // Checked only now: zaric_init has taken the -v options out of argv.
  int port = argc >= 3 ? atoi(argv[2]) : 0;
  const char *ip = argc == 4 ? argv[3] : "127.0.0.1";
  in_addr addr = {};
  if (argc < 3 || argc > 4 || port <= 0 || port > 65535 || inet_pton(AF_INET, ip, &addr) != 1) {
    fputs(kUsage, stderr);
    zaric_env_destroy(env);
    return 1;
  }

  SdkRun run;
  run.env = env;
  run.ip = ip;
  run.port = port;
  g_run = &run;

  ZaricEntity *client = zaric_init_entity(env, &kSenderType, ZARIC_ENTITY_NAME, "oxa_sender",
                                          ZARIC_SESSION_ESTABLISHED_HANDLER, SessionEstablished,
                                          ZARIC_SESSION_DELETOR_HANDLER, SessionEnded, 0);
  ZaricEntity *server = zaric_init_entity(
      env, oxa_server_entity_type, ZARIC_ENTITY_NAME, "oxa_server", ZARIC_SERVER_IP, addr.s_addr,
      ZARIC_SERVER_AUTH_PORT, static_cast<int>(htons(static_cast<uint16_t>(port))), 0);
  if (client == nullptr || server == nullptr) {
    fprintf(stderr, "sender: zaric_init_entity failed: %s\n", zaric_error_text(zaric::sdk_errno()));
    Release(env, client, server);
    g_run = nullptr;
    return 1;
  }
  // The peer's own keys may have moved its address or port.
  run.port = ntohs(server->auth_port);
  char text[INET_ADDRSTRLEN] = "";
  in_addr peer_addr = {server->ip};
  if (inet_ntop(AF_INET, &peer_addr, text, sizeof text) != nullptr) {
    run.ip = text;
  }

  ZaricSession *session = zaric_new_session(client, server, ZARIC_COMM_AUTH);
  if (session == nullptr) {
    fprintf(stderr, "sender: cannot open a session to %s:%d: %s\n", run.ip.c_str(), run.port,
            zaric_error_text(zaric::sdk_errno()));
    Release(env, client, server);
    g_run = nullptr;
    return 1;
  }
  printf("sender: session %u opened to %s:%d\n", session->id, run.ip.c_str(), run.port);
  session->timeout = kSessionTimeoutMs;
  zaric_reschedule_timeout(session);

  zaric_mainloop(env);
  Release(env, client, server);
  g_run = nullptr;
  return run.status;
}

}  // namespace oxa_test
