// Test support for the tests that load a test server with idle sessions: a
// raw client opens many sessions on one connection and the server's resident
// set is read before and after.
#ifndef ZARIC_TESTS_TOOLS_IDLE_SESSIONS_H
#define ZARIC_TESTS_TOOLS_IDLE_SESSIONS_H

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/proc_status.h"
#include "tools/oxa_sender/oxa_client.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace tools_test {

// A session that only exists costs a server its records and nothing else:
// the sessions of a test that counts them are never used.
inline constexpr long long kIdleSessionBoundBytes = 1536;

// OpenIdleSessions opens |count| sessions, identifiers |first| onwards, on
// |client|'s connection: CREATE_SESSION in bursts of 500, each burst's
// ESTABLISHED answers read before the next, so that every session exists
// when it returns. A fatal failure returns from here only.
inline void OpenIdleSessions(oxa_test::OxaClient *client, uint32_t first, int count) {
  constexpr int kBurst = 500;
  for (int done = 0; done < count; done += kBurst) {
    const int n = std::min(kBurst, count - done);
    std::vector<uint8_t> burst;
    for (int i = 0; i < n; ++i) {
      oxa_test::OutDg create(oxa_test::kCreateSession, first + static_cast<uint32_t>(done + i), 0);
      std::vector<uint8_t> wire = create.Wire();
      burst.insert(burst.end(), wire.begin(), wire.end());
    }
    ASSERT_TRUE(client->SendBytes(burst)) << client->error();
    for (int i = 0; i < n; ++i) {
      oxa_test::InDg in;
      ASSERT_TRUE(client->Receive(&in)) << client->error();
      ASSERT_EQ(in.type, oxa_test::kEstablished);
    }
  }
}

// IdleSessionBytes connects to the server |pid| listening on |host|:|port|,
// opens one session to settle the connection's own cost, then |count| more,
// and returns what each of those added to the server's resident set; -1
// after a failure, which is reported.
inline long long IdleSessionBytes(pid_t pid, const std::string &host, int port, int count) {
  oxa_test::OxaClient client;
  long long result = -1;
  [&] {
    ASSERT_TRUE(client.Connect(port, host.c_str())) << client.error();
    OpenIdleSessions(&client, 1, 1);
    const long long before = zaric_test::ProcStatusKb(pid, "VmRSS") * 1024;
    ASSERT_GT(before, 0);
    OpenIdleSessions(&client, 2, count);
    const long long after = zaric_test::ProcStatusKb(pid, "VmRSS") * 1024;
    ASSERT_GT(after, 0);
    result = (after - before) / count;
  }();
  return result;
}

}  // namespace tools_test

#endif  // ZARIC_TESTS_TOOLS_IDLE_SESSIONS_H
