// Contexts, their handler table and the records a connection carries.
#include "securechannel/handshake/vix_ctx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "asn1/modules/asn1_modules.h"
#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "platform/net/resolv.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/subprocess.h"

namespace {

// Handler registered in both callback slots by the table tests; no test here calls it, so its
// return value of 1 is never checked.
int NoHandler(KtConn *, void *, int) {
  return 1;
}

// Name callback for vix_init: whatever was passed as vix_init's last argument comes back as the
// context's own name, so each test picks that name through the char array it passes.
const char *NameOf(void *arg) {
  return static_cast<const char *>(arg);
}

// A context owner for the tests.
struct VixDeleter {
  // Lets VixPtr release contexts through vix_destroy, which the test at 114 also calls with null.
  void operator()(vix_env *vix) const { vix_destroy(vix); }
};
using VixPtr = std::unique_ptr<vix_env, VixDeleter>;

// A connection record that is never registered with a loop: enough for the
// status functions, which only read KtConn::vix_status.
struct StatusConn {
  // conn{} zeroes every KtConn field before the status record is attached, so all fields other
  // than vix_status read as zero or null.
  StatusConn() : conn{} { conn.vix_status = vix_conn_status_create(); }
  // Frees the status record made in the constructor; the KtConn itself holds nothing else to
  // release.
  ~StatusConn() { vix_conn_status_free(static_cast<vix_conn_status *>(conn.vix_status)); }
  vix_conn_status *status() { return static_cast<vix_conn_status *>(conn.vix_status); }
  KtConn conn;
};

// Fills the table to VIX_MAX_AUTH_HANDLERS and then tries four refused adds: one entry too many, a
// duplicate name, the reserved kVixLocalIpCheck name and a null name. Each returns -1 and leaves
// the count where it was.
TEST(VixCtx, HandlerTableHoldsThirtyAndRefusesDuplicatesAndTheLocalCheck) {
  VixPtr vix(vix_init(nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  ASSERT_NE(vix, nullptr);
  // Names live with the registering code, as they do for real methods.
  static char names[VIX_MAX_AUTH_HANDLERS + 1][8];
  // Each slot is 8 bytes, and the longest name written is "m30" plus its terminator; static keeps
  // the arrays alive while the contexts point into them.
  for (int i = 0; i <= VIX_MAX_AUTH_HANDLERS; i++) {
    snprintf(names[i], sizeof(names[i]), "m%d", i);
  }
  {
    asn_test::DebugCapture debug(true);
    // A lookup on the empty table stays silent, but the name query on the same empty table logs
    // that the table is not initialized.
    EXPECT_EQ(vix_find_auth_handler(vix.get(), "m0"), nullptr);
    EXPECT_EQ(debug.text(), "");  // an empty table is no reason for a line
    EXPECT_EQ(vix_auth_handler_name(vix.get(), "m0"), nullptr);
    EXPECT_NE(debug.text().find("auth_handlers is not initialized"), std::string::npos);
  }
  int tag = 0;
  for (int i = 0; i < VIX_MAX_AUTH_HANDLERS; i++) {
    ASSERT_EQ(vix_add_auth_handler(vix.get(), names[i], NoHandler, nullptr, &tag, nullptr), 0);
  }
  {
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(vix_add_auth_handler(vix.get(), names[VIX_MAX_AUTH_HANDLERS], NoHandler, NoHandler,
                                   nullptr, nullptr),
              -1);
    EXPECT_NE(debug.text().find("vix_add_auth_handler: max auth handlers num exceeded"),
              std::string::npos);
  }
  EXPECT_EQ(vix_auth_handler_count(vix.get()), VIX_MAX_AUTH_HANDLERS);
  // An index equal to the count is out of range and gives null; the last valid index is 29, whose
  // entry is named "m29".
  EXPECT_EQ(vix_auth_handler_at(vix.get(), VIX_MAX_AUTH_HANDLERS), nullptr);
  vix_auth_handler *last = vix_auth_handler_at(vix.get(), VIX_MAX_AUTH_HANDLERS - 1);
  EXPECT_STREQ(vix_auth_handler_get_name(last), "m29");
  EXPECT_EQ(vix_auth_handler_get_server_opaque(last), &tag);

  // The table's own string comes back, so a caller may keep it.
  char asked[] = "m7";
  // This compares pointers, not strings: the result is names[7] as stored at registration, not the
  // caller's asked buffer.
  EXPECT_EQ(vix_auth_handler_name(vix.get(), asked), names[7]);
  // Lookup is case-sensitive, so "M7" does not find "m7".
  EXPECT_EQ(vix_find_auth_handler(vix.get(), "M7"), nullptr);  // case counts

  // A fresh context, so the reserved-name and duplicate checks run against a table that is not
  // full.
  VixPtr other(vix_init(nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  ASSERT_NE(other, nullptr);
  {
    asn_test::DebugCapture debug(true);
    // kVixLocalIpCheck is refused without any debug output, whereas the duplicate ktn1 at 90 logs
    // a line.
    EXPECT_EQ(
        vix_add_auth_handler(other.get(), kVixLocalIpCheck, NoHandler, NoHandler, nullptr, nullptr),
        -1);
    EXPECT_EQ(debug.text(), "");  // refused silently
    ASSERT_EQ(vix_add_auth_handler(other.get(), "ktn1", NoHandler, NoHandler, nullptr, nullptr), 0);
    EXPECT_EQ(vix_add_auth_handler(other.get(), "ktn1", NoHandler, NoHandler, nullptr, nullptr),
              -1);
    EXPECT_NE(debug.text().find("vix_add_auth_handler: auth handler ktn1 already exists"),
              std::string::npos);
  }
  // A null name is refused, which leaves ktn1 as the only accepted entry.
  EXPECT_EQ(vix_add_auth_handler(other.get(), nullptr, NoHandler, NoHandler, nullptr, nullptr), -1);
  EXPECT_EQ(vix_auth_handler_count(other.get()), 1);
}

TEST(VixCtx, OwnNameComesFromTheCallbackOrIsTheLocalName) {
  {
    asn_test::DebugCapture debug(true);
    VixPtr vix(vix_init(nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    ASSERT_NE(vix, nullptr);
    // vix_init writes this line itself, so the capture has to be open before the context is made.
    EXPECT_NE(debug.text().find("vix_init: my vix name is unknown"), std::string::npos);
    EXPECT_STREQ(vix_get_my_name(vix.get()), "local_vix_name");
  }
  char name[] = "cn=alpha,o=zaric";
  VixPtr vix(vix_init(NameOf, nullptr, nullptr, nullptr, 0, name));
  ASSERT_NE(vix, nullptr);
  EXPECT_STREQ(vix_get_my_name(vix.get()), name);
  EXPECT_NE(vix_get_policy(vix.get()), nullptr);
  EXPECT_NE(vix_get_conversion_hooks(vix.get()), nullptr);
  // A null context gives a null name, and vix_destroy accepts null.
  EXPECT_EQ(vix_get_my_name(nullptr), nullptr);
  vix_destroy(nullptr);
}

// Query answers an inbound session with the method names joined by ",".
std::string Query(PM_policy *policy, const char *source, const char *peer) {
  // An inbound session for service "oxa", matching the service column of the policy files these
  // tests write.
  PM_session *session = PM_session_init(source, peer, PM_INBOUND, 1, "oxa");
  int count = 0;
  PM_method **methods = nullptr;
  int rc = PM_policy_query(policy, session, &count, &methods);
  // The session is destroyed before the methods are read, so the returned methods must not depend
  // on it.
  PM_session_destroy(session);
  // A failed query returns "error" without freeing methods, since nothing was handed back.
  if (rc != 0) {
    return "error";
  }
  std::string joined;
  for (int i = 0; i < count; i++) {
    // Two methods named a and b give "a,b"; zero methods give an empty string.
    joined += (i == 0 ? "" : ",") + std::string(PM_method_get_name(methods[i]));
  }
  pm_methods_free(count, methods);
  return joined;
}

class VixInitTest : public ::testing::Test {
 protected:
  // Sets up the ASN.1 modules once for the suite, before any policy file is read.
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }

  std::string Write(const std::string &text) {
    // files_ numbers each file, giving policy0.txt, policy1.txt and so on, so rows within one test
    // never overwrite each other; binary mode writes the newlines unchanged.
    std::string path = dir_ + "/policy" + std::to_string(files_++) + ".txt";
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }

  std::string dir_ = zaric_test::TempDir();
  int files_ = 0;
};

// The context's own names are the policy's "ME": the local name, the local
// address and, when the callback gives one, the own name.
TEST_F(VixInitTest, OwnNamesAreThePolicysMe) {
  // The single rule allows source ME, any peer and any third field for service oxa with method
  // ktn1; a source that is not ME gets "deny".
  std::string path = Write("#!Format 2.0\n[Inbound rules]\nME;ANY;ANY;oxa;ktn1\n");
  char own[] = "cn=alpha,o=zaric";
  struct Row {
    const char *name;
    vix_name_func func;
    char *arg;
    const char *source;
    const char *answer;
  };
  // With own name "cn=alpha,o=zaric", both the full DN and its CN "alpha" count as ME; an empty
  // own name still leaves the local name in ME.
  const Row rows[] = {
      {"the local name", nullptr, nullptr, "local_vix_name", "ktn1"},
      {"the loopback address", nullptr, nullptr, "127.0.0.1", "ktn1"},
      {"another name", nullptr, nullptr, "cn=beta,o=zaric", "deny"},
      {"the own DN", NameOf, own, "cn=alpha,o=zaric", "ktn1"},
      {"the own CN under the default DN", NameOf, own, "alpha", "ktn1"},
      {"an empty own name adds nothing", NameOf, const_cast<char *>(""), "local_vix_name", "ktn1"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A new context for each row, because the own name is fixed by vix_init when it reads the
    // policy.
    VixPtr vix(vix_init(row.func, path.c_str(), nullptr, nullptr, 0, row.arg));
    ASSERT_NE(vix, nullptr);
    // The peer "p" never matters because the rule's peer is ANY; the answer depends only on
    // whether the source is ME.
    EXPECT_EQ(Query(vix_get_policy(vix.get()), row.source, "p"), row.answer);
  }
}

TEST_F(VixInitTest, AFailingStepReturnsNothing) {
  asn_test::DebugCapture debug(true);
  std::string missing = dir_ + "/none.txt";
  // A missing file fails at the policy read, and a file without a format line also makes vix_init
  // return null.
  EXPECT_EQ(vix_init(nullptr, missing.c_str(), nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_NE(debug.text().find("vix_init: PM_policy_read failed"), std::string::npos);
  std::string bad = Write("no format line\n");
  EXPECT_EQ(vix_init(nullptr, bad.c_str(), nullptr, nullptr, 0, nullptr), nullptr);
}

TEST_F(VixInitTest, OwnAddressPeerAndPrintedNames) {
  int count = 0;
  // kt_ismyip gives the host's own addresses; every peer from vix_init_myaddr must list the same
  // ones in the same order.
  const uint32_t *own = kt_ismyip(&count);
  ASSERT_NE(own, nullptr);
  char dn[] = "cn=alpha,o=zaric";
  struct Row {
    const char *name;
    vix_name_func func;
    char *arg;
    const char *vix_name;
    const char *printed;
  };
  // The printed name is the CN of the own name: "alpha" from the DN, "localhost" when there is no
  // own name, and empty when the name has no cn= part.
  const Row rows[] = {
      {"no callback", nullptr, nullptr, "local_vix_name", "localhost"},
      {"an empty name", NameOf, const_cast<char *>(""), "local_vix_name", "localhost"},
      {"a DN", NameOf, dn, "cn=alpha,o=zaric", "alpha"},
      {"a plain name has no CN", NameOf, const_cast<char *>("alpha"), "alpha", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    VixPtr vix(vix_init(row.func, nullptr, nullptr, nullptr, 0, row.arg));
    ASSERT_NE(vix, nullptr);
    zaric::UniqueFree<KtPeer> peer(vix_init_myaddr(vix.get()));
    ASSERT_NE(peer, nullptr);
    EXPECT_STREQ(KtPeer_get_vix_name(peer.get()), row.vix_name);
    ASSERT_EQ(KtPeer_ip_count(peer.get()), count);
    for (int i = 0; i < count; i++) {
      EXPECT_EQ(KtPeer_get_ip(peer.get(), i), own[i]);
    }
    // The buffer starts as "junk", so the check proves it is overwritten even when the printed
    // name is empty.
    char printed[64] = "junk";
    vix_peer_print_name(peer.get(), printed, sizeof(printed));
    EXPECT_STREQ(printed, row.printed);
  }
  // With no context the peer still carries the local name.
  zaric::UniqueFree<KtPeer> no_context(vix_init_myaddr(nullptr));
  ASSERT_NE(no_context, nullptr);
  EXPECT_STREQ(KtPeer_get_vix_name(no_context.get()), "local_vix_name");
}

TEST(VixConnInfo, SettersCopyReplaceAndClear) {
  // Every entry point rejects a null record, or a null out-pointer for create, with
  // VIX_CONN_INFO_BAD_ARG.
  EXPECT_EQ(vix_conn_info_create(nullptr), VIX_CONN_INFO_BAD_ARG);
  EXPECT_EQ(vix_conn_info_destroy(nullptr), VIX_CONN_INFO_BAD_ARG);
  EXPECT_EQ(vix_conn_info_set_fd(nullptr, 3), VIX_CONN_INFO_BAD_ARG);
  EXPECT_EQ(vix_conn_info_set_client_vix_name(nullptr, "a"), VIX_CONN_INFO_BAD_ARG);
  EXPECT_EQ(vix_conn_info_set_server_vix_name(nullptr, "a"), VIX_CONN_INFO_BAD_ARG);
  EXPECT_EQ(vix_conn_info_set_opaque(nullptr, nullptr), VIX_CONN_INFO_BAD_ARG);

  VixConnInfo *info = nullptr;
  ASSERT_EQ(vix_conn_info_create(&info), 0);
  ASSERT_NE(info, nullptr);
  std::string client = "cn=client";
  int tag = 0;
  EXPECT_EQ(vix_conn_info_set_fd(info, 17), 0);
  EXPECT_EQ(vix_conn_info_set_client_vix_name(info, client.c_str()), 0);
  EXPECT_EQ(vix_conn_info_set_server_vix_name(info, "first"), 0);
  EXPECT_EQ(vix_conn_info_set_server_vix_name(info, "second"), 0);  // the first is freed
  EXPECT_EQ(vix_conn_info_set_opaque(info, &tag), 0);
  client[0] = 'X';  // a copy was stored

  int fd = 0;
  char *name = nullptr;
  void *opaque = nullptr;
  EXPECT_EQ(vix_conn_info_get_fd(info, &fd), 0);
  EXPECT_EQ(fd, 17);
  EXPECT_EQ(vix_conn_info_get_client_vix_name(info, &name), 0);
  EXPECT_STREQ(name, "cn=client");
  EXPECT_EQ(vix_conn_info_get_server_vix_name(info, &name), 0);
  EXPECT_STREQ(name, "second");
  EXPECT_EQ(vix_conn_info_get_opaque(info, &opaque), 0);
  EXPECT_EQ(opaque, &tag);
  // Setting null clears the server name, and the getter then returns 0 with a null name.
  EXPECT_EQ(vix_conn_info_set_server_vix_name(info, nullptr), 0);
  EXPECT_EQ(vix_conn_info_get_server_vix_name(info, &name), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(vix_conn_info_destroy(info), 0);
}

// The first code and text stick, and the later 119 is ignored; the text starts "VIX Error" and
// adds " for <service>" when a service is known.
TEST(VixConnStatus, OnlyTheFirstErrorCountsAndCarriesTheService) {
  struct Row {
    const char *name;
    const char *service;  // NULL: not known yet
    const char *expected;
  };
  const Row rows[] = {
      {"before the service", nullptr, "VIX Error: failed 7 times"},
      {"with the service", "oxa", "VIX Error for oxa: failed 7 times"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    StatusConn c;
    ASSERT_NE(c.status(), nullptr);
    // The service is set before the first error, and the expected text then names it after "VIX
    // Error for".
    ASSERT_EQ(vix_conn_status_set_service(c.status(), row.service), 0);
    vix_conn_set_error(&c.conn, 122, "failed %d times", 7);
    vix_conn_set_error(&c.conn, 119, "a consequence");
    EXPECT_EQ(vix_conn_get_error_code(&c.conn), 122);
    EXPECT_STREQ(vix_conn_get_error_text(&c.conn), row.expected);
    if (row.service != nullptr) {
      EXPECT_STREQ(vix_conn_get_service_name(&c.conn), row.service);
    } else {
      EXPECT_EQ(vix_conn_get_service_name(&c.conn), nullptr);
    }
  }
}

TEST(VixConnStatus, TextIsBoundedLoggedAndOptional) {
  {
    StatusConn c;
    const std::string long_message(2000, 'x');
    // Turns the VIX topic on at level 1 so the error is logged, then turns it back off so later
    // tests stay quiet.
    herror_set_topic("VIX", 1);
    asn_test::DebugCapture debug(false);
    vix_conn_set_error(&c.conn, 147, "%s", long_message.c_str());
    herror_set_topic_level("VIX", 0, 0);
    const std::string text = vix_conn_get_error_text(&c.conn);
    // The prefix plus 2000 x's is cut to 1023 characters, still starting with the prefix.
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.rfind("VIX Error: xxx", 0), 0u);
    EXPECT_NE(debug.text().find(text), std::string::npos);  // on the topic "VIX"
  }
  {
    StatusConn c;
    // A null format records the code but no text, and because an error is now recorded, the later
    // text at 309 is dropped too.
    vix_conn_set_error(&c.conn, 130, nullptr);
    EXPECT_EQ(vix_conn_get_error_code(&c.conn), 130);
    EXPECT_EQ(vix_conn_get_error_text(&c.conn), nullptr);
    vix_conn_set_error(&c.conn, 131, "later");
    EXPECT_EQ(vix_conn_get_error_text(&c.conn), nullptr);
  }
  // Without a status record, or a connection, nothing is kept.
  KtConn bare{};
  vix_conn_set_error(&bare, 122, "lost");
  vix_conn_set_error(nullptr, 122, "lost");
  EXPECT_EQ(vix_conn_get_error_code(&bare), 0);
  EXPECT_EQ(vix_conn_get_error_text(&bare), nullptr);
  EXPECT_EQ(vix_conn_get_service_name(nullptr), nullptr);
}

TEST(VixNames, EmptyLocalAndFreedArrays) {
  // Null and "" are both empty; the local check needs an exact, case-sensitive match, and null is
  // never local.
  EXPECT_TRUE(vix_name_is_empty(nullptr));
  EXPECT_TRUE(vix_name_is_empty(""));
  EXPECT_FALSE(vix_name_is_empty("a"));
  EXPECT_TRUE(vix_name_is_local("local_vix_name"));
  EXPECT_FALSE(vix_name_is_local("Local_vix_name"));
  EXPECT_FALSE(vix_name_is_local(nullptr));
  // Freed up to the first NULL: the slots after it are never read.
  auto **names = static_cast<char **>(calloc(3, sizeof(char *)));
  ASSERT_NE(names, nullptr);
  names[0] = strdup("ktn1");
  names[2] = reinterpret_cast<char *>(0x1);
  // The count of 3 is only an upper bound: freeing stops at the null in slot 1.
  vix_free_name_array(names, 3);
  // A null array with a nonzero count is accepted.
  vix_free_name_array(nullptr, 2);
}

}  // namespace
