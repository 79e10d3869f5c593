// oxa_server against a peer that sends requests and does not read the
// answers: the server stops reading from it rather than queue its answers
// without bound, and once the peer reads, every request is answered, in
// order.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tests/programs/oxa_server/server_process.h"
#include "tests/support/proc_status.h"
#include "tests/support/subprocess.h"
#include "tools/oxa_sender/oxa_client.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace {

using oxa_test::InDg;
using oxa_test::OxaClient;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderLen = 12;
// 16 MiB of requests without payload: each costs the peer 12 bytes and the
// server an answer of about 80.
constexpr size_t kRequests = (16u << 20) / kHeaderLen;
// Every 64th request is an RPC of a type nobody waits for, 0x101 to 0x109
// in turn; its answer (0x100) names the type, so that the answers show
// their order. The others ask for the version.
constexpr size_t kMarkEvery = 64;
constexpr int kMarkTypes = 9;
// A peer whose writes make no progress for this long has been stopped.
constexpr auto kStalled = std::chrono::seconds(2);
// The server's memory may grow by this much above what it used once the
// session was open: its output buffer and send queue hold about a
// connection's maximum (1 MiB) together, with room for the allocator;
// unfixed, it grows by over 100 MiB. A sanitizer build keeps freed blocks
// in quarantine (up to 256 MiB), and the output buffer, grown a step at a
// time, frees a block at each step: there the figure says nothing of what
// the server holds and is only recorded (the comm's own test bounds its
// queued output in every build).
constexpr long kGrowthKb = 8 * 1024;
#if defined(ZARIC_SANITIZED)
constexpr bool kCheckMemory = false;
#else
constexpr bool kCheckMemory = true;
#endif

int RequestType(size_t i) {
  if (i % kMarkEvery != kMarkEvery - 1) {
    return oxa_test::kVersionRequest;
  }
  return 0x101 + static_cast<int>((i / kMarkEvery) % kMarkTypes);
}

void PutBe(std::vector<uint8_t> *out, uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out->push_back(static_cast<uint8_t>(value >> shift));
  }
}

// All requests of session 1 back to back, as they go on the wire.
std::vector<uint8_t> RequestStream() {
  std::vector<uint8_t> wire;
  wire.reserve(kRequests * kHeaderLen);
  for (size_t i = 0; i < kRequests; ++i) {
    PutBe(&wire, kHeaderLen, 4);
    wire.push_back(1);
    wire.push_back(1);
    PutBe(&wire, static_cast<uint32_t>(RequestType(i)), 2);
    PutBe(&wire, 1, 4);
  }
  return wire;
}

uint32_t GetBe(const uint8_t *p, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// Checks the answers as they arrive against the requests they answer.
class AnswerChecker {
 public:
  // Take parses the whole datagrams at the front of |buffer| and removes
  // them. False, with the failure reported, at the first wrong answer.
  bool Take(std::vector<uint8_t> *buffer) {
    size_t at = 0;
    while (buffer->size() - at >= kHeaderLen) {
      const uint8_t *p = buffer->data() + at;
      uint32_t total = GetBe(p, 4);
      if (total < kHeaderLen) {
        ADD_FAILURE() << "answer " << count_ << ": bad total length " << total;
        return false;
      }
      if (buffer->size() - at < total) {
        break;
      }
      if (!Check(static_cast<int>(GetBe(p + 6, 2)), GetBe(p + 8, 4),
                 std::span<const uint8_t>(p + kHeaderLen, total - kHeaderLen))) {
        return false;
      }
      at += total;
      ++count_;
    }
    buffer->erase(buffer->begin(), buffer->begin() + static_cast<ptrdiff_t>(at));
    return true;
  }

  size_t count() const { return count_; }

 private:
  bool Check(int type, uint32_t session, std::span<const uint8_t> payload) {
    int asked = RequestType(count_);
    bool ok = session == 1;
    if (asked == oxa_test::kVersionRequest) {
      ok = ok && type == oxa_test::kVersionReply;
      if (ok && version_.empty()) {
        InDg in;
        in.type = type;
        in.payload.assign(payload.begin(), payload.end());
        oxa_test::VersionReply v;
        ok = oxa_test::ParseVersion(in, &v) && v.product == "Zaric SDK 6.0";
        version_ = in.payload;
      }
      ok = ok && std::equal(payload.begin(), payload.end(), version_.begin(), version_.end());
    } else {
      ok = ok && type == oxa_test::kRpcNoWaiter && payload.size() == 4 &&
           GetBe(payload.data(), 4) == static_cast<uint32_t>(asked);
    }
    if (!ok) {
      ADD_FAILURE() << "answer " << count_ << " (request type 0x" << std::hex << asked
                    << "): type 0x" << type << ", session " << std::dec << session << ", "
                    << payload.size() << " payload bytes";
    }
    return ok;
  }

  size_t count_ = 0;
  std::vector<uint8_t> version_;
};

TEST(OxaServerBackpressure, PeerThatDoesNotReadIsNotRead) {
  oxa_server_test::Server server;
  ASSERT_TRUE(server.Start(oxa_server_test::MakeConfDir()));
  const pid_t pid = server.pid();

  OxaClient client;
  ASSERT_TRUE(client.Connect(server.port())) << client.error();
  ASSERT_TRUE(client.CreateSession(1)) << client.error();
  InDg in;
  ASSERT_TRUE(client.Receive(&in)) << client.error();
  ASSERT_EQ(in.type, oxa_test::kEstablished);
  const long base_kb = zaric_test::ProcStatusKb(pid, "VmRSS");
  ASSERT_GT(base_kb, 0);

  // Requests only, until all are sent or the server stops taking them.
  const std::vector<uint8_t> wire = RequestStream();
  const int fd = client.fd();
  size_t sent = 0;
  auto SendSome = [&] {
    ssize_t n = send(fd, wire.data() + sent, std::min<size_t>(wire.size() - sent, 1u << 16),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      return true;
    }
    EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << strerror(errno);
    return false;
  };
  auto last_progress = Clock::now();
  while (sent < wire.size() && Clock::now() - last_progress < kStalled) {
    if (SendSome()) {
      last_progress = Clock::now();
    } else {
      pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
  const long filled_kb = zaric_test::ProcStatusKb(pid, "VmHWM") - base_kb;
  RecordProperty("bytes_sent_before_reading", static_cast<int>(sent));
  RecordProperty("growth_kb_before_reading", static_cast<int>(filled_kb));
  if (kCheckMemory) {
    ASSERT_LE(filled_kb, kGrowthKb) << sent << " bytes of requests sent without reading";
  }

  // Now the answers are read while the rest goes out: each request has
  // its answer, in order.
  AnswerChecker checker;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> chunk(1u << 18);
  while (checker.count() < kRequests) {
    pollfd p = {fd, static_cast<short>(POLLIN | (sent < wire.size() ? POLLOUT : 0)), 0};
    ASSERT_GT(poll(&p, 1, 20000), 0) << "stuck after " << checker.count() << " answers";
    if ((p.revents & POLLOUT) != 0) {
      SendSome();
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      ASSERT_NE(n, 0) << "the server closed after " << checker.count() << " answers";
      if (n > 0) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
        ASSERT_TRUE(checker.Take(&buffer));
      }
    }
  }
  EXPECT_EQ(sent, wire.size());
  EXPECT_TRUE(buffer.empty());
  const long growth_kb = zaric_test::ProcStatusKb(pid, "VmHWM") - base_kb;
  RecordProperty("growth_kb", static_cast<int>(growth_kb));
  if (kCheckMemory) {
    EXPECT_LE(growth_kb, kGrowthKb);
  }
  zaric_test::RunResult end = server.proc().Stop(SIGTERM);
  EXPECT_EQ(end.exit_status, 0) << end.err;
}

}  // namespace
