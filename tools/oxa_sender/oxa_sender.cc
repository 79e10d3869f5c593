// oxa_sender: a log-record client for trying oxa_server by hand and in the
// demo. It opens one connection, creates session 1, and sends the context
// objects, three records, a batch of two, a record with a format, an echo
// request and the version request; it checks the echo and prints the answers,
// then ends the session.
//
// Usage: oxa_sender PORT [IPv4 address, default 127.0.0.1]
//        oxa_sender --sdk AUTH_PORT [IPv4 address] [--cert <file>]
//                   [--vix-name <name>] [-v <key path> <value>]...
// The first form is a plain client that writes CREATE_SESSION itself. The
// second is an SDK client that opens the same session with zaric_new_session
// over an authenticated connection to the server's authenticated port
// (tools/oxa_sender/oxa_sdk_sender.h); the SDK directory comes from
// ZARICDIR, --cert and --vix-name give its identity (a PKCS#12 file and its
// VIX name), and the -v options set configuration keys such as
// "zaric_vix_policy_file", "zaric_shared_local_path" or the server's VIX
// name, "oxa_server zaric_entity_vix_name".
// Exit status 0 when every answer came as expected, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/oxa_sender/oxa_client.h"
#include "tools/oxa_sender/oxa_demo.h"
#include "tools/oxa_sender/oxa_sdk_sender.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace {

using oxa_test::OutDg;

int Fail(const std::string &what, const oxa_test::OxaClient &client) {
  fprintf(stderr, "sender: %s: %s\n", what.c_str(), client.error().c_str());
  return 1;
}

int Run(int port, const char *ip) {
  oxa_test::OxaClient client;
  if (!client.Connect(port, ip)) {
    return Fail("cannot connect", client);
  }
  printf("sender: connected to %s:%d from port %d\n", ip, port, client.LocalPort());

  // Everything is pipelined after CREATE_SESSION: the server reads the
  // datagrams in order.
  oxa_test::SenderDatagrams dgs = oxa_test::MakeSenderDatagrams(1);
  bool sent = client.CreateSession(1);
  for (auto &dg : dgs.in_order) {
    sent = sent && client.Send(*dg);
  }
  if (!sent) {
    return Fail("cannot send", client);
  }
  printf("%s\n", oxa_test::kSenderSentLine);

  oxa_test::InDg in;
  if (!client.Receive(&in) || in.type != oxa_test::kEstablished || in.session_id != 1) {
    return Fail("no ESTABLISHED for session 1", client);
  }
  printf("sender: session 1 ESTABLISHED\n");
  if (!client.Receive(&in) || in.type != oxa_test::kEchoReply) {
    return Fail("no echo answer (0xB04)", client);
  }
  std::vector<uint8_t> sent_echo(dgs.echo->payload().begin(), dgs.echo->payload().end());
  if (in.payload != sent_echo) {
    fprintf(stderr, "sender: the echo came back as %s\n", oxa_test::ToHex(in.payload).c_str());
    return 1;
  }
  printf("sender: echo 0xb04 came back with the same %zu bytes\n", in.payload.size());
  oxa_test::VersionReply v;
  if (!client.Receive(&in) || in.type != oxa_test::kVersionReply ||
      !oxa_test::ParseVersion(in, &v)) {
    return Fail("no version answer (0x10b)", client);
  }
  printf("sender: version %u patch %u build %u product \"%s\" text \"%s\"\n", v.version, v.patch,
         v.build, v.product.c_str(), v.text.c_str());

  OutDg end(oxa_test::kEnd);
  if (!client.Send(end)) {
    return Fail("cannot send END", client);
  }
  printf("sender: END sent\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Line-buffered, so that the demo and the tests, which read the sender
  // through a pipe, see each step as it happens.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && strcmp(argv[1], "--sdk") == 0) {
    return oxa_test::RunSdkSender(argc, argv);
  }
  if (argc < 2 || argc > 3 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
    fprintf(stderr,
            "Usage: oxa_sender PORT [IPv4 address]\n"
            "       oxa_sender --sdk AUTH_PORT [IPv4 address] [--cert <file>] [--vix-name <name>]\n"
            "                  [-v <key path> <value>]...\n");
    return 1;
  }
  return Run(atoi(argv[1]), argc == 3 ? argv[2] : "127.0.0.1");
}
