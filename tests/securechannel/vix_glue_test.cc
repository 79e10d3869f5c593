// The entity glue: the methods an environment's identity registers, its name
// from a PKCS#12 file, a context the application gives, the policy file, and
// an entity's rules in the policy of every identity.
#include "securechannel/vix_glue.h"

#include <arpa/inet.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki/names/dn.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "sdk/zaric_entity.h"
#include "sdk/zaric_errno.h"
#include "securechannel/methods/auth_trivial.h"
#include "securechannel/policy/policy.h"
#include "securechannel/handshake/vix_ctx.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/pki/x509_maker.h"
#include "tests/support/subprocess.h"

namespace {

const ZaricEntityType kType = {0x0B,    "oxa",   nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr};

vix_id *DefaultIdentity(ZaricEnv *env) {
  return static_cast<vix_id *>(
      hash_lookup(env->vix_id_hash, zaric::hash_word(env->default_ctx_id)));
}

// Adds a further identity named |name| to |env|, as an application with
// several identities would have them.
vix_id *AddIdentity(ZaricEnv *env, const char *name) {
  vix_id *id =
      zaric_init_vix_id_internal(env, name, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  if (id != nullptr && hash_insert(env->vix_id_hash, zaric::hash_word(id->ctx_id), id) == 0) {
    zaric_destroy_vix_id_internal(env, id);
    return nullptr;
  }
  return id;
}

// The first method the policy of |id| gives for |direction| from the
// identity's own name (as its handshakes ask) to |peer| on |port| for "oxa";
// "" when the answer is empty.
std::string Query(vix_id *id, int direction, const char *peer, uint16_t port) {
  const char *own = id->vix_name != nullptr ? id->vix_name : "local_vix_name";
  PM_session *session = PM_session_init(own, peer, direction, port, "oxa");
  int count = 0;
  PM_method **methods = nullptr;
  std::string first = "?";
  if (session != nullptr && PM_policy_query(id->policy, session, &count, &methods) == PM_SUCCESS) {
    first = count > 0 ? PM_method_get_name(methods[0]) : "";
    pm_methods_free(count, methods);
  }
  PM_session_destroy(session);
  return first;
}

void WriteFile(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

// The methods an identity registers follow its environment: ktn1 not in a
// multithreaded one, local only with a shared local path.
TEST(GlueIdentity, MethodsFollowTheEnvironment) {
  std::string shared = zaric_test::TempDir();
  struct Case {
    const char *what;
    bool mt;
    bool local_path;
    bool ktn1;
  };
  const Case cases[] = {
      {"plain", false, false, true},
      {"multithreaded", true, false, false},
      {"shared local path", false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZaricEnv *env = c.mt ? zaric_init(ZARIC_MT, ZARIC_END_OF_LIST)
                    : c.local_path
                        ? zaric_init(ZARIC_SHARED_LOCAL_PATH, shared.c_str(), ZARIC_END_OF_LIST)
                        : zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env, nullptr);
    vix_id *id = DefaultIdentity(env);
    ASSERT_NE(id, nullptr);
    ASSERT_NE(id->venv, nullptr);
    EXPECT_NE(vix_find_auth_handler(id->venv, "deny"), nullptr);
    EXPECT_NE(vix_find_auth_handler(id->venv, "none"), nullptr);
    EXPECT_EQ(vix_find_auth_handler(id->venv, "ktn1") != nullptr, c.ktn1);
    EXPECT_EQ(vix_find_auth_handler(id->venv, "local") != nullptr, c.local_path);
    // ssl and sslclear go with ktn1: not in a multithreaded environment.
    EXPECT_EQ(vix_find_auth_handler(id->venv, "ssl") != nullptr, c.ktn1);
    EXPECT_EQ(vix_find_auth_handler(id->venv, "sslclear") != nullptr, c.ktn1);
    // Without a key holder the symmetric sslca methods are not there; the
    // asymmetric ones are, with their client side only.
    for (const char *tls : {"sslca", "sslca_clear"}) {
      EXPECT_EQ(vix_find_auth_handler(id->venv, tls), nullptr) << tls;
    }
    vix_auth_handler *asym = vix_find_auth_handler(id->venv, "asym_sslca");
    ASSERT_NE(asym, nullptr);
    EXPECT_EQ(asym->server_handler, nullptr);
    EXPECT_NE(asym->client_handler, nullptr);
    zaric_env_destroy(env);
  }
}

// Without a name, an identity takes the subject DN of the certificate in its
// PKCS#12 file; a wrong password gives it no name (and no failure).
TEST(GlueIdentity, Pkcs12FileGivesTheSubjectDn) {
  const std::string file = std::string(ZARIC_PKI_FIXTURES_DIR) + "/p12_legacy.der";
  struct Case {
    const char *what;
    const char *password;
    const char *name;  // NULL: none
  };
  const Case cases[] = {
      {"right password", "fixture", "CN=PKI Leaf One,O=Zaric Test,C=DE"},
      {"wrong password", "wrong", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZaricEnv *env =
        zaric_init(ZARIC_SSLCA_FILE, file.c_str(), ZARIC_VIX_PWD, c.password, ZARIC_END_OF_LIST);
    ASSERT_NE(env, nullptr);
    vix_id *id = DefaultIdentity(env);
    ASSERT_NE(id, nullptr);
    if (c.name == nullptr) {
      EXPECT_EQ(id->vix_name, nullptr);
      EXPECT_STREQ(vix_get_my_name(id->venv), nullptr);
    } else {
      ASSERT_NE(id->vix_name, nullptr);
      EXPECT_EQ(ktDN_cmp_strings(id->vix_name, c.name), 1) << id->vix_name;
      EXPECT_STREQ(vix_get_my_name(id->venv), id->vix_name);
    }
    // The file was read for the name, and is freed with the identity.
    EXPECT_EQ(id->cert_buf_owned, 1);
    EXPECT_NE(id->cert_buf, nullptr);
    zaric_env_destroy(env);
  }
}

// A PKCS#12 (password "fixture", the key under triple DES, the certificate
// in the clear, a SHA-1 MAC) holding a certificate whose subject has one CN per '/'-separated part
// of |cn|, and its key.
std::vector<uint8_t> MakePkcs12(const std::string &cn) {
  std::vector<uint8_t> der = x509_maker::MakeCert({cn, cn, {0x01}, 0, 2000000000, {}});
  const unsigned char *p = der.data();
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // No MAC at first (-1), then a SHA-1 one.
  PKCS12 *p12 =
      PKCS12_create("fixture", nullptr, x509_maker::Key(), cert, nullptr,
                    NID_pbe_WithSHA1And3_Key_TripleDES_CBC, -1, 0, -1, 0);
  bool ok = p12 != nullptr && PKCS12_set_mac(p12, "fixture", -1, nullptr, 0, 1, EVP_sha1()) == 1;
  std::vector<uint8_t> out;
  unsigned char *buf = nullptr;
  int len = ok ? i2d_PKCS12(p12, &buf) : -1;
  if (len > 0) {
    out.assign(buf, buf + len);
  }
  OPENSSL_free(buf);
  PKCS12_free(p12);
  X509_free(cert);
  return out;
}

// A name read from the certificate is kept only when it is shorter than 256
// characters, the bound a given name has: a longer one would be cut by the
// handshakes, and the identity stays without a name instead.
TEST(GlueIdentity, ReadNameOf256CharactersOrMoreIsNotKept) {
  const std::string part(60, 'n');
  struct Case {
    const char *what;
    int parts;  // CNs of 60 characters each
    bool kept;
  };
  const Case cases[] = {
      {"three CNs, about 200 characters", 3, true},
      {"five CNs, over 300 characters", 5, false},
  };
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string cn = part;
    for (int i = 1; i < c.parts; ++i) {
      cn += "/" + part;
    }
    std::vector<uint8_t> p12 = MakePkcs12(cn);
    ASSERT_FALSE(p12.empty());
    asn_test::DebugCapture capture(true);
    vix_id *id = zaric_init_vix_id_internal(env, nullptr, "fixture", p12.data(),
                                            static_cast<int>(p12.size()), nullptr, nullptr,
                                            nullptr);
    ASSERT_NE(id, nullptr);
    if (c.kept) {
      ASSERT_NE(id->vix_name, nullptr) << capture.text();
      EXPECT_LT(strlen(id->vix_name), 256U);
      EXPECT_NE(std::string(id->vix_name).find(part), std::string::npos) << id->vix_name;
    } else {
      EXPECT_EQ(id->vix_name, nullptr);
      EXPECT_NE(capture.text().find("256 characters or longer"), std::string::npos)
          << capture.text();
    }
    zaric_destroy_vix_id_internal(env, id);
  }
  zaric_env_destroy(env);
}

// A context the application gives (ZARIC_VIX_ENV) stays the application's:
// the environment uses it and leaves it, with its methods and their data,
// when it goes.
TEST(GlueIdentity, GivenContextOutlivesTheEnvironment) {
  vix_env *venv = vix_init(nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_NE(venv, nullptr);
  ASSERT_EQ(vix_add_none_handlers(venv), 0);
  int method_data = 7;
  ASSERT_EQ(vix_add_auth_handler(venv, "ktn1", auth_none_srv_handler, auth_none_clnt_handler,
                                 &method_data, &method_data),
            0);
  ZaricEnv *env = zaric_init(ZARIC_VIX_ENV, venv, ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  vix_id *id = DefaultIdentity(env);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->venv, venv);
  EXPECT_EQ(id->policy, vix_get_policy(venv));
  zaric_env_destroy(env);

  EXPECT_EQ(vix_auth_handler_count(venv), 2);
  vix_auth_handler *ktn1 = vix_find_auth_handler(venv, "ktn1");
  ASSERT_NE(ktn1, nullptr);
  EXPECT_EQ(vix_auth_handler_get_client_opaque(ktn1), &method_data);
  EXPECT_NE(vix_get_policy(venv), nullptr);
  vix_destroy(venv);  // the sanitizer build catches a second free
}

// The policy file is read from the SDK directory into every identity's
// context; one that cannot be read fails the environment.
TEST(GlueIdentity, PolicyFileFromTheSdkDirectory) {
  const char *dir = getenv("ZARICDIR");
  ASSERT_NE(dir, nullptr);
  WriteFile(std::string(dir) + "/glue.policy",
            "#!Format 2.0\n[Inbound rules]\nANY;ANY;ANY;oxa;local, none\n");
  ZaricEnv *env = zaric_init(ZARIC_VIX_POLICY_FILE, "glue.policy", ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(Query(DefaultIdentity(env), PM_INBOUND, "10.1.2.3", 18190), "local");
  // A server without an authentication type leaves the rules to the file.
  ZaricEntity *server =
      zaric_init_entity(env, &kType, ZARIC_SERVER_AUTH_PORT, static_cast<int>(htons(18190)), 0);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->rule_count, 0);
  // One with a type goes ahead of the file's rules.
  ZaricEntity *typed =
      zaric_init_entity(env, &kType, ZARIC_SERVER_AUTH_PORT, static_cast<int>(htons(18190)),
                        ZARIC_SERVER_AUTH_TYPE, ZARIC_AUTH_NONE, 0);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(Query(DefaultIdentity(env), PM_INBOUND, "10.1.2.3", 18190), "none");
  zaric_destroy_entity(typed);
  EXPECT_EQ(Query(DefaultIdentity(env), PM_INBOUND, "10.1.2.3", 18190), "local");
  zaric_destroy_entity(server);
  zaric_env_destroy(env);

  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_init(ZARIC_VIX_POLICY_FILE, "missing.policy", ZARIC_END_OF_LIST), nullptr);
}

// An entity's rules go to the policy of every identity and leave them all
// when the entity goes. Rows: the rules one entity makes, by type and rule
// selection.
TEST(GlueRules, ReachEveryIdentityAndLeaveThemAll) {
  struct Case {
    const char *what;
    int auth_type;
    int selection;
    const char *vix_name;
    int rules;
    const char *inbound;   // first inbound method for "oxa" on the port
    const char *outbound;  // first outbound method to the entity's name
  };
  const Case cases[] = {
      {"none, no name: inbound only", ZARIC_AUTH_NONE, 0, nullptr, 1, "none", "deny"},
      {"none with a name: out to it too", ZARIC_AUTH_NONE, 0, "CN=srv,O=zaric", 2, "none", "none"},
      // the older service's rules (inbound, out to the address, out to the
      // name) and the entity's own (inbound, out to the name)
      {"auth_zaric with a name", ZARIC_AUTH_ZARIC, 0, "CN=srv,O=zaric", 5, "ktn1", "ktn1"},
      {"auth_zaric inbound only", ZARIC_AUTH_ZARIC, 1, "CN=srv,O=zaric", 2, "ktn1", "deny"},
      {"auth_zaric outbound only", ZARIC_AUTH_ZARIC, 2, "CN=srv,O=zaric", 3, "deny", "ktn1"},
      // no type and no policy file: the default rule, in and out to any peer
      {"default rule", 0, 0, nullptr, 3, "ktn1", "ktn1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Named identities: a policy knows a peer named by a DN only under a
    // default DN, which an own name gives.
    ZaricEnv *env = zaric_init(ZARIC_VIX_NAME, "CN=one,O=zaric", ZARIC_END_OF_LIST);
    ASSERT_NE(env, nullptr);
    std::vector<vix_id *> ids = {DefaultIdentity(env), AddIdentity(env, "CN=two,O=zaric"),
                                 AddIdentity(env, "CN=three,O=zaric")};
    for (vix_id *id : ids) {
      ASSERT_NE(id, nullptr);
    }
    const char *peer = c.vix_name != nullptr ? c.vix_name : "CN=x,O=y";
    ZaricEntity *entity = zaric_init_entity(
        env, &kType, ZARIC_SERVER_IP, htonl(0x7F000001), ZARIC_SERVER_AUTH_PORT,
        static_cast<int>(htons(18190)), ZARIC_SERVER_AUTH_TYPE, c.auth_type, ZARIC_ENTITY_VIX_RULES,
        c.selection, ZARIC_ENTITY_VIX_NAME, c.vix_name, 0);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->rule_count, c.rules);
    for (vix_id *id : ids) {
      SCOPED_TRACE(id->ctx_id);
      EXPECT_EQ(Query(id, PM_INBOUND, "10.1.2.3", 18190), c.inbound);
      EXPECT_EQ(Query(id, PM_OUTBOUND, peer, 18190), c.outbound);
      // Another port is not the entity's.
      EXPECT_EQ(Query(id, PM_INBOUND, "10.1.2.3", 18191), c.auth_type == 0 ? "ktn1" : "deny");
    }
    zaric_destroy_entity(entity);
    for (vix_id *id : ids) {
      EXPECT_EQ(Query(id, PM_INBOUND, "10.1.2.3", 18190), "deny");
      EXPECT_EQ(Query(id, PM_OUTBOUND, peer, 18190), "deny");
    }
    zaric_env_destroy(env);
  }
}

// An entity holds at most nine rules: the tenth is refused with error 19
// and added to no identity.
TEST(GlueRules, TenthRuleIsError19) {
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  ASSERT_NE(AddIdentity(env, "CN=two,O=zaric"), nullptr);
  ZaricEntity *entity =
      zaric_init_entity(env, &kType, ZARIC_SERVER_AUTH_PORT, static_cast<int>(htons(18190)),
                        ZARIC_SERVER_AUTH_TYPE, ZARIC_AUTH_NONE, 0);
  ASSERT_NE(entity, nullptr);
  ASSERT_EQ(entity->rule_count, 1);
  for (int port = 1; port <= 8; ++port) {
    std::string text = std::to_string(port);
    ASSERT_EQ(zaric_entity_add_vix_rule(entity, "ME", nullptr, nullptr, text.c_str(), "oxa", "none",
                                        0, 1),
              0);
  }
  EXPECT_EQ(entity->rule_count, 9);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_entity_add_vix_rule(entity, "ME", nullptr, nullptr, "9", "oxa", "none", 0, 1),
            -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrVixInit);
  EXPECT_EQ(entity->rule_count, 9);
  EXPECT_EQ(Query(DefaultIdentity(env), PM_INBOUND, "10.1.2.3", 8), "none");
  EXPECT_EQ(Query(DefaultIdentity(env), PM_INBOUND, "10.1.2.3", 9), "deny");
  zaric_destroy_entity(entity);
  EXPECT_EQ(Query(DefaultIdentity(env), PM_INBOUND, "10.1.2.3", 8), "deny");
  zaric_env_destroy(env);
}

}  // namespace
