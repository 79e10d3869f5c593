// The real yor_client against the real yor_test_server on loopback.
//
// Each client runs in a fresh directory that is both its working directory
// and its ZARICDIR, holding the "yor.conf" that names the server. The server
// runs as its own process, one per mode, shared by the rows of a test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/listening.h"
#include "tests/support/proc_status.h"
#include "tests/support/subprocess.h"

namespace {

const std::string kClient = YOR_CLIENT_BINARY;
const std::string kServer = YOR_TEST_SERVER_BINARY;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
// A run ends within seconds; the bound only keeps a hung client from
// hanging the test, and is what "no hang" means below.
constexpr int kRunLimitMs = 120000;

// ---------------------------------------------------------------------------
// Files

using zaric_test::LinesWith;
using zaric_test::ReadFile;
using zaric_test::WriteFile;

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Content(n): n bytes that differ from one size to the next and have every
// byte value.
std::string Content(size_t n) {
  std::mt19937 gen(static_cast<uint32_t>(n));
  std::string bytes(n, '\0');
  for (char &c : bytes) {
    c = static_cast<char>(gen());
  }
  return bytes;
}

// What the transforming server makes of the content.
std::string Transformed(std::string bytes) {
  for (char &c : bytes) {
    c = static_cast<char>(c ^ 0x5A);
  }
  return bytes;
}

std::string MakeDir(const std::string &path) {
  mkdir(path.c_str(), 0700);
  return path;
}

// IsStopped: process |pid| is stopped by a signal (state "T" in
// /proc/<pid>/stat, the first field after the parenthesised name).
bool IsStopped(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

// IsSleeping: process |pid| waits for something (state "S"); a process
// with work to do but no CPU to do it on is "R".
bool IsSleeping(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// ---------------------------------------------------------------------------
// The server

class TestServer {
 public:
  // Start runs yor_test_server with |args| (mode, opinion) on a free
  // loopback port, another one when the server reports the port taken.
  bool Start(const std::vector<std::string> &args) {
    proc_ = zaric_test::ExpectListening(
        "yor_test_server", zaric_test::LocalPlace,
        [&](const zaric_test::Place &at) {
          std::vector<std::string> argv = {kServer};
          argv.insert(argv.end(), args.begin(), args.end());
          for (const std::string &a :
               {std::string("-a"), at.host, std::string("-p"), std::to_string(at.port)}) {
            argv.push_back(a);
          }
          return argv;
        },
        &place_);
    return proc_ != nullptr;
  }

  int port() const { return place_.port; }
  pid_t pid() const { return proc_->pid(); }
  std::string Out() const { return proc_->Out(); }

 private:
  zaric_test::Place place_;
  std::unique_ptr<zaric_test::Subprocess> proc_;
};

// ---------------------------------------------------------------------------
// The client

struct ClientResult : zaric_test::RunResult {
  long peak_kb = 0;  // the client's peak resident size
};

// A directory for one client run, with "yor.conf" naming the server on
// |port| (none for port 0).
std::string ClientDir(int port) {
  std::string dir = zaric_test::TempDir();
  if (port != 0) {
    WriteFile(dir + "/yor.conf",
              "yor_server ip 127.0.0.1\nyor_server port " + std::to_string(port) + "\n");
  }
  return dir;
}

// A running yor_client: started in |dir| (its working directory and
// ZARICDIR), its stdout and stderr kept in files elsewhere.
class Client {
 public:
  bool Start(const std::string &dir, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc_.Start(argv, {"ZARICDIR=" + dir}, dir);
  }

  std::string Err() const { return proc_.Err(); }
  pid_t pid() const { return proc_.pid(); }

  // Wait waits for the end (killing the client after |limit_ms|). Its peak
  // memory is its VmHWM as last seen while it ran: the kernel's figure at
  // wait would count the pages the child shared with this process before
  // the exec.
  ClientResult Wait(int limit_ms = kRunLimitMs) {
    ClientResult r;
    long peak_kb = 0;
    static_cast<zaric_test::RunResult &>(r) = proc_.Wait(limit_ms, [&](pid_t pid) {
      peak_kb = std::max(peak_kb, zaric_test::ProcStatusKb(pid, "VmHWM"));
    });
    r.peak_kb = peak_kb;
    return r;
  }

 private:
  zaric_test::Subprocess proc_;
};

ClientResult RunClient(const std::string &dir, const std::vector<std::string> &args) {
  Client client;
  if (!client.Start(dir, args)) {
    return {};
  }
  return client.Wait();
}

bool Has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// A run that ended on its own with status 0, and printed neither an error
// nor a warning.
void ExpectCleanRun(const ClientResult &r) {
  EXPECT_FALSE(r.timed_out) << "the client hung";
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(LinesWith(r.err, "ERROR"), std::vector<std::string>{});
  EXPECT_EQ(LinesWith(r.err, "WARNING"), std::vector<std::string>{});
}

std::string GotReply(const std::string &in, const std::string &out, bool changed) {
  return in + "->" + out + ": got reply:  (file " + (changed ? "" : " not") + " changed)";
}

std::string RequestParams(const std::string &file, const std::string &type,
                          const std::string &protocol, const std::string &command,
                          const std::string &action, const std::string &reply_mode) {
  return "Request params\n\tfile: " + file + " \n\ttype: " + type + " \n\tprotocol: " + protocol +
         " \n\tprotocol cmd: " + command + " \n\taction: " + action +
         " \n\treply mode: " + reply_mode + "\n";
}

// ---------------------------------------------------------------------------
// File and directory mode

TEST(YorClientRun, FileModeReturnsTheContent) {
  TestServer pass;
  TestServer transform;
  ASSERT_TRUE(pass.Start({"-m", "pass"}));
  ASSERT_TRUE(transform.Start({"-m", "transform"}));
  struct Row {
    const char *name;
    TestServer *server;
    size_t size;
    bool transforms;
  };
  const Row rows[] = {
      {"pass 0 B", &pass, 0, false},
      {"pass 1 B", &pass, 1, false},
      {"pass 64 KiB", &pass, 64 * kKiB, false},
      {"pass 10 MiB", &pass, 10 * kMiB, false},
      // An empty input has nothing to change: the server says so.
      {"transform 0 B", &transform, 0, false},
      {"transform 1 B", &transform, 1, true},
      {"transform 64 KiB", &transform, 64 * kKiB, true},
      {"transform 10 MiB", &transform, 10 * kMiB, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string dir = ClientDir(row.server->port());
    const std::string input = Content(row.size);
    WriteFile(dir + "/in.bin", input);
    ClientResult r = RunClient(dir, {"in.bin", "out.bin"});
    ExpectCleanRun(r);
    EXPECT_TRUE(
        Has(r.err, RequestParams("in.bin", "YOR_UNSPECIFIED_CONTENT", "YOR_UNKNOWN_PROTOCOL", "",
                                 "YOR_RDWR", "YOR_REPLY_ANYTIME")))
        << r.err;
    EXPECT_TRUE(Has(r.err, GotReply("in.bin", "out.bin", row.transforms))) << r.err;
    EXPECT_FALSE(Has(r.err, " 1>")) << "a verbose line without -v";
    std::string output = ReadFile(dir + "/out.bin");
    EXPECT_EQ(output.size(), row.size);
    EXPECT_TRUE(output == (row.transforms ? Transformed(input) : input));
  }
}

TEST(YorClientRun, DirectoryModeWritesOneOutputPerInput) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "echo"}));
  std::string dir = ClientDir(server.port());
  struct Input {
    std::string path;  // relative to the client's directory
    size_t size;
  };
  const std::vector<Input> inputs = {
      {"a/empty.bin", 0},
      {"b/middle.bin", 64 * kKiB},
      {dir + "/c/large.bin", 10 * kMiB},  // an absolute path as well
  };
  std::vector<std::string> args;
  for (const Input &in : inputs) {
    std::string path = in.path[0] == '/' ? in.path : dir + "/" + in.path;
    MakeDir(path.substr(0, path.rfind('/')));
    WriteFile(path, Content(in.size));
    args.push_back(in.path);
  }
  MakeDir(dir + "/results");
  args.push_back("results");
  ClientResult r = RunClient(dir, args);
  ExpectCleanRun(r);
  for (const Input &in : inputs) {
    SCOPED_TRACE(in.path);
    std::string base = in.path.substr(in.path.rfind('/') + 1);
    std::string output = dir + "/results/output_" + base;
    EXPECT_TRUE(Exists(output));
    EXPECT_TRUE(ReadFile(output) == Content(in.size));
    EXPECT_TRUE(Has(r.err, GotReply(in.path, "results/output_" + base, false))) << r.err;
  }
}

TEST(YorClientRun, OpinionThatDisagreesWithTheContentIsReported) {
  TestServer says_changed;    // returns the content unchanged
  TestServer says_unchanged;  // changes every byte
  ASSERT_TRUE(says_changed.Start({"-m", "pass", "-o", "2"}));
  ASSERT_TRUE(says_unchanged.Start({"-m", "transform", "-o", "6"}));
  struct Row {
    const char *name;
    TestServer *server;
    std::string line;
  };
  const Row rows[] = {
      {"opinion 2, output unchanged", &says_changed,
       "WARNING: file not modified, although server said it was"},
      {"opinion 6, output changed", &says_unchanged,
       "ERROR: file modified, although server said it wasn't"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string dir = ClientDir(row.server->port());
    WriteFile(dir + "/in.bin", Content(4 * kKiB));
    ClientResult r = RunClient(dir, {"in.bin", "out.bin"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(LinesWith(r.err, row.line), std::vector<std::string>{row.line}) << r.err;
  }
}

// The request's keys come from "yor.conf"; a value counts by the listed
// word it begins with. The transforming server returns data before its
// reply and changes the content, which a read-only request that wants the
// reply first must report.
TEST(YorClientRun, ConfigurationShapesTheRequestAndItsChecks) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "transform"}));
  std::string dir = ClientDir(server.port());
  std::ofstream(dir + "/yor.conf", std::ios::app)
      << "reply_mode YOR_REPLY_FIRST\nprotocol YOR_HTTP_PROTOCOL/1.1\ncontent bogus\n"
         "action YOR_RDONLY\nprotocol_command GET\n";
  WriteFile(dir + "/in.bin", Content(64 * kKiB));
  ClientResult r = RunClient(dir, {"in.bin", "out.bin"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(
      Has(r.err, "Unknown content type in conf file, defaulting to YOR_UNSPECIFIED_CONTENT\n" +
                     RequestParams("in.bin", "YOR_UNSPECIFIED_CONTENT", "YOR_HTTP_PROTOCOL", "GET",
                                   "YOR_RDONLY", "YOR_REPLY_FIRST")))
      << r.err;
  EXPECT_EQ(LinesWith(r.err, "ERROR"),
            (std::vector<std::string>{
                "in.bin->out.bin: ERROR: data sent before reply, but YOR_REPLY_FIRST is required.",
                "ERROR: in.bin-> out.bin: Got reply after data, but YOR_REPLY_FIRST required",
                "ERROR: in.bin->out.bin: Content changed in RDONLY mode",
            }))
      << r.err;
  EXPECT_TRUE(ReadFile(dir + "/out.bin") == Transformed(Content(64 * kKiB)));
}

// With an empty input the passing server ends the destination flow ahead
// of its reply: an end carries no data, so a client that wants the reply
// first has nothing to report.
TEST(YorClientRun, EndOfFlowBeforeTheReplyIsNoData) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "pass"}));
  std::string dir = ClientDir(server.port());
  std::ofstream(dir + "/yor.conf", std::ios::app) << "reply_mode YOR_REPLY_FIRST\n";
  WriteFile(dir + "/in.bin", "");
  ClientResult r = RunClient(dir, {"in.bin", "out.bin"});
  ExpectCleanRun(r);
  EXPECT_TRUE(Has(r.err, GotReply("in.bin", "out.bin", false))) << r.err;
  EXPECT_FALSE(Has(r.err, "no reply received")) << r.err;
  EXPECT_EQ(ReadFile(dir + "/out.bin"), "");
}

TEST(YorClientRun, BlockingServerDropsTheSession) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "block"}));
  std::string dir = ClientDir(server.port());
  WriteFile(dir + "/in.bin", Content(64 * kKiB));
  ClientResult r = RunClient(dir, {"in.bin", "out.bin"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "server cannot handle the request, dropping session.\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "got reply")) << r.err;
  EXPECT_TRUE(Exists(dir + "/out.bin"));
  EXPECT_EQ(ReadFile(dir + "/out.bin"), "");
}

// ---------------------------------------------------------------------------
// Flow control

// A push the library refused, and a later one that went in.
bool PushesResumed(const std::string &err) {
  size_t refused = err.find("push_data: could not push ");
  return refused != std::string::npos &&
         err.find("push_data: pushed ", refused) != std::string::npos;
}

TEST(YorClientFlowControl, SlowServerNeitherLosesDataNorGrowsTheClient) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "slow"}));
  long peak_kb[2] = {};
  const size_t sizes[2] = {1 * kMiB, 10 * kMiB};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(sizes[k]);
    std::string dir = ClientDir(server.port());
    const std::string input = Content(sizes[k]);
    WriteFile(dir + "/in.bin", input);
    ClientResult r = RunClient(dir, {"-v", "in.bin", "out.bin"});
    ExpectCleanRun(r);
    EXPECT_TRUE(ReadFile(dir + "/out.bin") == input);
    EXPECT_TRUE(PushesResumed(r.err));
    EXPECT_TRUE(Has(r.err, "\n 1>push_data: pushed EOF\n")) << r.err;
    peak_kb[k] = r.peak_kb;
    EXPECT_GT(peak_kb[k], 0) << "no reading of the client's memory";
  }
  // The server checked every byte it sent against the client's window.
  EXPECT_EQ(LinesWith(server.Out(), "ERROR"), std::vector<std::string>{}) << server.Out();
#if !defined(ZARIC_SANITIZED)
  // The client streams: ten times the input needs no more memory. (Shadow
  // memory and quarantine make the sanitizer build's figures meaningless.)
  // The margin holds the destination ring's pages, touched or not, and
  // stdio's buffers; a client that kept the content would need 9 MiB more.
  EXPECT_LE(peak_kb[1], peak_kb[0] + 2048)
      << "1 MiB: " << peak_kb[0] << " kB, 10 MiB: " << peak_kb[1] << " kB";
#endif
}

TEST(YorClientFlowControl, StoppedServerIsWaitedFor) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "slow"}));
  std::string dir = ClientDir(server.port());
  const std::string input = Content(10 * kMiB);
  WriteFile(dir + "/in.bin", input);
  Client client;
  ASSERT_TRUE(client.Start(dir, {"in.bin", "out.bin"}));
  const std::string out_path = dir + "/out.bin";
  auto out_size = [&out_path] {
    struct stat st = {};
    return stat(out_path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  };
  // Early in the transfer, as soon as content comes back: the slow server
  // needs more than a second and a half for the rest.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out_size() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(out_size(), 0u);
  // The behaviour under test is a wait: the one real pause here.
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!IsStopped(server.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(IsStopped(server.pid()));
  // The client has taken all the server sent before it stopped once it
  // sleeps, with its output and its CPU time unchanged across a look 100 ms
  // later: a client still busy, or starved of CPU on a loaded machine, is
  // not asleep. The deadline only guards against a hang.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t paused = out_size();
  bool rested = false;
  while (!rested && std::chrono::steady_clock::now() < deadline) {
    const size_t size = out_size();
    const double cpu = zaric_test::ProcCpuSeconds(client.pid());
    const bool asleep = IsSleeping(client.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    paused = out_size();
    rested = asleep && IsSleeping(client.pid()) && paused == size &&
             zaric_test::ProcCpuSeconds(client.pid()) == cpu;
  }
  ASSERT_TRUE(rested) << "the client did not come to rest";
  // The content was still short, so the client waited in the middle of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(out_size(), paused) << "the output grew while the server was stopped";
  EXPECT_LT(paused, input.size()) << "the transfer ended before the server stopped";
  kill(server.pid(), SIGCONT);
  ClientResult r = client.Wait();
  ExpectCleanRun(r);
  EXPECT_TRUE(ReadFile(dir + "/out.bin") == input);
}

// The ignoring server returns every chunk at once, whatever the client's
// room. Whether its chunks overflow the client's destination buffer depends
// on how far the client got with its input meanwhile: the client ends on its
// own either way: it dropped the session (no reply, so no claim about the
// content), or it took both copies (the input it passed on and the echo)
// and the reply 6, which the doubled output contradicts.
// OverflowingServerIsDropped below forces the drop.
TEST(YorClientFlowControl, WindowIgnoringServerEndsInADropOrBothCopies) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "ignore"}));
  std::string dir = ClientDir(server.port());
  const std::string input = Content(4 * kMiB);
  WriteFile(dir + "/in.bin", input);
  ClientResult r = RunClient(dir, {"in.bin", "out.bin"});
  EXPECT_FALSE(r.timed_out) << "the client hung";
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  if (Has(r.err, "session 1: no reply received\n")) {
    EXPECT_FALSE(Has(r.err, "got reply")) << r.err;
    EXPECT_EQ(LinesWith(r.err, "ERROR"), std::vector<std::string>{});
  } else {
    EXPECT_TRUE(Has(r.err, GotReply("in.bin", "out.bin", false))) << r.err;
    EXPECT_EQ(ReadFile(dir + "/out.bin").size(), 2 * input.size());
    EXPECT_EQ(LinesWith(r.err, "ERROR"),
              std::vector<std::string>{"ERROR: file modified, although server said it wasn't"})
        << r.err;
  }
}

// A content-inspection server on a raw socket: it answers CREATE_SESSION
// with ESTABLISHED and the request (0x203) with what |answer| gives for it,
// reads everything the client sends and records the types, in order.
class RawServer {
 public:
  using Answer = std::function<std::string(const zaric_test::RawDg &request)>;

  explicit RawServer(Answer answer) : answer_(std::move(answer)) {}
  ~RawServer() {
    for (int fd : {listener_, conn_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  // Listen opens the listener on an ephemeral loopback port; 0 on failure.
  int Listen() {
    int port = 0;
    listener_ = zaric_test::ListenOnLoopback(&port);
    return listener_ < 0 ? 0 : port;
  }

  // Serve answers one client until it closes the connection or |limit_ms|
  // pass; it reads everything the client sends meanwhile. True when the
  // client closed the connection.
  bool Serve(int limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    pollfd accept_poll = {listener_, POLLIN, 0};
    if (poll(&accept_poll, 1, limit_ms) != 1) {
      return false;
    }
    conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    bool closed = false;
    while (conn_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {conn_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
      if (poll(&p, 1, 100) < 0) {
        break;
      }
      if (!out_.empty()) {
        ssize_t n = send(conn_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          out_.erase(0, static_cast<size_t>(n));
        }
      }
      char buffer[65536];
      ssize_t n = recv(conn_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closed = true;
        break;
      }
      if (n > 0) {
        in_.append(buffer, static_cast<size_t>(n));
      }
      for (zaric_test::RawDg dg; Take(&dg);) {
        types_.push_back(dg.type);
        if (dg.type == 1) {  // CREATE_SESSION: ESTABLISHED
          out_ += zaric_test::DgBytes(5, dg.session);
        } else if (dg.type == 0x203) {
          out_ += answer_(dg);
        }
      }
    }
    return closed;
  }

  const std::vector<int> &types() const { return types_; }

  // After reports whether the client sent a datagram of |type| after its
  // first one of |first|.
  bool After(int first, int type) const {
    auto at = std::find(types_.begin(), types_.end(), first);
    return at != types_.end() && std::find(at + 1, types_.end(), type) != types_.end();
  }

 private:
  bool Take(zaric_test::RawDg *out) {
    if (in_.size() < 12) {
      return false;
    }
    uint32_t total = zaric_test::ReadBe32(in_, 0);
    if (total < 12 || in_.size() < total) {
      return false;
    }
    out->type = (static_cast<uint8_t>(in_[6]) << 8) | static_cast<uint8_t>(in_[7]);
    out->session = zaric_test::ReadBe32(in_, 8);
    in_.erase(0, total);
    return true;
  }

  Answer answer_;
  int listener_ = -1;
  int conn_ = -1;
  std::string in_;
  std::string out_;
  std::vector<int> types_;  // of the datagrams the client sent, in order
};

// A server that overflows the client's destination buffer whatever the
// timing: it lets flow 1 pass the client's own input but never asks for
// flow 2, so the input buffer fills, the client never reaches the input's
// end, and the data chunks it sends at once (twice the destination buffer)
// wait behind that pass.
std::string Overflow(const zaric_test::RawDg &request) {
  const uint32_t unlimited = 0x40000000;
  std::string out = zaric_test::DgBytes(0x302, request.session,
                                        zaric_test::Be32(0x00) + zaric_test::Be32(unlimited));
  const std::string chunk(65536, 'x');
  for (int i = 0; i < 16; ++i) {  // 1 MiB, twice the destination buffer
    out += zaric_test::DgBytes(0x204, request.session, chunk);
  }
  return out;
}

TEST(YorClientFlowControl, OverflowingServerIsDropped) {
  RawServer server(Overflow);
  int port = server.Listen();
  ASSERT_NE(port, 0);
  std::string dir = ClientDir(port);
  WriteFile(dir + "/in.bin", Content(4 * kMiB));
  Client client;
  ASSERT_TRUE(client.Start(dir, {"in.bin", "out.bin"}));
  EXPECT_TRUE(server.Serve(kRunLimitMs)) << "the client kept the connection";
  // The client dropped the session itself (0x205) before it went away.
  EXPECT_NE(std::find(server.types().begin(), server.types().end(), 0x205), server.types().end());
  ClientResult r = client.Wait();
  EXPECT_FALSE(r.timed_out) << "the client hung";
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The peer never ends the session: the client did, before any reply.
  EXPECT_TRUE(Has(r.err, "session 1: no reply received\n")) << r.err;
  // Its chunks differ from the input, but a server that said nothing
  // cannot have said otherwise.
  EXPECT_EQ(LinesWith(r.err, "ERROR"), std::vector<std::string>{});
  EXPECT_EQ(LinesWith(r.err, "WARNING"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The end of a session

// When the server drops the session, or sends what the client cannot read,
// the client ends the session itself: its END (type 3) reaches the server
// before the program closes the connection.
TEST(YorClientSessionEnd, TheEndReachesTheServerBeforeTheClose) {
  struct Row {
    const char *name;
    std::string payload;  // of the answer to the request
    int type;
  };
  const Row rows[] = {
      {"drop", "", 0x205},
      {"unknown type", "", 0x2FF},
      {"reply too short to read", std::string(2, '\0'), 0x301},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server([&row](const zaric_test::RawDg &request) {
      return zaric_test::DgBytes(row.type, request.session, row.payload);
    });
    int port = server.Listen();
    ASSERT_NE(port, 0);
    std::string dir = ClientDir(port);
    WriteFile(dir + "/in.bin", Content(4 * kKiB));
    Client client;
    ASSERT_TRUE(client.Start(dir, {"in.bin", "out.bin"}));
    EXPECT_TRUE(server.Serve(kRunLimitMs)) << "the client kept the connection";
    EXPECT_TRUE(server.After(0x203, 3)) << "no END after the request";
    ClientResult r = client.Wait();
    EXPECT_FALSE(r.timed_out) << "the client hung";
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "session 1: no reply received\n")) << r.err;
  }
}

// ---------------------------------------------------------------------------
// Command lines that end before a session

std::string Usage() {
  return "Usage:\n   " + kClient + " [-v] from_file to_file\n   " + kClient +
         " [-v] from_file1 [from_file2...] directory\n";
}

struct CommandRow {
  const char *name;
  std::vector<std::string> args;  // run in a directory holding the files below
  int status;
  std::string err;  // the whole of stderr, or with |err_contains| a part
  bool err_contains;
  bool with_conf;  // "yor.conf" present
};

void PrintTo(const CommandRow &row, std::ostream *os) {
  *os << row.name;
}

// Files of the rows' directory: "in.bin", "x/in.bin" and "y/in.bin", the
// directory "out", and "keep.txt", which no row may change.
const char kKeep[] = "keep me\n";

std::vector<CommandRow> CommandRows() {
  return {
      {"NoArguments", {}, 1, Usage(), false, true},
      {"VerboseAndOneFile", {"-v", "in.bin"}, 1, Usage(), false, true},
      {"SeveralInputsBeforeAFile", {"in.bin", "x/in.bin", "keep.txt"}, 1, Usage(), false, true},
      {"SeveralInputsBeforeANewName", {"in.bin", "x/in.bin", "new.bin"}, 1, Usage(), false, true},
      {"TwoInputsOfOneBaseName",
       {"x/in.bin", "y/in.bin", "out"},
       1,
       kClient + ": 'x/in.bin' and 'y/in.bin' have the same base name, refusing to write "
                 "'out/output_in.bin' twice\n",
       false,
       true},
      // Two names of one file: the output would be truncated before it is read.
      {"OutputIsTheInput",
       {"keep.txt", "./keep.txt"},
       1,
       kClient + ": output './keep.txt' is the input 'keep.txt', refusing to overwrite it\n",
       false,
       true},
      {"DirectoryOutputIsAnInput",
       {"keep.txt", "out/output_keep.txt", "out"},
       1,
       kClient + ": output 'out/output_keep.txt' is the input 'out/output_keep.txt', refusing to "
                 "overwrite it\n",
       false,
       true},
      {"NoConfiguration",
       {"in.bin", "new.bin"},
       0,
       kClient + ": Unable to init ZARIC Env, exiting\n",
       false,
       false},
      {"MissingInput",
       {"missing.bin", "new.bin"},
       2,
       "input_begin: open 'missing.bin' failed: No such file or directory\n",
       true,
       true},
      {"InputOf1GiB",
       {"huge.bin", "new.bin"},
       2,
       kClient + ": input 'huge.bin' has 1073741824 bytes; inputs must stay below 1073741824 "
                 "bytes\n",
       false,
       true},
  };
}

class YorClientCommandLine : public testing::TestWithParam<CommandRow> {};

TEST_P(YorClientCommandLine, EndsBeforeAnySession) {
  const CommandRow &row = GetParam();
  // Nothing listens there: no row may get as far as a session.
  std::string dir = ClientDir(row.with_conf ? zaric_test::FreeLoopbackPort() : 0);
  WriteFile(dir + "/in.bin", Content(100));
  MakeDir(dir + "/x");
  MakeDir(dir + "/y");
  WriteFile(dir + "/x/in.bin", Content(100));
  WriteFile(dir + "/y/in.bin", Content(100));
  MakeDir(dir + "/out");
  WriteFile(dir + "/keep.txt", kKeep);
  WriteFile(dir + "/out/output_keep.txt", kKeep);
  {
    // Sparse: it takes no room.
    int fd = open((dir + "/huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);
    close(fd);
  }
  ClientResult r = RunClient(dir, row.args);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, row.status);
  if (row.err_contains) {
    EXPECT_TRUE(Has(r.err, row.err)) << r.err;
  } else {
    EXPECT_EQ(r.err, row.err);
  }
  EXPECT_EQ(ReadFile(dir + "/keep.txt"), kKeep);
  EXPECT_EQ(ReadFile(dir + "/out/output_keep.txt"), kKeep);
  EXPECT_FALSE(Exists(dir + "/new.bin"));
  EXPECT_FALSE(Exists(dir + "/out/output_in.bin"));
}

INSTANTIATE_TEST_SUITE_P(Rows, YorClientCommandLine, testing::ValuesIn(CommandRows()),
                         [](const testing::TestParamInfo<CommandRow> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
