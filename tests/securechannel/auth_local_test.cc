// The local method on loopback pairs of connections, the shared directory's
// clean-up, the key settings, and the own VIX name from a certificate.
#include "securechannel/methods/auth_local.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "crypto/digest.h"
#include "platform/base/herror.h"
#include "platform/files/registry.h"
#include "platform/loop/event.h"
#include "asn1/buf/qv_buf.h"
#include "pki/certs/key_holder.h"
#include "pki/pkcs12/pkcs12.h"
#include "securechannel/handshake/vix_ctx.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/manual_clock.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;

constexpr char kVixKey[] = "SOFTWARE\\Quorvex\\VIX";
constexpr char kService[] = "oxa";

std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// LocalEntries lists the names in |dir| that contain ".local".
std::vector<std::string> LocalEntries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.find(".local") != std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

struct DataDeleter {
  void operator()(vix_local_data *data) const { vix_local_data_free(data); }
};
using DataPtr = std::unique_ptr<vix_local_data, DataDeleter>;

// ---------------------------------------------------------------------------
// One side of a pair: the method (or a scripted stand-in) pushed by a
// driver, as the handshake pushes it, and what became of it.

struct Side {
  KtConnHandler method = nullptr;
  void *method_data = nullptr;
  bool done = false;     // the method popped back to the driver
  bool ended = false;    // the connection was freed
  int error_code = 0;    // recorded on the connection when it ended
  std::string error_text;
  bool got_proof = false;  // the scripted clients: the server's proof came
  // The scripted clients: a link to make at this path, to |plant_target|,
  // once their word has gone (the server has cleared the name by then).
  std::string plant_at;
  std::string plant_target;
  const vix_local_data *keys = nullptr;  // ForgedClient's key texts
};

// Driver runs the method from state 0 and takes the connection back when it
// pops (state 1).
int Driver(KtConn *conn, void *, int) {
  auto *side = static_cast<Side *>(conn->opaque);
  if (conn->state == 0) {
    if (ktasync_handler_call(conn, side->method, 1) != 1) {
      return -1;
    }
    ktasync_set_opaque(conn, side->method_data, nullptr);
    return 1;
  }
  side->done = true;
  ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
  return 1;
}

// The scripted clients read the server's proof without the nonce file:
// ForgedClient answers with a proof over a nonce of its own making,
// HoldingClient stops there and keeps the connection open. Their opaque is
// their Side.
int ScriptedClient(KtConn *conn, void *data, int len, bool forge) {
  auto *side = static_cast<Side *>(conn->opaque);
  switch (conn->state) {
    case 0:
      conn->state = 1;
      return ktasync_conn_send_int(conn, 1) == 0 ? 1 : -1;
    case 1:
      if (!side->plant_at.empty() &&
          symlink(side->plant_target.c_str(), side->plant_at.c_str()) != 0) {
        return -1;
      }
      conn->state = 2;
      return ktasync_conn_get(conn, 20) == 0 ? 1 : -1;
    case 2: {
      if (data == nullptr || len != 20) {
        return -1;
      }
      side->got_proof = true;
      conn->state = 3;
      if (!forge) {
        ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
        return 1;
      }
      const uint8_t nonce[20] = {};
      const vix_local_data *method = side->keys;
      uint8_t proof[20];
      if (method == nullptr ||
          qv_md_hmacbuf(nonce, sizeof nonce, method->client_key, strlen(method->client_key), proof,
                        sizeof proof, zaric::kMdSha1) != 20) {
        return -1;
      }
      return ktasync_conn_send(conn, proof, sizeof proof) == 0 ? 1 : -1;
    }
    default:
      ktasync_set_flags(conn, KTASYNC_STAY_IDLE);
      return 1;
  }
}

int ForgedClient(KtConn *conn, void *data, int len) {
  return ScriptedClient(conn, data, len, true);
}
int HoldingClient(KtConn *conn, void *data, int len) {
  return ScriptedClient(conn, data, len, false);
}

// The Sides and connections of the pair alive, the server's first, for the
// end callback.
Side *g_sides[2] = {nullptr, nullptr};
KtConn *g_conns[2] = {nullptr, nullptr};

void RecordEnd(KtConn *conn) {
  for (int i = 0; i < 2; i++) {
    if (g_conns[i] == conn) {
      if (Side *side = g_sides[i]; side != nullptr) {
        side->ended = true;
        side->error_code = vix_conn_get_error_code(conn);
        const char *text = vix_conn_get_error_text(conn);
        side->error_text = text != nullptr ? text : "";
      }
      vix_conn_status_free(static_cast<vix_conn_status *>(conn->vix_status));
      conn->vix_status = nullptr;
      g_conns[i] = nullptr;
    }
  }
}

// LocalPair: a loopback pair of connections under one loop, the server's
// end first, each driven by a Side.
class LocalPair : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ktd_env_init();
    ASSERT_NE(env_, nullptr);
    dir_ = zaric_test::TempDir();
  }

  void TearDown() override {
    // The Sides were the test body's.
    g_sides[0] = g_sides[1] = nullptr;
    for (KtConn *conn : g_conns) {
      if (conn != nullptr) {
        ktasync_end_conn(conn);
      }
    }
    Run([] { return g_conns[0] == nullptr && g_conns[1] == nullptr; });
    ktd_env_destroy(env_);
  }

  // Connect makes the pair and starts both drivers.
  void Connect(Side *server, Side *client) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &addr_len), 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    close(listener);
    Side *sides[2] = {server, client};
    int socks[2] = {s, c};
    for (int i = 0; i < 2; i++) {
      fcntl(socks[i], F_SETFL, fcntl(socks[i], F_GETFL) | O_NONBLOCK);
      KtConn *conn = ktasync_new_conn(env_, socks[i]);
      ASSERT_NE(conn, nullptr);
      auto *status = vix_conn_status_create();
      ASSERT_NE(status, nullptr);
      vix_conn_status_set_service(status, kService);
      conn->vix_status = status;
      conn->handler = Driver;
      conn->end_func = RecordEnd;
      ktasync_set_opaque(conn, sides[i], nullptr);
      g_sides[i] = sides[i];
      g_conns[i] = conn;
    }
    // Both nonce file names name the server's port first.
    ASSERT_EQ(g_conns[0]->local_port, g_conns[1]->peer_port);
    ASSERT_EQ(g_conns[0]->peer_port, g_conns[1]->local_port);
    for (KtConn *conn : g_conns) {
      ASSERT_EQ(ktasync_resume_async(conn), 0);
    }
  }

  // Run turns the loop until |until| holds (or a generous number of passes
  // went by, which fails the test through its checks).
  template <typename Pred>
  void Run(Pred until) {
    for (int i = 0; i < 2000 && !until(); i++) {
      zaric::T_event_run_once(env_, 20);
    }
  }

  // NonceFile is the path both ends form.
  std::string NonceFile() const {
    return dir_ + "/" + std::to_string(ntohs(g_conns[0]->local_port)) +
           std::to_string(ntohs(g_conns[0]->peer_port)) + ".local";
  }

  zaric_test::ManualClock clock_;
  ktd_env *env_ = nullptr;
  std::string dir_;
};

enum class ClientKind { kMethod, kForged };
enum class Tweak { kNone, kClientKey, kServerKey, kOtherDir };

struct PairCase {
  const char *name;
  ClientKind client;
  Tweak tweak;
  bool server_done;
  int server_code;
  bool client_done;
  int client_code;
};

TEST_F(LocalPair, ProofsOnBothSides) {
  const std::string other_dir = zaric_test::TempDir();
  const std::string kMismatch =
      "VIX Error for oxa: the hmac that peer sent, is not matching hmac that this machine has";
  // The handlers' internal failures read with the text of 313.
  const std::string kInternal = "VIX Error for oxa: authentication methods are not initialized";
  const PairCase cases[] = {
      {"both ends hold the same keys", ClientKind::kMethod, Tweak::kNone, true, 0, true, 0},
      // The client read the nonce but proves it under another key text.
      {"client key differs", ClientKind::kMethod, Tweak::kClientKey, false, 314, true, 0},
      // A client that cannot read the file guesses the nonce.
      {"forged nonce", ClientKind::kForged, Tweak::kNone, false, 314, false, 0},
      // The server's proof does not check out: the client gives up.
      {"server key differs", ClientKind::kMethod, Tweak::kServerKey, false, 0, false, 300},
      // The client looks into another directory and finds no nonce file.
      {"client cannot read the nonce", ClientKind::kMethod, Tweak::kOtherDir, false, 0, false,
       300},
  };
  for (const PairCase &c : cases) {
    SCOPED_TRACE(c.name);
    DataPtr server_data(vixLocalInit_plain(dir_.c_str()));
    DataPtr client_data(vixLocalInit_plain(
        c.tweak == Tweak::kOtherDir ? other_dir.c_str() : dir_.c_str()));
    ASSERT_NE(server_data, nullptr);
    ASSERT_NE(client_data, nullptr);
    char other_key[] = "Zz9Zz9";
    if (c.tweak == Tweak::kClientKey) {
      free(client_data->client_key);
      client_data->client_key = strdup(other_key);
    } else if (c.tweak == Tweak::kServerKey) {
      free(client_data->server_key);
      client_data->server_key = strdup(other_key);
    }
    Side server;
    server.method = auth_local_srv_handler;
    server.method_data = server_data.get();
    Side client;
    if (c.client == ClientKind::kForged) {
      client.method = ForgedClient;
      client.method_data = &client;
      client.keys = client_data.get();
    } else {
      client.method = auth_local_clnt_handler;
      client.method_data = client_data.get();
    }
    Connect(&server, &client);
    Run([&] {
      return (server.done || server.ended) && (client.done || client.ended || client.got_proof);
    });
    // What was recorded is read from the connection that is still open, or
    // from its end.
    for (int i = 0; i < 2; i++) {
      if (g_conns[i] != nullptr) {
        ktasync_end_conn(g_conns[i]);
      }
    }
    Run([] { return g_conns[0] == nullptr && g_conns[1] == nullptr; });
    EXPECT_EQ(server.done, c.server_done);
    EXPECT_EQ(server.error_code, c.server_code);
    EXPECT_EQ(client.done, c.client_done);
    EXPECT_EQ(client.error_code, c.client_code);
    if (c.server_code == 314) {
      EXPECT_EQ(server.error_text, kMismatch);
    }
    if (c.client_code == 300) {
      EXPECT_EQ(client.error_text, kInternal);
    }
    // No nonce file outlives the method, whatever became of it.
    EXPECT_TRUE(LocalEntries(dir_).empty());
  }
  fs::remove_all(other_dir);
}

TEST_F(LocalPair, AClientThatDropsLeavesNoNonceFile) {
  DataPtr data(vixLocalInit_plain(dir_.c_str()));
  ASSERT_NE(data, nullptr);
  Side server;
  server.method = auth_local_srv_handler;
  server.method_data = data.get();
  Side client;
  client.method = HoldingClient;
  client.method_data = &client;
  Connect(&server, &client);
  Run([&] { return client.got_proof || client.ended || server.ended; });
  ASSERT_TRUE(client.got_proof);
  // While the server waits for the client's proof the nonce is on disk,
  // readable by the directory's group and no one else.
  const std::string path = NonceFile();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 20);

  ktasync_end_conn(g_conns[1]);
  Run([&] { return server.ended; });
  ASSERT_TRUE(server.ended);
  EXPECT_FALSE(server.done);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_TRUE(LocalEntries(dir_).empty());
}

TEST_F(LocalPair, AnEntryAlreadyAtTheNameIsNotUsed) {
  // Something made the nonce file's name a link after the server cleared it
  // and before it wrote the nonce: the server refuses to write through it,
  // and the link's target stays as it was.
  DataPtr data(vixLocalInit_plain(dir_.c_str()));
  ASSERT_NE(data, nullptr);
  Side server;
  server.method = auth_local_srv_handler;
  server.method_data = data.get();
  Side client;
  client.method = HoldingClient;
  client.method_data = &client;
  Connect(&server, &client);
  const std::string target = dir_ + "/target";
  WriteText(target, "keep me");
  const std::string nonce_file = NonceFile();
  client.plant_at = nonce_file;
  client.plant_target = target;
  Run([&] { return server.ended; });
  ASSERT_TRUE(server.ended);
  EXPECT_EQ(server.error_code, 300);
  EXPECT_EQ(ReadText(target), "keep me");
  // The link was not the server's to remove.
  struct stat st;
  EXPECT_EQ(lstat(nonce_file.c_str(), &st), 0);
}

// ---------------------------------------------------------------------------
// vixLocalInit

TEST(VixLocalInit, PathsAreAbsoluteOrMadeSo) {
  const std::string dir = zaric_test::TempDir();
  struct Case {
    const char *name;
    const char *path;
    const char *dir;      // the method data's directory, NULL when refused
    const char *message;  // the debug line of a refusal
  };
  const Case cases[] = {
      {"no directory", nullptr, nullptr, "vixLocalInit: no dir"},
      // An empty path would otherwise become the root directory.
      {"empty", "", nullptr, "vixLocalInit: no dir"},
      {"a bare name", "foo", nullptr, "vixLocalInit: illegal path"},
      {"the current directory", ".", "./", nullptr},
      {"the parent directory", "..", "../", nullptr},
      {"absolute, separator added", dir.c_str(), nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asn_test::DebugCapture debug(true);
    DataPtr data(vixLocalInit_plain(c.path));
    if (c.message != nullptr) {
      EXPECT_EQ(data, nullptr);
      EXPECT_NE(debug.text().find(c.message), std::string::npos) << debug.text();
      continue;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(data->dir, c.dir != nullptr ? c.dir : (dir + "/").c_str());
  }
  fs::remove_all(dir);
}

TEST(VixLocalInit, ClearsLocalEntriesWithoutFollowingLinks) {
  const fs::path dir = zaric_test::TempDir();
  const fs::path outside = zaric_test::TempDir();
  WriteText(dir / "y.local", "old nonce");
  WriteText(dir / "1234.local.bak", "a copy");
  WriteText(dir / "keep.txt", "not ours");
  WriteText(outside / "target", "precious");
  fs::create_symlink(outside / "target", dir / "x.local");
  WriteText(outside / "linked", "precious too");
  fs::create_hard_link(outside / "linked", dir / "h.local");
  // A process that still holds the old nonce file open finds it empty.
  int held = open((dir / "y.local").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  DataPtr data(vixLocalInit_plain(dir.c_str()));
  ASSERT_NE(data, nullptr);

  EXPECT_TRUE(LocalEntries(dir).empty());
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
  struct stat st;
  ASSERT_EQ(fstat(held, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(held);
  // The targets of a link and of a second name are not the method's files.
  EXPECT_EQ(ReadText(outside / "target"), "precious");
  EXPECT_EQ(ReadText(outside / "linked"), "precious too");

  {
    // A directory that cannot be listed only costs the clean-up.
    asn_test::DebugCapture debug(true);
    DataPtr missing(vixLocalInit_plain((dir / "nowhere").c_str()));
    EXPECT_NE(missing, nullptr);
    EXPECT_NE(debug.text().find("vixLocalInit: failed to open dir"), std::string::npos);
  }
  fs::remove_all(dir);
  fs::remove_all(outside);
}

TEST(VixLocalInit, KeyTextsComeFromTheSettings) {
  const std::string dir = zaric_test::TempDir();
  {
    DataPtr data(vixLocalInit(dir.c_str(), nullptr));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(strlen(data->server_key), 6u);
    EXPECT_EQ(strlen(data->client_key), 6u);
    EXPECT_STRNE(data->server_key, data->client_key);
    DataPtr suffixed(vixLocalInit(dir.c_str(), "-x"));
    ASSERT_NE(suffixed, nullptr);
    EXPECT_EQ(std::string(suffixed->server_key), std::string(data->server_key) + "-x");
    EXPECT_EQ(std::string(suffixed->client_key), std::string(data->client_key) + "-x");
  }

  zaric::RegKeyHolder key;
  ASSERT_EQ(kt_reg_open_key(kVixKey, 1, &key.key), KT_REG_OK);
  auto set = [&](const char *name, const std::string &text) {
    ASSERT_EQ(kt_reg_set_value(key.key, name, KT_REG_SZ, text.c_str(), text.size() + 1, 0600),
              KT_REG_OK);
  };
  set("vix_local_server_key", "server text");
  set("vix_local_client_key", "client text");
  {
    DataPtr data(vixLocalInit(dir.c_str(), "!"));
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(data->server_key, "server text!");
    EXPECT_STREQ(data->client_key, "client text!");
  }
  // HMAC keys stop at one block: a longer setting is refused, not used.
  struct Bad {
    const char *name;
    std::string value;
    const char *suffix;
  };
  const Bad bad[] = {
      {"too long", std::string(65, 'k'), nullptr},
      {"too long with the suffix", std::string(64, 'k'), "s"},
      {"empty", "", nullptr},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    set("vix_local_client_key", b.value);
    EXPECT_EQ(vixLocalInit(dir.c_str(), b.suffix), nullptr);
  }
  ASSERT_EQ(kt_reg_set_value(key.key, "vix_local_client_key", KT_REG_DWORD, "\1\0\0\0", 4, 0600),
            KT_REG_OK);
  EXPECT_EQ(vixLocalInit(dir.c_str(), nullptr), nullptr);  // not a text
  kt_reg_delete_value(key.key, "vix_local_server_key");
  kt_reg_delete_value(key.key, "vix_local_client_key");
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The own VIX name

constexpr char kPassword[] = "fixture";
constexpr char kLeafName[] = "CN=Zaric Test Client,O=Zaric Test,C=DE";

std::string Fixture(const char *name) {
  return ReadText(fs::path(ZARIC_KEY_FIXTURES_DIR) / name);
}

struct NameDeleter {
  void operator()(char *p) const { free(p); }
};
using NamePtr = std::unique_ptr<char, NameDeleter>;

// The certificates come from PKCS#12 files, whose ASN.1 modules the SDK
// sets up at start-up.
class VixName : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

TEST_F(VixName, FromAPkcs12Buffer) {
  const std::string p12 = Fixture("pki_client_legacy.p12");
  ASSERT_FALSE(p12.empty());
  qvBinBuf buf(p12.data(), static_cast<int>(p12.size()));
  const auto *bytes = reinterpret_cast<const unsigned char *>(p12.data());
  const int len = static_cast<int>(p12.size());

  NamePtr name(get_vix_name(&buf, kPassword));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name.get(), kLeafName);
  NamePtr raw(get_vix_name_from_buffer(bytes, len, kPassword));
  ASSERT_NE(raw, nullptr);
  EXPECT_STREQ(raw.get(), kLeafName);

  struct Case {
    const char *name;
    const qvBinBuf *buffer;
    const char *password;
    const char *message;
  };
  qvBinBuf junk("not a pfx", 9);
  const Case refused[] = {
      {"wrong password", &buf, "fixturf", "get_vix_name: Failed to convert pkcs#12 buffer"},
      {"empty password", &buf, "", "get_vix_name: didn't receive all parameters"},
      {"no password", &buf, nullptr, "get_vix_name: didn't receive all parameters"},
      {"no buffer", nullptr, kPassword, "get_vix_name: didn't receive all parameters"},
      {"not PKCS#12", &junk, kPassword, "get_vix_name: Failed to convert pkcs#12 buffer"},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(NamePtr(get_vix_name(c.buffer, c.password)), nullptr);
    EXPECT_NE(debug.text().find(c.message), std::string::npos) << debug.text();
  }
  EXPECT_EQ(NamePtr(get_vix_name_from_buffer(bytes, len, "fixturf")), nullptr);
  EXPECT_EQ(NamePtr(get_vix_name_from_buffer(nullptr, 0, kPassword)), nullptr);
}

TEST_F(VixName, FromAKeyHolder) {
  const std::string p12 = Fixture("pki_client_legacy.p12");
  qvBinBuf buf(p12.data(), static_cast<int>(p12.size()));
  ktKeyHolder *kh = ktKeyHolder_NewSW();
  ASSERT_NE(kh, nullptr);
  {
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(NamePtr(get_vix_name_from_keyholder(kh)), nullptr);
    EXPECT_NE(debug.text().find("get_vix_name_from_keyholder: No certifiedkey in keyholder."),
              std::string::npos);
    EXPECT_EQ(NamePtr(get_vix_name_from_keyholder(nullptr)), nullptr);
    EXPECT_NE(debug.text().find("get_vix_name_from_keyholder: keyholder is NULL."),
              std::string::npos);
  }
  qvString err;
  ASSERT_EQ(ktPKCS12_Import(buf, kPassword, kh, err), 0) << (err.c_str() != nullptr ? err.c_str() : "");
  NamePtr name(get_vix_name_from_keyholder(kh));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name.get(), kLeafName);
  ktFreePKobj(kh);
}

}  // namespace
