// What the secure channel's pair tests share: a loopback connection whose
// two ends each run a method under a stand-in for the handshake, on an
// event loop whose clock moves only when the test moves it. The stand-in
// starts the method as the handshake does (its state 0), and the pair's
// ends come from one accepted loopback connection.
//
// A test file keeps its own side record (derived from PairSide, with what
// its stand-in records) and its own stand-in; HandshakePairTest<Side> makes
// the connections and the sides, drives them and takes them down.
#ifndef ZARIC_TESTS_SECURECHANNEL_HANDSHAKE_PAIR_H
#define ZARIC_TESTS_SECURECHANNEL_HANDSHAKE_PAIR_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "securechannel/handshake/vix_ctx.h"
#include "tests/support/manual_clock.h"

namespace zaric_test {

// LoopbackAccepted connects a plain socket to a fresh listener of
// 127.0.0.1: the connecting end in |*out_connecting|, the accepted end
// (non-blocking) as the result.
inline int LoopbackAccepted(int *out_connecting) {
  int listener = ktasync_listen(INADDR_LOOPBACK, 0, 0, 0, 1);
  EXPECT_GE(listener, 0);
  sockaddr_in sin;
  socklen_t len = sizeof sin;
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len), 0);
  int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(plain, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  int sock = ktasync_accept(listener);
  close(listener);
  EXPECT_GE(sock, 0);
  *out_connecting = plain;
  return sock;
}

// StartMethod is the stand-in's state 0: the method runs with |opaque| and
// returns to state 1 of the stand-in, as it returns to the handshake.
inline int StartMethod(KtConn *conn, KtConnHandler method, void *opaque) {
  conn->state = 1;
  if (ktasync_handler_call(conn, method, 1) != 1) {
    return -1;
  }
  ktasync_set_opaque(conn, opaque, nullptr);
  return method(conn, nullptr, 0);
}

// PairSide is one end of a pair: the method it runs under the stand-in, the
// peer record and status the handshake would hand the method, and how often
// the method returned to the stand-in (pops) and the connection ended. It
// owns |peer| and |status|.
struct PairSide {
  KtConn *conn = nullptr;
  KtConnHandler method = nullptr;
  void *method_opaque = nullptr;
  KtPeer *peer = nullptr;
  vix_conn_status *status = nullptr;
  int pops = 0;
  int ends = 0;

  PairSide() = default;
  PairSide(const PairSide &) = delete;
  PairSide &operator=(const PairSide &) = delete;
  ~PairSide() {
    free(peer);
    vix_conn_status_free(status);
  }

  bool done() const { return pops > 0 || ends > 0; }
  int code() const { return status->error_code; }
  std::string text() const { return status->error_text != nullptr ? status->error_text : ""; }
};

// PairSides holds the sides of the running test; a connection's tag is its
// side's index, which is how a stand-in finds its side.
template <typename Side>
struct PairSides {
  static std::vector<Side *> &All() {
    static std::vector<Side *> sides;
    return sides;
  }

  static Side *Of(KtConn *conn) { return All()[static_cast<size_t>(conn->tag)]; }

  // CountEnd is every side's end callback. The address exchange may have
  // moved the peer record, so the side takes the connection's.
  static void CountEnd(KtConn *conn) {
    Side *side = Of(conn);
    ++side->ends;
    side->peer = conn->vix_peer;
  }
};

// HandshakePairTest: the loop, its moved clock, and the sides of one test.
// TearDown ends what is still open and checks that every side heard its end
// exactly once.
template <typename Side>
class HandshakePairTest : public ::testing::Test {
 protected:
  using Sides = PairSides<Side>;

  void SetUp() override {
    env_ = ktd_env_init();
    ASSERT_NE(env_, nullptr);
  }

  void TearDown() override {
    for (Side *side : Sides::All()) {
      if (side->ends == 0 && !side->conn->closed) {
        ktasync_end_conn(side->conn);
      }
    }
    RunUntil([] {
      for (Side *side : Sides::All()) {
        if (side->ends == 0) {
          return false;
        }
      }
      return true;
    });
    // A TLS connection's shutdown outlives its KtConn: the loop finishes
    // it, or its timeout does once the clock has passed it.
    RunPasses(20);
    clock_.Advance(kPastShutdownMs);
    RunPasses(20);
    for (Side *side : Sides::All()) {
      EXPECT_EQ(side->ends, 1);
      delete side;
    }
    Sides::All().clear();
    for (int fd : raw_) {
      close(fd);
    }
    raw_.clear();
    ktd_env_destroy(env_);
    env_ = nullptr;
  }

  // Accept takes a loopback connection: the accepted end as a connection
  // of the loop, the connecting end as a plain socket.
  KtConn *Accept(int *out_plain) { return ktasync_new_conn(env_, LoopbackAccepted(out_plain)); }

  // Adopt makes the connected socket |sock| non-blocking and a connection
  // of the loop.
  KtConn *Adopt(int sock) {
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    return ktasync_new_conn(env_, sock);
  }

  // Conns makes both ends of one loopback connection connections of the
  // loop: the accepted end (the server's) first, then the connecting end.
  std::pair<KtConn *, KtConn *> Conns() {
    int plain = -1;
    KtConn *server = Accept(&plain);
    return {server, Adopt(plain)};
  }

  // AddSide runs |method| with |opaque| on |conn| under |stand_in|. The
  // status names the service "oxa"; the peer record is empty.
  Side *AddSide(KtConn *conn, KtConnHandler stand_in, KtConnHandler method, void *opaque) {
    auto *side = new Side;
    side->conn = conn;
    side->method = method;
    side->method_opaque = opaque;
    side->peer = KtPeer_create();
    side->status = vix_conn_status_create();
    vix_conn_status_set_service(side->status, "oxa");
    conn->vix_peer = side->peer;
    conn->vix_status = side->status;
    conn->handler = stand_in;
    conn->end_func = Sides::CountEnd;
    ktasync_set_conn_tag(conn, static_cast<int>(Sides::All().size()));
    Sides::All().push_back(side);
    return side;
  }

  // AddAddressedSide is AddSide with the peer as the handshake leaves it:
  // known by its address 127.0.0.1, or with |newer_peers_| at version
  // 0x50000000, where the method's address exchange fills the addresses.
  Side *AddAddressedSide(KtConn *conn, KtConnHandler stand_in, KtConnHandler method, void *opaque) {
    Side *side = AddSide(conn, stand_in, method, opaque);
    if (newer_peers_) {
      conn->vix_version = 0x50000000;
    } else {
      uint32_t loopback = htonl(INADDR_LOOPBACK);
      side->peer = KtPeer_set_ips(side->peer, &loopback, 1);
      conn->vix_peer = side->peer;
    }
    return side;
  }

  // Start calls the side's handler as the connection would, until it waits
  // for something (|start_calls_| calls at most).
  void Start(Side *side) {
    KtConn *conn = side->conn;
    for (int i = 0; i < start_calls_; ++i) {
      int rc = conn->handler(conn, nullptr, 0);
      if (rc != 1) {
        ktasync_end_conn(conn);
        return;
      }
      if (conn->in_req != 0 || conn->out_len != 0 || (conn->mode & KTASYNC_STAY_IDLE) != 0) {
        break;
      }
    }
    ktasync_set_events(conn);
  }

  // RunUntil runs passes of the loop until |done|. Nothing here waits for
  // the clock; the count of passes only ends a test that hangs.
  void RunUntil(const std::function<bool()> &done) {
    for (int i = 0; i < max_passes_ && !done(); ++i) {
      zaric::T_event_run_once(env_, pass_wait_ms_);
      AfterPass();
    }
  }

  // RunPasses runs |n| passes that wait for nothing: what the loop has
  // ready, and the timers that are due, run.
  void RunPasses(int n) {
    for (int i = 0; i < n; ++i) {
      zaric::T_event_run_once(env_, 0);
    }
  }

  // AfterPass runs after each pass of RunUntil (a relay of the test moves
  // its bytes there).
  virtual void AfterPass() {}

  // Beyond the TLS layer's shutdown timeout.
  static constexpr double kPastShutdownMs = 120000;

  ManualClock clock_{5000.0};
  ktd_env *env_ = nullptr;
  // Plain sockets the test holds, closed at the end.
  std::vector<int> raw_;
  // The handshake ran at version 0x50000000 (AddAddressedSide).
  bool newer_peers_ = false;
  // RunUntil's passes: how many at most, and how long each waits for
  // readiness.
  int max_passes_ = 2000;
  int pass_wait_ms_ = 20;
  // Start's calls of a side's handler at most.
  int start_calls_ = 100;
};

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SECURECHANNEL_HANDSHAKE_PAIR_H
