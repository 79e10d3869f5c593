// Test support for the session engine: the manual clock of
// tests/support/manual_clock.h, datagram bytes as a peer writes them, a raw fake peer on a
// plain loopback socket that reads whole datagrams while the loop runs, and the end of a
// fixture's environment.
#ifndef ZARIC_TESTS_SDK_SDK_TEST_PEER_H
#define ZARIC_TESTS_SDK_SDK_TEST_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/event.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "tests/support/manual_clock.h"

namespace zaric_test {

// Big-endian field writers, as the format letters put them on the wire.
inline std::string Be16(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
inline std::string Be32(uint32_t v) {
  return Be16(static_cast<uint16_t>(v >> 16)) + Be16(static_cast<uint16_t>(v & 0xFFFF));
}
// An 's' field: the length with the NUL, the text and the NUL.
inline std::string StrField(std::string_view s) {
  return Be32(static_cast<uint32_t>(s.size() + 1)) + std::string(s) + std::string(1, '\0');
}
// A 'b' field.
inline std::string BytesField(std::string_view b) {
  return Be32(static_cast<uint32_t>(b.size())) + std::string(b);
}

// DgBytes returns a whole datagram: the 12-byte header and the payload.
inline std::string DgBytes(int type, uint32_t session, std::string_view payload = {},
                           uint8_t v0 = 1, uint8_t v1 = 1) {
  return Be32(static_cast<uint32_t>(payload.size() + 12)) +
         std::string{static_cast<char>(v0), static_cast<char>(v1)} +
         Be16(static_cast<uint16_t>(type)) + Be32(session) + std::string(payload);
}

// FragmentBytes returns a type-17 datagram carrying one piece.
inline std::string FragmentBytes(uint32_t session, int whole_type, uint32_t dg_id, uint32_t index,
                                 uint32_t count, uint32_t total, std::string_view piece) {
  return DgBytes(17, session,
                 Be16(static_cast<uint16_t>(whole_type)) + Be32(dg_id) + Be32(index) + Be32(count) +
                     Be32(total) + BytesField(piece));
}

inline uint32_t ReadBe32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// A datagram as the raw peer received it.
struct RawDg {
  int type = -1;
  uint32_t session = 0;
  uint8_t version[2] = {0, 0};
  std::string payload;
};

// RawPeer: a plain socket playing the other end of a comm. Everything it
// reads arrives while it runs passes of the loop of |env|.
class RawPeer {
 public:
  explicit RawPeer(ktd_env *env) : env_(env) {}
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;

  // Connect connects to 127.0.0.1:|port| and runs a pass so that the
  // listener accepts. False when the connect fails.
  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      return false;
    }
    // Each datagram goes out at once: with Nagle's algorithm a small write
    // behind an unacknowledged one would wait for the delayed ACK, and
    // passes that poll without waiting would miss it.
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Pump(3);
    return true;
  }

  // Adopt takes a socket the test accepted itself.
  void Adopt(int fd) {
    fd_ = fd;
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  int fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  // Send writes |bytes| whole, running passes while the socket is full so
  // that the loop reads what is already written.
  bool Send(std::string_view bytes) {
    size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 100000; ++tries) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      } else {
        Pull();
        Pass(1);
      }
    }
    return done == bytes.size();
  }

  // Next runs passes until a whole datagram has arrived: true with it, false
  // when the comm's end closed the connection first or |max_passes| ran out.
  bool Next(RawDg *out, int max_passes = 2000) {
    for (int i = 0; i < max_passes; ++i) {
      if (Take(out)) {
        return true;
      }
      if (eof_) {
        return false;
      }
      Pass(i < 20 ? 0 : 1);
      Pull();
    }
    return Take(out);
  }

  // NextOfType skips datagrams of other types (COMM_MAY_CLOSE, keep-alives)
  // until one of |type| arrives.
  bool NextOfType(int type, RawDg *out, int max_passes = 2000) {
    while (Next(out, max_passes)) {
      if (out->type == type) {
        return true;
      }
    }
    return false;
  }

  // Pump runs |passes| passes of the loop, collecting what arrives.
  void Pump(int passes) {
    for (int i = 0; i < passes; ++i) {
      Pass(0);
      Pull();
    }
  }

  // Quiet runs passes and tells whether nothing at all arrived meanwhile.
  bool Quiet(int passes = 30) {
    size_t before = in_.size();
    Pump(passes);
    return in_.size() == before && !eof_;
  }

  // Ended runs passes until the other end closes the connection: true then.
  bool Ended(int max_passes = 2000) {
    for (int i = 0; i < max_passes && !eof_; ++i) {
      Pass(i < 20 ? 0 : 1);
      Pull();
    }
    return eof_;
  }

  // Bytes received and not yet taken as datagrams.
  const std::string &pending() const { return in_; }
  bool eof() const { return eof_; }

 private:
  void Pass(int wait_ms) { zaric::T_event_run_once(env_, wait_ms); }

  void Pull() {
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        eof_ = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        eof_ = true;  // reset by the other end
      }
      return;
    }
  }

  bool Take(RawDg *out) {
    if (in_.size() < 12) {
      return false;
    }
    uint32_t total = ReadBe32(in_, 0);
    if (total < 12 || in_.size() < total) {
      return false;
    }
    out->version[0] = static_cast<uint8_t>(in_[4]);
    out->version[1] = static_cast<uint8_t>(in_[5]);
    out->type = (static_cast<uint8_t>(in_[6]) << 8) | static_cast<uint8_t>(in_[7]);
    out->session = ReadBe32(in_, 8);
    out->payload = in_.substr(12, total - 12);
    in_.erase(0, total);
    return true;
  }

  ktd_env *env_;
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// LoopbackServerEntity makes a server entity of |type| for 127.0.0.1:|port|
// (not started yet); NULL when zaric_init_entity refuses it.
inline ZaricEntity *LoopbackServerEntity(ZaricEnv *env, const ZaricEntityType *type, int port) {
  return zaric_init_entity(env, type, ZARIC_SERVER_IP, static_cast<uint32_t>(htonl(INADDR_LOOPBACK)),
                           ZARIC_SERVER_PORT, static_cast<int>(htons(static_cast<uint16_t>(port))),
                           0);
}

// DestroyEntitiesAndEnv destroys |entities| (NULL ones do nothing), runs a
// few passes so that the connections they ended are freed while the loop
// still exists, and destroys |env|.
inline void DestroyEntitiesAndEnv(ZaricEnv *env, const std::vector<ZaricEntity *> &entities) {
  for (ZaricEntity *entity : entities) {
    zaric_destroy_entity(entity);
  }
  for (int i = 0; i < 5; ++i) {
    zaric::T_event_run_once(env->t_env, 0);
  }
  zaric_env_destroy(env);
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SDK_SDK_TEST_PEER_H
