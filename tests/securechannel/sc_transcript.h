// A scripted raw peer for the secure channel's handshakes: one side of a
// loopback connection is a plain socket that follows a list of steps (bytes
// it sends, bytes it must receive next, the other side's end, a move of the
// loop's clock) while the loop under test runs the real state machine on
// the other side.
//
// A test keeps one table of named rows, each with its steps, and runs every
// row through RunTranscript. Bytes are built with Be32 and StrField
// (tests/sdk/sdk_test_peer.h): a handshake "string" is the u32 length with
// its NUL, the text and the NUL.
#ifndef ZARIC_TESTS_SECURECHANNEL_SC_TRANSCRIPT_H
#define ZARIC_TESTS_SECURECHANNEL_SC_TRANSCRIPT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/event.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/manual_clock.h"

namespace zaric_test {

// One step of a transcript.
struct ScriptStep {
  enum Kind {
    kSend,       // the raw peer writes |bytes|
    kExpect,     // the next bytes the raw peer receives are exactly |bytes|
    kExpectEnd,  // the other side ends the connection, sending nothing more
    kAdvance,    // the loop's clock moves |ms| forward (a stall)
  };
  Kind kind;
  std::string bytes;
  double ms = 0;
};

inline ScriptStep Send(std::string bytes) {
  return {ScriptStep::kSend, std::move(bytes)};
}
inline ScriptStep Expect(std::string bytes) {
  return {ScriptStep::kExpect, std::move(bytes)};
}
inline ScriptStep ExpectEnd() {
  return {ScriptStep::kExpectEnd, {}};
}
inline ScriptStep AdvanceClock(double ms) {
  return {ScriptStep::kAdvance, {}, ms};
}

// Hex of |bytes| for failure messages.
inline std::string HexOf(std::string_view bytes) {
  std::string out;
  char cell[4];
  for (unsigned char c : bytes) {
    snprintf(cell, sizeof cell, "%02x ", c);
    out += cell;
  }
  return out;
}

// ConnectFrom opens a TCP connection from |source| (dotted, any port) to
// 127.0.0.1:|port|: the socket, or -1. A source of 127.0.0.2 makes a peer
// that is not local to the listener.
inline int ConnectFrom(const char *source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// RawListener: a plain listening socket on 127.0.0.1 for a raw server peer
// (the client handshake's side). Accept runs passes of the loop until the
// client under test has connected.
class RawListener {
 public:
  RawListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  RawListener(const RawListener &) = delete;
  RawListener &operator=(const RawListener &) = delete;

  int port() const { return port_; }

  // Accept returns the accepted socket (for RawPeer::Adopt), or -1 when
  // nothing connected within |max_passes| passes of |env|.
  int Accept(ktd_env *env, int max_passes = 2000) {
    for (int i = 0; i < max_passes; ++i) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        return fd;
      }
      zaric::T_event_run_once(env, i < 20 ? 0 : 1);
    }
    return -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// RunTranscript plays |steps| on |peer| (connected, the loop |env| running
// the other side). |clock| may be NULL when no step moves the clock. The
// failure names the step, what was expected and what came. |taken|, when
// given, counts the bytes of peer->pending() already matched, so that a
// test can play one connection in several parts.
inline ::testing::AssertionResult RunTranscript(ktd_env *env, RawPeer *peer, ManualClock *clock,
                                                const std::vector<ScriptStep> &steps,
                                                size_t *taken_so_far = nullptr,
                                                int max_passes = 3000) {
  size_t own_taken = 0;
  size_t &taken = taken_so_far != nullptr ? *taken_so_far : own_taken;
  auto pass = [&](int i) {
    zaric::T_event_run_once(env, i < 20 ? 0 : 1);
    peer->Pump(1);
  };
  for (size_t s = 0; s < steps.size(); ++s) {
    const ScriptStep &step = steps[s];
    switch (step.kind) {
      case ScriptStep::kSend:
        if (!peer->Send(step.bytes)) {
          return ::testing::AssertionFailure() << "step " << s << ": the send failed";
        }
        break;
      case ScriptStep::kAdvance:
        if (clock == nullptr) {
          return ::testing::AssertionFailure() << "step " << s << ": no clock to move";
        }
        // The loop takes in what was sent before the clock moves: the
        // stall starts once the other side waits.
        for (int i = 0; i < 10; ++i) {
          pass(0);
        }
        clock->Advance(step.ms);
        pass(0);
        break;
      case ScriptStep::kExpect: {
        for (int i = 0;
             i < max_passes && peer->pending().size() - taken < step.bytes.size() && !peer->eof();
             ++i) {
          pass(i);
        }
        std::string_view got = std::string_view(peer->pending()).substr(taken);
        if (got.substr(0, step.bytes.size()) != step.bytes) {
          return ::testing::AssertionFailure()
                 << "step " << s << ": expected " << HexOf(step.bytes) << "got "
                 << HexOf(got.substr(0, step.bytes.size() + 16))
                 << (peer->eof() ? "then the end" : "");
        }
        taken += step.bytes.size();
        break;
      }
      case ScriptStep::kExpectEnd: {
        for (int i = 0; i < max_passes && !peer->eof(); ++i) {
          pass(i);
        }
        std::string_view extra = std::string_view(peer->pending()).substr(taken);
        if (!peer->eof() || !extra.empty()) {
          return ::testing::AssertionFailure()
                 << "step " << s << ": expected the end, got " << HexOf(extra)
                 << (peer->eof() ? "then the end" : "and no end");
        }
        break;
      }
    }
  }
  // Whatever the other side does last (the end callback, the hand-over)
  // runs on the next passes.
  for (int i = 0; i < 5; ++i) {
    pass(0);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SECURECHANNEL_SC_TRANSCRIPT_H
