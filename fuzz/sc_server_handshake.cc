// The server handshake on any bytes: they are what a client writes on a
// loopback connection to a listener, then the client's half of the
// connection ends. The listener's context has "ktn1", "local", "none" and
// "deny" registered, and its policy offers all four, so the bytes can reach
// every method's reader.
//
// What it checks beyond clean memory use and bounded time: every accepted
// connection ends and reaches the application handler exactly once; only
// "none" (or a local peer of a "local_ipcheck" service, which runs no
// method) can hand over an open connection, since "deny" always refuses and
// "ktn1" and "local" need secrets the bytes cannot hold; and no nonce file
// of "local" stays behind. The key file is put back before each input, so
// that a first contact on one input does not change the next.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "asn1/modules/asn1_modules.h"
#include "fuzz/fuzz_util.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/set/ktset.h"
#include "securechannel/methods/auth_local.h"
#include "securechannel/methods/auth_trivial.h"
#include "securechannel/store/keyfile.h"
#include "securechannel/methods/ktn1.h"
#include "securechannel/handshake/vix_ctx.h"
#include "securechannel/handshake/vix_server.h"

namespace {

using zaric_fuzz::Check;

constexpr const char *kServerName = "cn=fuzz server,o=zaric";
constexpr int kCtxId = 1;
// The control security key the server holds for "127.0.0.1", which the
// recorded seeds' init messages were signed with.
constexpr const char *kControlKey = "fuzz control key";

// The policy: every service of the file offers the four methods, a
// "local_ipcheck" service lets a local peer through without one.
constexpr const char *kPolicy =
    "#!Format 2.0\n"
    "[Inbound rules]\n"
    "ANY; ANY; ANY; oxa; ktn1, local, none, deny\n"
    "ANY; ANY; ANY; hesk; local_ipcheck, deny, none, local, ktn1\n";

// What the application handler was given for the current input.
struct Outcome {
  int calls = 0;
  bool closed = false;
  std::string method;
};

struct State {
  std::string dir;
  std::string local_dir;
  std::string key_path;
  std::string key_bytes;  // the key file as it is before each input
  double now = 5000000.0;
  ktd_env *env = nullptr;
  vix_env *vix = nullptr;
  keyfile *kf = nullptr;
  vix_local_data *local = nullptr;
  vix_server_rec *server = nullptr;
  uint16_t port = 0;  // host order
  Outcome outcome;
};

State *g_state = nullptr;

double Now(void *) {
  return g_state->now;
}

const char *MyName(void *) {
  return kServerName;
}

int Decide(VixConnInfo *, int *out_ctx_id) {
  *out_ctx_id = kCtxId;
  return 0;
}

int Lookup(int ctx_id, vix_env **out, ZaricEntity *) {
  *out = ctx_id == kCtxId ? g_state->vix : nullptr;
  return *out != nullptr ? 0 : -1;
}

int App(KtConn *conn, void *, int) {
  Outcome &o = g_state->outcome;
  ++o.calls;
  o.closed = conn->closed != 0;
  o.method = conn->vix_method != nullptr ? static_cast<const char *>(conn->vix_method) : "";
  return KTASYNC_HANDLER_CLOSE;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  Check(f != nullptr, "fopen");
  Check(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "fwrite");
  Check(fclose(f) == 0, "fclose");
}

// Entries of |dir| whose name does not start with '.'.
int CountEntries(const std::string &dir) {
  int n = 0;
  if (DIR *listing = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(listing)) {
      n += entry->d_name[0] != '.';
    }
    closedir(listing);
  }
  return n;
}

void RemoveAll(const std::string &dir) {
  if (DIR *listing = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(listing)) {
      if (entry->d_name[0] != '.') {
        unlink((dir + "/" + entry->d_name).c_str());
      }
    }
    closedir(listing);
  }
  rmdir(dir.c_str());
}

void TearDown() {
  State &s = *g_state;
  vix_server_stop(s.server);
  for (int i = 0; i < 10; ++i) {
    zaric::T_event_run_once(s.env, 0);
  }
  vix_destroy(s.vix);
  keyfile_destroy(s.kf);
  vix_local_data_free(s.local);
  ktd_env_destroy(s.env);
  zaric::T_event_set_clock(nullptr, nullptr);
  RemoveAll(s.local_dir);
  RemoveAll(s.dir + "/lock");
  RemoveAll(s.dir);
}

// Setup makes, once per process, the scratch directory (policy file, key
// file, the local method's shared directory, lock files), the loop with a
// clock of its own, the context and the listener on 127.0.0.1.
State &Setup() {
  if (g_state != nullptr) {
    return *g_state;
  }
  zaric_fuzz::Quiet();
  zaric::asn1_modules_init();
  // The own addresses are 127.0.0.1 alone on any host, so that the address
  // exchange and the key file's record name do not depend on the machine.
  setenv("MSP_SOMEIP_ADDR", "127.0.0.1", 1);
  auto *s = new State;
  g_state = s;
  s->dir = zaric_fuzz::ScratchPath("sc_server_handshake") + ".XXXXXX";
  Check(mkdtemp(s->dir.data()) != nullptr, "mkdtemp");
  const std::string locks = s->dir + "/lock";
  Check(mkdir(locks.c_str(), 0700) == 0, "mkdir lock");
  setenv("ZARIC_LOCK_DIR", locks.c_str(), 1);
  _set_qv_temp_dir(s->dir.c_str());
  s->local_dir = s->dir + "/local";
  Check(mkdir(s->local_dir.c_str(), 0700) == 0, "mkdir local");
  const std::string policy = s->dir + "/policy";
  WriteFile(policy, kPolicy);

  zaric::T_event_set_clock(Now, nullptr);
  s->env = ktd_env_init();
  Check(s->env != nullptr, "ktd_env_init");
  s->vix = vix_init(MyName, policy.c_str(), nullptr, nullptr, 0, nullptr);
  Check(s->vix != nullptr, "vix_init");

  // The key file: the own record (one DH key for the whole run) and the
  // control security key for the client's address.
  s->key_path = s->dir + "/authkeys.C";
  s->kf = ktn1_keyfile_create(s->key_path.c_str(), "ktn1");
  Check(s->kf != nullptr, "ktn1_keyfile_create");
  KtSet *record = ktobj_new("");
  ktobj_put_buf(record, "password", reinterpret_cast<const unsigned char *>(kControlKey),
                static_cast<int>(strlen(kControlKey)));
  Check(keyfile_put_record(s->kf, "127.0.0.1", record) == 0, "put the peer record");
  Check(keyfile_get_mine(s->kf) != nullptr, "own record");
  s->key_bytes = ReadFile(s->key_path);
  Check(!s->key_bytes.empty(), "key file");

  const std::string shared = s->local_dir + "/";
  s->local = vixLocalInit_plain(shared.c_str());
  Check(s->local != nullptr, "vixLocalInit_plain");

  Check(vix_add_auth_handler(s->vix, "ktn1", auth_ktn1_srv_handler, auth_ktn1_clnt_handler, s->kf,
                             s->kf) == 0,
        "ktn1");
  Check(vix_add_auth_handler(s->vix, "local", auth_local_srv_handler, auth_local_clnt_handler,
                             s->local, s->local) == 0,
        "local");
  Check(vix_add_none_handlers(s->vix) == 0, "none");
  Check(vix_add_deny_handlers(s->vix) == 0, "deny");

  s->server = vix_server_addrbind(s->env, INADDR_LOOPBACK, 0, App, VIX_CTX_CLIENT_VIX_NAME, Decide,
                                  Lookup, nullptr);
  Check(s->server != nullptr, "vix_server_addrbind");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  Check(getsockname(s->server->sock, reinterpret_cast<sockaddr *>(&addr), &len) == 0,
        "getsockname");
  s->port = ntohs(addr.sin_port);
  atexit(TearDown);
  return *s;
}

// Connect opens the client's socket to the listener, non-blocking once
// connected. Ephemeral ports can run short for a moment when the machine
// makes many connections (each ended one waits out its TIME_WAIT): that
// is retried; any other failure stops the run.
int Connect(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0;; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0, "socket");
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
      Check(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "O_NONBLOCK");
      return fd;
    }
    const int err = errno;
    close(fd);
    if ((err != EADDRNOTAVAIL && err != EINTR) || attempt == 5000) {
      fprintf(stderr, "%s: connect to port %u: %s\n", ZARIC_FUZZ_TARGET, port, strerror(err));
      std::abort();
    }
    usleep(1000);
  }
}

// Passes without news after which the clock moves past the idle timeout,
// and the most passes an input may take. A stall then ends the handshake
// within a few passes; a connection still open after that never ends.
constexpr int kIdlePasses = 50;
constexpr int kMaxPasses = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  State &s = Setup();
  WriteFile(s.key_path, s.key_bytes);
  keyfile_forget(s.kf);
  s.outcome = Outcome{};

  const int fd = Connect(s.port);
  size_t written = 0;
  bool shut = false;
  bool eof = false;
  int idle = 0;
  for (int pass = 0; !(eof && s.outcome.calls > 0); ++pass) {
    Check(pass < kMaxPasses, "the connection never ended");
    bool news = false;
    if (!shut) {
      ssize_t n = written < size ? send(fd, data + written, size - written, MSG_NOSIGNAL) : 0;
      if (n > 0) {
        written += static_cast<size_t>(n);
        news = true;
      }
      if (written == size || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        shutdown(fd, SHUT_WR);
        shut = true;
      }
    }
    zaric::T_event_run_once(s.env, 0);
    // Whatever the server sends is read and dropped, so that its sends
    // never wait on a full socket.
    char buf[4096];
    while (!eof) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        news = true;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        eof = true;
        news = true;
      }
      break;
    }
    if (news) {
      idle = 0;
    } else if (++idle >= kIdlePasses) {
      s.now += VIX_HANDSHAKE_TIMEOUT_MS + 1;
      idle = 0;
    }
  }
  close(fd);
  // The ended connection is freed on the following passes.
  for (int i = 0; i < 3; ++i) {
    zaric::T_event_run_once(s.env, 0);
  }

  Check(s.outcome.calls == 1, "the application handler was not told exactly once");
  if (!s.outcome.closed) {
    Check(s.outcome.method == "none" || s.outcome.method.empty(),
          "a connection was handed over open after a method that needs a secret");
  }
  Check(CountEntries(s.local_dir) == 0, "a nonce file of the local method stayed behind");
  return 0;
}
