// Test support for the end-to-end TLS tests: a recording relay between the
// sender and oxa_server, and a reader of the TLS records it saw.
//
// The relay listens on an ephemeral port of 127.0.0.1 and forwards each
// connection it accepts to the target port, keeping every byte of both
// directions. One thread serves all connections with poll(); Stop (or the
// destructor) ends it. The relay never interprets what it forwards.
#ifndef ZARIC_TESTS_PROGRAMS_OXA_SERVER_RELAY_H
#define ZARIC_TESTS_PROGRAMS_OXA_SERVER_RELAY_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxa_server_test {

// What crossed one relayed connection.
struct RelayedConn {
  std::string to_server;  // bytes from the sender
  std::string to_client;  // bytes from oxa_server
  int upstream_port = 0;  // the relay's own port towards oxa_server
};

class Relay {
 public:
  Relay() = default;
  ~Relay() { Stop(); }
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  // Start listens and forwards to 127.0.0.1:|target_port|: false when the
  // listener cannot be made.
  bool Start(int target_port) {
    target_port_ = target_port;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  int port() const { return port_; }

  // Conns returns a copy of what every connection carried so far, in the
  // order they were accepted.
  std::vector<RelayedConn> Conns() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<RelayedConn> out;
    for (const auto &p : pairs_) {
      out.push_back(p->seen);
    }
    return out;
  }

  void Stop() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!write(wake_[1], &c, 1);
      thread_.join();
    }
    for (auto &p : pairs_) {
      CloseFd(&p->client);
      CloseFd(&p->server);
    }
    CloseFd(&listener_);
    CloseFd(&wake_[0]);
    CloseFd(&wake_[1]);
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool client_eof = false;  // the sender closed its side
    bool server_eof = false;
    RelayedConn seen;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  static void CloseFd(int *fd) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }

  static bool WriteAll(int fd, const char *data, size_t len) {
    while (len > 0) {
      ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  void Accept() {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return;
    }
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(target_port_);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(client);
      if (server >= 0) {
        close(server);
      }
      return;
    }
    auto pair = std::make_unique<Pair>();
    pair->client = client;
    pair->server = server;
    sockaddr_in local = {};
    socklen_t len = sizeof local;
    if (getsockname(server, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
      pair->seen.upstream_port = ntohs(local.sin_port);
    }
    std::lock_guard<std::mutex> lock(mu_);
    pairs_.push_back(std::move(pair));
  }

  // Forward moves what |from| has to |to|, recording it in |*seen|. At the
  // end of |from| the write side of |to| is shut, so that each side sees
  // the other's close; false once |from| is done.
  bool Forward(int from, int to, std::string *seen) {
    char buf[65536];
    ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      return true;
    }
    if (n <= 0) {
      shutdown(to, SHUT_WR);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen->append(buf, static_cast<size_t>(n));
    }
    if (!WriteAll(to, buf, static_cast<size_t>(n))) {
      shutdown(from, SHUT_RD);
      return false;
    }
    return true;
  }

  void Serve() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      std::vector<std::pair<Pair *, bool>> owners;  // (pair, from the client)
      for (auto &p : pairs_) {
        if (!p->client_eof && p->client >= 0) {
          fds.push_back({p->client, POLLIN, 0});
          owners.emplace_back(p.get(), true);
        }
        if (!p->server_eof && p->server >= 0) {
          fds.push_back({p->server, POLLIN, 0});
          owners.emplace_back(p.get(), false);
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (fds[0].revents != 0) {
        return;
      }
      if (fds[1].revents != 0) {
        Accept();
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        Pair *p = owners[i - 2].first;
        if (owners[i - 2].second) {
          p->client_eof = !Forward(p->client, p->server, &p->seen.to_server);
        } else {
          p->server_eof = !Forward(p->server, p->client, &p->seen.to_client);
        }
        if (p->client_eof && p->server_eof) {
          CloseFd(&p->client);
          CloseFd(&p->server);
        }
      }
    }
  }

  int target_port_ = 0;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> pairs_;
};

// ---------------------------------------------------------------------------
// TLS records as the relay saw them.

struct TlsRecord {
  uint8_t type = 0;  // 20 cipher change, 21 alert, 22 handshake, 23 data
  uint16_t version = 0;
  std::string body;
};

// What one direction's bytes show of a TLS handshake.
struct TlsView {
  bool found = false;          // a hello record was found
  size_t start = 0;            // where the records begin
  size_t end = 0;              // where they end (the bytes after are not TLS)
  std::vector<TlsRecord> records;
  // The handshake messages' types before the first cipher change record, in
  // order (1 ClientHello, 2 ServerHello, 11 Certificate, 12
  // ServerKeyExchange, 13 CertificateRequest, 14 ServerHelloDone, ...).
  std::vector<int> clear_messages;
  // From a ServerHello: the version, the session id, the suite and the
  // compression method.
  uint16_t hello_version = 0;
  std::string session_id;
  int suite = -1;
  int compression = -1;
};

inline unsigned Byte(const std::string &s, size_t i) { return static_cast<uint8_t>(s[i]); }

// ReadTls finds in |bytes| the first handshake record that starts with a
// hello of type |hello_type| (1 from the client, 2 from the server) and
// reads the records from there on while they are well-formed TLS records.
inline TlsView ReadTls(const std::string &bytes, int hello_type) {
  TlsView view;
  for (size_t i = 0; i + 6 <= bytes.size(); ++i) {
    if (Byte(bytes, i) == 22 && Byte(bytes, i + 1) == 3 && Byte(bytes, i + 2) <= 3 &&
        Byte(bytes, i + 5) == static_cast<unsigned>(hello_type) && i + 11 <= bytes.size() &&
        Byte(bytes, i + 9) == 3) {
      view.found = true;
      view.start = i;
      break;
    }
  }
  if (!view.found) {
    return view;
  }
  size_t pos = view.start;
  while (pos + 5 <= bytes.size()) {
    unsigned type = Byte(bytes, pos);
    size_t len = Byte(bytes, pos + 3) << 8 | Byte(bytes, pos + 4);
    if (type < 20 || type > 23 || Byte(bytes, pos + 1) != 3 || len == 0 || len > 18432 ||
        len > bytes.size() - pos - 5) {
      break;
    }
    TlsRecord r;
    r.type = static_cast<uint8_t>(type);
    r.version = static_cast<uint16_t>(Byte(bytes, pos + 1) << 8 | Byte(bytes, pos + 2));
    r.body = bytes.substr(pos + 5, len);
    view.records.push_back(std::move(r));
    pos += 5 + len;
  }
  view.end = pos;

  std::string messages;
  for (const TlsRecord &r : view.records) {
    if (r.type == 20) {
      break;
    }
    if (r.type == 22) {
      messages += r.body;
    }
  }
  for (size_t at = 0; at + 4 <= messages.size();) {
    int type = static_cast<int>(Byte(messages, at));
    size_t len = Byte(messages, at + 1) << 16 | Byte(messages, at + 2) << 8 | Byte(messages, at + 3);
    if (len > messages.size() - at - 4) {
      break;
    }
    view.clear_messages.push_back(type);
    if (type == 2 && len >= 38) {
      std::string hello = messages.substr(at + 4, len);
      view.hello_version = static_cast<uint16_t>(Byte(hello, 0) << 8 | Byte(hello, 1));
      size_t id_len = Byte(hello, 34);
      if (35 + id_len + 3 <= hello.size()) {
        view.session_id = hello.substr(35, id_len);
        view.suite = static_cast<int>(Byte(hello, 35 + id_len) << 8 | Byte(hello, 36 + id_len));
        view.compression = static_cast<int>(Byte(hello, 37 + id_len));
      }
    }
    at += 4 + len;
  }
  return view;
}

}  // namespace oxa_server_test

#endif  // ZARIC_TESTS_PROGRAMS_OXA_SERVER_RELAY_H
