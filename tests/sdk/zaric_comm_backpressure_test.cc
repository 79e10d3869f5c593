// An accepted comm whose peer sends requests and does not read the answers:
// it stops reading once its queued output passes the connection's maximum,
// and every answer still arrives once the peer reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "sdk/internal.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_session.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::DgBytes;
using zaric_test::RawDg;
using zaric_test::RawPeer;

int NoDemux(ZaricSession *, ZaricDatagram *) {
  return 0;
}

const ZaricEntityType kServerType = {
    0x41,    "tbp_srv", NoDemux, nullptr, nullptr, nullptr,
    nullptr, nullptr,   nullptr, nullptr, nullptr,
};

// The bytes |comm| holds for its peer: unsent output and queued datagrams.
size_t QueuedWireBytes(const ZaricComm *comm, const KtConn *conn) {
  size_t n = conn->out_len - conn->out_sent;
  for (const ZaricDgEntry *e = comm->send_queue.first; e != nullptr; e = e->next) {
    n += 12 + static_cast<size_t>(e->dg.used);
  }
  return n;
}

// Small enough that a few hundred answers pass it.
constexpr int kMaxBuffer = 0x4000;
constexpr int kRequests = 3000;

TEST(CommBackpressure, AcceptedCommHoldsInputWhileOutputWaits) {
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  int port = zaric_test::FreeLoopbackPort();
  ZaricEntity *server = zaric_init_entity(
      env, &kServerType, ZARIC_SERVER_IP, htonl(INADDR_LOOPBACK), ZARIC_SERVER_PORT,
      static_cast<int>(htons(static_cast<uint16_t>(port))), ZARIC_CONN_BUF_SIZE, kMaxBuffer, 0);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(zaric_start_server(server), 0);

  // Small socket buffers on both ends: the kernel takes few answers off the
  // server.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  RawPeer peer(env->t_env);
  peer.Adopt(fd);
  ASSERT_TRUE(peer.Send(DgBytes(1, 1)));  // CREATE_SESSION
  RawDg dg;
  ASSERT_TRUE(peer.NextOfType(5, &dg));  // ESTABLISHED
  ASSERT_EQ(hash_count(server->comms), 1);
  HashIter *it = hash_iter_create(server->comms);
  auto *comm = static_cast<ZaricComm *>(hash_iter_value(it));
  free(it);
  ZaricTcpConn *tcp = zaric::comm_tcp(comm);
  ASSERT_NE(tcp, nullptr);
  KtConn *conn = tcp->conn;
  setsockopt(conn->id, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  // Version requests, without reading, as long as the server takes them.
  const std::string request = DgBytes(DGTYPE_RPC_VERSION_REQUEST, 1);
  const size_t bound = kMaxBuffer + 1024;  // one answer past the maximum
  size_t most = 0;
  int sent = 0;
  for (int idle = 0; sent < kRequests && idle < 200;) {
    if (send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      ++sent;
      idle = 0;
    } else {
      ++idle;
    }
    zaric::T_event_run_once(env->t_env, 0);
    most = std::max(most, QueuedWireBytes(comm, conn));
  }
  EXPECT_LE(most, bound);
  EXPECT_EQ(conn->in_state, KTASYNC_IN_SUSPENDED);

  // Read, and send the rest meanwhile: every request is answered, and once
  // the output has gone the comm reads again.
  for (; sent < kRequests; ++sent) {
    ASSERT_TRUE(peer.Send(request));
  }
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(peer.Next(&dg));
    ASSERT_EQ(dg.type, DGTYPE_RPC_VERSION_REPLY);
  }
  EXPECT_TRUE(peer.Quiet());
  EXPECT_NE(conn->in_state, KTASYNC_IN_SUSPENDED);
  EXPECT_EQ(comm->send_queue.count, 0);
  zaric_test::DestroyEntitiesAndEnv(env, {server});
}

}  // namespace
