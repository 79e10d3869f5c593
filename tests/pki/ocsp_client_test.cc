// The OCSP client against openssl's responder: requests answered by
// `openssl ocsp` over the validation fixtures (good, revoked, unknown; the CA
// signing and a delegated responder named by name and by key), CertIDs
// compared with openssl's own, hand-made replies through a fake fetcher, and
// the debug dump's file name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cctype>
#include <csignal>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/ocsp/ocsp.h"
#include "asn1/runtime/asn_util.h"
#include "asn1/buf/qv_buf.h"
#include "pki/certs/certs.h"
#include "pki/certs/key_holder.h"
#include "pki/names/gn.h"
#include "pki/validation/ocsp_client.h"
#include "pki/validation/validate.h"
#include "platform/base/herror.h"
#include "platform/containers/cache.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/event.h"
#include "platform/loop/ktasync.h"
#include "tests/asn1/modules/e2e_util.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/fake_now.h"
#include "tests/support/manual_clock.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const fs::path kDir = ZARIC_VAL_FIXTURES_DIR;
const std::string kOpenssl = ZARIC_OPENSSL_PROGRAM;

struct PKFree {
  void operator()(ktPKobj *obj) const { ktFreePKobj(obj); }
};
template <typename T>
using Ref = std::unique_ptr<T, PKFree>;

Ref<ktCert> Load(const std::string &name) {
  Bytes der = asn_test::ReadFile(kDir / (name + ".der"));
  return Ref<ktCert>(ktCert_FromDER(der.data(), static_cast<int>(der.size())));
}

std::string Pem(const std::string &name) {
  return (kDir / (name + ".pem")).string();
}

void WriteFile(const fs::path &path, const uint8_t *data, size_t len) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(len));
}

// A responder for one CA: openssl ocsp's -index, -rsigner, -rkey and -CA,
// and -resp_key_id when it names itself by key.
struct Responder {
  std::string index;
  std::string signer;
  std::string key;
  std::string ca;
  bool by_key = false;

  std::vector<std::string> Args() const {
    std::vector<std::string> argv = {kOpenssl, "ocsp", "-index", index, "-rsigner", signer,
                                     "-rkey",  key,    "-CA",    ca,    "-rmd",     "sha1"};
    if (by_key) {
      argv.push_back("-resp_key_id");
    }
    return argv;
  }
};

// The CA itself signing, or its delegated responder (id-kp-OCSPSigning).
Responder CaSigns(const std::string &ca) {
  return {(kDir / ("val_" + ca + "_index.txt")).string(), Pem("val_" + ca),
          (kDir / ("val_" + ca + ".key")).string(), Pem("val_" + ca)};
}
Responder Delegated(const std::string &ca, bool by_key) {
  return {(kDir / ("val_" + ca + "_index.txt")).string(), Pem("val_" + ca + "_ocsp"),
          (kDir / "val_ocsp.key").string(), Pem("val_" + ca), by_key};
}

// Answer runs openssl's responder on one request: the reply DER.
Bytes Answer(const Responder &r, const Bytes &request, const fs::path &tmp) {
  fs::path req = tmp / "req.der";
  fs::path rep = tmp / "rep.der";
  WriteFile(req, request.data(), request.size());
  std::vector<std::string> argv = r.Args();
  argv.insert(argv.end(), {"-reqin", req.string(), "-respout", rep.string()});
  zaric_test::RunResult run = zaric_test::Run(argv);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return asn_test::ReadFile(rep);
}

// A posted request, as the fake fetcher saw it.
struct Post {
  std::string url;
  Bytes request;
  ktFetchOCSP_answer answer;
  void *opaque;
};

// How the fake fetcher answers inside its fetch call: not at all (the test
// answers later), with openssl's reply, or with no reply.
enum class Inline { kNo, kOpenssl, kEmpty };

struct FakeFetcher {
  std::vector<Post> posts;
  int refuse = 0;  // refuse this many posts from now on
  Inline answer_inline = Inline::kNo;
  std::string tmp;  // openssl's scratch directory for inline answers

  static int Fetch(void *user, const ktGN *url, int, const unsigned char *request, int length,
                   ktFetchOCSP_answer answer, void *opaque) {
    auto *self = static_cast<FakeFetcher *>(user);
    if (self->refuse > 0) {
      self->refuse--;
      return -1;
    }
    qvString text;
    url->Text(&text);
    std::string where = text.c_str() != nullptr ? text.c_str() : "";
    Bytes der(request, request + length);
    if (self->answer_inline == Inline::kEmpty) {
      answer(nullptr, 0, opaque);
    } else if (self->answer_inline == Inline::kOpenssl) {
      Bytes reply =
          Answer(CaSigns(where.find("ocsp-root.") != std::string::npos ? "root" : "inter"), der,
                 self->tmp);
      answer(reply.data(), static_cast<int>(reply.size()), opaque);
    } else {
      self->posts.push_back({where, der, answer, opaque});
    }
    return 0;
  }
};

// The outcome the validation callback reported.
struct Outcome {
  int calls = 0;
  int result = 1;
  int failing = -2;
  time_t valid_until = 0;

  static void Callback(int result, int, int failing, time_t valid_until, void *opaque) {
    auto *self = static_cast<Outcome *>(opaque);
    self->calls++;
    self->result = result;
    self->failing = failing;
    self->valid_until = valid_until;
  }
};

// The CertID of the first request entry, re-encoded.
Bytes RequestCertId(const Bytes &der) {
  ktASN_OCSPRequest request;
  EXPECT_EQ(ktASN_DecodeBuf(&request, der.data(), static_cast<int>(der.size())), 0);
  if (request.tbsRequest == nullptr || request.tbsRequest->requestList.first == nullptr) {
    return {};
  }
  return asn_test::EncodeDer(*request.tbsRequest->requestList.first->elmt->reqCert);
}

// Index copies the intermediate's index without the good leaf, so that the
// responder does not know it.
std::string IndexWithoutGood(const std::string &tmp) {
  std::ifstream in(kDir / "val_inter_index.txt");
  fs::path path = fs::path(tmp) / "inter_index_unknown.txt";
  std::ofstream out(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("CN=good.") == std::string::npos) {
      out << line << "\n";
    }
  }
  return path.string();
}

class OcspClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }

  void SetUp() override {
    root_ = Load("val_root");
    inter_ = Load("val_inter");
    good_ = Load("val_good");
    revoked_ = Load("val_revoked");
    ASSERT_TRUE(root_ && inter_ && good_ && revoked_);
    root_ca_.reset(new ktRootCA("val root", root_.get(), 0xffff, 0, 255, nullptr, 0, nullptr, -1));
    root_ca_->SetRevocationMethod(1);
    tmp_ = zaric_test::TempDir();
    fetcher_rec_ = {&FakeFetcher::Fetch, &fetcher_};
    ktOCSP_SetFetcher(&fetcher_rec_);
  }

  void TearDown() override {
    ktOCSP_SetFetcher(nullptr);
    ktOCSP_SetTrustedServers(nullptr);
    zaric::cache_set_clock(nullptr);
  }

  ktCerts Chain(ktCert *leaf) {
    ktCerts chain;
    for (ktCert *c : {leaf, inter_.get(), root_.get()}) {
      ktPKobj_Ref(c);
      chain.Append(c);
    }
    return chain;
  }

  // AnswerAll answers every post through openssl, the responder chosen by
  // the URL's host, and empties the list.
  void AnswerAll(const Responder &for_root, const Responder &for_inter) {
    std::vector<Post> posts;
    posts.swap(fetcher_.posts);
    for (const Post &p : posts) {
      const Responder &r = p.url.find("ocsp-root.") != std::string::npos ? for_root : for_inter;
      Bytes reply = Answer(r, p.request, tmp_);
      ASSERT_FALSE(reply.empty());
      EXPECT_EQ(ktFetchOCSP_cb(reply.data(), static_cast<int>(reply.size()), p.opaque), 0);
    }
  }

  // A leaf's status as the responders of the two CAs give it.
  struct StatusRow {
    const char *name;
    ktCert *leaf;
    Responder root;
    Responder inter;
    int want;
  };
  // StatusRows: good, revoked and unknown with the CAs signing and with
  // delegated responders named by name and by key.
  std::vector<StatusRow> StatusRows() {
    Responder unknown_inter = CaSigns("inter");
    unknown_inter.index = IndexWithoutGood(tmp_);
    Responder unknown_delegated = Delegated("inter", false);
    unknown_delegated.index = unknown_inter.index;
    return {
        {"good, CAs sign", good_.get(), CaSigns("root"), CaSigns("inter"), 0},
        {"revoked, CAs sign", revoked_.get(), CaSigns("root"), CaSigns("inter"), -991},
        {"unknown, CAs sign", good_.get(), CaSigns("root"), unknown_inter, -975},
        {"good, delegated by name", good_.get(), Delegated("root", false),
         Delegated("inter", false), 0},
        {"revoked, delegated by name", revoked_.get(), Delegated("root", false),
         Delegated("inter", false), -991},
        {"unknown, delegated by name", good_.get(), Delegated("root", false), unknown_delegated,
         -975},
        {"good, delegated by key", good_.get(), Delegated("root", true), Delegated("inter", true),
         0},
        {"revoked, delegated by key", revoked_.get(), Delegated("root", true),
         Delegated("inter", true), -991},
    };
  }

  // GoodAlone is the one-certificate chain replies are judged for.
  ktCerts GoodAlone() {
    ktCerts one;
    ktPKobj_Ref(good_.get());
    one.Append(good_.get());
    return one;
  }

  // AskAboutGood has |r| answer a fresh request about the good leaf: the
  // reply, and the nonce sent in |nonce|.
  Bytes AskAboutGood(const Responder &r, qvBinBuf *nonce) {
    qvBinBuf der;
    EXPECT_EQ(qvOcsp_createRequest(good_.get(), inter_.get(), 0, nullptr, &der, nonce), 0);
    Bytes reply = Answer(r, Bytes(der.Data(), der.Data() + der.Length()), tmp_);
    EXPECT_FALSE(reply.empty());
    return reply;
  }

  // Judge judges |r|'s answer about the good leaf with the nonce sent.
  int Judge(const Responder &r) {
    qvBinBuf nonce;
    Bytes reply = AskAboutGood(r, &nonce);
    ktCerts one = GoodAlone();
    return qvOcsp_processReply(reply.data(), static_cast<int>(reply.size()), &one, root_ca_.get(),
                               inter_.get(), &nonce, 0, 0, nullptr, nullptr);
  }

  Ref<ktCert> root_, inter_, good_, revoked_;
  Ref<ktRootCA> root_ca_;
  std::string tmp_;
  FakeFetcher fetcher_;
  ktOCSPFetcher fetcher_rec_{};
};

TEST_F(OcspClient, ReplyThreeHoursOldIsTooOld) {
  ktCerts chain = Chain(good_.get());
  Outcome outcome;
  ASSERT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &chain, nullptr, &Outcome::Callback, &outcome,
                                      0, nullptr),
            -1);
  // The responder stamps the real time; the client reads its clock 3 h on.
  zaric_test::g_fake_now = time(nullptr) + 3 * 3600;
  zaric::cache_set_clock(&zaric_test::FakeNow);
  AnswerAll(CaSigns("root"), CaSigns("inter"));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, -971);
}

TEST_F(OcspClient, ReplyWithoutNonceIsAccepted) {
  ktCerts one;
  ktPKobj_Ref(good_.get());
  one.Append(good_.get());
  fs::path req = fs::path(tmp_) / "nononce.der";
  zaric_test::RunResult run =
      zaric_test::Run({kOpenssl, "ocsp", "-issuer", Pem("val_inter"), "-cert", Pem("val_good"),
                       "-no_nonce", "-reqout", req.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  Bytes reply = Answer(CaSigns("inter"), asn_test::ReadFile(req), tmp_);
  qvBinBuf nonce(reinterpret_cast<const uint8_t *>("0123456789abcdef"), 16);
  time_t this_update = 0;
  time_t next_update = 0;
  EXPECT_EQ(qvOcsp_processReply(reply.data(), static_cast<int>(reply.size()), &one, root_ca_.get(),
                                inter_.get(), &nonce, 0, 0, &this_update, &next_update),
            0);
  EXPECT_LE(std::abs(this_update - time(nullptr)), 600);
  EXPECT_EQ(next_update, -1);
}

// ---------------------------------------------------------------------------
// Over HTTP: openssl ocsp listening on loopback, one per CA, and a small
// HTTP/1.0 POST fetcher on the event loop.

// A running `openssl ocsp -port 0` and the port it took.
class HttpResponder {
 public:
  bool Start(const Responder &r) {
    std::vector<std::string> argv = r.Args();
    argv.insert(argv.end(), {"-port", "0", "-nrequest", "100"});
    if (!proc_.Start(argv) || !proc_.WaitForOutput("ACCEPT")) {
      return false;
    }
    // "ACCEPT [::]:<port> PID=<pid>" (or "ACCEPT 0.0.0.0:<port> ...").
    std::string out = proc_.Out();
    size_t colon = out.find(' ', out.find("ACCEPT ") + 7);
    colon = out.rfind(':', colon);
    port_ = colon == std::string::npos ? 0 : std::atoi(out.c_str() + colon + 1);
    return port_ > 0;
  }
  ~HttpResponder() {
    if (proc_.pid() > 0) {
      proc_.Stop(SIGTERM);
    }
  }
  int port() const { return port_; }

 private:
  zaric_test::Subprocess proc_;
  int port_ = 0;
};

// One POST: the request, where the answer goes, and what came back.
struct HttpExchange {
  std::string head;
  Bytes body;
  ktFetchOCSP_answer answer;
  void *opaque;
  std::string reply;
  bool answered = false;
  bool in_fetch = true;
  bool failed_early = false;

  // Answer hands the body of a complete reply (or nothing) to the client,
  // once.
  void Answer(bool ok) {
    if (answered) {
      return;
    }
    answered = true;
    size_t end = reply.find("\r\n\r\n");
    if (!ok || end == std::string::npos) {
      answer(nullptr, 0, opaque);
      return;
    }
    std::string body = reply.substr(end + 4);
    answer(reinterpret_cast<const unsigned char *>(body.data()), static_cast<int>(body.size()),
           opaque);
  }

  // Missing: the body bytes still to come once the whole head is in, else
  // 1 (the head is read a byte at a time).
  size_t Missing() const {
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) {
      return 1;
    }
    std::string head_text = reply.substr(0, end);
    for (char &c : head_text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t at = head_text.find("content-length:");
    if (at == std::string::npos) {
      return 0;
    }
    size_t want = static_cast<size_t>(std::atol(head_text.c_str() + at + 15));
    size_t have = reply.size() - (end + 4);
    return have >= want ? 0 : want - have;
  }
};

struct HttpFetcher {
  int root_port = 0;
  int inter_port = 0;
  int posts = 0;

  static void End(KtConn *conn) {
    auto *x = static_cast<HttpExchange *>(conn->opaque);
    x->Answer(false);
    delete x;
  }

  static int Handler(KtConn *conn, void *data, int len) {
    if (conn == nullptr) {
      auto *x = static_cast<HttpExchange *>(data);
      if (x->in_fetch) {
        x->failed_early = true;
        return KTASYNC_HANDLER_ERROR;
      }
      x->Answer(false);
      delete x;
      return KTASYNC_HANDLER_ERROR;
    }
    if (conn->state == 0) {
      auto *x = static_cast<HttpExchange *>(data);
      ktasync_set_opaque(conn, x, nullptr);
      conn->end_func = &HttpFetcher::End;
      conn->state = 1;
      ktasync_conn_send(conn, x->head.data(), static_cast<int>(x->head.size()));
      ktasync_conn_send(conn, x->body.data(), static_cast<int>(x->body.size()));
      ktasync_conn_get(conn, 1);
      return KTASYNC_HANDLER_CONTINUE;
    }
    auto *x = static_cast<HttpExchange *>(conn->opaque);
    if (data != nullptr && len > 0) {
      x->reply.append(static_cast<const char *>(data), static_cast<size_t>(len));
    }
    size_t missing = x->Missing();
    if (missing == 0) {
      x->Answer(true);
      return KTASYNC_HANDLER_CLOSE;
    }
    ktasync_conn_get(conn, static_cast<uint32_t>(missing));
    return KTASYNC_HANDLER_CONTINUE;
  }

  static int Fetch(void *user, const ktGN *url, int, const unsigned char *request, int length,
                   ktFetchOCSP_answer answer, void *opaque) {
    auto *self = static_cast<HttpFetcher *>(user);
    qvString text;
    url->Text(&text);
    std::string u = text.c_str() != nullptr ? text.c_str() : "";
    // The fixtures' hosts do not resolve: each names the responder of its
    // CA, on loopback.
    int port = u.find("//ocsp-root.") != std::string::npos    ? self->root_port
               : u.find("//ocsp-inter.") != std::string::npos ? self->inter_port
                                                              : 0;
    if (port == 0) {
      return -1;
    }
    auto *x = new HttpExchange;
    x->head =
        "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/ocsp-request\r\n"
        "Content-Length: " +
        std::to_string(length) + "\r\n\r\n";
    x->body.assign(request, request + length);
    x->answer = answer;
    x->opaque = opaque;
    KtConn *conn =
        ktasync_connect(nullptr, htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(port)),
                        KTASYNC_ANY_PORT, &HttpFetcher::Handler, x, 10000);
    if (conn == nullptr) {
      delete x;
      return -1;
    }
    x->in_fetch = false;
    self->posts++;
    return 0;
  }
};

TEST_F(OcspClient, EndToEndOverHttp) {
  for (const StatusRow &row : StatusRows()) {
    SCOPED_TRACE(row.name);
    HttpResponder root_responder;
    HttpResponder inter_responder;
    ASSERT_TRUE(root_responder.Start(row.root));
    ASSERT_TRUE(inter_responder.Start(row.inter));
    HttpFetcher http{root_responder.port(), inter_responder.port()};
    ktOCSPFetcher rec{&HttpFetcher::Fetch, &http};
    ktOCSP_SetFetcher(&rec);

    ktCerts chain = Chain(row.leaf);
    Outcome outcome;
    int failing = -1;
    // Through validation: path, signatures, then revocation by OCSP, since
    // the root CA's method is 1.
    time_t earliest = 0;
    time_t valid_until = 0;
    char text[256];
    ASSERT_EQ(ktCert_ValCerts(nullptr, root_ca_.get(), &chain, nullptr, &earliest, &valid_until,
                              nullptr, text, sizeof text, &failing, &Outcome::Callback, &outcome,
                              kValCheckPath | kValCheckSignatures | kValCheckRevocation),
              -1);
    EXPECT_EQ(http.posts, 2);
    ktd_env *env = zaric::ktd_env_default();
    // Real sockets: the loop waits for them, a bounded number of passes.
    for (int i = 0; i < 600 && outcome.calls == 0; i++) {
      zaric::T_event_run_once(env, 50);
    }
    // A few more passes let the connections and the check's state go.
    for (int i = 0; i < 20; i++) {
      zaric::T_event_run_once(env, 10);
    }
    ktOCSP_SetFetcher(&fetcher_rec_);
    // A check still running would report to this row's outcome later.
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result, row.want);
    if (row.want != 0) {
      EXPECT_EQ(outcome.failing, 0);
    } else {
      // openssl ocsp writes no nextUpdate without -ndays.
      EXPECT_EQ(outcome.valid_until, -1);
    }
  }
}

TEST_F(OcspClient, TrustedServersComeBeforeTheCertificatesUrl) {
  auto url_of = [&](const ktCert *cert) {
    std::unique_ptr<ktGNs> urls(ktOCSP_getServerURL(root_ca_.get(), cert));
    qvString text;
    if (urls != nullptr && urls->Count() == 1) {
      urls->Get(0)->Text(&text);
    }
    return std::string(text.c_str() != nullptr ? text.c_str() : "");
  };
  EXPECT_EQ(url_of(good_.get()), "http://ocsp-inter.val.zaric.test:8080/");

  Ref<ktCert> responder = Load("val_inter_ocsp");
  ASSERT_TRUE(responder);
  auto *servers = new ktPKObjects;
  Ref<ktOCSPServer> server(ktOCSPServer_New("http://trusted.example/", responder.get()));
  ASSERT_TRUE(server);
  servers->Add(server.get());
  ktOCSP_SetTrustedServers(servers);
  ktOCSP_setParamsOnRootCA(root_ca_.get());
  EXPECT_EQ(url_of(good_.get()), "http://trusted.example/");
  // The root CA holds its own copy: clearing the process list leaves it.
  ktOCSP_SetTrustedServers(nullptr);
  EXPECT_EQ(url_of(good_.get()), "http://trusted.example/");
  ktOCSP_setParamsOnRootCA(root_ca_.get());
  EXPECT_EQ(url_of(good_.get()), "http://ocsp-inter.val.zaric.test:8080/");
}

TEST_F(OcspClient, NoFetcherRefusesAtOnce) {
  ktOCSP_SetFetcher(nullptr);
  ktCerts chain = Chain(good_.get());
  Outcome outcome;
  int failing = -1;
  EXPECT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &chain, &failing, &Outcome::Callback,
                                      &outcome, 0, nullptr),
            -1000);
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(OcspClient, EmptyChainIsRefused) {
  ktCerts empty;
  Outcome outcome;
  int failing = -1;
  EXPECT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &empty, &failing, &Outcome::Callback,
                                      &outcome, 0, nullptr),
            -1000);
  EXPECT_TRUE(fetcher_.posts.empty());
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(OcspClient, NoResponderUrl) {
  // The twin CA's leaf carries no AuthorityInfoAccess, and the root CA has
  // no OCSP servers: nothing is posted, and the state goes at once (LSan).
  Ref<ktCert> twin = Load("val_twin");
  Ref<ktCert> twin_leaf = Load("val_twin_leaf");
  ASSERT_TRUE(twin && twin_leaf);
  ktCerts chain;
  for (ktCert *c : {twin_leaf.get(), twin.get()}) {
    ktPKobj_Ref(c);
    chain.Append(c);
  }
  Outcome outcome;
  int failing = -1;
  EXPECT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &chain, &failing, &Outcome::Callback,
                                      &outcome, 0, nullptr),
            -974);
  EXPECT_EQ(failing, 0);
  EXPECT_TRUE(fetcher_.posts.empty());
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(OcspClient, RefusedPostFailsAndFreesTheState) {
  fetcher_.refuse = 1;
  ktCerts chain = Chain(good_.get());
  Outcome outcome;
  int failing = -1;
  EXPECT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &chain, &failing, &Outcome::Callback,
                                      &outcome, 0, nullptr),
            -969);
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(outcome.calls, 0);
}

TEST_F(OcspClient, RequestMatchesOpensslCertIdAndForm) {
  qvBinBuf der;
  qvBinBuf nonce;
  ASSERT_EQ(qvOcsp_createRequest(good_.get(), inter_.get(), 0, nullptr, &der, &nonce), 0);
  EXPECT_EQ(nonce.Length(), 16);
  Bytes ours(der.Data(), der.Data() + der.Length());

  fs::path theirs_path = fs::path(tmp_) / "theirs.der";
  zaric_test::RunResult run =
      zaric_test::Run({kOpenssl, "ocsp", "-issuer", Pem("val_inter"), "-cert", Pem("val_good"),
                       "-no_nonce", "-reqout", theirs_path.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  Bytes theirs = asn_test::ReadFile(theirs_path);
  Bytes our_id = RequestCertId(ours);
  ASSERT_FALSE(our_id.empty());
  EXPECT_EQ(our_id, RequestCertId(theirs));

  // The version is written out (v1), and the nonce extension carries
  // critical FALSE and the 16 bytes bare.
  const Bytes kVersion = {0xA0, 0x03, 0x02, 0x01, 0x00};
  EXPECT_NE(std::search(ours.begin(), ours.end(), kVersion.begin(), kVersion.end()), ours.end());
  Bytes nonce_ext = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07,
                     0x30, 0x01, 0x02, 0x01, 0x01, 0x00, 0x04, 0x10};
  nonce_ext.insert(nonce_ext.end(), nonce.Data(), nonce.Data() + nonce.Length());
  EXPECT_NE(std::search(ours.begin(), ours.end(), nonce_ext.begin(), nonce_ext.end()), ours.end());
}

TEST_F(OcspClient, HandMadeReplies) {
  ktCerts one;
  ktPKobj_Ref(good_.get());
  one.Append(good_.get());
  qvBinBuf nonce(reinterpret_cast<const uint8_t *>("0123456789abcdef"), 16);
  struct Row {
    const char *name;
    Bytes reply;
    int want;
  };
  const Row rows[] = {
      {"tryLater", {0x30, 0x03, 0x0A, 0x01, 0x03}, -979},
      {"status 4, unused", {0x30, 0x03, 0x0A, 0x01, 0x04}, -967},
      {"malformedRequest", {0x30, 0x03, 0x0A, 0x01, 0x01}, -981},
      {"unauthorized", {0x30, 0x03, 0x0A, 0x01, 0x06}, -977},
      {"successful without responseBytes", {0x30, 0x03, 0x0A, 0x01, 0x00}, -967},
      {"not a reply", {0x04, 0x01, 0x00}, -983},
      // responseBytes of another type (id-pkix-ocsp-crl).
      {"other response type",
       {0x30, 0x14, 0x0A, 0x01, 0x00, 0xA0, 0x0F, 0x30, 0x0D, 0x06, 0x09,
        0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x03, 0x04, 0x00},
       -967},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    time_t this_update = 0;
    time_t next_update = 0;
    EXPECT_EQ(
        qvOcsp_processReply(row.reply.data(), static_cast<int>(row.reply.size()), &one,
                            root_ca_.get(), inter_.get(), &nonce, 0, 0, &this_update, &next_update),
        row.want);
  }
}

TEST_F(OcspClient, NonceMismatchIsRefused) {
  qvBinBuf der;
  qvBinBuf nonce;
  ASSERT_EQ(qvOcsp_createRequest(good_.get(), inter_.get(), 0, nullptr, &der, &nonce), 0);
  Bytes reply = Answer(CaSigns("inter"), Bytes(der.Data(), der.Data() + der.Length()), tmp_);
  ASSERT_FALSE(reply.empty());
  ktCerts one;
  ktPKobj_Ref(good_.get());
  one.Append(good_.get());
  // The same reply with the nonce that was sent passes.
  EXPECT_EQ(qvOcsp_processReply(reply.data(), static_cast<int>(reply.size()), &one, root_ca_.get(),
                                inter_.get(), &nonce, 0, 0, nullptr, nullptr),
            0);
  qvBinBuf other(nonce);
  other.Data()[0] ^= 1;
  EXPECT_EQ(qvOcsp_processReply(reply.data(), static_cast<int>(reply.size()), &one, root_ca_.get(),
                                inter_.get(), &other, 0, 0, nullptr, nullptr),
            -967);
}

// The good leaf's status is read from the SingleResponse whose CertID names
// it, wherever it stands in the reply; a reply about other certificates
// only is refused.
TEST_F(OcspClient, ReplyIsMatchedToTheCertificate) {
  struct Row {
    const char *name;
    std::vector<std::string> asked;
    int want;
  };
  const Row rows[] = {
      {"the leaf alone", {"val_good"}, 0},
      {"the leaf after another", {"val_revoked", "val_good"}, 0},
      {"another certificate only", {"val_revoked"}, -973},
  };
  ktCerts one = GoodAlone();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    fs::path req = fs::path(tmp_) / "asked.der";
    std::vector<std::string> argv = {kOpenssl,    "ocsp",    "-issuer",   Pem("val_inter"),
                                     "-no_nonce", "-reqout", req.string()};
    for (const std::string &name : row.asked) {
      argv.insert(argv.end(), {"-cert", Pem(name)});
    }
    zaric_test::RunResult run = zaric_test::Run(argv);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    Bytes reply = Answer(CaSigns("inter"), asn_test::ReadFile(req), tmp_);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(qvOcsp_processReply(reply.data(), static_cast<int>(reply.size()), &one,
                                  root_ca_.get(), inter_.get(), nullptr, 0, 0, nullptr, nullptr),
              row.want);
  }
}

// A reply to another request for the same certificate (a replayed or
// misrouted answer) carries that request's nonce and is refused.
TEST_F(OcspClient, ReplyToAnotherRequestIsRefused) {
  ktCerts chain = Chain(good_.get());
  Outcome outcome;
  ASSERT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &chain, nullptr, &Outcome::Callback, &outcome,
                                      0, nullptr),
            -1);
  ASSERT_EQ(fetcher_.posts.size(), 2u);
  Post leaf = fetcher_.posts[1];
  fetcher_.posts.resize(1);
  AnswerAll(CaSigns("root"), CaSigns("inter"));
  EXPECT_EQ(outcome.calls, 0);
  qvBinBuf nonce;
  Bytes reply = AskAboutGood(CaSigns("inter"), &nonce);
  ktFetchOCSP_cb(reply.data(), static_cast<int>(reply.size()), leaf.opaque);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, -967);
  EXPECT_EQ(outcome.failing, 0);
}

// Who may sign a reply for the intermediate's leaf: the intermediate or its
// delegated responder, or a self-signed responder only when it is a trusted
// server; never the root's delegated responder. A responder whose own
// certificate cannot be used is an internal error, not a missing one.
TEST_F(OcspClient, ResponderAuthority) {
  const std::string inter_index = (kDir / "val_inter_index.txt").string();
  const Responder root_delegated = {inter_index, Pem("val_root_ocsp"),
                                    (kDir / "val_ocsp.key").string(), Pem("val_inter")};
  const Responder self_signed = {inter_index, Pem("val_root"), (kDir / "val_root.key").string(),
                                 Pem("val_inter")};
  // A responder whose certificate carries a key kind this system does not
  // handle: it is named, but cannot be judged.
  const fs::path ec_key = fs::path(tmp_) / "ec.key";
  const fs::path ec_cert = fs::path(tmp_) / "ec.pem";
  zaric_test::RunResult run =
      zaric_test::Run({kOpenssl, "req", "-new", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", ec_key.string(), "-subj",
                       "/CN=ec responder", "-days", "1", "-out", ec_cert.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Responder ec_signs = {inter_index, ec_cert.string(), ec_key.string(), Pem("val_inter")};
  struct Row {
    const char *name;
    Responder responder;
    const char *trusted;  // the trusted OCSP server's certificate, or none
    int want;
  };
  const Row rows[] = {
      {"the CA signs", CaSigns("inter"), nullptr, 0},
      {"the CA's delegated responder", Delegated("inter", false), nullptr, 0},
      {"another CA's delegated responder", root_delegated, nullptr, -972},
      {"self-signed, no trusted server", self_signed, nullptr, -972},
      {"self-signed, another server trusted", self_signed, "val_inter_ocsp", -972},
      {"self-signed, trusted", self_signed, "val_root", 0},
      {"responder with an unusable certificate", ec_signs, nullptr, -970},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktPKObjects *servers = nullptr;
    if (row.trusted != nullptr) {
      Ref<ktCert> cert = Load(row.trusted);
      ASSERT_TRUE(cert);
      servers = new ktPKObjects;
      Ref<ktOCSPServer> server(ktOCSPServer_New("http://trusted.example/", cert.get()));
      ASSERT_TRUE(server);
      servers->Add(server.get());
    }
    ktOCSP_SetTrustedServers(servers);
    ktOCSP_setParamsOnRootCA(root_ca_.get());
    EXPECT_EQ(Judge(row.responder), row.want);
  }
}

// A reply whose signature was altered by one bit fails its check.
TEST_F(OcspClient, AlteredSignatureIsRefused) {
  qvBinBuf nonce;
  Bytes reply = AskAboutGood(CaSigns("inter"), &nonce);
  ktCerts one = GoodAlone();
  auto judge = [&](const Bytes &bytes) {
    return qvOcsp_processReply(bytes.data(), static_cast<int>(bytes.size()), &one, root_ca_.get(),
                               inter_.get(), &nonce, 0, 0, nullptr, nullptr);
  };
  ASSERT_EQ(judge(reply), 0);

  // Decode down to the signature, flip its last bit, and wrap it again.
  ktASN_OCSPResponse response;
  ASSERT_EQ(ktASN_DecodeBuf(&response, reply.data(), static_cast<int>(reply.size())), 0);
  ASSERT_NE(response.responseBytes, nullptr);
  ktAsnOcts &octets = response.responseBytes->response;
  ktASN_BasicOCSPResponse basic;
  ASSERT_EQ(ktASN_DecodeBuf(&basic, octets.Octets(), octets.Length()), 0);
  Bytes sig(basic.signature.Octets(),
            basic.signature.Octets() + (basic.signature.BitLen() + 7) / 8);
  ASSERT_FALSE(sig.empty());
  sig.back() ^= 1;
  ktAsnBits flipped;
  ASSERT_EQ(asn_test::DecodeHex(flipped, asn_test::Tlv(0x03, "00" + asn_test::ToHex(sig))), 0);
  basic.signature.Set(flipped);
  Bytes inner = asn_test::EncodeDer(basic);
  ASSERT_FALSE(inner.empty());
  octets.Set(inner.data(), static_cast<int>(inner.size()));
  Bytes altered = asn_test::EncodeDer(response);
  ASSERT_FALSE(altered.empty());
  EXPECT_EQ(judge(altered), -993);
}

TEST_F(OcspClient, FailureForOnePositionIsNotMaskedByAGoodOne) {
  ktCerts chain = Chain(good_.get());
  Outcome outcome;
  int failing = -1;
  ASSERT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &chain, &failing, &Outcome::Callback,
                                      &outcome, 0, nullptr),
            -1);
  ASSERT_EQ(fetcher_.posts.size(), 2u);
  // Position 1 (the intermediate, asked of the root's responder) goes first.
  EXPECT_NE(fetcher_.posts[0].url.find("ocsp-root."), std::string::npos);
  const Bytes try_later = {0x30, 0x03, 0x0A, 0x01, 0x03};
  ktFetchOCSP_cb(try_later.data(), static_cast<int>(try_later.size()), fetcher_.posts[0].opaque);
  EXPECT_EQ(outcome.calls, 0);
  Post leaf = fetcher_.posts[1];
  fetcher_.posts = {leaf};
  AnswerAll(CaSigns("root"), CaSigns("inter"));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, -979);
  EXPECT_EQ(outcome.failing, 1);
}

TEST_F(OcspClient, TimeOutReportsOnceAndLateAnswersAreDropped) {
  zaric_test::ManualClock clock;
  ktCerts chain = Chain(good_.get());
  Outcome outcome;
  ASSERT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &chain, nullptr, &Outcome::Callback, &outcome,
                                      1000, nullptr),
            -1);
  ktd_env *env = zaric::ktd_env_default();
  clock.Advance(999);
  zaric::T_event_run_once(env, 0);
  EXPECT_EQ(outcome.calls, 0);
  clock.Advance(2);
  zaric::T_event_run_once(env, 0);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, -989);
  // The answers that come after still free the check (LSan), and report
  // nothing more.
  AnswerAll(CaSigns("root"), CaSigns("inter"));
  EXPECT_EQ(outcome.calls, 1);
}

// A fetcher may answer inside its fetch call: the answers are judged, the
// verdict comes back as the result (revoked through the callback, once),
// and the state is freed once (ASan).
TEST_F(OcspClient, AnswersGivenInsideTheFetchCall) {
  struct Row {
    const char *name;
    Inline how;
    ktCert *leaf;
    int want;
    int want_failing;
    int want_calls;
    bool with_callback;
  };
  // Without a callback the poster is the only one to hear the verdict, so
  // the answers must still be judged.
  const Row rows[] = {
      {"good replies", Inline::kOpenssl, good_.get(), 0, 99, 0, true},
      {"empty replies", Inline::kEmpty, good_.get(), -982, 1, 0, true},
      {"revoked leaf", Inline::kOpenssl, revoked_.get(), -1, 99, 1, true},
      {"good replies, no callback", Inline::kOpenssl, good_.get(), 0, 99, 0, false},
      {"empty replies, no callback", Inline::kEmpty, good_.get(), -982, 1, 0, false},
      {"revoked leaf, no callback", Inline::kOpenssl, revoked_.get(), -991, 0, 0, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zaric_test::ManualClock clock;
    fetcher_.answer_inline = row.how;
    fetcher_.tmp = tmp_;
    ktCerts chain = Chain(row.leaf);
    Outcome outcome;
    int failing = 99;
    EXPECT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &chain, &failing,
                                        row.with_callback ? &Outcome::Callback : nullptr, &outcome,
                                        1000, nullptr),
              row.want);
    EXPECT_EQ(failing, row.want_failing);
    EXPECT_EQ(outcome.calls, row.want_calls);
    if (row.want_calls > 0) {
      EXPECT_EQ(outcome.result, -991);
      EXPECT_EQ(outcome.failing, 0);
    }
    // No time-out is left behind to report again.
    clock.Advance(2000);
    zaric::T_event_run_once(zaric::ktd_env_default(), 0);
    EXPECT_EQ(outcome.calls, row.want_calls);
  }
}

TEST_F(OcspClient, EmptyReplyIsAConnectionFailure) {
  ktCerts chain = Chain(good_.get());
  Outcome outcome;
  ASSERT_EQ(ktOCSP_getRevocationState(root_ca_.get(), &chain, nullptr, &Outcome::Callback, &outcome,
                                      0, nullptr),
            -1);
  std::vector<Post> posts = fetcher_.posts;
  for (const Post &p : posts) {
    ktFetchOCSP_cb(nullptr, 0, p.opaque);
  }
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, -982);
}

TEST_F(OcspClient, DebugDumpNameIsSanitised) {
  // A subject with '/' and a control byte must not leave the directory nor
  // reach the file name.
  fs::path key = fs::path(tmp_) / "evil.key";
  fs::path der = fs::path(tmp_) / "evil.der";
  ASSERT_EQ(zaric_test::Run({kOpenssl, "genpkey", "-algorithm", "RSA", "-pkeyopt",
                             "rsa_keygen_bits:1024", "-out", key.string()})
                .exit_status,
            0);
  zaric_test::RunResult run = zaric_test::Run(
      {kOpenssl, "req", "-new", "-x509", "-key", key.string(), "-subj", "/CN=..\\/..\\/e\001vil",
       "-days", "1", "-outform", "DER", "-out", der.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  Bytes bytes = asn_test::ReadFile(der);
  Ref<ktCert> evil(ktCert_FromDER(bytes.data(), static_cast<int>(bytes.size())));
  ASSERT_TRUE(evil);

  fs::path dump_dir = fs::path(tmp_) / "dumps";
  fs::create_directory(dump_dir);
  _set_qv_temp_dir(dump_dir.c_str());
  int saved = dodebugprt;
  dodebugprt = 1;
  qvBinBuf req;
  qvBinBuf nonce;
  int rc = qvOcsp_createRequest(evil.get(), evil.get(), 0, nullptr, &req, &nonce);
  dodebugprt = saved;
  ASSERT_EQ(rc, 0);

  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(dump_dir)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_EQ(name.rfind("req_", 0), 0u) << name;
  EXPECT_EQ(name.find('/'), std::string::npos);
  for (char c : name) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << name;
  }
  EXPECT_NE(name.find(".._.._e_vil"), std::string::npos) << name;
  struct stat st {};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(asn_test::ReadFile(files[0]), Bytes(req.Data(), req.Data() + req.Length()));
}

}  // namespace
