// Contexts, their handler table and the records a connection carries.
#include "securechannel/vix_ctx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/herror.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

int NoHandler(KtConn *, void *, int) {
  return 1;
}

const char *NameOf(void *arg) {
  return static_cast<const char *>(arg);
}

// A context owner for the tests.
struct VixDeleter {
  void operator()(vix_env *vix) const { vix_destroy(vix); }
};
using VixPtr = std::unique_ptr<vix_env, VixDeleter>;

// A connection record that is never registered with a loop: enough for the
// status functions, which only read KtConn::vix_status.
struct StatusConn {
  StatusConn() : conn{} { conn.vix_status = vix_conn_status_create(); }
  ~StatusConn() { vix_conn_status_free(static_cast<vix_conn_status *>(conn.vix_status)); }
  vix_conn_status *status() { return static_cast<vix_conn_status *>(conn.vix_status); }
  KtConn conn;
};

TEST(VixCtx, HandlerTableHoldsThirtyAndRefusesDuplicatesAndTheLocalCheck) {
  VixPtr vix(vix_init(nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  ASSERT_NE(vix, nullptr);
  // Names live with the registering code, as they do for real methods.
  static char names[VIX_MAX_AUTH_HANDLERS + 1][8];
  for (int i = 0; i <= VIX_MAX_AUTH_HANDLERS; i++) {
    snprintf(names[i], sizeof(names[i]), "m%d", i);
  }
  {
    asn_test::DebugCapture debug(true);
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
  EXPECT_EQ(vix_auth_handler_at(vix.get(), VIX_MAX_AUTH_HANDLERS), nullptr);
  vix_auth_handler *last = vix_auth_handler_at(vix.get(), VIX_MAX_AUTH_HANDLERS - 1);
  EXPECT_STREQ(vix_auth_handler_get_name(last), "m29");
  EXPECT_EQ(vix_auth_handler_get_server_opaque(last), &tag);

  // The table's own string comes back, so a caller may keep it.
  char asked[] = "m7";
  EXPECT_EQ(vix_auth_handler_name(vix.get(), asked), names[7]);
  EXPECT_EQ(vix_find_auth_handler(vix.get(), "M7"), nullptr);  // case counts

  VixPtr other(vix_init(nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  ASSERT_NE(other, nullptr);
  {
    asn_test::DebugCapture debug(true);
    EXPECT_EQ(vix_add_auth_handler(other.get(), kVixLocalIpCheck, NoHandler, NoHandler, nullptr,
                                   nullptr),
              -1);
    EXPECT_EQ(debug.text(), "");  // refused silently
    ASSERT_EQ(vix_add_auth_handler(other.get(), "ktn1", NoHandler, NoHandler, nullptr, nullptr),
              0);
    EXPECT_EQ(vix_add_auth_handler(other.get(), "ktn1", NoHandler, NoHandler, nullptr, nullptr),
              -1);
    EXPECT_NE(debug.text().find("vix_add_auth_handler: auth handler ktn1 already exists"),
              std::string::npos);
  }
  EXPECT_EQ(vix_add_auth_handler(other.get(), nullptr, NoHandler, NoHandler, nullptr, nullptr), -1);
  EXPECT_EQ(vix_auth_handler_count(other.get()), 1);
}

TEST(VixCtx, OwnNameComesFromTheCallbackOrIsTheLocalName) {
  {
    asn_test::DebugCapture debug(true);
    VixPtr vix(vix_init(nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    ASSERT_NE(vix, nullptr);
    EXPECT_NE(debug.text().find("vix_init: my vix name is unknown"), std::string::npos);
    EXPECT_STREQ(vix_get_my_name(vix.get()), "local_vix_name");
  }
  char name[] = "cn=alpha,o=zaric";
  VixPtr vix(vix_init(NameOf, nullptr, nullptr, nullptr, 0, name));
  ASSERT_NE(vix, nullptr);
  EXPECT_STREQ(vix_get_my_name(vix.get()), name);
  EXPECT_NE(vix_get_policy(vix.get()), nullptr);
  EXPECT_NE(vix_get_conversion_hooks(vix.get()), nullptr);
  EXPECT_EQ(vix_get_my_name(nullptr), nullptr);
  vix_destroy(nullptr);
}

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

}  // namespace
