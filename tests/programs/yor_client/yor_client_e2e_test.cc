// The real yor_client against the real yor_test_server on loopback.
//
// Each client runs in a fresh directory that is both its working directory
// and its ZARICDIR, holding the "yor.conf" that names the server. The server
// runs as its own process, one per mode, shared by the rows of a test.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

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

// ---------------------------------------------------------------------------
// The server

class TestServer {
 public:
  // Start runs yor_test_server with |args| (mode, opinion) on a free
  // loopback port, another one when the server reports the port taken.
  bool Start(const std::vector<std::string> &args) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      port_ = zaric_test::FreeLoopbackPort();
      std::vector<std::string> argv = {kServer};
      argv.insert(argv.end(), args.begin(), args.end());
      for (const std::string &a : {std::string("-a"), std::string("127.0.0.1"), std::string("-p"),
                                   std::to_string(port_)}) {
        argv.push_back(a);
      }
      proc_ = std::make_unique<zaric_test::Subprocess>();
      if (!proc_->Start(argv)) {
        return false;
      }
      if (proc_->WaitForOutput("yor_test_server: listening on 127.0.0.1:" +
                               std::to_string(port_))) {
        return true;
      }
      if (proc_->Out().find("yor_test_server: cannot listen on") == std::string::npos) {
        ADD_FAILURE() << "the server did not start:\n" << proc_->Out() << proc_->Err();
        return false;
      }
      proc_->Stop(SIGKILL);
    }
    return false;
  }

  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  std::string Out() const { return proc_->Out(); }

 private:
  int port_ = 0;
  std::unique_ptr<zaric_test::Subprocess> proc_;
};

// ---------------------------------------------------------------------------
// The client

struct ClientResult {
  int exit_status = -1;  // -1 when ended by a signal
  int term_signal = 0;
  bool timed_out = false;
  long maxrss_kb = 0;  // the client's peak resident size
  std::string err;
  std::string out;
};

// A directory for one client run, with "yor.conf" naming the server on
// |port| (none for port 0).
std::string ClientDir(int port) {
  std::string dir = zaric_test::TempDir();
  if (port != 0) {
    WriteAll(dir + "/yor.conf", "yor_server ip 127.0.0.1\nyor_server port " +
                                    std::to_string(port) + "\n");
  }
  return dir;
}

// A running yor_client: started in |dir| (its working directory and
// ZARICDIR), its stdout and stderr kept in files elsewhere.
class Client {
 public:
  bool Start(const std::string &dir, const std::vector<std::string> &args) {
    std::string logs = zaric_test::TempDir();
    out_path_ = logs + "/stdout";
    err_path_ = logs + "/stderr";
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0 ||
          setenv("ZARICDIR", dir.c_str(), 1) != 0) {
        _exit(127);
      }
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char *> raw;
      for (std::string &a : argv) {
        raw.push_back(a.data());
      }
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }
  std::string Err() const { return ReadAll(err_path_); }

  // Wait waits for the end (killing the client after |limit_ms|) and reads
  // its peak memory from the kernel's account of the child.
  ClientResult Wait(int limit_ms = kRunLimitMs) {
    ClientResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    struct rusage usage = {};
    for (;;) {
      pid_t done = wait4(pid_, &status, WNOHANG, &usage);
      if (done == pid_) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        r.timed_out = true;
        kill(pid_, SIGKILL);
        wait4(pid_, &status, 0, &usage);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
      r.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.term_signal = WTERMSIG(status);
    }
    r.maxrss_kb = usage.ru_maxrss;
    r.err = ReadAll(err_path_);
    r.out = ReadAll(out_path_);
    return r;
  }

  ~Client() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

ClientResult RunClient(const std::string &dir, const std::vector<std::string> &args) {
  Client client;
  if (!client.Start(dir, args)) {
    return {};
  }
  return client.Wait();
}

// Lines of |text| that hold |word|.
std::vector<std::string> LinesWith(const std::string &text, const std::string &word) {
  std::vector<std::string> found;
  for (const std::string &line : zaric_test::Lines(text)) {
    if (line.find(word) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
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
    WriteAll(dir + "/in.bin", input);
    ClientResult r = RunClient(dir, {"in.bin", "out.bin"});
    ExpectCleanRun(r);
    EXPECT_TRUE(Has(r.err, GotReply("in.bin", "out.bin", row.transforms))) << r.err;
    std::string output = ReadAll(dir + "/out.bin");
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
    WriteAll(path, Content(in.size));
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
    EXPECT_TRUE(ReadAll(output) == Content(in.size));
    EXPECT_TRUE(Has(r.err, GotReply(in.path, "results/output_" + base, false))) << r.err;
  }
}

TEST(YorClientRun, OpinionThatDisagreesWithTheContentIsReported) {
  TestServer says_changed;  // returns the content unchanged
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
    WriteAll(dir + "/in.bin", Content(4 * kKiB));
    ClientResult r = RunClient(dir, {"in.bin", "out.bin"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(LinesWith(r.err, row.line), std::vector<std::string>{row.line}) << r.err;
  }
}

TEST(YorClientRun, BlockingServerDropsTheSession) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "block"}));
  std::string dir = ClientDir(server.port());
  WriteAll(dir + "/in.bin", Content(64 * kKiB));
  ClientResult r = RunClient(dir, {"in.bin", "out.bin"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "server cannot handle the request, dropping session.\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "got reply")) << r.err;
  EXPECT_TRUE(Exists(dir + "/out.bin"));
  EXPECT_EQ(ReadAll(dir + "/out.bin"), "");
}

// ---------------------------------------------------------------------------
// Flow control

// A push the library refused, and a later one that went in.
bool PushesResumed(const std::string &err) {
  size_t refused = err.find("push_data: could not push ");
  return refused != std::string::npos && err.find("push_data: pushed ", refused) != std::string::npos;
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
    WriteAll(dir + "/in.bin", input);
    ClientResult r = RunClient(dir, {"-v", "in.bin", "out.bin"});
    ExpectCleanRun(r);
    EXPECT_TRUE(ReadAll(dir + "/out.bin") == input);
    EXPECT_TRUE(PushesResumed(r.err));
    peak_kb[k] = r.maxrss_kb;
  }
  // The server checked every byte it sent against the client's window.
  EXPECT_EQ(LinesWith(server.Out(), "ERROR"), std::vector<std::string>{}) << server.Out();
#if !defined(ZARIC_SANITIZED)
  // The client streams: ten times the input needs no more memory. (Shadow
  // memory and quarantine make the sanitizer build's figures meaningless.)
  EXPECT_LE(peak_kb[1], peak_kb[0] + 1024) << "1 MiB: " << peak_kb[0] << " kB, 10 MiB: "
                                           << peak_kb[1] << " kB";
#endif
}

TEST(YorClientFlowControl, StoppedServerIsWaitedFor) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "slow"}));
  std::string dir = ClientDir(server.port());
  const std::string input = Content(10 * kMiB);
  WriteAll(dir + "/in.bin", input);
  Client client;
  ASSERT_TRUE(client.Start(dir, {"in.bin", "out.bin"}));
  // In the middle of the transfer: part of the content has come back.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st = {};
  while ((stat((dir + "/out.bin").c_str(), &st) != 0 || st.st_size < static_cast<off_t>(kMiB)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(st.st_size, static_cast<off_t>(kMiB));
  ASSERT_LT(st.st_size, static_cast<off_t>(input.size())) << "the transfer ended too soon";
  // The behaviour under test is a wait: the one real pause here.
  kill(server.pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kill(server.pid(), SIGCONT);
  ClientResult r = client.Wait();
  ExpectCleanRun(r);
  EXPECT_TRUE(ReadAll(dir + "/out.bin") == input);
}

TEST(YorClientFlowControl, WindowIgnoringServerIsDropped) {
  TestServer server;
  ASSERT_TRUE(server.Start({"-m", "ignore"}));
  std::string dir = ClientDir(server.port());
  WriteAll(dir + "/in.bin", Content(4 * kMiB));
  ClientResult r = RunClient(dir, {"-v", "in.bin", "out.bin"});
  EXPECT_FALSE(r.timed_out) << "the client hung";
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "session_end\n")) << r.err;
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
  WriteAll(dir + "/in.bin", Content(100));
  MakeDir(dir + "/x");
  MakeDir(dir + "/y");
  WriteAll(dir + "/x/in.bin", Content(100));
  WriteAll(dir + "/y/in.bin", Content(100));
  MakeDir(dir + "/out");
  WriteAll(dir + "/keep.txt", kKeep);
  WriteAll(dir + "/out/output_keep.txt", kKeep);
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
  EXPECT_EQ(ReadAll(dir + "/keep.txt"), kKeep);
  EXPECT_EQ(ReadAll(dir + "/out/output_keep.txt"), kKeep);
  EXPECT_FALSE(Exists(dir + "/new.bin"));
  EXPECT_FALSE(Exists(dir + "/out/output_in.bin"));
}

INSTANTIATE_TEST_SUITE_P(Rows, YorClientCommandLine, testing::ValuesIn(CommandRows()),
                         [](const testing::TestParamInfo<CommandRow> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
