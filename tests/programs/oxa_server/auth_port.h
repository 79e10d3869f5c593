// Test support for the tests of oxa_server's authenticated port: the files
// of an SDK directory, the server started with that port, the sender run
// against it and the lines the server prints for one session. The
// including target defines OXA_SERVER_BINARY and OXA_SENDER_BINARY.
#ifndef ZARIC_TESTS_PROGRAMS_OXA_SERVER_AUTH_PORT_H
#define ZARIC_TESTS_PROGRAMS_OXA_SERVER_AUTH_PORT_H

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/set/ktset.h"
#include "securechannel/store/keyfile.h"
#include "tests/programs/oxa_server/server_process.h"
#include "tests/support/subprocess.h"

namespace oxa_server_test {

// Both processes name their own address 127.0.0.1, so that the key-file
// records and the printed peer addresses are the same on every host.
inline constexpr const char *kVirtualAddr = "MSP_SOMEIP_ADDR=127.0.0.1";
inline constexpr const char *kPolicyFile = "policy.txt";
inline constexpr const char *kPeerRecord = "127.0.0.1";
// The control security key both sides were given out of band.
inline constexpr const char *kControlKey = "shared-secret";

inline void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A policy file whose inbound and outbound rules give |methods| for the
// service |service|, any peer and port.
inline std::string Policy(const std::string &service, const std::string &methods) {
  const std::string rule = "ANY; ANY; ANY; " + service + "; " + methods + "\n";
  return "#!Format 2.0\n[Inbound rules]\n" + rule + "[Outbound rules]\n" + rule;
}

// WritePeerKey writes the key file |path| holding one peer record, for
// 127.0.0.1, with the control security key and nothing else.
inline void WritePeerKey(const std::string &path) {
  KtSet *top = ktobj_new("keys");
  ASSERT_NE(top, nullptr);
  KtSet *record = ktobj_getobj(top, kPeerRecord, 1);
  ASSERT_NE(record, nullptr);
  std::string key = kControlKey;
  ktobj_put_buf(record, "password", reinterpret_cast<const unsigned char *>(key.data()),
                static_cast<int>(key.size()));
  EXPECT_EQ(keyfile_write_set(path.c_str(), top), 0);
  ktobj_free(top);
}

// StartWithAuthPort starts |*server| in |dir| (given an empty "oxa.conf")
// with |options| and an authenticated port, |*auth_port|, of 127.0.0.1
// (Server::StartWithAuthPort).
inline bool StartWithAuthPort(const std::string &dir, const std::vector<std::string> &options,
                              const Launch &launch, std::unique_ptr<Server> *server,
                              int *auth_port) {
  *server = std::make_unique<Server>();
  bool started = (*server)->StartWithAuthPort(dir, options, launch);
  *auth_port = (*server)->auth_port();
  return started;
}

// RunSender runs the sender's SDK mode from |dir| with |options| against
// |port| of 127.0.0.1; |env| is added to its environment.
inline zaric_test::RunResult RunSender(const std::string &dir,
                                       const std::vector<std::string> &options, int port,
                                       std::vector<std::string> env) {
  std::vector<std::string> argv = {OXA_SENDER_BINARY, "--sdk", std::to_string(port), "127.0.0.1"};
  argv.insert(argv.end(), options.begin(), options.end());
  env.insert(env.begin(), "ZARICDIR=" + dir);
  return zaric_test::Run(argv, env);
}

// What the server prints for the sender's session |n| from |port|: exactly
// the lines of the plain run.
inline std::vector<std::string> SessionLines(int n, int port) {
  const std::string s = std::to_string(n);
  return {"Start session # " + s + " from 127.0.0.1:" + std::to_string(port),
          "log 1/" + s + ": msg=hello cnt=42 ",
          "log 2/" + s + ": msg=again cnt=43 ",
          "log 3/" + s + ": msg=third cnt=44 ",
          "log 4/" + s + ": msg=batch-1 cnt=1 ",
          "log 5/" + s + ": msg=batch-2 cnt=2 ",
          "log 6/" + s + ": format=fmt  msg=hi sev=???",
          "End session # " + s};
}

}  // namespace oxa_server_test

#endif  // ZARIC_TESTS_PROGRAMS_OXA_SERVER_AUTH_PORT_H
