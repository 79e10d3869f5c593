// Test tool: a log-record client over one plain TCP connection.
//
// The system has no client-side session creation yet, so the client writes
// CREATE_SESSION itself and reads the server's datagrams straight from the
// socket: a 12-byte header (total length, the bytes 1 and 1, type, session
// identifier; big-endian), then the payload. Everything blocks, with a
// timeout on reads.
#ifndef ZARIC_TOOLS_OXA_SENDER_OXA_CLIENT_H
#define ZARIC_TOOLS_OXA_SENDER_OXA_CLIENT_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/oxa_sender/oxa_wire.h"

namespace oxa_test {

struct InDg {
  int type = 0;
  uint32_t session_id = 0;
  std::vector<uint8_t> payload;
};

// The version answer (0x10B) read with dg_scanf "dddss".
struct VersionReply {
  uint32_t version = 0, patch = 0, build = 0;
  std::string product, text;
};

class OxaClient {
 public:
  OxaClient() = default;
  ~OxaClient();
  OxaClient(const OxaClient &) = delete;
  OxaClient &operator=(const OxaClient &) = delete;

  // Connect opens a connection to |ip|:|port| (host order). False, with
  // error() saying why, when it cannot.
  bool Connect(int port, const char *ip = "127.0.0.1");
  // LocalPort is the client's own port, host order (0 before Connect).
  int LocalPort() const;
  int fd() const { return fd_; }

  // CreateSession writes CREATE_SESSION (type 1, no payload) for
  // |session_id|: 00 00 00 0C 01 01 00 01 and the identifier.
  bool CreateSession(uint32_t session_id = 1);
  bool Send(const OutDg &dg) { return SendBytes(dg.Wire()); }
  // SendPayload sends a datagram of |type| carrying |payload| unchanged.
  bool SendPayload(int type, std::span<const uint8_t> payload, uint32_t session_id = 1);
  bool SendBytes(std::span<const uint8_t> bytes);

  // Receive reads one datagram. False on timeout, end of stream or a bad
  // header.
  bool Receive(InDg *out, int timeout_ms = 10000);
  // ReceiveType reads datagrams until one of |type| arrives (others are
  // skipped). False when none comes.
  bool ReceiveType(int type, InDg *out, int timeout_ms = 10000);
  // WaitClosed reads and drops datagrams until the server closes the
  // connection; false on timeout.
  bool WaitClosed(int timeout_ms = 10000);
  void Close();

  const std::string &error() const { return error_; }

 private:
  bool ReadFull(uint8_t *p, size_t n, int timeout_ms);
  int fd_ = -1;
  std::string error_;
};

// ParseVersion reads a 0x10B payload.
bool ParseVersion(const InDg &dg, VersionReply *out);

}  // namespace oxa_test

#endif  // ZARIC_TOOLS_OXA_SENDER_OXA_CLIENT_H
