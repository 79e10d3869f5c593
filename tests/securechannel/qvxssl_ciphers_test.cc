// Cipher levels, their substitution on this TLS layer and the wrapper's
// error texts.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pki/keys/bn_set.h"
#include "pki/keys/dh_key.h"
#include "pki/keys/dh_params.h"
#include "platform/set/ktset.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/tls/tls_layer.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

constexpr char kStrongCert[] = "AES256-SHA:AES128-SHA";
constexpr char kStrongAnon[] = "ADH-AES256-SHA:ADH-AES128-SHA";

std::vector<std::string> Split(const std::string &list) {
  std::vector<std::string> names;
  std::stringstream in(list);
  std::string name;
  while (std::getline(in, name, ':')) {
    names.push_back(name);
  }
  return names;
}

std::string Build(int table, int lowest, int highest, int classes, bool substitute) {
  char out[1024];
  int n = qvxSSL_cipher_list_build_table(table, lowest, highest, classes, substitute, out,
                                         sizeof out);
  return n < 0 ? "<" + std::to_string(n) + ">" : std::string(out, static_cast<size_t>(n));
}

// A TLS context as the wrapper's contexts are at security level 0, in a
// parameter object that owns nothing else.
struct ParamsOnContext {
  ParamsOnContext() {
    params.ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_security_level(params.ctx, 0);
    SSL_CTX_set_min_proto_version(params.ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(params.ctx, TLS1_VERSION);
    // Only the suites the cipher list sets are listed.
    SSL_CTX_set_ciphersuites(params.ctx, "");
  }
  ~ParamsOnContext() {
    SSL_CTX_free(params.ctx);
    std::free(params.cipher_list);
  }
  // The names of the context's suites.
  std::set<std::string> Suites() const {
    std::set<std::string> names;
    STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(params.ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      names.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
    }
    return names;
  }
  qvxSSLparams params{};
};

TEST(QvxsslCipherTable, SubstitutionRows) {
  struct Row {
    const char *entry;
    const char *becomes;
  } rows[] = {
      {"DES-CBC3-SHA:DES-CBC3-MD5:RC4-SHA:RC4-MD5:-RC4-64-MD5", kStrongCert},
      {"DES-CBC3-SHA", kStrongCert},
      {"RC4-MD5:-RC4-64-MD5", kStrongCert},
      {"DES-CBC3-SHA:DES-CBC3-MD5", kStrongCert},
      {"ADH-DES-CBC3-SHA:ADH-RC4-MD5", kStrongAnon},
      {"ADH-DES-CBC3-SHA", kStrongAnon},
      {"ADH-RC4-MD5", kStrongAnon},
      {"EXP-RC4-MD5:EXP-DES-CBC-SHA", ""},
      {"EXP-ADH-DES-CBC-SHA", ""},
      {"ADH-DES-CBC-SHA", ""},
      {"RC4-64-MD5", ""},
      {"NULL-SHA:NULL-MD5", "NULL-SHA:NULL-MD5"},
      {"NULL-SHA", "NULL-SHA"},
      {"NULL-MD5", "NULL-MD5"},
      {"", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.entry);
    EXPECT_STREQ(qvxSSL_cipher_substitute(row.entry), row.becomes);
  }
}

// Every entry of every table, by level and class: "strong" becomes the AES
// pair of its class, "40", "56" and "64" nothing, "auth" stays.
TEST(QvxsslCipherTable, EveryEntrySubstitutesByLevelAndClass) {
  for (int table = 0; table < 4; ++table) {
    for (int level = 0; level < 5; ++level) {
      for (bool anon : {false, true}) {
        SCOPED_TRACE("table " + std::to_string(table) + " level " + std::to_string(level) +
                     (anon ? " anon" : " cert"));
        const char *entry = qvxSSL_cipher_table_entry(table, level, anon);
        ASSERT_NE(entry, nullptr);
        std::string sub = qvxSSL_cipher_substitute(entry);
        if (entry[0] == '\0') {
          EXPECT_EQ(sub, "");
        } else if (level == 0) {
          EXPECT_EQ(sub, entry);
        } else if (level == 4) {
          EXPECT_EQ(sub, anon ? kStrongAnon : kStrongCert);
        } else {
          EXPECT_EQ(sub, "");
        }
      }
    }
  }
  EXPECT_EQ(qvxSSL_cipher_table_entry(4, 0, false), nullptr);
  EXPECT_EQ(qvxSSL_cipher_table_entry(0, 5, false), nullptr);
  EXPECT_EQ(qvxSSL_cipher_table_entry(0, -1, true), nullptr);
}

TEST(QvxsslCipherList, BuilderOnVerbatimAndSubstitutedTables) {
  struct Row {
    const char *name;
    int table, lowest, highest, classes;
    bool substitute;
    const char *list;
  } rows[] = {
      {"default strong anon, verbatim", 0, 4, 4, 1, false, "ADH-DES-CBC3-SHA:ADH-RC4-MD5"},
      {"default all both, verbatim", 0, 0, 4, 3, false,
       "DES-CBC3-SHA:DES-CBC3-MD5:RC4-SHA:RC4-MD5:-RC4-64-MD5:ADH-DES-CBC3-SHA:ADH-RC4-MD5:"
       "RC4-64-MD5:DES-CBC-SHA:DES-CBC-MD5:ADH-DES-CBC-SHA:EXP-RC4-MD5:EXP-DES-CBC-SHA:"
       "EXP-ADH-RC4-MD5:EXP-ADH-DES-CBC-SHA:NULL-SHA:NULL-MD5"},
      {"FIPS 56 to 64 both, verbatim: empty 64 skipped", 1, 2, 3, 3, false,
       "DES-CBC-SHA:ADH-DES-CBC-SHA"},
      {"default strong anon", 0, 4, 4, 1, true, kStrongAnon},
      {"default strong cert", 0, 4, 4, 2, true, kStrongCert},
      {"default all both", 0, 0, 4, 3, true,
       "AES256-SHA:AES128-SHA:ADH-AES256-SHA:ADH-AES128-SHA:NULL-SHA:NULL-MD5"},
      {"FIPS all both", 1, 0, 4, 3, true, "AES256-SHA:AES128-SHA:ADH-AES256-SHA:ADH-AES128-SHA:NULL-SHA"},
      {"MD5 auth cert", 2, 0, 0, 2, true, "NULL-MD5"},
      {"triple-DES all cert", 3, 0, 4, 2, true, kStrongCert},
      {"triple-DES anon: nothing", 3, 0, 4, 1, true, "<-30>"},
      {"40 to 64 substituted: nothing", 0, 1, 3, 3, true, "<-30>"},
      {"highest below lowest", 0, 4, 0, 3, true, "<-30>"},
      {"no classes", 0, 0, 4, 0, true, "<-30>"},
      {"level above strong", 0, 0, 5, 3, true, "<-30>"},
      {"negative level", 0, -1, 4, 3, true, "<-30>"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Build(row.table, row.lowest, row.highest, row.classes, row.substitute), row.list);
  }
}

TEST(QvxsslCipherList, TableChoiceAndBufferLimit) {
  EXPECT_EQ(qvxSSL_cipher_table_choice(0), 0);
  EXPECT_EQ(qvxSSL_cipher_table_choice(QVXSSL_PREF_TLSV1 | QVXSSL_PREF_COMPRESS), 0);
  EXPECT_EQ(qvxSSL_cipher_table_choice(QVXSSL_PREF_MD5), 2);
  EXPECT_EQ(qvxSSL_cipher_table_choice(QVXSSL_PREF_3DES), 3);
  EXPECT_EQ(qvxSSL_cipher_table_choice(QVXSSL_PREF_3DES | QVXSSL_PREF_MD5), 3);

  char out[64];
  // The MD5 table's "auth" row has no anonymous-DH piece; its certificate
  // piece is the default table's without NULL-SHA.
  EXPECT_EQ(qvxSSL_cipher_list_build(QVXSSL_PREF_MD5, 0, 0, 3, out, sizeof out), 8);
  EXPECT_STREQ(out, "NULL-MD5");
  // A list that does not fit is refused whole, never cut.
  char exact[sizeof kStrongCert];
  EXPECT_EQ(qvxSSL_cipher_list_build(0, 4, 4, 3, exact, sizeof exact), QVXSSL_CIPHER);
  EXPECT_STREQ(exact, "");
  EXPECT_EQ(qvxSSL_cipher_list_build(0, 4, 4, 2, exact, sizeof exact), 21);
  EXPECT_STREQ(exact, kStrongCert);
  EXPECT_EQ(qvxSSL_cipher_list_build(0, 4, 4, 2, exact, sizeof exact - 1), QVXSSL_CIPHER);
}

// What every substituted piece names exists in the TLS library at TLS 1.0
// and security level 0, and each suite's level is its row's.
TEST(QvxsslCipherList, SubstitutedListsExistInTheLibrary) {
  for (int table = 0; table < 4; ++table) {
    for (int level = 0; level < 5; ++level) {
      for (bool anon : {false, true}) {
        std::string piece = qvxSSL_cipher_substitute(qvxSSL_cipher_table_entry(table, level, anon));
        if (piece.empty()) {
          continue;
        }
        SCOPED_TRACE(piece);
        ParamsOnContext p;
        ASSERT_EQ(SSL_CTX_set_cipher_list(p.params.ctx, piece.c_str()), 1);
        std::vector<std::string> names = Split(piece);
        EXPECT_EQ(p.Suites(), std::set<std::string>(names.begin(), names.end()));
        STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(p.params.ctx);
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
          const SSL_CIPHER *c = sk_SSL_CIPHER_value(list, i);
          EXPECT_EQ(qvxSSL_cipher_level(SSL_CIPHER_get_id(c)), level) << SSL_CIPHER_get_name(c);
        }
      }
    }
  }
}

TEST(QvxsslCipherList, LevelOfCipherIds) {
  struct Row {
    uint32_t id;
    int level;
  } rows[] = {
      {0x03000001, 0}, {0x03000002, 0}, {0x03000003, 1}, {0x03000009, 2}, {0x0300000A, 4},
      {0x0300001B, 4}, {0x02080080, 3}, {0x02010080, 4}, {0x0300002F, 4}, {0x03000035, 4},
      {0x03000034, 4}, {0x0300003A, 4}, {0x0300C014, -1}, {0, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(qvxSSL_cipher_level(row.id), row.level);
  }
}

TEST(QvxsslCipherSuite, LevelTextsOnARealContext) {
  struct Row {
    const char *name;
    const char *lowest;
    const char *highest;
    int classes;
    int result;
    const char *list;  // the params' list afterwards, NULL for none
  } rows[] = {
      {"0 is auth", "0", "0", 2, 0, "NULL-SHA:NULL-MD5"},
      {"40 is level 1, not a number", "40", "strong", 3, 0,
       "AES256-SHA:AES128-SHA:ADH-AES256-SHA:ADH-AES128-SHA"},
      {"names ignore case", "STRONG", "Strong", 1, 0, kStrongAnon},
      {"numbers", "4", "4", 2, 0, kStrongCert},
      {"auth name", "AUTH", "4", 3, 0,
       "AES256-SHA:AES128-SHA:ADH-AES256-SHA:ADH-AES128-SHA:NULL-SHA:NULL-MD5"},
      {"5 is neither a level nor a name", "5", "4", 3, QVXSSL_NO_INPUT, nullptr},
      {"unknown name", "weak", "4", 3, QVXSSL_NO_INPUT, nullptr},
      {"empty text", "", "4", 3, QVXSSL_NO_INPUT, nullptr},
      {"no text", nullptr, "4", 3, QVXSSL_NO_INPUT, nullptr},
      {"only emptied levels", "40", "64", 3, QVXSSL_CIPHER, nullptr},
      {"highest below lowest", "strong", "auth", 3, QVXSSL_CIPHER, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ParamsOnContext p;
    EXPECT_EQ(qvxSSLparams_SetCipherSuite(&p.params, row.lowest, row.highest, row.classes),
              row.result);
    if (row.list == nullptr) {
      EXPECT_EQ(p.params.cipher_list, nullptr);
      continue;
    }
    ASSERT_NE(p.params.cipher_list, nullptr);
    EXPECT_STREQ(p.params.cipher_list, row.list);
    EXPECT_EQ(p.params.classes, row.classes);
    std::vector<std::string> names = Split(row.list);
    EXPECT_EQ(p.Suites(), std::set<std::string>(names.begin(), names.end()));
  }
}

TEST(QvxsslCipherSuite, EnumArgumentsAndTables) {
  EXPECT_EQ(qvxSSLparams_SetCipherSuite_enum(nullptr, 4, 4, 1), QVXSSL_NO_PARAMS);
  qvxSSLparams no_ctx{};
  EXPECT_EQ(qvxSSLparams_SetCipherSuite_enum(&no_ctx, 4, 4, 2), QVXSSL_NO_PARAMS);
  EXPECT_EQ(no_ctx.classes, 2);  // stored before anything is checked

  ParamsOnContext p;
  EXPECT_EQ(qvxSSLparams_SetCipherSuite_enum(&p.params, -1, 4, 1), QVXSSL_NO_INPUT);
  EXPECT_EQ(qvxSSLparams_SetCipherSuite_enum(&p.params, 0, 5, 1), QVXSSL_NO_INPUT);
  EXPECT_EQ(p.params.cipher_list, nullptr);

  // Each table's full range on the context: the params' preference bits
  // choose the table.
  for (int prefs : {0, int{QVXSSL_PREF_MD5}, int{QVXSSL_PREF_3DES}}) {
    SCOPED_TRACE(prefs);
    p.params.prefs = prefs;
    EXPECT_EQ(qvxSSLparams_SetCipherSuite_enum(&p.params, 0, 4, 3), 0);
    EXPECT_EQ(p.params.cipher_list,
              Build(qvxSSL_cipher_table_choice(prefs), 0, 4, 3, true));
  }
}

// A connection set up with the params holds their suites, in their order,
// whether its context and its own list are still as the params' list made
// them or were changed since.
TEST(QvxsslCipherSuite, ConnectionsTakeTheParamsSuites) {
  const struct {
    const char *name;
    const char *context_later;     // set on the context after the params' list, or NULL
    const char *connection_later;  // set on the connection before its set-up, or NULL
  } kCases[] = {
      {"context and connection as built", nullptr, nullptr},
      {"the context's list changed since", "AES128-SHA", nullptr},
      {"the connection's list changed since", nullptr, "AES128-SHA"},
      {"both changed since", "AES256-SHA", "AES128-SHA:AES256-SHA"},
  };
  auto ids = [](STACK_OF(SSL_CIPHER) * list) {
    std::vector<uint32_t> out;
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      out.push_back(SSL_CIPHER_get_id(sk_SSL_CIPHER_value(list, i)));
    }
    return out;
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    ParamsOnContext p;
    ASSERT_EQ(qvxSSLparams_SetCipherSuite(&p.params, "strong", "strong", QVXSSL_CLASS_CERT), 0);
    const std::vector<uint32_t> built = ids(SSL_CTX_get_ciphers(p.params.ctx));
    ASSERT_EQ(built.size(), 2u);
    if (c.context_later != nullptr) {
      ASSERT_EQ(SSL_CTX_set_cipher_list(p.params.ctx, c.context_later), 1);
    }
    qvxSSL conn{};
    conn.client = 1;  // no own key to present
    conn.ssl = SSL_new(p.params.ctx);
    ASSERT_NE(conn.ssl, nullptr);
    if (c.connection_later != nullptr) {
      ASSERT_EQ(SSL_set_cipher_list(conn.ssl, c.connection_later), 1);
    }
    EXPECT_EQ(qvxSSL_SetParams(&conn, &p.params, nullptr), 0);
    EXPECT_EQ(ids(SSL_get_ciphers(conn.ssl)), built);
    SSL_free(conn.ssl);
    --p.params.refs;  // the reference the set-up took
  }
}

TEST(QvxsslErrors, CodeTexts) {
  struct Row {
    int code;
    const char *text;
  } rows[] = {
      {0, "qvxssl OK"},
      {1, "qvxssl async negotiate"},
      {3, "qvxssl OK without crl validation"},
      {-1, "qvxssl timeout"},
      {-3, "qvxSSL ssl lib error"},
      {-6, "qvxssl retry negotiate"},
      {-26, "qvxssl seting ca list failed"},
      {-30, "qvxssl cipher setting failed"},
      {-41, "qvxssl error in KtConn"},
      {-51, "qvxssl session mismatching"},
      {-60, "qvxssl no set"},
      {-100, "qvxSSL not implemented yet"},
      {-5, "qvxSSL general error"},
      {4, "qvxSSL general error"},
      {-49, "qvxSSL general error"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_STREQ(qvxSSL_error_text(nullptr, row.code), row.text);
  }
}

TEST(QvxsslErrors, AlertTexts) {
  struct Row {
    int reason;
    const char *text;
  } rows[] = {
      {199, "Peer didn't return certificate"},
      {1042, "Got alert from peer - bad certificate (maybe clock synchronization issue)"},
      {1044, "Got alert from peer that the certificate is revoked"},
      {1045, "Got alert from peer that the certificate expired"},
      {1046, "Got alert from peer that certificate validation failed"},
      {1048, "Got alert from peer that the CA is unknown"},
      // The library's PSK errors, never raised here, have no certificate text.
      {223, "qvxSSL ssl lib error"},
      {224, "qvxSSL ssl lib error"},
      {0, "qvxSSL ssl lib error"},
      {1043, "qvxSSL ssl lib error"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reason);
    EXPECT_STREQ(qvxSSL_alert_text(row.reason), row.text);
  }
}

// The saved error is the first of the queue; -3 reads its reason; the queue
// is empty afterwards, so the next connection does not inherit it.
TEST(QvxsslErrors, SavedErrorGivesTheAlertText) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  ERR_clear_error();
  ERR_raise(ERR_LIB_SSL, SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED);
  ERR_raise(ERR_LIB_SSL, SSL_R_TLSV1_ALERT_UNKNOWN_CA);
  qvxSSL conn{};
  {
    asn_test::DebugCapture debug(true);
    qvxSSL_save_errors(&conn);
    EXPECT_NE(debug.text().find("SSL e stack"), std::string::npos);
    EXPECT_NE(debug.text().find("certificate expired"), std::string::npos);
    EXPECT_NE(debug.text().find("unknown ca"), std::string::npos);
  }
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(ERR_GET_REASON(conn.saved_error), SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED);
  EXPECT_STREQ(qvxSSL_error_text(&conn, QVXSSL_SSL_LIB),
               "Got alert from peer that the certificate expired");
  EXPECT_STREQ(qvxSSL_error_text(&conn, QVXSSL_TIMEOUT), "qvxssl timeout");

  ERR_raise(ERR_LIB_SSL, SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED);
  {
    asn_test::DebugCapture quiet(false);
    qvxSSL_save_errors(&conn);
    EXPECT_EQ(quiet.text(), "");
  }
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_STREQ(qvxSSL_error_text(&conn, QVXSSL_SSL_LIB),
               "Got alert from peer that the certificate is revoked");
}

// ---------------------------------------------------------------------------
// DH parameters and pairs

using DhPtr = std::unique_ptr<qvxDH, decltype(&qvxDH_free)>;
using SetPtr = std::unique_ptr<KtSet, decltype(&ktobj_free)>;
using ParamsPtr = std::unique_ptr<qvxSSLparams, decltype(&qvxSSLparams_Free)>;

DhPtr Dh(qvxDH *dh) { return DhPtr(dh, qvxDH_free); }

std::string Hex(const BIGNUM *bn) {
  if (bn == nullptr) {
    return "<none>";
  }
  char *text = BN_bn2hex(bn);
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

// The pair is consistent: its public value is g^x mod p.
bool Consistent(const qvxDH *pair) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_new(), BN_free);
  return pair->priv_key != nullptr && pair->pub_key != nullptr &&
         BN_mod_exp(y.get(), pair->g, pair->priv_key, pair->p, ctx.get()) == 1 &&
         BN_cmp(y.get(), pair->pub_key) == 0;
}

// A key pair on |group| as the ssl method keeps it in its key file.
SetPtr KeySet(const char *group) {
  qvDhKey *key = qvDhKey_New(group, 0);
  SetPtr set(key != nullptr ? qvDhKey_ToSet(key) : nullptr, ktobj_free);
  qvDhKey_Free(key);
  return set;
}

TEST(QvxsslDh, NamedGroups) {
  for (const char *name : {"skip1024", "skip512", "isakmp1024"}) {
    SCOPED_TRACE(name);
    DhPtr dh = Dh(qvxSSL_GenDHParams(name));
    ASSERT_NE(dh, nullptr);
    BIGNUM *p = nullptr;
    BIGNUM *g = nullptr;
    ASSERT_EQ(ktDhParams_ToBN(name, &p, &g), 0);
    EXPECT_EQ(BN_cmp(dh->p, p), 0);
    EXPECT_EQ(BN_cmp(dh->g, g), 0);
    EXPECT_EQ(dh->pub_key, nullptr);
    EXPECT_EQ(dh->priv_key, nullptr);
    BN_free(p);
    BN_free(g);
  }
  EXPECT_EQ(qvxSSL_GenDHParams("no-such-group"), nullptr);
  EXPECT_EQ(qvxSSL_GenDHParams(""), nullptr);
  EXPECT_EQ(qvxSSL_GenDHParams(nullptr), nullptr);
}

TEST(QvxsslDh, PairFromKeySet) {
  SetPtr good = KeySet("skip1024");
  ASSERT_NE(good, nullptr);
  DhPtr pair = Dh(SSL_DH_from_set(good.get()));
  ASSERT_NE(pair, nullptr);
  EXPECT_TRUE(Consistent(pair.get()));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> stored(qvBN_from_set(good.get(), "public"), BN_free);
  EXPECT_EQ(Hex(pair->pub_key), Hex(stored.get()));
  EXPECT_EQ(DH_params_equal(pair.get(), tls_skip1024()), 1);

  struct Row {
    const char *name;
    const char *drop;  // the attribute taken out of a good set
    const char *group;  // "dhparams_id" written instead, or NULL
  } rows[] = {
      {"no public value", "public", nullptr},
      {"no private value", "private", nullptr},
      {"no group", "dhparams_id", nullptr},
      {"unknown group", nullptr, "skip2048"},
      // The DH key sets' default group is written as the empty name; it is
      // no TLS group.
      {"default group", nullptr, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetPtr set = KeySet("skip1024");
    ASSERT_NE(set, nullptr);
    if (row.drop != nullptr) {
      ktobj_remove(set.get(), row.drop);
    }
    if (row.group != nullptr) {
      ktobj_put(set.get(), "dhparams_id", row.group);
    }
    EXPECT_EQ(SSL_DH_from_set(set.get()), nullptr);
  }
  EXPECT_EQ(SSL_DH_from_set(nullptr), nullptr);
}

// Two of the wrapper's connections over a socket pair, driven step by step
// until both have finished their handshakes.
class Handshake {
 public:
  Handshake(qvxSSLparams *server_params, qvxSSLparams *client_params) {
    int fds[2];
    ok_ = socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0;
    if (!ok_) {
      return;
    }
    fds_[0] = fds[0];
    fds_[1] = fds[1];
    for (int fd : fds) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ok_ = qvxSSL_Create(server_params, nullptr, nullptr, fds[0], 0, nullptr, nullptr, &server_,
                        nullptr) == 0 &&
          qvxSSL_Create(client_params, nullptr, nullptr, fds[1], 1, nullptr, nullptr, &client_,
                        nullptr) == 0 &&
          qvxSSL_PrepareConnection(server_, nullptr, 0) == 0 &&
          qvxSSL_PrepareConnection(client_, nullptr, 0) == 0;
  }
  ~Handshake() {
    qvxSSL_Destroy(server_);
    qvxSSL_Destroy(client_);
    for (int fd : fds_) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  bool Run() {
    int server_rc = 2;
    int client_rc = 2;
    for (int round = 0; ok_ && round < 50 && (server_rc == 2 || client_rc == 2); ++round) {
      if (client_rc == 2) {
        client_rc = qvxSSL_NegotiateStep(client_);
      }
      if (server_rc == 2) {
        server_rc = qvxSSL_NegotiateStep(server_);
      }
    }
    return ok_ && server_rc == 0 && client_rc == 0;
  }
  // What |side| read as its peer's DH public value, as hex.
  static std::string PeerPublic(const qvxSSL *side) {
    unsigned char buf[512];
    int n = qvxSSL_GetPeerDHPublic(side, buf);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(buf, n, nullptr), BN_free);
    return n > 0 ? Hex(bn.get()) : "<none>";
  }
  qvxSSL *server() const { return server_; }
  qvxSSL *client() const { return client_; }

 private:
  bool ok_ = false;
  int fds_[2] = {-1, -1};
  qvxSSL *server_ = nullptr;
  qvxSSL *client_ = nullptr;
};

ParamsPtr AnonParams() {
  ParamsPtr params(qvxSSLparams_New(QVXSSL_PREF_TLSV1), qvxSSLparams_Free);
  if (params != nullptr &&
      qvxSSLparams_SetCipherSuite(params.get(), "strong", "strong", QVXSSL_CLASS_ADH) != 0) {
    params.reset();
  }
  return params;
}

// A pair set on the params becomes the context's DH group, so that the
// server hands out that very pair even on a group other than the default
// one; a client with a pair on the server's group uses it too.
TEST(QvxsslDh, StaticPairsReachThePeer) {
  for (const char *group : {"skip1024", "isakmp1024"}) {
    SCOPED_TRACE(group);
    ParamsPtr server_params = AnonParams();
    ParamsPtr client_params = AnonParams();
    ASSERT_NE(server_params, nullptr);
    ASSERT_NE(client_params, nullptr);
    SetPtr server_set = KeySet(group);
    SetPtr client_set = KeySet(group);
    qvxDH *server_pair = SSL_DH_from_set(server_set.get());
    qvxDH *client_pair = SSL_DH_from_set(client_set.get());
    ASSERT_NE(server_pair, nullptr);
    ASSERT_NE(client_pair, nullptr);
    qvxSSLparams_SetDH(server_params.get(), server_pair);
    qvxSSLparams_SetDH(client_params.get(), client_pair);

    Handshake hs(server_params.get(), client_params.get());
    ASSERT_TRUE(hs.Run());
    EXPECT_EQ(Handshake::PeerPublic(hs.client()), Hex(server_pair->pub_key));
    EXPECT_EQ(Handshake::PeerPublic(hs.server()), Hex(client_pair->pub_key));
  }
}

// Without a pair of the server's group the client makes a fresh key.
TEST(QvxsslDh, ClientPairOfAnotherGroupIsNotUsed) {
  ParamsPtr server_params = AnonParams();
  ParamsPtr client_params = AnonParams();
  ASSERT_NE(server_params, nullptr);
  ASSERT_NE(client_params, nullptr);
  SetPtr client_set = KeySet("isakmp1024");
  qvxDH *client_pair = SSL_DH_from_set(client_set.get());
  ASSERT_NE(client_pair, nullptr);
  client_params->dh = client_pair;  // the pair alone, the context's group untouched

  Handshake hs(server_params.get(), client_params.get());
  ASSERT_TRUE(hs.Run());
  std::string seen = Handshake::PeerPublic(hs.server());
  EXPECT_NE(seen, "<none>");
  EXPECT_NE(seen, Hex(client_pair->pub_key));
}

TEST(QvxsslDh, SetDhOwnsThePair) {
  ParamsPtr params = AnonParams();
  ASSERT_NE(params, nullptr);
  qvxDH *first = qvxSSL_GenDHParams("skip1024");
  qvxSSLparams_SetDH(params.get(), first);
  // Given the pair it holds, it keeps it (no free, no double free).
  qvxSSLparams_SetDH(params.get(), first);
  EXPECT_EQ(params->dh, first);
  // A new pair replaces and frees the old one (the leak checker sees it).
  qvxDH *second = qvxSSL_GenDHParams("skip512");
  qvxSSLparams_SetDH(params.get(), second);
  EXPECT_EQ(params->dh, second);
  qvxSSLparams_SetDH(params.get(), nullptr);
  EXPECT_EQ(params->dh, nullptr);
  // Without params the pair is freed, not leaked.
  qvxSSLparams_SetDH(nullptr, qvxSSL_GenDHParams("skip1024"));
}

TEST(QvxsslDh, TemporaryPairs) {
  ParamsPtr params = AnonParams();
  ASSERT_NE(params, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(params->ctx), SSL_free);
  ASSERT_NE(ssl, nullptr);
  qvxSSL conn{};
  conn.params = params.get();
  SSL_set_app_data(ssl.get(), &conn);

  const qvxDH *first = qvxSSL_tmp_dh_cb(ssl.get(), 0, 1024);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(conn.tmp_dh, first);
  EXPECT_EQ(DH_params_equal(first, tls_skip1024()), 1);
  EXPECT_TRUE(Consistent(first));
  std::string first_pub = Hex(first->pub_key);
  // The next call frees the last pair and makes a new one.
  const qvxDH *second = qvxSSL_tmp_dh_cb(ssl.get(), 0, 1024);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(Consistent(second));
  EXPECT_NE(Hex(second->pub_key), first_pub);
  // A client's call (negative export flag) gets nothing without a static pair.
  EXPECT_EQ(qvxSSL_tmp_dh_cb(ssl.get(), -1, 0), nullptr);
  EXPECT_EQ(conn.tmp_dh, nullptr);

  // With a static pair, every call gets a full copy of it.
  SetPtr set = KeySet("skip1024");
  qvxSSLparams_SetDH(params.get(), SSL_DH_from_set(set.get()));
  ASSERT_NE(params->dh, nullptr);
  const qvxDH *copy = qvxSSL_tmp_dh_cb(ssl.get(), -1, 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, params->dh);
  EXPECT_EQ(Hex(copy->pub_key), Hex(params->dh->pub_key));
  EXPECT_EQ(Hex(copy->priv_key), Hex(params->dh->priv_key));
  EXPECT_EQ(DH_params_equal(copy, params->dh), 1);

  qvxDH_free(const_cast<qvxDH *>(conn.tmp_dh));
  SSL_set_app_data(ssl.get(), nullptr);
  EXPECT_EQ(qvxSSL_tmp_dh_cb(ssl.get(), 0, 0), nullptr);
  EXPECT_EQ(qvxSSL_tmp_dh_cb(nullptr, 0, 0), nullptr);
}

}  // namespace
