// Client-side session creation on a comm that cannot carry a session: the
// call gives NULL and makes no session. Built once against each revision of
// the client library (CMakeLists.txt); ZARIC_TEST_OLDREV marks the older.
//
// zaric_get_comm hands out no such comm by itself (the current revision
// replaces it, the older one replaces a condemned one), so the test links
// with --wrap of zaric_get_comm: armed, the wrapper marks the comm it
// returns with the state of the row, which the row takes off again at once.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "protocols/client/zaric_client.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

int g_mark_state = 0;            // the state the wrapper adds once, 0: none
ZaricComm *g_marked = nullptr;   // the comm it marked
std::vector<std::string> g_log;  // the session hooks that ran

int Creator(ZaricSession *) {
  g_log.emplace_back("creator");
  return 0;
}
void Deletor(ZaricSession *) {
  g_log.emplace_back("deletor");
}

const ZaricEntityType kClientType = {
    0x40,    "tclient", nullptr, Creator, Deletor, nullptr,
    Creator, Deletor,   nullptr, nullptr, nullptr,
};
const ZaricEntityType kServerType = {
    0x41,    "tserver", nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,   nullptr, nullptr, nullptr,
};

}  // namespace

// zaric_get_comm (C++ name, hence the mangled form; see CMakeLists.txt).
extern "C" {
ZaricComm *__real__Z14zaric_get_commP11ZaricEntityS0_iiPvj(ZaricEntity *local, ZaricEntity *peer,
                                                           int type, int passive, void *info,
                                                           uint32_t key);

ZaricComm *__wrap__Z14zaric_get_commP11ZaricEntityS0_iiPvj(ZaricEntity *local, ZaricEntity *peer,
                                                           int type, int passive, void *info,
                                                           uint32_t key) {
  ZaricComm *comm =
      __real__Z14zaric_get_commP11ZaricEntityS0_iiPvj(local, peer, type, passive, info, key);
  if (comm != nullptr && g_mark_state != 0) {
    comm->state |= g_mark_state;
    g_marked = comm;
    g_mark_state = 0;
  }
  return comm;
}
}

namespace {

TEST(ClientCommState, UnusableCommGivesNullAndNoSession) {
  const struct {
    const char *name;
    int state;
  } kRows[] = {
    {"closed", ZARIC_COMM_CLOSED},
#if !ZARIC_TEST_OLDREV
    // The older revision has no idle comm.
    {"idle", ZARIC_COMM_IDLE},
#endif
    {"condemned", ZARIC_COMM_CONDEMNED},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.name);
    ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env, nullptr);
    int port = zaric_test::FreeLoopbackPort();
    ZaricEntity *server = zaric_init_entity(
        env, &kServerType, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK), ZARIC_SERVER_PORT,
        static_cast<int>(htons(static_cast<uint16_t>(port))), 0);
    ZaricEntity *client = zaric_init_entity(env, &kClientType, 0);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(zaric_start_server(server), 0);
    g_log.clear();
    for (int generic : {0, 1}) {
      SCOPED_TRACE(generic != 0 ? "generic" : "plain");
      g_marked = nullptr;
      g_mark_state = row.state;
      EXPECT_EQ(zaric_new_session_e(client, server, ZARIC_COMM_RESOLVE, generic), nullptr);
      ASSERT_NE(g_marked, nullptr);
      g_marked->state &= ~row.state;
      EXPECT_EQ(hash_count(g_marked->sessions), 0);
      for (int i = 0; i < 5; ++i) {
        zaric::T_event_run_once(env->t_env, 0);
      }
      EXPECT_TRUE(g_log.empty()) << g_log.front();
    }
    // The same comm, usable again, carries a session.
    ZaricSession *session = zaric_new_session(client, server, ZARIC_COMM_RESOLVE);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->comm, g_marked);
    EXPECT_EQ(g_log, std::vector<std::string>{"creator"});
    zaric_test::DestroyEntitiesAndEnv(env, {client, server});
  }
}

}  // namespace
