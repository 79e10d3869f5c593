#include "tools/qvd_test_daemon/qvd_daemon.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "asn1/buf/qv_buf.h"
#include "pki/crl/ktca_crl.h"
#include "platform/base/herror.h"
#include "platform/loop/event.h"
#include "platform/loop/stop_signals.h"
#include "protocols/qvd_client/qvd_assert.h"
#include "protocols/qvd_client/qvd_client.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_env.h"
#include "sdk/zaric_session.h"
#include "securechannel/vix_words.h"
#include "tools/test_server_main/command_line.h"

namespace qvd_daemon {

namespace {

constexpr const char *kName = "qvd_test_daemon";
constexpr const char *kMessageToken = "qvmi_error_message";
// The command code of every administration command and of its reply.
constexpr uint16_t kCommandCode = 1;
// Room of a reply: the client builds its command in as much.
constexpr int kReplyRoom = 65536;
// The SDK answers session pings itself; this debug line of its answer is how
// the daemon learns of each one.
constexpr const char *kPingLine = "got_peer_req: sess: ";

// A command reply waiting for its delay, or being sent.
struct Pending {
  ZaricSession *session;
  bool scheduled;  // on the timer; false while "-D go" holds it
};

// What the hooks work on: one daemon per process, installed by Serve for
// the time its loop runs.
struct Daemon {
  const Options *options;
  FILE *out;
  ZaricEnv *env;
  // Delayed replies by session (one per command), so that a session that
  // goes first takes its replies' timers with it.
  std::multimap<ZaricSession *, std::unique_ptr<Pending>> pending;
};

Daemon *g_daemon = nullptr;

void Line(const char *format, ...) ZARIC_PRINTF(1, 2);
void Line(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(g_daemon->out, format, args);
  va_end(args);
  fputc('\n', g_daemon->out);
  fflush(g_daemon->out);
}

// Watches the SDK's debug lines for answered pings; passes every line on to
// standard error when -d was given. The daemon turns debug output on for
// this; PelcAdmin's end-to-end tests count the pings, so a changed line text
// fails them rather than going unseen.
int OnDebugLine(const char *text, void *) {
  const char *at = strstr(text, kPingLine);
  if (at != nullptr && g_daemon != nullptr) {
    Line("ping session=%d", atoi(at + strlen(kPingLine)));
  }
  if (g_daemon == nullptr || g_daemon->options->debug) {
    fputs(text, stderr);
  }
  return 0;
}

// Error lines keep going to standard error: without a callback of their own
// they would take the debug one and be dropped unless -d was given.
int OnErrorLine(const char *text, void *) {
  fputs(text, stderr);
  return 0;
}

void SendReply(ZaricSession *session) {
  const Options &o = *g_daemon->options;
  std::unique_ptr<assert_t, void (*)(assert_t *)> tokens(assert_t_create(), assert_t_destroy);
  bool ok = tokens != nullptr;
  for (const auto &[type, value] : o.tokens) {
    ok = ok && assert_t_add(tokens.get(), type.c_str(), value.c_str()) == 0;
  }
  if (o.has_message) {
    ok = ok && assert_t_add(tokens.get(), kMessageToken, o.message.c_str()) == 0;
  }
  std::vector<char> buf(kReplyRoom);
  ZaricDatagram dg{};
  ok = ok && qvd_addon_dg_init(&dg, session, kCommandCode, buf.data(), kReplyRoom) == 0 &&
       dg_printf(&dg, "d", static_cast<int32_t>(o.status)) == 0 &&
       assert_t_add_to_dg(&dg, tokens.get()) == 0 && qvd_addon_send(session, &dg) == 0;
  if (ok) {
    Line("answer status=%d", o.status);
  } else {
    Line("answer failed");
  }
}

void OnDelayedReply(void *arg) {
  auto *p = static_cast<Pending *>(arg);
  ZaricSession *session = p->session;
  // The record goes before the send: a send that ends the session runs the
  // deletor, which must find nothing of this reply left to cancel.
  auto range = g_daemon->pending.equal_range(session);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.get() == p) {
      g_daemon->pending.erase(it);
      break;
    }
  }
  SendReply(session);
}

// Every accepted connection ends in one of two records: a session (the
// creator hook) or, when it fails before one is made (a bare connect, a
// failed handshake), "refused" from the entity's failure hook. The SDK
// reports such a failure when the connection ends; a connection still in
// its handshake when the daemon stops is not reported.
void OnAuthFail(ZaricEntity *, uint32_t, int code, const char *) {
  Line("refused code=%d", code);
}

int OnSessionCreated(ZaricSession *session) {
  Line("session %d", static_cast<int>(session->id));
  return 0;
}

void OnSessionDeleted(ZaricSession *session) {
  auto range = g_daemon->pending.equal_range(session);
  for (auto it = range.first; it != range.second; ++it) {
    zaric_deschedule(g_daemon->env, OnDelayedReply, it->second.get());
  }
  g_daemon->pending.erase(range.first, range.second);
  Line("end %d", static_cast<int>(session->id));
}

int OnHello(ZaricSession *, const char *name, const char *version, int *status) {
  Line("hello name=%s version=%s", name, version);
  *status = g_daemon->options->hello_status;
  return 0;
}

int OnData(ZaricSession *session, ZaricDatagram *dg) {
  uint16_t code = 0;
  const char *command = nullptr;
  const char *admin = nullptr;
  const char *password = nullptr;
  std::unique_ptr<assert_t, void (*)(assert_t *)> tokens(assert_t_create(), assert_t_destroy);
  if (tokens == nullptr || qvd_addon_scan_code(dg, &code) != 0 ||
      dg_scanf_next(dg, "sss", &command, &admin, &password) != 0 ||
      assert_t_scan_from_dg(dg, tokens.get()) != 0) {
    Line("bad data");
    return -1;
  }
  Line("data code=%d command=%s admin=%s password=%s tokens=%d", code, command, admin, password,
       assert_t_n_elements(tokens.get()));
  assert_t_iter *iter = assert_t_iter_create(tokens.get(), nullptr);
  const char *type = nullptr;
  const char *value = nullptr;
  while (iter != nullptr && assert_t_iter_get_next(iter, &type, &value) == 0) {
    Line("token %s=%s", type, value);
  }
  assert_t_iter_destroy(iter);
  int delay = g_daemon->options->delay_ms;
  if (delay == 0) {
    SendReply(session);
    return 0;
  }
  auto p = std::make_unique<Pending>(Pending{session, false});
  if (delay != kDelayUntilGo) {
    p->scheduled = true;
    zaric_schedule(g_daemon->env, delay, OnDelayedReply, p.get());
  }
  g_daemon->pending.emplace(session, std::move(p));
  return 0;
}

void OnSignal(ZaricSession *) {}

// SIGUSR1 under "-D go": every held reply goes out on the loop's next pass,
// from the timer as a delayed one does, outside any session's hook.
int OnGoSignal(int sock, void *) {
  zaric::drain_stop_signals(sock);
  for (auto &[session, p] : g_daemon->pending) {
    if (!p->scheduled) {
      p->scheduled = true;
      zaric_schedule(g_daemon->env, 0, OnDelayedReply, p.get());
    }
  }
  return 0;
}

int OnStopSignal(int sock, void *arg) {
  zaric::drain_stop_signals(sock);
  T_event_abort(static_cast<ZaricEnv *>(arg)->t_env);
  return 0;
}

ZaricEntity *MakeEntity(ZaricEnv *env, uint32_t ip, int port) {
  return zaric_init_entity(
      env, qvd_server_entity_type(), ZARIC_ENTITY_NAME, kName, ZARIC_SERVER_IP, ip,
      ZARIC_SERVER_AUTH_PORT, static_cast<int>(htons(static_cast<uint16_t>(port))),
      ZARIC_AUTH_FAIL_HANDLER, OnAuthFail,
      ZARIC_SESSION_CREATOR_HANDLER, OnSessionCreated, ZARIC_SESSION_DELETOR_HANDLER,
      OnSessionDeleted, QVD_HELLO_HOOK, reinterpret_cast<ZaricHookFunc>(OnHello), QVD_DATA_HOOK,
      reinterpret_cast<ZaricHookFunc>(OnData), QVD_SIGNAL_HOOK,
      reinterpret_cast<ZaricHookFunc>(OnSignal), 0);
}

}  // namespace

bool ParseOptions(int argc, char **argv, Options *out, std::string *error) {
  using test_server::ParseInt;
  Options o;
  std::string seen;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt.size() != 2 || opt[0] != '-' || strchr("apcnPHstmDd", opt[1]) == nullptr) {
      *error = "unknown option \"" + opt + "\"";
      return false;
    }
    char letter = opt[1];
    if (letter != 't' && seen.find(letter) != std::string::npos) {
      *error = "option " + opt + " given twice";
      return false;
    }
    seen += letter;
    if (letter == 'd') {
      o.debug = true;
      continue;
    }
    if (i + 1 >= argc) {
      *error = "option " + opt + " needs a value";
      return false;
    }
    const char *value = argv[++i];
    bool ok = true;
    switch (letter) {
      case 'a': {
        in_addr addr{};
        o.address = value;
        ok = inet_pton(AF_INET, value, &addr) == 1;
        break;
      }
      case 'p':
        ok = ParseInt(value, 1, 65535, &o.port);
        break;
      case 'c':
        o.p12 = value;
        break;
      case 'n':
        o.vix_name = value;
        break;
      case 'P':
        o.policy = value;
        break;
      case 'H':
        ok = ParseInt(value, INT_MIN, INT_MAX, &o.hello_status);
        break;
      case 's':
        ok = ParseInt(value, INT_MIN, INT_MAX, &o.status);
        break;
      case 't': {
        const char *eq = strchr(value, '=');
        ok = eq != nullptr && eq != value;
        if (ok) {
          o.tokens.emplace_back(std::string(value, eq), std::string(eq + 1));
        }
        break;
      }
      case 'm':
        o.has_message = true;
        o.message = value;
        break;
      case 'D':
        if (strcmp(value, "go") == 0) {
          o.delay_ms = kDelayUntilGo;
        } else {
          ok = ParseInt(value, 0, 600000, &o.delay_ms);
        }
        break;
      default:
        break;
    }
    if (!ok) {
      *error = "bad value \"" + std::string(value) + "\" of option " + opt;
      return false;
    }
  }
  for (const char *required : {"a", "c", "n", "P"}) {
    if (seen.find(required[0]) == std::string::npos) {
      *error = std::string("option -") + required + " is missing";
      return false;
    }
  }
  *out = std::move(o);
  return true;
}

bool Words(const std::string &p12, const std::string &password, std::string *out,
           std::string *error) {
  std::ifstream in(p12, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    *error = "cannot read " + p12;
    return false;
  }
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  std::unique_ptr<PKCS12, void (*)(PKCS12 *)> pfx(
      d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())), PKCS12_free);
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  if (pfx == nullptr || PKCS12_parse(pfx.get(), password.c_str(), &key, &cert, nullptr) != 1) {
    *error = "cannot open " + p12;
    return false;
  }
  EVP_PKEY_free(key);
  std::unique_ptr<X509, void (*)(X509 *)> owned(cert, X509_free);
  unsigned char *der = nullptr;
  int der_len = owned != nullptr ? i2d_X509(owned.get(), &der) : -1;
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_len = 0;
  bool ok = der_len > 0 &&
            EVP_Digest(der, static_cast<size_t>(der_len), hash, &hash_len, EVP_sha1(), nullptr) == 1;
  OPENSSL_free(der);
  char words[128];
  if (!ok || hashToEng(hash, static_cast<int>(hash_len), words, sizeof(words)) != 0) {
    *error = "cannot hash the certificate of " + p12;
    return false;
  }
  *out = words;
  return true;
}

int Serve(const Options &options, FILE *out) {
  qvString password;
  std::string words;
  std::string error;
  if (get_my_ktca_password(qvString(options.vix_name.c_str()), &password) != 0 ||
      !Words(options.p12, password.c_str(), &words, &error)) {
    fprintf(stderr, "%s: %s\n", kName, error.empty() ? "no password" : error.c_str());
    return 1;
  }
  in_addr addr{};
  inet_pton(AF_INET, options.address.c_str(), &addr);
  int stop_fd = zaric::open_stop_signals();
  int go_fd = options.delay_ms == kDelayUntilGo ? zaric::open_go_signal() : -1;
  Daemon daemon{&options, out, nullptr, {}};
  g_daemon = &daemon;
  herror_set_output_func(OnDebugLine, nullptr);
  error_set_output_func(OnErrorLine, nullptr);
  dodebugprt = 1;
  ZaricEnv *env = zaric_init(ZARIC_VIX_POLICY_FILE, options.policy.c_str(), ZARIC_VIX_NAME,
                             options.vix_name.c_str(), ZARIC_SSLCA_FILE, options.p12.c_str(),
                             ZARIC_END_OF_LIST);
  int status = 1;
  ZaricEntity *entity = nullptr;
  if (env == nullptr) {
    fprintf(stderr, "%s: zaric_init failed\n", kName);
  } else if ((daemon.env = env, entity = MakeEntity(env, addr.s_addr, options.port)) == nullptr) {
    fprintf(stderr, "%s: zaric_init_entity failed\n", kName);
  } else if (zaric_start_server(entity) != 0) {
    Line("%s: cannot listen on %s:%d", kName, options.address.c_str(), options.port);
    status = 2;
  } else {
    Line("%s: listening on %s:%d", kName, options.address.c_str(), options.port);
    Line("%s: words %s", kName, words.c_str());
    if (stop_fd >= 0) {
      zaric_set_socket_event(env, ZARIC_EVENT_READ, stop_fd, OnStopSignal, env);
    }
    if (go_fd >= 0) {
      zaric_set_socket_event(env, ZARIC_EVENT_READ, go_fd, OnGoSignal, nullptr);
    }
    zaric_mainloop(env);
    if (stop_fd >= 0) {
      zaric_del_socket_event(env, ZARIC_EVENT_READ, stop_fd);
    }
    if (go_fd >= 0) {
      zaric_del_socket_event(env, ZARIC_EVENT_READ, go_fd);
    }
    status = 0;
  }
  if (entity != nullptr) {
    zaric_destroy_entity(entity);
    if (status == 0) {
      // The entity's connections are freed on the loop's next pass.
      zaric_mainloop(env);
    }
  }
  for (auto &[session, p] : daemon.pending) {
    zaric_deschedule(env, OnDelayedReply, p.get());
  }
  daemon.pending.clear();
  if (env != nullptr) {
    zaric_env_destroy(env);
  }
  dodebugprt = 0;
  error_set_output_func(nullptr, nullptr);
  herror_set_output_func(nullptr, nullptr);
  g_daemon = nullptr;
  if (stop_fd >= 0) {
    close(stop_fd);
  }
  if (go_fd >= 0) {
    close(go_fd);
  }
  return status;
}

}  // namespace qvd_daemon
