// What the secure channel's pair tests share: a loopback connection whose
// two ends each run a method under a stand-in for the handshake. The
// stand-in starts the method as the handshake does (its state 0), and the
// pair's ends come from one accepted loopback connection.
#ifndef ZARIC_TESTS_SECURECHANNEL_HANDSHAKE_PAIR_H
#define ZARIC_TESTS_SECURECHANNEL_HANDSHAKE_PAIR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/loop/ktasync.h"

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

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SECURECHANNEL_HANDSHAKE_PAIR_H
