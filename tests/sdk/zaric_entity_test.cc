// Entities: attributes, configuration keys, the plain listener, and the end
// to end path from a configuration file to a TCP connect.
#include "sdk/zaric_entity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_errno.h"
#include "tests/support/subprocess.h"

namespace {

// A protocol with two handler attributes of its own.
const int kTestAttrs[] = {0x10B01, 0x10B02, -1};
void TestSignal(ZaricSession *, int, void *) {}
const ZaricEntityType kTestType = {
    0x0B,    "oxa",   nullptr, nullptr, nullptr,    TestSignal,
    nullptr, nullptr, nullptr, nullptr, kTestAttrs,
};
const ZaricEntityType kNoAttrsType = {0x0A,    "plain", nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr};

void Hook0() {}
void Hook1() {}

// Connects to 127.0.0.1:|port|: 0, or the errno of the failure.
int ConnectTo(int port, int *out_sock = nullptr) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return errno;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 ? 0 : errno;
  if (rc == 0 && out_sock != nullptr) {
    *out_sock = sock;
  } else {
    close(sock);
  }
  return rc;
}

class EntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = zaric_init(ZARIC_END_OF_LIST);
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override { zaric_env_destroy(env_); }

  void Set(std::initializer_list<const char *> path) {
    std::vector<char *> tokens;
    for (const char *t : path) {
      tokens.push_back(const_cast<char *>(t));
    }
    ASSERT_EQ(zaric_info_set_path(env_->info, tokens.data(), static_cast<int>(tokens.size())), 0);
  }

  ZaricEnv *env_ = nullptr;
};

// The whole start-up path: a configuration file written on Windows (CRLF,
// a comment, a quoted value) and -v options, an entity that takes its port
// from the keys, a real connect, a second entity on the same port, and an
// entity with an authenticated port that listens on it.
TEST(EntityEndToEnd, ConfigFileToListenerAndConnect) {
  int port = zaric_test::FreeLoopbackPort();
  int auth_plain_port = zaric_test::FreeLoopbackPort();
  int auth_port = zaric_test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const char *dir = getenv("ZARICDIR");
  ASSERT_NE(dir, nullptr);
  std::string conf = std::string(dir) + "/e2e.conf";
  FILE *f = fopen(conf.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fprintf(f,
          "# test configuration\r\n"
          "test_server port %d\r\n"
          "test_server ip 127.0.0.1\r\n"
          "test_server motto \"listen and connect\"\r\n"
          "secure_server port 1\r\n",
          port);
  fclose(f);
  std::string secure_port = std::to_string(auth_plain_port);
  std::string secure_auth = std::to_string(auth_port);
  std::vector<std::string> words = {"prog",          "-v",        "secure_server",
                                    "port",          secure_port, "-v",
                                    "secure_server", "auth_port", secure_auth};
  std::vector<char *> argv;
  for (std::string &w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());

  ZaricEnv *env = zaric_init(ZARIC_CONFIG_FILE, "e2e.conf", ZARIC_CONFIG_ARGV, &argc, argv.data(),
                             ZARIC_END_OF_LIST);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(argc, 1);
  EXPECT_STREQ(zaric_get_conf(env, "test_server", "motto", nullptr), "listen and connect");
  // The -v option came after the file: it wins.
  EXPECT_STREQ(zaric_get_conf(env, "secure_server", "port", nullptr), secure_port.c_str());

  ZaricEntity *server = zaric_init_entity(env, &kTestType, ZARIC_ENTITY_NAME, "test_server", 0);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(ntohs(server->port), port);
  EXPECT_EQ(server->ip, htonl(INADDR_LOOPBACK));
  ASSERT_EQ(zaric_start_server(server), 0);
  EXPECT_GE(server->listen_sock, 0);

  int client = -1;
  ASSERT_EQ(ConnectTo(port, &client), 0);
  // One pass of the loop runs the accept handler: the connection becomes a
  // passive comm of the entity, and ends with it.
  zaric::T_event_run_once(env->t_env, 1000);
  EXPECT_EQ(hash_count(server->comms), 1);

  ZaricEntity *second = zaric_init_entity(env, &kTestType, ZARIC_SERVER_PORT,
                                          static_cast<int>(htons(static_cast<uint16_t>(port))), 0);
  ASSERT_NE(second, nullptr);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_start_server(second), -1);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrSocketCreate);

  // An entity with an authenticated port listens on both ports, and stops
  // listening on both when it goes.
  ZaricEntity *secure = zaric_init_entity(env, &kTestType, ZARIC_ENTITY_NAME, "secure_server",
                                          ZARIC_SERVER_AUTH_TYPE, ZARIC_AUTH_SSLCA, 0);
  ASSERT_NE(secure, nullptr);
  EXPECT_EQ(ntohs(secure->port), auth_plain_port);
  EXPECT_EQ(ntohs(secure->auth_port), auth_port);
  EXPECT_EQ(secure->rule_count, 1);
  ASSERT_EQ(zaric_start_server(secure), 0);
  EXPECT_GE(secure->listen_sock, 0);
  EXPECT_NE(secure->vix_server, nullptr);
  EXPECT_EQ(ConnectTo(auth_plain_port), 0);
  EXPECT_EQ(ConnectTo(auth_port), 0);

  // A failed start is not remembered as running: once the port is free,
  // starting the second entity again really listens.
  zaric_destroy_entity(server);
  zaric::T_event_run_once(env->t_env, 0);
  char byte = 0;
  EXPECT_EQ(read(client, &byte, 1), 0);
  close(client);
  EXPECT_EQ(ConnectTo(port), ECONNREFUSED);
  ASSERT_EQ(zaric_start_server(second), 0);
  EXPECT_GE(second->listen_sock, 0);
  EXPECT_EQ(ConnectTo(port), 0);

  zaric_destroy_entity(secure);
  zaric_destroy_entity(second);
  EXPECT_EQ(ConnectTo(port), ECONNREFUSED);
  EXPECT_EQ(ConnectTo(auth_plain_port), ECONNREFUSED);
  EXPECT_EQ(ConnectTo(auth_port), ECONNREFUSED);
  for (int i = 0; i < 5; ++i) {
    zaric::T_event_run_once(env->t_env, 0);
  }
  zaric_env_destroy(env);
}

TEST_F(EntityTest, Attributes) {
  ZaricEntity *entity = zaric_init_entity(
      env_, &kTestType, ZARIC_ENTITY_NAME, "first", ZARIC_ENTITY_NAME, "named", ZARIC_SERVER_PORT,
      static_cast<int>(htons(18186)), ZARIC_SERVER_IP, htonl(0x0A000001u), 0x10B02, Hook1, 0x10B01,
      Hook0, ZARIC_SESSION_MULTIPLICITY, 1, ZARIC_ENTITY_VIX_NAME, nullptr, ZARIC_NO_NAGLE,
      ZARIC_MEM_COMM, 0);
  ASSERT_NE(entity, nullptr);
  EXPECT_STREQ(entity->name, "named");
  EXPECT_EQ(entity->port, htons(18186));
  EXPECT_EQ(entity->ip, htonl(0x0A000001u));
  EXPECT_EQ(entity->hooks[0], Hook0);
  EXPECT_EQ(entity->hooks[1], Hook1);
  EXPECT_EQ(entity->type, &kTestType);
  EXPECT_STREQ(entity->service_name, "oxa");
  EXPECT_EQ(entity->vix_name, nullptr);
  EXPECT_EQ(entity->flags & ZARIC_ENT_SINGLE_SESSION, ZARIC_ENT_SINGLE_SESSION);
  EXPECT_EQ(entity->conn_buf_size, 0x100000);
  EXPECT_EQ(entity->max_dg_size, ZARIC_DEFAULT_MAX_DG_SIZE);
  EXPECT_EQ(entity->ctx_decision_state, VIX_CTX_CLIENT_VIX_NAME);
  EXPECT_EQ(entity->listen_sock, -1);
  EXPECT_NE(entity->id, 0u);
  zaric_destroy_entity(entity);

  entity = zaric_init_entity(env_, &kTestType, ZARIC_ENTITY_VIX_SERVICE, "svc", 0);
  ASSERT_NE(entity, nullptr);
  EXPECT_STREQ(entity->service_name, "svc");
  zaric_destroy_entity(entity);
}

// The text attributes given NULL, alone or after a value: a NULL name leaves
// the entity without one (it used to crash copying NULL), and a NULL VIX name
// or service keeps what stood before.
TEST_F(EntityTest, NullTextAttributes) {
  struct Case {
    const char *what;
    int attr1;
    const char *text1;
    int attr2;
    const char *text2;
    const char *name;
    const char *vix_name;
    const char *service;
  };
  const Case cases[] = {
      {"name NULL", ZARIC_ENTITY_NAME, nullptr, ZARIC_ENTITY_NAME, nullptr, nullptr, nullptr,
       "oxa"},
      {"NULL after a name", ZARIC_ENTITY_NAME, "first", ZARIC_ENTITY_NAME, nullptr, nullptr,
       nullptr, "oxa"},
      {"a name after NULL", ZARIC_ENTITY_NAME, nullptr, ZARIC_ENTITY_NAME, "second", "second",
       nullptr, "oxa"},
      {"VIX name NULL after one", ZARIC_ENTITY_VIX_NAME, "CN=a", ZARIC_ENTITY_VIX_NAME, nullptr,
       nullptr, "CN=a", "oxa"},
      {"service NULL after one", ZARIC_ENTITY_VIX_SERVICE, "svc", ZARIC_ENTITY_VIX_SERVICE, nullptr,
       nullptr, nullptr, "svc"},
      {"service NULL alone", ZARIC_ENTITY_VIX_SERVICE, nullptr, ZARIC_ENTITY_VIX_SERVICE, nullptr,
       nullptr, nullptr, "oxa"},
  };
  auto text = [](const char *t) { return std::string(t != nullptr ? t : "(null)"); };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZaricEntity *entity =
        zaric_init_entity(env_, &kTestType, c.attr1, c.text1, c.attr2, c.text2, 0);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(text(entity->name), text(c.name));
    EXPECT_EQ(text(entity->vix_name), text(c.vix_name));
    EXPECT_EQ(text(entity->service_name), text(c.service));
    zaric_destroy_entity(entity);
  }
}

TEST_F(EntityTest, RefusedAttributeLists) {
  int too_many[22];
  for (int i = 0; i < 21; ++i) {
    too_many[i] = 0x10B01 + i;
  }
  too_many[21] = -1;
  const ZaricEntityType wide = {0x0B,    "wide",  nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, too_many};
  struct Case {
    const char *what;
    const ZaricEntityType *type;
    int attr;
    int err;
  };
  const Case cases[] = {
      // a handler attribute that is not in the type's list
      {"foreign handler", &kTestType, 0x10B03, kZaricErrBadAttribute},
      {"handler of a type without a list", &kNoAttrsType, 0x10B01, kZaricErrBadAttribute},
      // each listed attribute owns one of the 20 hook slots
      {"type with 21 attributes", &wide, ZARIC_NO_NAGLE, kZaricErrBadAttribute},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZARIC_SET_ERRNO(kZaricErrNone);
    EXPECT_EQ(zaric_init_entity(env_, c.type, c.attr, Hook0, 0), nullptr);
    EXPECT_EQ(zaric::sdk_errno(), c.err);
  }
  EXPECT_EQ(zaric_init_entity(env_, &kTestType, ZARIC_VIX_CTX_DECISION, 4, 0), nullptr);
  ZARIC_SET_ERRNO(kZaricErrNone);
  EXPECT_EQ(zaric_init_entity(nullptr, &kTestType, 0), nullptr);
  EXPECT_EQ(zaric::sdk_errno(), kZaricErrBadArgument);
}

TEST_F(EntityTest, ConfigurationKeys) {
  struct Case {
    const char *key;
    const char *value;
    bool ok;
    int auth_type;  // expected when ok, -1: not checked
  };
  const Case cases[] = {
      {"auth_type", "auth_zaric_extra", true, 1},
      {"auth_type", "ssl_zaric", true, 2},
      {"auth_type", "ssl_clear_zaric", true, 4},
      {"auth_type", "sslca_rc4", true, 12},
      {"auth_type", "ssl_clear", true, 17},
      {"auth_type", "asym_sslca_rc4_comp", true, 16},
      {"auth_type", "local", true, 10},
      {"auth_type", "SSL", false, -1},  // names are case-sensitive
      {"conn_buf_size", "abc", false, -1},
      {"conn_buf_size", "0", false, -1},
      {"conn_buf_size", "65536", true, -1},
      {"max_dg_size", "0", false, -1},
      {"max_dg_size", "1M", false, -1},
      // a reassembled datagram's length and header must fit an int
      {"max_dg_size", "2147483636", false, -1},
      {"max_dg_size", "2147483635", true, -1},
      // a port that is not a port would mean no listener or another one
      {"port", "70000", false, -1},
      {"port", "abc", false, -1},
      {"port", "-1", false, -1},
      {"auth_port", "12x", false, -1},
      {"port", "65535", true, -1},
      {"zaric_entity_vix_name", nullptr, false, -1},  // 256 characters
  };
  std::string long_name(256, 'n');
  for (const Case &c : cases) {
    const char *value = c.value != nullptr ? c.value : long_name.c_str();
    SCOPED_TRACE(std::string(c.key) + " " + value);
    zaric_info_destroy(env_->info);
    env_->info = zaric_info_init();
    Set({"ent", c.key, value});
    ZaricEntity *entity = zaric_init_entity(env_, &kTestType, ZARIC_ENTITY_NAME, "ent", 0);
    EXPECT_EQ(entity != nullptr, c.ok);
    if (entity != nullptr && c.auth_type >= 0) {
      EXPECT_EQ(entity->auth_type, c.auth_type);
    }
    zaric_destroy_entity(entity);
  }

  zaric_info_destroy(env_->info);
  env_->info = zaric_info_init();
  Set({"ent", "conn_buf_size", "65536"});
  Set({"ent", "no_nagle", "true"});
  Set({"ent", "max_dg_size", "200000"});
  Set({"ent", "port", "18186"});
  Set({"ent", "auth_port", "18190"});
  Set({"ent", "host", "10.1.2.3"});
  Set({"ent", "zaric_entity_vix_name", "CN=ent"});
  ZaricEntity *entity = zaric_init_entity(env_, &kTestType, ZARIC_ENTITY_NAME, "ent", 0);
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->conn_buf_size, 65536);
  EXPECT_EQ(entity->no_nagle, 1);
  EXPECT_EQ(entity->max_dg_size, 200000);
  EXPECT_EQ(entity->port, htons(18186));
  EXPECT_EQ(entity->auth_port, htons(18190));
  EXPECT_EQ(entity->ip, htonl(0x0A010203u));
  EXPECT_STREQ(entity->vix_name, "CN=ent");
  zaric_destroy_entity(entity);

  // "ip" comes before "host"; a bad dotted text gives the all-ones address.
  Set({"ent", "ip", "not.an.address"});
  entity = zaric_init_entity(env_, &kTestType, ZARIC_ENTITY_NAME, "ent", 0);
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->ip, 0xFFFFFFFFu);
  zaric_destroy_entity(entity);
}

TEST_F(EntityTest, StartStopAndRestart) {
  int port = zaric_test::FreeLoopbackPort();
  ZaricEntity *entity =
      zaric_init_entity(env_, &kTestType, ZARIC_SERVER_PORT,
                        static_cast<int>(htons(static_cast<uint16_t>(port))), ZARIC_MEM_COMM, 0);
  ASSERT_NE(entity, nullptr);
  ASSERT_EQ(zaric_start_server(entity), 0);
  EXPECT_NE(entity->mem_event_id, 0);
  int sock = entity->listen_sock;
  EXPECT_EQ(zaric_start_server(entity), 0);  // "The server already runs"
  EXPECT_EQ(entity->listen_sock, sock);
  EXPECT_EQ(zaric_stop_server(entity), 0);
  EXPECT_EQ(entity->listen_sock, -1);
  EXPECT_EQ(entity->mem_event_id, 0);
  EXPECT_EQ(entity->flags & ZARIC_ENT_SERVER_RUNNING, 0);
  EXPECT_EQ(ConnectTo(port), ECONNREFUSED);
  // The port is free again at once.
  ASSERT_EQ(zaric_start_server(entity), 0);
  EXPECT_EQ(ConnectTo(port), 0);
  zaric_destroy_entity(entity);

  // Port 0: no plain listener at all.
  entity = zaric_init_entity(env_, &kTestType, 0);
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(zaric_start_server(entity), 0);
  EXPECT_EQ(entity->listen_sock, -1);
  zaric_destroy_entity(entity);
  zaric_destroy_entity(nullptr);

  int out = 5;
  EXPECT_EQ(zaric_socket_create_and_bind(0, 0, &out), 0);
  EXPECT_EQ(out, -1);
}

TEST_F(EntityTest, AuthTypeBySide) {
  ZaricEntity *entity = zaric_init_entity(env_, &kTestType, 0);
  ASSERT_NE(entity, nullptr);
  const struct {
    int code;
    int server;
    int client;
  } cases[] = {{0, 6, 6}, {1, 1, 1}, {3, 3, 2}, {18, 18, 18}, {999, 999, 999}, {42, 42, 42}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    entity->auth_type = c.code;
    EXPECT_EQ(zaric_get_auth_type(entity, 1), c.server);
    EXPECT_EQ(zaric_get_auth_type(entity, 0), c.client);
  }
  zaric_destroy_entity(entity);
}

}  // namespace
