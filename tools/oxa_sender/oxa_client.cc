/*
 * OxaClient keeps one blocking TCP socket in fd_ and the text of its last failure in error_, so
 * Connect must succeed before any send or receive. The send paths loop until every byte is
 * written. Receive reads the 12-byte header, checks it, then reads the payload, with ReadFull
 * doing each timed read. ReceiveType and WaitClosed repeat reads against a single overall
 * deadline. ParseVersion decodes a version payload with dg_scanf on a copy of the bytes.
 */
#include "tools/oxa_sender/oxa_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace oxa_test {
namespace {

// errno is read here, so this must be called straight after the failing call, before anything else
// can change it.
std::string SysText(const char *what) {
  return std::string(what) + ": " + strerror(errno);
}

}  // namespace

OxaClient::~OxaClient() {
  Close();
}

void OxaClient::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool OxaClient::Connect(int port, const char *ip) {
  // Closing first means a second Connect does not leak the previous descriptor; each later failure
  // path closes again so fd_ is back to -1.
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = SysText("socket");
    return false;
  }
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &sin.sin_addr) != 1) {
    error_ = std::string("not an IPv4 address: ") + ip;
    Close();
    return false;
  }
  if (connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    error_ = SysText("connect");
    Close();
    return false;
  }
  int on = 1;
  // The return value is ignored: if this fails, Nagle stays on but the connection still works.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

int OxaClient::LocalPort() const {
  sockaddr_in sin = {};
  socklen_t len = sizeof sin;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
    return 0;
  }
  return ntohs(sin.sin_port);
}

bool OxaClient::CreateSession(uint32_t session_id) {
  OutDg create(kCreateSession, session_id, 0);
  return Send(create);
}

bool OxaClient::SendPayload(int type, std::span<const uint8_t> payload, uint32_t session_id) {
  OutDg dg(type, session_id);
  OxaWriter w(dg.dg());
  w.Raw(payload);
  if (!w.ok()) {
    error_ = "payload does not fit a datagram";
    return false;
  }
  return Send(dg);
}

bool OxaClient::SendBytes(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process; the loop covers partial writes.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error_ = SysText("send");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool OxaClient::ReadFull(uint8_t *p, size_t n, int timeout_ms) {
  // The deadline is fixed once, so timeout_ms bounds the whole read, not each recv: with 10000 ms
  // and pieces arriving 3000 ms apart, about 1000 ms remain after three pieces.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      error_ = "timed out waiting for the server";
      return false;
    }
    pollfd pfd = {fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    // A poll timeout or error goes back to the deadline check, which is where a timeout gets
    // reported.
    if (r <= 0) {
      continue;
    }
    ssize_t got = recv(fd_, p + done, n - done, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0) {
      error_ = "the server closed the connection";
      return false;
    }
    if (got < 0) {
      error_ = SysText("recv");
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

bool OxaClient::Receive(InDg *out, int timeout_ms) {
  uint8_t h[12];
  if (fd_ < 0 || !ReadFull(h, sizeof h, timeout_ms)) {
    return false;
  }
  // The length counts the header itself: 00 00 00 0C is 12, an empty payload.
  uint32_t total = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  // The SDK's own limits: a payload of at most 0x10000 bytes, and version
  // 1.1, the only one.
  if (total < 12 || total > 12 + 0x10000 || h[4] != 1 || h[5] != 1) {
    error_ = "bad datagram header";
    return false;
  }
  out->type = (h[6] << 8) | h[7];
  out->session_id =
      (uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 8) | h[11];
  // The payload read gets its own fresh timeout_ms, so one Receive can wait up to about twice
  // timeout_ms.
  out->payload.assign(total - 12, 0);
  return out->payload.empty() || ReadFull(out->payload.data(), out->payload.size(), timeout_ms);
}

// One deadline covers every datagram read; those of other types are dropped, and on false |out|
// holds whatever was read last.
bool OxaClient::ReceiveType(int type, InDg *out, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !Receive(out, static_cast<int>(left))) {
      return false;
    }
    if (out->type == type) {
      return true;
    }
  }
}

bool OxaClient::WaitClosed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      return false;
    }
    pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    // End of stream, or any error other than EINTR and EAGAIN, counts as closed; any data received
    // is thrown away.
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
}

bool ParseVersion(const InDg &in, VersionReply *out) {
  // Decoding works on a copy, so |in| is left untouched; the strings are copied into |out| before
  // that copy is destroyed.
  std::vector<uint8_t> copy = in.payload;
  ZaricDatagram dg;
  dg_set_header(&dg, nullptr, in.type, copy.data(), static_cast<int>(copy.size()));
  const char *product = nullptr;
  const char *text = nullptr;
  if (dg_scanf(&dg, "dddss", &out->version, &out->patch, &out->build, &product, &text) != 0) {
    return false;
  }
  out->product = product;
  out->text = text;
  return true;
}

}  // namespace oxa_test
