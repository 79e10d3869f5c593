// The older revision's accessors, entity types filled at run time,
// datagram allocation, the signal mapping, the session check on records
// the test lays out, and the environment's rule in the policy.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "sdk/zaric_comm.h"
#include "sdk/zaric_errno.h"
#include "sdk/zaric_oldrev.h"
#include "securechannel/policy/policy.h"
#include "securechannel/vix_interface.h"
#include "securechannel/vix_oldrev.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

int Demux(ZaricSession *, ZaricDatagram *) {
  return 0;
}
int Creator(ZaricSession *) {
  return 0;
}
void Deletor(ZaricSession *) {}
void Signal(ZaricSession *, int, void *) {}

TEST(OldrevEntityType, FilledAtRunTime) {
  static const int attrs[] = {0x11303, 0x11300, -1};
  ZaricEntityType type;
  // The 0x5A filler means every field checked below must have been written by the call, including
  // established_hook, which has no parameter of its own.
  memset(&type, 0x5A, sizeof type);  // whatever the caller's record held
  // The arguments fill demux, session creator and deletor, signal hook, generic creator and
  // deletor, and end hook in that order, so Creator and Deletor each land in several slots, as the
  // checks below confirm.
  ASSERT_EQ(zaric_create_entity_type(&type, 18, "qvd", Demux, Creator, Deletor, Signal, Creator,
                                     Deletor, Deletor, attrs),
            0);
  EXPECT_EQ(type.id, 18);
  EXPECT_STREQ(type.name, "qvd");
  EXPECT_EQ(type.demux, Demux);
  EXPECT_EQ(type.session_creator, Creator);
  EXPECT_EQ(type.session_deletor, Deletor);
  EXPECT_EQ(type.signal_hook, Signal);
  EXPECT_EQ(type.generic_session_creator, Creator);
  EXPECT_EQ(type.generic_session_deletor, Deletor);
  EXPECT_EQ(type.end_hook, Deletor);
  // Null here, not the 0x5A filler, shows the call clears the one hook slot it is given no value
  // for.
  EXPECT_EQ(type.established_hook, nullptr);
  // attrs is static, so the address kept in the record stays valid after the test's frame ends.
  EXPECT_EQ(type.attrs, attrs);  // kept, not copied

  struct Case {
    const char *what;
    ZaricEntityType *type;
    int id;
    const char *name;
  };
  // Each case breaks exactly one of the three required arguments: the record, a nonzero identifier
  // or the name.
  const Case bad[] = {
      {"no record", nullptr, 18, "qvd"},
      {"identifier 0", &type, 0, "qvd"},
      {"no name", &type, 18, nullptr},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.what);
    // Resetting first means the check after the call sees a code set by that call, not one left
    // over from an earlier case.
    ZARIC_SET_ERRNO(kZaricErrNone);
    asn_test::DebugCapture capture(true);
    EXPECT_EQ(zaric_create_entity_type(c.type, c.id, c.name, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
    EXPECT_NE(capture.text().find("zaric_create_entity_type: NULL args"), std::string::npos);
  }
  // Two of the refused cases passed &type, and the id written by the first call is still there.
  EXPECT_EQ(type.id, 18);  // a refused call leaves the record alone
}

// Entities and sessions laid out by the test: the accessors only read them.
TEST(OldrevAccessors, EntityAndSession) {
  // Value-initialised records with only the links the accessors follow filled in: env for the
  // entity, comm and comm.local for the session.
  ZaricEnv env{};
  ZaricEntity entity{};
  entity.env = &env;
  ZaricComm comm{};
  comm.local = &entity;
  ZaricSession session{};
  session.comm = &comm;

  EXPECT_EQ(zaric_get_entity_env(&entity), &env);
  EXPECT_EQ(zaric_get_entity_env(nullptr), nullptr);
  EXPECT_EQ(zaric_get_own_entity(&session), &entity);
  EXPECT_EQ(zaric_get_own_entity(nullptr), nullptr);
  // The state accessor returns the address of the session's own etype_state field, not a separate
  // object.
  EXPECT_EQ(zaric_session_state(&session), &session.etype_state);
  EXPECT_EQ(zaric_session_state(nullptr), nullptr);

  struct HookCase {
    int idx;
    ZaricHookFunc *slot;
  };
  // Index 19 still yields its slot and 20 yields null, so the accessor accepts 0 through 19 and
  // returns the address inside entity.hooks.
  const HookCase hooks[] = {
      {0, &entity.hooks[0]}, {19, &entity.hooks[19]}, {20, nullptr}, {-1, nullptr}};
  for (const HookCase &c : hooks) {
    SCOPED_TRACE(c.idx);
    EXPECT_EQ(zaric_get_entity_hook_by_idx(&entity, c.idx), c.slot);
  }
  EXPECT_EQ(zaric_get_entity_hook_by_idx(nullptr, 0), nullptr);

  session.flags |= ZARIC_SESS_CLOSED;
  asn_test::DebugCapture capture(true);
  EXPECT_EQ(zaric_get_own_entity(&session), nullptr);
  EXPECT_NE(capture.text().find("zaric_get_own_entity: Session is closed"), std::string::npos);
  session.flags = 0;
  session.comm = nullptr;
  EXPECT_EQ(zaric_get_own_entity(&session), nullptr);
}

// The session check, and the queries that rest on it, on sessions whose
// comm is missing, unconnected, plain or authenticated.
TEST(OldrevAccessors, VixSessionCheck) {
  ZaricEntity entity{};
  ZaricComm comm{};
  comm.local = &entity;
  ZaricSession session{};
  session.comm = &comm;
  struct Case {
    const char *what;
    int type;
    int flags;
    int session_flags;
    bool has_comm;
    int result;
    const char *line;
  };
  // Only a connected comm of the authenticated type on an open session passes. The passing case
  // expects the empty string, which find locates at position 0, so its log check always holds.
  const Case cases[] = {
      {"authenticated", ZARIC_COMM_AUTH, ZARIC_COMM_CONNECTED, 0, true, 0, ""},
      {"plain TCP", ZARIC_COMM_TCP, ZARIC_COMM_CONNECTED, 0, true, -1,
       "caller: COMM is not of an VIX type"},
      {"not connected", ZARIC_COMM_AUTH, 0, 0, true, -1, "caller: session not connected"},
      {"closed session", ZARIC_COMM_AUTH, ZARIC_COMM_CONNECTED, ZARIC_SESS_CLOSED, true, -1,
       "caller: session not connected"},
      {"no comm", ZARIC_COMM_AUTH, ZARIC_COMM_CONNECTED, 0, false, -1,
       "caller: session not connected"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    comm.type = c.type;
    comm.flags = c.flags;
    session.flags = c.session_flags;
    // session.comm is set on every pass because the "no comm" case clears it.
    session.comm = c.has_comm ? &comm : nullptr;
    asn_test::DebugCapture capture(true);
    EXPECT_EQ(zaric_vix_session_check("caller", &session), c.result);
    EXPECT_NE(capture.text().find(c.line), std::string::npos) << capture.text();
  }
  ZARIC_SET_ERRNO(kZaricErrNone);
  // A null session gets a bad-argument error code as well as -1, which the cases above do not
  // check.
  EXPECT_EQ(zaric_vix_session_check("caller", nullptr), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);

  // Without a connection under the comm there is no method and no service.
  comm.type = ZARIC_COMM_TCP;
  comm.flags = ZARIC_COMM_CONNECTED;
  session.flags = 0;
  session.comm = &comm;
  EXPECT_EQ(zaric_vix_get_vix_method(&session), nullptr);
  uint16_t num = 7;
  EXPECT_EQ(zaric_vix_get_vix_service(&session, &num), nullptr);
  EXPECT_EQ(num, 7);
  EXPECT_EQ(zaric_vix_get_vix_service(nullptr, &num), nullptr);

  unsigned char hash[20];
  int len = 20;
  char words[100];
  ZARIC_SET_ERRNO(kZaricErrNone);
  // A null session, hash buffer or length pointer each give -1; the error code is checked only for
  // the null session.
  EXPECT_EQ(zaric_vix_get_peer_cert_hash(nullptr, hash, &len, words, sizeof words), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
  EXPECT_EQ(zaric_vix_get_peer_cert_hash(&session, nullptr, &len, words, sizeof words), -1);
  EXPECT_EQ(zaric_vix_get_peer_cert_hash(&session, hash, nullptr, words, sizeof words), -1);
}

TEST(OldrevDatagrams, AllocAndType) {
  ZaricDatagram *dg = dg_alloc();
  ASSERT_NE(dg, nullptr);
  ZaricDatagram zero{};
  // The fresh datagram must compare equal, byte for byte, to a value-initialised record.
  EXPECT_EQ(memcmp(dg, &zero, sizeof zero), 0);
  uint8_t buffer[16];
  // The type given to dg_init is read back unchanged by dg_get_type; a null datagram reads as -1.
  dg_init(dg, nullptr, 0x1202, buffer, sizeof buffer);
  EXPECT_EQ(dg_get_type(dg), 0x1202);
  // The test releases the datagram with plain free.
  free(dg);
  EXPECT_EQ(dg_get_type(nullptr), -1);
}

TEST(OldrevSignals, MapEventId) {
  struct Case {
    int in;
    int out;
  };
  // Only three inputs change, and the second and third map to swapped targets: 0x20002 goes to
  // 0x21203 and 0x20003 to 0x21202. Every other value, including an already mapped one, 0 and -1,
  // comes back unchanged.
  const Case cases[] = {
      {0x20001, 0x21201}, {0x20002, 0x21203}, {0x20003, 0x21202}, {0x21203, 0x21203},
      {0x20004, 0x20004}, {0, 0},             {-1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(zaric_map_event_id(c.in), c.out);
  }
}

// ---------------------------------------------------------------------------
// The environment's rule

const ZaricEntityType kType = {0x0B,    "oxa",   nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr};

// Finds the environment's default identity by hashing default_ctx_id into vix_id_hash and returns
// that identity's policy, or null when no identity is stored under it.
PM_policy *EnvPolicy(ZaricEnv *env) {
  auto *id =
      static_cast<vix_id *>(hash_lookup(env->vix_id_hash, zaric::hash_word(env->default_ctx_id)));
  return id != nullptr ? id->policy : nullptr;
}

// The first method the environment's policy gives to an outbound session
// for "oxa" to |peer|.
std::string FirstOutbound(ZaricEnv *env, const char *peer) {
  // The result is "?" when the session cannot be made or the query fails, "" when the policy gives
  // no method, and otherwise the name of the first method.
  PM_session *session = PM_session_init("local_vix_name", peer, PM_OUTBOUND, 18191, "oxa");
  int count = 0;
  PM_method **methods = nullptr;
  std::string first = "?";
  if (session != nullptr &&
      PM_policy_query(EnvPolicy(env), session, &count, &methods) == PM_SUCCESS) {
    first = count > 0 ? PM_method_get_name(methods[0]) : "";
    pm_methods_free(count, methods);
  }
  PM_session_destroy(session);
  return first;
}

// The rule goes before every outbound rule, so that it wins over the
// default "ktn1" rule an entity without policy file and authentication type
// received; its handle removes it again.
TEST(OldrevVixRule, GoesFirst) {
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  ASSERT_NE(EnvPolicy(env), nullptr);
  ZaricEntity *entity = zaric_init_entity(env, &kType, ZARIC_SERVER_IP, htonl(0x7F000001),
                                          ZARIC_SERVER_AUTH_PORT, static_cast<int>(htons(18191)),
                                          0);
  ASSERT_NE(entity, nullptr);
  // Before any rule is added, the policy's own default method comes first.
  EXPECT_EQ(FirstOutbound(env, "10.1.2.3"), "ktn1");
  PM_rule *rule = nullptr;
  // Direction 1 is the one that changes the outbound answer; the refusal test shows that 2 is
  // rejected.
  ASSERT_EQ(zaric_add_vix_rule(env, 1, "ANY", "ANY", "ANY", "oxa", "asym_sslca", &rule), 0);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(FirstOutbound(env, "10.1.2.3"), "asym_sslca");
  // Removing the rule through the returned handle brings back the default answer, which shows that
  // the handle is the rule actually inserted.
  EXPECT_EQ(PM_policy_remove_rule(EnvPolicy(env), rule), PM_SUCCESS);
  EXPECT_EQ(FirstOutbound(env, "10.1.2.3"), "ktn1");
  // Without an out pointer the rule goes in all the same.
  ASSERT_EQ(zaric_add_vix_rule(env, 1, "ANY", "ANY", "ANY", "oxa", "asym_sslca", nullptr), 0);
  EXPECT_EQ(FirstOutbound(env, "10.1.2.3"), "asym_sslca");
  zaric_destroy_entity(entity);
  zaric_env_destroy(env);
}

TEST(OldrevVixRule, Refusals) {
  ZaricEnv *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  struct Case {
    const char *what;
    ZaricEnv *env;
    int direction;
    const char *apply_to;
    const char *peer;
    const char *port;
    const char *service;
    const char *method;
    const char *line;
  };
  // Every null pointer, including the environment, hits the same message; only direction 2 gets
  // past that check and then fails to build the pattern.
  const Case cases[] = {
      {"no environment", nullptr, 1, "ANY", "ANY", "ANY", "oxa", "ssl",
       "zaric_add_vix_rule: NULL parameters"},
      {"no apply-to", env, 1, nullptr, "ANY", "ANY", "oxa", "ssl",
       "zaric_add_vix_rule: NULL parameters"},
      {"no peer", env, 1, "ANY", nullptr, "ANY", "oxa", "ssl",
       "zaric_add_vix_rule: NULL parameters"},
      {"no port", env, 1, "ANY", "ANY", nullptr, "oxa", "ssl",
       "zaric_add_vix_rule: NULL parameters"},
      {"no service", env, 1, "ANY", "ANY", "ANY", nullptr, "ssl",
       "zaric_add_vix_rule: NULL parameters"},
      {"no method", env, 1, "ANY", "ANY", "ANY", "oxa", nullptr,
       "zaric_add_vix_rule: NULL parameters"},
      {"bad direction", env, 2, "ANY", "ANY", "ANY", "oxa", "ssl",
       "zaric_add_vix_rule: Could not init PM pattern"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PM_rule *rule = nullptr;
    asn_test::DebugCapture capture(true);
    EXPECT_EQ(zaric_add_vix_rule(c.env, c.direction, c.apply_to, c.peer, c.port, c.service,
                                 c.method, &rule),
              -1);
    // A refused call leaves the caller's out-pointer null.
    EXPECT_EQ(rule, nullptr);
    EXPECT_NE(capture.text().find(c.line), std::string::npos) << capture.text();
  }
  // A policy's own refusal comes back as its code.
  PM_rule *rule = nullptr;
  // A malformed port passes the null and pattern checks and is refused by the policy, whose own
  // code is returned. It is neither 0 nor -1, so callers cannot test for -1 alone.
  int rc = zaric_add_vix_rule(env, 1, "ANY", "ANY", "not-a-port", "oxa", "ssl", &rule);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1);
  EXPECT_EQ(rule, nullptr);
  // An environment without a policy: the policy's refusal of a NULL policy.
  ZaricEnv no_policy{};
  {
    asn_test::DebugCapture capture(true);
    // This path returns the policy's code PM_ILLEGAL_PARAMETER rather than -1, and it also logs.
    EXPECT_EQ(zaric_add_vix_rule(&no_policy, 1, "ANY", "ANY", "ANY", "oxa", "ssl", &rule),
              PM_ILLEGAL_PARAMETER);
    EXPECT_NE(capture.text().find("zaric_add_vix_rule: Could not add PM rule"), std::string::npos)
        << capture.text();
  }
  EXPECT_EQ(rule, nullptr);
  // no_policy lives on the stack and is never passed to zaric_env_destroy.
  zaric_env_destroy(env);
}

}  // namespace
