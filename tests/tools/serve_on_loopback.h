// Test support for the tests that drive a test server's handlers in-process:
// the server entity on a free loopback port, and a fake client on a plain
// socket connected to it.
#ifndef ZARIC_TESTS_TOOLS_SERVE_ON_LOOPBACK_H
#define ZARIC_TESTS_TOOLS_SERVE_ON_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "gtest/gtest.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_entity.h"
#include "tests/sdk/sdk_test_peer.h"
#include "tests/support/subprocess.h"

namespace tools_test {

// ServeOnLoopback makes the environment |*env|, the entity |*entity| that
// |create| makes for 127.0.0.1 (|ip| in network order) and a free |port|,
// starts it as a server and connects |*peer| to it. A fatal failure
// returns from here only: callers make this the last step of their SetUp.
inline void ServeOnLoopback(const std::function<ZaricEntity *(ZaricEnv *, uint32_t, int)> &create,
                            ZaricEnv **env, ZaricEntity **entity,
                            std::unique_ptr<zaric_test::RawPeer> *peer) {
  *env = zaric_init(ZARIC_END_OF_LIST);
  ASSERT_NE(*env, nullptr);
  int port = zaric_test::FreeLoopbackPort();
  *entity = create(*env, htonl(INADDR_LOOPBACK), port);
  ASSERT_NE(*entity, nullptr);
  ASSERT_EQ(zaric_start_server(*entity), 0);
  *peer = std::make_unique<zaric_test::RawPeer>((*env)->t_env);
  ASSERT_TRUE((*peer)->Connect(port));
}

}  // namespace tools_test

#endif  // ZARIC_TESTS_TOOLS_SERVE_ON_LOOPBACK_H
