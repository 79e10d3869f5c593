// The address exchange over a loopback pair with a raw peer, and the policy
// functions of the handshakes over policy files.
#include "securechannel/handshake/vix_select.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "platform/base/herror.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "platform/net/resolv.h"
#include "platform/net/sk.h"
#include "securechannel/handshake/vix_ctx.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace {

using zaric_test::Be32;

uint32_t Addr(const char *text) {
  return inet_addr(text);
}

// An address as it goes on the wire: its four bytes in network order.
std::string Wire(uint32_t addr) {
  return std::string(reinterpret_cast<const char *>(&addr), 4);
}
std::string Wire(const char *text) {
  return Wire(Addr(text));
}

// The peer record's addresses for a table: joined by ",", or for long lists
// the first and the last with the count.
std::string PeerAddresses(const KtPeer *peer) {
  int n = KtPeer_ip_count(peer);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (n > 3 && i > 0 && i < n - 1) {
      continue;
    }
    if (i > 0) {
      out += n > 3 ? ".." : ",";
    }
    char text[16];
    out += kt_inet_ntoa(text, KtPeer_get_ip(peer, i));
  }
  return n > 3 ? out + " (" + std::to_string(n) + ")" : out;
}

// ---------------------------------------------------------------------------
// The address exchange

// What the test's own handler saw of the exchange.
struct Outcome {
  bool resumed = false;
  bool opaque_restored = false;
  // Handed to the exchange as its opaque: a value of its own, so that a
  // frame left unrestored shows.
  int exchange_marker = 0;
  std::string peer_addrs;
  std::string after;  // bytes the handler read once resumed
  bool ended = false;
  int code = 0;
  std::string text;
};

// The one exchange under way. The handler and end callback find their
// Outcome here, not through the opaque value, so that a wrong opaque shows
// as a failed check instead of a stray write.
Outcome *g_outcome = nullptr;

// The state the handler gives the exchange to return to.
constexpr int kResumed = 5;
constexpr int kAfter = 6;

// Plays the handshake: a first byte from the peer starts the exchange; once
// resumed it records the peer record and keeps reading single bytes.
int CallerHandler(KtConn *conn, void *data, int len) {
  Outcome *out = g_outcome;
  switch (conn->state) {
    case 0:
      if (data == nullptr) {
        return 1;
      }
      return exchange_names(conn, kResumed, &out->exchange_marker);
    case kResumed:
      out->resumed = true;
      out->opaque_restored = conn->opaque == out && conn->handler == CallerHandler;
      out->peer_addrs = PeerAddresses(conn->vix_peer);
      conn->state = kAfter;
      return ktasync_conn_get(conn, 1) == 0 ? 1 : -1;
    case kAfter:
      if (data != nullptr) {
        out->after.append(static_cast<const char *>(data), static_cast<size_t>(len));
      }
      return ktasync_conn_get(conn, 1) == 0 ? 1 : -1;
    default:
      return -1;
  }
}

// Runs also when the exchange is on top at the end: from the caller's saved
// frame.
void CallerEnd(KtConn *conn) {
  Outcome *out = g_outcome;
  out->ended = true;
  out->code = vix_conn_get_error_code(conn);
  const char *text = vix_conn_get_error_text(conn);
  out->text = text == nullptr ? "" : text;
  vix_conn_status_free(static_cast<vix_conn_status *>(conn->vix_status));
  conn->vix_status = nullptr;
  free(conn->vix_peer);
  conn->vix_peer = nullptr;
}

// A stand-in address the peer record holds before the exchange; it must
// be replaced, never kept.
constexpr const char *kStale = "10.99.99.99";

// A connection under the test's loop whose other end is a raw socket,
// bound to |peer_addr| before it connects (127.0.0.2 is not local).
class ExchangePair {
 public:
  ExchangePair(uint32_t version, const char *peer_addr) : env_(ktd_env_init()), peer_(env_) {
    int listener = ktasync_listen(INADDR_LOOPBACK, 0, 0, 0, 1);
    sockaddr_in sin{};
    socklen_t sin_len = sizeof sin;
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &sin_len), 0);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = Addr(peer_addr);
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    EXPECT_EQ(connect(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    int accepted = ktasync_accept(listener);
    close(listener);
    peer_.Adopt(sock);
    conn_ = ktasync_new_conn(env_, accepted);
    if (conn_ == nullptr) {
      ADD_FAILURE() << "no connection";
      return;
    }
    conn_->vix_version = version;
    conn_->vix_status = vix_conn_status_create();
    const uint32_t stale = Addr(kStale);
    conn_->vix_peer = KtPeer_set_ips(KtPeer_create(), &stale, 1);
    conn_->handler = CallerHandler;
    conn_->end_func = CallerEnd;
    g_outcome = &out_;
    ktasync_set_opaque(conn_, &out_, nullptr);
    ktasync_conn_get(conn_, 1);
    ktasync_set_events(conn_);
  }
  ~ExchangePair() {
    if (conn_ != nullptr && !out_.ended) {
      ktasync_end_conn(conn_);
      Run([this] { return out_.ended; });
    }
    g_outcome = nullptr;
    peer_.Close();
    ktd_env_destroy(env_);
  }

  // Run drives the loop until |done| holds (or a generous number of passes
  // went by), pulling what the connection sends.
  template <typename Done>
  void Run(Done done) {
    for (int i = 0; i < 5000 && !done(); i++) {
      zaric::T_event_run_once(env_, i < 20 ? 0 : 1);
      peer_.Pump(1);
    }
  }

  zaric_test::RawPeer &peer() { return peer_; }
  const Outcome &out() const { return out_; }
  const KtConn *conn() const { return conn_; }

 private:
  zaric_test::ManualClock clock_;
  ktd_env *env_;
  zaric_test::RawPeer peer_;
  KtConn *conn_ = nullptr;
  Outcome out_;
};

// The own address list as this side sends it at a version, from the host's
// list (with MSP_SOMEIP_ADDR=127.0.0.1 in the test's environment: 127.0.0.1
// alone).
std::string OwnBytes(uint32_t version) {
  int count = 0;
  const uint32_t *own = kt_ismyip(&count);
  if (own == nullptr || count < 1) {
    return "no own addresses";
  }
  if (version <= 0x1FFFFFFF) {
    return "";
  }
  if (version <= 0x30000002) {
    return Wire(own[0]);
  }
  std::string bytes = Be32(static_cast<uint32_t>(4 * count));
  for (int i = 0; i < count; i++) {
    bytes += Wire(own[i]);
  }
  return bytes;
}

// |n| distinct addresses of 10.0.0.0/8.
std::string ManyAddresses(int n) {
  std::string bytes;
  for (int i = 0; i < n; i++) {
    bytes += Wire(htonl(0x0A000000u + static_cast<uint32_t>(i) + 1));
  }
  return bytes;
}

constexpr uint32_t kOld = 0x1FFFFFFF;
constexpr uint32_t kSingle = 0x30000002;
constexpr uint32_t kList = 0x30000003;

struct ExchangeRow {
  const char *name;
  uint32_t version;
  const char *bound;  // the raw peer's socket address
  std::string sent;   // what the raw peer sends once this side's list is in
  int code;           // 0: resumed
  const char *want;   // the peer record's addresses, or the recorded text
  std::string after;  // bytes read after resuming
};

// Runs one exchange: the start byte, this side's list read in full (the
// exchange waiting on the peer meanwhile), then the peer's bytes.
void ExpectExchange(const ExchangeRow &row) {
  SCOPED_TRACE(row.name);
  ExchangePair pair(row.version, row.bound);
  ASSERT_TRUE(pair.peer().Send("G"));
  const std::string own = OwnBytes(row.version);
  pair.Run([&] { return pair.out().ended || pair.peer().pending().size() >= own.size(); });
  EXPECT_EQ(pair.peer().pending(), own);
  ASSERT_FALSE(pair.out().ended);
  if (row.version > kOld) {
    // The exchange runs with its own opaque, not the caller's.
    EXPECT_NE(pair.conn()->handler, CallerHandler);
    EXPECT_EQ(pair.conn()->opaque, &pair.out().exchange_marker);
  }
  ASSERT_TRUE(pair.peer().Send(row.sent));
  pair.Run([&] {
    return pair.out().ended || (pair.out().resumed && pair.out().after.size() >= row.after.size());
  });
  if (row.code != 0) {
    EXPECT_FALSE(pair.out().resumed);
    EXPECT_TRUE(pair.out().ended);
    EXPECT_EQ(pair.out().code, row.code);
    EXPECT_EQ(pair.out().text, row.want);
    pair.Run([&] { return pair.peer().Ended(); });
    EXPECT_TRUE(pair.peer().Ended());
    return;
  }
  ASSERT_TRUE(pair.out().resumed);
  EXPECT_FALSE(pair.out().ended);
  EXPECT_TRUE(pair.out().opaque_restored);
  EXPECT_EQ(pair.out().peer_addrs, row.want);
  EXPECT_EQ(pair.out().after, row.after);
}

TEST(ExchangeNames, WireFormsBoundsAndClaims) {
  asn_test::DebugCapture quiet(false);
  const std::string k1024 = ManyAddresses(1024);
  const ExchangeRow rows[] = {
      {"no exchange: the socket address", kOld, "127.0.0.1", "", 0, "127.0.0.1", ""},
      {"no exchange from a remote socket", kOld, "127.0.0.2", "", 0, "127.0.0.2", ""},
      {"one address each way", kSingle, "127.0.0.1", Wire("10.1.2.3") + "z", 0, "10.1.2.3", "z"},
      {"a list with its byte length", kList, "127.0.0.1",
       Be32(8) + Wire("10.1.2.3") + Wire("10.4.5.6"), 0, "10.1.2.3,10.4.5.6", ""},
      {"a local peer may name loopback", kList, "127.0.0.1", Be32(4) + Wire("127.0.0.1"), 0,
       "127.0.0.1", ""},
      {"4096 bytes accepted", kList, "127.0.0.1", Be32(4096) + k1024, 0,
       "10.0.0.1..10.0.4.0 (1024)", ""},
      {"4099 bytes read as 4096", kList, "127.0.0.1", Be32(4099) + k1024 + "xyz", 0,
       "10.0.0.1..10.0.4.0 (1024)", "xyz"},
      {"4100 bytes refused", kList, "127.0.0.1", Be32(4100) + k1024 + "wxyz", 144,
       "VIX Error: Exchange names: number of ips 1025 received from peer is illegal. max ips "
       "allowed is 1024",
       ""},
      {"3 bytes refused", kList, "127.0.0.1", Be32(3) + "abc", 144,
       "VIX Error: Exchange names: number of ips 0 received from peer is illegal. max ips allowed "
       "is 1024",
       ""},
      // A peer that is not local cannot pass itself off as this host.
      {"remote claim of loopback: the socket address instead", kList, "127.0.0.2",
       Be32(4) + Wire("127.0.0.1"), 0, "127.0.0.2", ""},
      {"remote claims of loopback among others: dropped alone", kList, "127.0.0.2",
       Be32(12) + Wire("127.0.0.1") + Wire("10.9.9.9") + Wire("127.5.5.5"), 0, "10.9.9.9", ""},
      {"remote claim of another address: kept", kList, "127.0.0.2", Be32(4) + Wire("10.9.9.9"), 0,
       "10.9.9.9", ""},
      {"older remote peer claiming loopback", kSingle, "127.0.0.2", Wire("127.0.0.1"), 0,
       "127.0.0.2", ""},
  };
  for (const ExchangeRow &row : rows) {
    ExpectExchange(row);
  }
}

// This host's own address, as the claims test below gives it to itself. The
// loopback rule alone would drop 127.0.0.1, so the own-address rule shows
// only with an address outside loopback.
constexpr const char *kOwnAddress = "10.11.12.13";

std::string SelfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

// Run by ClaimsOfThisHostAreDropped in a process of its own, whose own
// address list is kOwnAddress alone (read once per process); skipped
// otherwise.
TEST(ExchangeNamesOwnHost, Process) {
  const char *own = getenv("MSP_SOMEIP_ADDR");
  if (own == nullptr || strcmp(own, kOwnAddress) != 0) {
    GTEST_SKIP() << "run by ExchangeNames.ClaimsOfThisHostAreDropped";
  }
  asn_test::DebugCapture quiet(false);
  int count = 0;
  const uint32_t *mine = kt_ismyip(&count);
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(mine[0], Addr(kOwnAddress));
  const ExchangeRow rows[] = {
      {"remote claim of this host: the socket address instead", kList, "127.0.0.2",
       Be32(4) + Wire(kOwnAddress), 0, "127.0.0.2", ""},
      {"remote claim of this host among others: dropped alone", kList, "127.0.0.2",
       Be32(8) + Wire(kOwnAddress) + Wire("10.9.9.9"), 0, "10.9.9.9", ""},
  };
  for (const ExchangeRow &row : rows) {
    ExpectExchange(row);
  }
}

TEST(ExchangeNames, ClaimsOfThisHostAreDropped) {
  zaric_test::RunResult child =
      zaric_test::Run({SelfPath(), "--gtest_filter=ExchangeNamesOwnHost.Process"},
                      {std::string("MSP_SOMEIP_ADDR=") + kOwnAddress});
  EXPECT_EQ(child.exit_status, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("SKIPPED"), std::string::npos) << child.out;
}

// ---------------------------------------------------------------------------
// The policy functions

int NoHandler(KtConn *, void *, int) {
  return 1;
}

struct VixDeleter {
  void operator()(vix_env *vix) const { vix_destroy(vix); }
};
using VixPtr = std::unique_ptr<vix_env, VixDeleter>;

// The methods every context of these tests runs; "ssl", "sslca" and
// "local" stay unregistered.
constexpr const char *kRegistered[] = {"none", "ktn1", "deny"};

struct NameArray {
  int count = 0;
  char **names = nullptr;
  ~NameArray() { vix_free_name_array(names, count); }
  std::string Joined() const {
    std::string s;
    for (int i = 0; i < count; i++) {
      s += (i == 0 ? "" : ",") + std::string(names[i]);
    }
    return s;
  }
};

// A fixture that writes a policy file and makes a context that reads it.
class SelectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }

  VixPtr Context(const std::string &rules) {
    std::string path = dir_ + "/policy" + std::to_string(files_++) + ".txt";
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::string text = "#!Format 2.0\n" + rules;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    VixPtr vix(vix_init(nullptr, path.c_str(), nullptr, nullptr, 0, nullptr));
    EXPECT_NE(vix, nullptr);
    for (const char *name : kRegistered) {
      EXPECT_EQ(vix_add_auth_handler(vix.get(), name, NoHandler, NoHandler, nullptr, nullptr), 0);
    }
    return vix;
  }

  // A peer record holding |addrs|.
  static std::unique_ptr<KtPeer, decltype(&free)> Peer(std::vector<const char *> addrs) {
    std::vector<uint32_t> list;
    for (const char *a : addrs) {
      list.push_back(Addr(a));
    }
    KtPeer *peer = KtPeer_set_ips(KtPeer_create(), list.data(), static_cast<int>(list.size()));
    return {peer, &free};
  }

  std::string dir_ = zaric_test::TempDir();
  int files_ = 0;
  const uint16_t port_ = htons(4000);
};

TEST_F(SelectTest, ServerOffersOnlyRegisteredMethods) {
  VixPtr vix(
      Context("[Inbound rules]\n"
              "ANY;p1;ANY;oxa;local_ipcheck, ssl\n"
              "ANY;p2;ANY;oxa;ktn1, sslca, none, local_ipcheck\n"
              "ANY;p3;ANY;oxa;none\n"));
  struct Row {
    const char *name;
    const char *peer;
    const char *offered;
  };
  const Row rows[] = {
      {"the local check and an unregistered method offer nothing", "p1", ""},
      {"unregistered ones drop out, the order stays", "p2", "ktn1,none"},
      {"no rule: the single deny", "p9", "deny"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    asn_test::DebugCapture debug(true);
    NameArray got;
    ASSERT_EQ(
        policy_query(vix.get(), nullptr, "me", row.peer, port_, "oxa", &got.count, &got.names), 0);
    EXPECT_EQ(got.Joined(), row.offered);
    ASSERT_NE(got.names, nullptr);
    EXPECT_EQ(got.names[got.count], nullptr);
    if (std::string(row.peer) == "p1") {
      EXPECT_NE(debug.text().find("filter_method_array: auth method ssl not initialized, remove "
                                  "it from query result."),
                std::string::npos);
    }
  }
}

TEST_F(SelectTest, ClientPicksByItsOwnOrder) {
  VixPtr vix(
      Context("[Outbound rules]\n"
              "ANY;srv;ANY;oxa;sslca, none, ktn1\n"));
  struct Row {
    const char *name;
    std::vector<const char *> offered;
    const char *chosen;  // NULL: none
  };
  const Row rows[] = {
      {"own order wins over the offer's", {"ktn1", "none"}, "none"},
      {"only what was offered", {"ktn1"}, "ktn1"},
      {"an offered method the client does not run", {"sslca"}, nullptr},
      {"nothing offered", {}, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<char *> offered;
    for (const char *name : row.offered) {
      offered.push_back(const_cast<char *>(name));
    }
    const char *chosen = policy_choose(vix.get(), nullptr, "me", "srv", port_, "oxa",
                                       static_cast<int>(offered.size()), offered.data());
    if (row.chosen == nullptr) {
      EXPECT_EQ(chosen, nullptr);
      continue;
    }
    // The handler table's own string, which lives with the context.
    EXPECT_EQ(chosen, vix_auth_handler_name(vix.get(), row.chosen));
  }
}

TEST_F(SelectTest, OlderPeersAreAskedAddressByAddress) {
  VixPtr vix(
      Context("[Inbound rules]\n"
              "ANY;10.0.0.1;ANY;oxa;deny\n"
              "ANY;10.0.0.2;ANY;oxa;ktn1, none\n"
              "ANY;10.0.0.3;ANY;oxa;ktn1, deny\n"
              "[Outbound rules]\n"
              "ANY;10.0.0.2;ANY;oxa;none, ktn1\n"));
  struct Row {
    const char *name;
    std::vector<const char *> addrs;
    int rc;
    const char *methods;
  };
  const Row rows[] = {
      {"a lone deny for the first address asks for the next",
       {"10.0.0.1", "10.0.0.2"},
       0,
       "ktn1,none"},
      {"a deny among others is an answer", {"10.0.0.3", "10.0.0.2"}, 0, "ktn1,deny"},
      {"deny for every address", {"10.0.0.1", "10.0.0.9"}, -1, nullptr},
      {"no address", {}, -1, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = Peer(row.addrs);
    asn_test::DebugCapture debug(true);
    int count = 0;
    PM_method **methods = nullptr;
    ASSERT_EQ(make_policy_queries(vix_get_policy(vix.get()), "me", peer.get(), PM_INBOUND, "oxa",
                                  port_, &count, &methods),
              row.rc);
    if (row.rc != 0) {
      EXPECT_NE(debug.text().find("make_policy_queries: could not answer policy query"),
                std::string::npos);
      continue;
    }
    std::string joined;
    for (int i = 0; i < count; i++) {
      joined += (i == 0 ? "" : ",") + std::string(PM_method_get_name(methods[i]));
    }
    pm_methods_free(count, methods);
    EXPECT_EQ(joined, row.methods);
  }

  // The by-address forms of the server's list and the client's choice.
  auto peer = Peer({"10.0.0.1", "10.0.0.2"});
  NameArray offered;
  ASSERT_EQ(policy_query_by_address(vix.get(), "me", peer.get(), port_, "oxa", &offered.count,
                                    &offered.names),
            0);
  EXPECT_EQ(offered.Joined(), "ktn1,none");
  EXPECT_EQ(policy_choose_by_address(vix.get(), "me", peer.get(), port_, "oxa", offered.count,
                                     offered.names),
            vix_auth_handler_name(vix.get(), "none"));
}

// Conversion hooks: "alias" becomes 10.0.0.2; "fatal" stops the query.
int AliasHook(KtConn *, const char *, const char *dst, char *out, int out_len, void *arg) {
  ++*static_cast<int *>(arg);
  if (strcmp(dst, "fatal") == 0) {
    return 2;
  }
  if (strcmp(dst, "alias") != 0) {
    return 1;
  }
  snprintf(out, static_cast<size_t>(out_len), "%s", "10.0.0.2");
  return 0;
}

TEST_F(SelectTest, ConversionHooksRenameThePeerFirst) {
  VixPtr vix(
      Context("[Inbound rules]\n"
              "ANY;10.0.0.2;ANY;oxa;ktn1\n"
              "ANY;local_vix_name;ANY;oxa;none\n"
              "ANY;fatal;ANY;oxa;none\n"));
  int calls = 0;
  auto *hook = static_cast<vix_conversion_hook *>(malloc(sizeof(vix_conversion_hook)));
  ASSERT_NE(hook, nullptr);
  hook->func = AliasHook;
  hook->arg = &calls;
  ASSERT_NE(lst_append(vix_get_conversion_hooks(vix.get()), hook), nullptr);
  struct Row {
    const char *name;
    const char *peer;
    int rc;
    const char *offered;
    int calls;
  };
  const Row rows[] = {
      {"converted", "alias", 0, "ktn1", 1},
      {"not converted: used as it is", "other", 0, "deny", 1},
      {"the local name passes no hook", "local_vix_name", 0, "none", 0},
      {"a fatal hook fails the query", "fatal", -1, nullptr, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    calls = 0;
    NameArray got;
    EXPECT_EQ(
        policy_query(vix.get(), nullptr, "me", row.peer, port_, "oxa", &got.count, &got.names),
        row.rc);
    EXPECT_EQ(calls, row.calls);
    if (row.rc == 0) {
      EXPECT_EQ(got.Joined(), row.offered);
    }
  }
}

TEST_F(SelectTest, LocalServiceOnlyForALocalPeerOnAMarkedService) {
  VixPtr vix(
      Context("[Inbound rules]\n"
              "ANY;ANY;ANY;oxa;local_ipcheck, ktn1\n"
              "ANY;ANY;ANY;ANY;ktn1\n"
              "[Outbound rules]\n"
              "ANY;ANY;ANY;oxa;ktn1\n"));
  KtConn local{};
  local.peer_addr = ktvip_is_set() ? ktvip_get_addr() : htonl(INADDR_LOOPBACK);
  KtConn remote{};
  remote.peer_addr = Addr("127.0.0.2");
  EXPECT_EQ(ktd_localservice(vix.get(), &local, port_, "oxa", 0), 1);
  EXPECT_EQ(ktd_localservice(vix.get(), &local, port_, "fennick", 0), 0);
  EXPECT_EQ(ktd_localservice(vix.get(), &local, port_, "oxa", 1), 0);  // the client's rules
  // A remote peer is never asked about: a context with no policy at all
  // would fail any query.
  EXPECT_EQ(ktd_localservice(vix.get(), &remote, port_, "oxa", 0), 0);
  EXPECT_EQ(ktd_localservice(nullptr, &remote, port_, "oxa", 0), 0);
  EXPECT_EQ(ktd_localservice(nullptr, &local, port_, "oxa", 0), -1);
}

}  // namespace
