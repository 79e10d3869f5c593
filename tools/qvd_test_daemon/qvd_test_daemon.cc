// qvd_test_daemon: the test management daemon (see qvd_daemon.h for the
// command line, the lines it prints and its exit status).
#include <cstdio>
#include <string>

#include "tools/qvd_test_daemon/qvd_daemon.h"

int main(int argc, char **argv) {
  qvd_daemon::Options options;
  std::string error;
  if (!qvd_daemon::ParseOptions(argc, argv, &options, &error)) {
    fprintf(stderr,
            "qvd_test_daemon: %s\nUsage: qvd_test_daemon -a ADDRESS -c P12 -n VIX_NAME -P POLICY "
            "[-p PORT] [-H HELLO_STATUS] [-s STATUS] [-t TOKEN=VALUE]... [-m MESSAGE] [-D MS] "
            "[-d]\n",
            error.c_str());
    return 1;
  }
  return qvd_daemon::Serve(options, stdout);
}
