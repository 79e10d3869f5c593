// The real hesk_client against the real hesk_test_server on loopback.
//
// Each run compares the client's stdout and stderr exactly, except that
// every "%x" of an expected text stands for a pointer printed in hex; and
// the request lines the server printed. The server serves a table of 3 rows
// x 2 columns under kTable (column 1 "row-<r>", column 2 r*10) and one
// scalar per value type under kScalars.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/listening.h"
#include "tests/support/subprocess.h"

namespace {

const std::string kClient = HESK_CLIENT_BINARY;
const std::string kServer = HESK_TEST_SERVER_BINARY;
const std::string kTable = "1.3.6.1.4.1.5000.1";
const std::string kScalars = "1.3.6.1.4.1.5000.2";
constexpr int kDefaultPort = 18193;
// A client run ends within a few seconds of its session's end; the bound
// only keeps a hung client from hanging the test.
constexpr int kRunLimitMs = 5000;

// MatchesHex says whether |text| is |pattern| with each "%x" of the pattern
// standing for one or more lower-case hex digits.
bool MatchesHex(const std::string &pattern, const std::string &text) {
  size_t p = 0;
  size_t t = 0;
  for (;;) {
    size_t field = pattern.find("%x", p);
    std::string literal = pattern.substr(p, field == std::string::npos ? field : field - p);
    if (text.compare(t, literal.size(), literal) != 0) {
      return false;
    }
    t += literal.size();
    if (field == std::string::npos) {
      return t == text.size();
    }
    size_t digits = 0;
    while (t < text.size() &&
           (isdigit(static_cast<unsigned char>(text[t])) || (text[t] >= 'a' && text[t] <= 'f'))) {
      ++t;
      ++digits;
    }
    if (digits == 0) {
      return false;
    }
    p = field + 2;
  }
}

#define EXPECT_HEX_MATCH(pattern, text) \
  EXPECT_TRUE(MatchesHex(pattern, text)) << "expected:\n" << (pattern) << "\nactual:\n" << (text)

using zaric_test::Lines;

// ---------------------------------------------------------------------------
// What the client prints

std::string Warning(const std::string &message) {
  return "\nWarning : " + message + "\n";
}

const std::string kStart = "hesk_start_handler: session (%x)\n";
const std::string kEstablished = "hesk_connection_established_handler: session (%x)\n";
const std::string kRequestLog = "hesk_request_print: request (%x)\n";
const std::string kEnd = "hesk_end_handler: session (%x)\n";
const std::string kReturned = Warning(kClient + ": zaric_mainloop returned\n");

std::string HandlerLog(bool with_reply) {
  return std::string("hesk_reply_handler: session=%x, reply=") + (with_reply ? "%x" : "0") +
         ", id=1\n";
}

// The client's stdout when the server's reply was delivered and printed.
std::string DeliveredOut() {
  return kStart + kEstablished + kRequestLog + HandlerLog(true) + "hesk_reply_print: reply (%x)\n" +
         kEnd + kReturned;
}

// The client's stdout when the established handler failed with |warning|.
std::string RefusedOut(const std::string &warning) {
  return kStart + kEstablished + Warning(warning) + kEnd + kReturned;
}

std::string Banner() {
  return "============================\n" + kClient +
         "\n\tsdk ver = 6000\n\tpatch num = 1\n\tbuild num = 591000010\n"
         "\tversion description - Zaric SDK 6.0\n"
         "\tfull description - Zaric SDK 6.0 patch=1 build=591000010 6.0\n"
         "============================\n";
}

std::string Usage() {
  return "\nUsage: " + kClient +
         " [options]  <list of oid's>\n"
         "options:\n"
         "\n\t-s <scope>:\n"
         "\t\tall    - this oid and all its sub oid's\n"
         "\t\tone    - this oid only\n"
         "\t\tnext   - next oid in DFS (Depth First Search)\n"
         "\n\t-t timeout - Client side timeout for all operations (in milli-seconds)\n"
         "\t               0 means no time out (default)\n"
         "\n\t-r <reply mode>:\n"
         "\t\tall     - accept all the results (default)\n"
         "\t\tpartial - accept partial results\n"
         "\n\t-l size limit:\n"
         "\t\t0 - No size Limit\n"
         "\t\tDefault is 500\n"
         "\n\t-h host - server's IP address in dotted format(default is 127.0.0.1)\n"
         "\n\t-p port - server's port (default is 18193)\n";
}

// "1.3.6" -> "1 3 6 "
std::string Array(const std::string &oid) {
  std::string out;
  std::istringstream in(oid);
  for (std::string part; std::getline(in, part, '.');) {
    out += part + " ";
  }
  return out;
}

std::string RequestText(const std::string &scope, const std::vector<std::string> &oids) {
  std::string out =
      "Request Is:\nnumber of Oid's = " + std::to_string(oids.size()) + "\nscope = " + scope + "\n";
  for (const std::string &oid : oids) {
    out += "\tOid:\n\t\t string = " + oid + " ;\n\t\t Array = " + Array(oid) + "\n";
  }
  return out + "=======================================\n";
}

std::string Typed(const std::string &type, const std::string &lines = "") {
  return "\t\t Value: \n\t\t\tType = " + type + " \n" + lines;
}
std::string Text(const std::string &text) {
  return Typed("ZARIC_VT_STRING", "\t\t\tValue = " + text + "\n");
}
std::string I32(int value) {
  return Typed("ZARIC_VT_I32BIT", "\t\t\tValue = " + std::to_string(value) + "\n");
}

struct Result {
  std::string oid;
  std::string value;  // as printed
  std::string error = "OidErr_Ok";
};

std::string ReplyText(const std::vector<Result> &results, const std::string &mark) {
  std::string out = "number of Oid's = " + std::to_string(results.size()) +
                    "\nReply Error = HeskError_OK\nlast reply mark = " + mark + "\n";
  for (const Result &r : results) {
    out += "\tOid:\n\t\t String = " + r.oid + " ;\n\t\t Array = " + Array(r.oid) + "\n" + r.value +
           "\t\t\tOid Error = " + r.error + "\n";
  }
  return out;
}

std::string Cell(int column, int row) {
  return kTable + "." + std::to_string(column) + "." + std::to_string(row);
}

Result TableResult(int column, int row) {
  return {Cell(column, row), column == 1 ? Text("row-" + std::to_string(row)) : I32(row * 10)};
}

// Every leaf of the table, ascending.
std::vector<Result> WholeTable() {
  std::vector<Result> out;
  for (int column = 1; column <= 2; ++column) {
    for (int row = 1; row <= 3; ++row) {
      out.push_back(TableResult(column, row));
    }
  }
  return out;
}

std::string Join(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words) {
    out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

std::string RequestLine(int scope, int reply_mode, int size_limit,
                        const std::vector<std::string> &oids) {
  return "request id=1 scope=" + std::to_string(scope) +
         " reply_mode=" + std::to_string(reply_mode) + " size_limit=" + std::to_string(size_limit) +
         " oids=" + Join(oids);
}

// ---------------------------------------------------------------------------
// The server

using zaric_test::Place;

// On port 18193 of a loopback address no other test holds.
Place DefaultPortPlace() {
  return {zaric_test::FreeLoopbackHost(kDefaultPort), kDefaultPort};
}

class TestServer {
 public:
  // Start runs hesk_test_server in |mode| at a place |pick| gives; another
  // place when the server cannot listen there (taken in between). True
  // once it listens.
  bool Start(const std::string &mode, Place (*pick)() = DefaultPortPlace) {
    proc_ = zaric_test::ExpectListening(
        "hesk_test_server", pick,
        [&](const Place &at) {
          return std::vector<std::string>{
              kServer, "-m", mode, "-a", at.host, "-p", std::to_string(at.port)};
        },
        &place_);
    return proc_ != nullptr;
  }

  // Stop ends the server and returns the lines it printed after its
  // listening line.
  std::vector<std::string> Stop() {
    zaric_test::RunResult result = proc_->Stop(SIGTERM);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    if (!lines.empty()) {
      lines.erase(lines.begin());
    }
    return lines;
  }

  zaric_test::Subprocess &proc() { return *proc_; }
  const Place &place() const { return place_; }

 private:
  Place place_;
  std::unique_ptr<zaric_test::Subprocess> proc_;
};

zaric_test::RunResult RunClient(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {kClient};
  argv.insert(argv.end(), args.begin(), args.end());
  return zaric_test::Run(argv, {}, kRunLimitMs);
}

// What one client run must print, and the lines the server then printed.
struct Want {
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> server;
};

void ExpectRun(const zaric_test::RunResult &got, const Want &want) {
  EXPECT_EQ(got.term_signal, 0) << "the client did not end on its own";
  EXPECT_EQ(got.exit_status, want.status);
  EXPECT_HEX_MATCH(want.out, got.out);
  EXPECT_HEX_MATCH(want.err, got.err);
}

// Runs the client with |args| against a server in |mode|; "-h" and the
// server's address come first.
void RunAgainst(const std::string &mode, const std::vector<std::string> &args, const Want &want) {
  TestServer server;
  ASSERT_TRUE(server.Start(mode));
  std::vector<std::string> full = {"-h", server.place().host};
  full.insert(full.end(), args.begin(), args.end());
  ExpectRun(RunClient(full), want);
  EXPECT_EQ(server.Stop(), want.server);
}

// ---------------------------------------------------------------------------
// Runs end to end

TEST(HeskClientRun, OneSortsTheOidsAndPrintsBothValues) {
  RunAgainst("normal", {"-s", "one", Cell(2, 1), Cell(1, 2)},
             {0,
              DeliveredOut(),
              Banner() + RequestText("HeskScope_GetOne", {Cell(1, 2), Cell(2, 1)}) +
                  ReplyText({TableResult(1, 2), TableResult(2, 1)}, "LastReply_True"),
              {RequestLine(1, 0, 0, {Cell(1, 2), Cell(2, 1)})}});
}

// One scalar per value type a result accepts, in type-code order: each
// printed in its type's form, the buffer's NUL included.
TEST(HeskClientRun, ScalarsPrintEveryValueType) {
  const std::string buffer("ab\0cd", 5);
  const std::vector<std::string> values = {
      Typed("ZARIC_VT_NONE"),
      Typed("ZARIC_VT_IP", "\t\t\tValue(int) = 167772161\n\t\t\tValue(inet_ntoa) = 10.0.0.1\n"),
      Text("scalar"),
      Typed("ZARIC_VT_BUFF", "\t\t\tValue = " + buffer + "\n"),
      Typed("ZARIC_VT_UI16BIT", "\t\t\tValue = 65535\n"),
      Typed("ZARIC_VT_I16BIT", "\t\t\tValue = -1234\n"),
      Typed("ZARIC_VT_UI32BIT", "\t\t\tValue = 4000000000\n"),
      I32(-123456),
      Typed("ZARIC_VT_UI64BIT", "\t\t\tValue = 10000000000\n"),
      Typed("ZARIC_VT_I64BIT", "\t\t\tValue = -10000000000\n"),
      Typed("ZARIC_VT_IPV6", "\t\t\tValue = 201:db8:00:00:00:00:00:01\n"),
  };
  std::vector<Result> results;
  for (size_t k = 0; k < values.size(); ++k) {
    results.push_back({kScalars + "." + std::to_string(k + 1), values[k]});
  }
  RunAgainst("normal", {kScalars},
             {0,
              DeliveredOut(),
              Banner() + RequestText("HeskScope_GetAll", {kScalars}) +
                  ReplyText(results, "LastReply_True"),
              {RequestLine(0, 0, 0, {kScalars})}});
}

TEST(HeskClientRun, NextGivesTheSuccessor) {
  RunAgainst("normal", {"-s", "next", Cell(1, 3)},
             {0,
              DeliveredOut(),
              Banner() + RequestText("HeskScope_GetNext", {Cell(1, 3)}) +
                  ReplyText({TableResult(2, 1)}, "LastReply_True"),
              {RequestLine(2, 0, 0, {Cell(1, 3)})}});
}

TEST(HeskClientRun, AllInSplitModeMergesTheParts) {
  RunAgainst("split", {kTable},
             {0,
              DeliveredOut(),
              Banner() + RequestText("HeskScope_GetAll", {kTable}) +
                  ReplyText(WholeTable(), "LastReply_True"),
              {RequestLine(0, 0, 0, {kTable})}});
}

// The reply mode stays with the client (a request carries none on the
// wire): the server logs 0 whatever -r says.
TEST(HeskClientRun, PartialDeliversTheFirstPartOnly) {
  std::vector<Result> table = WholeTable();
  std::vector<Result> first(table.begin(), table.begin() + 2);
  RunAgainst(
      "split", {"-r", "partial", kTable},
      {0,
       DeliveredOut(),
       Banner() + RequestText("HeskScope_GetAll", {kTable}) + ReplyText(first, "LastReply_False"),
       {RequestLine(0, 0, 0, {kTable})}});
}

TEST(HeskClientRun, TableAnswerIsConsumedSilently) {
  RunAgainst("table", {kTable},
             {0,
              kStart + kEstablished + kRequestLog + kEnd + kReturned,
              Banner() + RequestText("HeskScope_GetAll", {kTable}),
              {RequestLine(0, 0, 0, {kTable})}});
}

TEST(HeskClientRun, SessionEndWarnsForThePendingRequest) {
  RunAgainst("end", {Cell(1, 1)},
             {0,
              kStart + kEstablished + kRequestLog + HandlerLog(false) +
                  Warning("ReplyStatus_SessionEnd id = 1") + kEnd + kReturned,
              Banner() + RequestText("HeskScope_GetAll", {Cell(1, 1)}),
              {RequestLine(0, 0, 0, {Cell(1, 1)})}});
}

// A table result takes 62 bytes (a text) or 56 (a number): a limit of 40
// leaves none, one of 130 the first two.
TEST(HeskClientRun, SizeLimitKeepsWhatFits) {
  std::vector<Result> table = WholeTable();
  struct Case {
    const char *limit;
    size_t kept;
  };
  for (const Case &c : {Case{"40", 0}, Case{"130", 2}}) {
    SCOPED_TRACE(c.limit);
    std::vector<Result> kept(table.begin(), table.begin() + static_cast<long>(c.kept));
    RunAgainst(
        "normal", {"-l", c.limit, kTable},
        {0,
         DeliveredOut(),
         Banner() + RequestText("HeskScope_GetAll", {kTable}) + ReplyText(kept, "LastReply_True"),
         {RequestLine(0, 0, atoi(c.limit), {kTable})}});
  }
}

TEST(HeskClientRun, TimeOutCancelsTheRequest) {
  TestServer server;
  ASSERT_TRUE(server.Start("silent"));
  ExpectRun(RunClient({"-h", server.place().host, "-t", "300", Cell(1, 1)}),
            {0,
             kStart + kEstablished + kRequestLog + HandlerLog(false) +
                 "hesk_timeout_handler: timeout on request # 1\n" + kEnd + kReturned,
             Banner() + RequestText("HeskScope_GetAll", {Cell(1, 1)}),
             {}});
  // The cancel left before the session's end; the server may read it after
  // the client is gone.
  EXPECT_TRUE(server.proc().WaitForOutput("cancel id=1"));
  EXPECT_EQ(server.Stop(),
            (std::vector<std::string>{RequestLine(0, 0, 0, {Cell(1, 1)}), "cancel id=1"}));
}

TEST(HeskClientRun, DefaultHostIs127001) {
  TestServer server;
  ASSERT_TRUE(server.Start("normal", zaric_test::LocalPlace));
  ExpectRun(RunClient({"-s", "one", Cell(1, 1), "-v", "hesk_server", "port",
                       std::to_string(server.place().port)}),
            {0,
             DeliveredOut(),
             Banner() + RequestText("HeskScope_GetOne", {Cell(1, 1)}) +
                 ReplyText({TableResult(1, 1)}, "LastReply_True"),
             {}});
  EXPECT_EQ(server.Stop(), (std::vector<std::string>{RequestLine(1, 0, 0, {Cell(1, 1)})}));
}

// ---------------------------------------------------------------------------
// A table of command lines

// Stands for a port on which nothing listens, picked when the row runs.
const char kFreePort[] = "<free port>";

struct CommandRow {
  const char *name;
  std::vector<std::string> args;  // after "-h <the server's address>"
  Want want;
};

// A row prints as its name, which names its test as well.
void PrintTo(const CommandRow &row, std::ostream *os) {
  *os << row.name;
}

std::vector<std::string> ManyOids(int count) {
  std::vector<std::string> oids;
  for (int n = 1; n <= count; ++n) {
    oids.push_back("1.3.6.1.4.1.5000.3." + std::to_string(n));
  }
  return oids;
}

std::vector<CommandRow> CommandRows() {
  const Want one_cell = {0,
                         DeliveredOut(),
                         Banner() + RequestText("HeskScope_GetOne", {Cell(1, 1)}) +
                             ReplyText({TableResult(1, 1)}, "LastReply_True"),
                         {RequestLine(1, 0, 0, {Cell(1, 1)})}};
  std::vector<std::string> kept = ManyOids(1024);
  std::vector<Result> not_found;
  for (const std::string &oid : kept) {
    not_found.push_back({oid, Typed("ZARIC_VT_NONE"), "OidErr_NotFound"});
  }
  std::vector<std::string> many = {"-s", "one"};
  for (const std::string &oid : ManyOids(1025)) {
    many.push_back(oid);
  }
  return {
      {"PortJoined", {"-p18193", "-s", "one", Cell(1, 1)}, one_cell},
      {"PortApart", {"-p", "18193", "-s", "one", Cell(1, 1)}, one_cell},
      {"PortWithoutValue",
       {Cell(1, 1), "-p"},
       {1, "", "zaric_getopt: no value for option p\n" + Usage(), {}}},
      {"NegativeTimeOut",
       {"-t", "-5", Cell(1, 1)},
       {1, "", "Invalid Timeout parameter (-5)\n" + Usage(), {}}},
      {"BadScope",
       {"-s", "bad", Cell(1, 1)},
       {1, "", "Invalid search scope parameter (bad)\n" + Usage(), {}}},
      {"BadReplyMode",
       {"-r", "bad", Cell(1, 1)},
       {1, "", "Invalid reply mode parameter (bad)\n" + Usage(), {}}},
      {"NoOid", {"-s", "one"}, {1, "", Usage(), {}}},
      {"NestedOids",
       {"1.3.6", "1.3.6.1"},
       {0,
        RefusedOut("hesk_connection_established_handler: session (%x): fail to add oid"),
        Banner(),
        {}}},
      {"OidNotText",
       {"1.x"},
       {0,
        RefusedOut("hesk_connection_established_handler: session (%x): fail to create oid (1.x)"),
        Banner(),
        {}}},
      {"MoreThan1024Oids",
       many,
       {0,
        DeliveredOut(),
        Banner() + RequestText("HeskScope_GetOne", kept) + ReplyText(not_found, "LastReply_True"),
        {RequestLine(1, 0, 0, kept)}}},
      {"NoListener", {"-p", kFreePort, Cell(1, 1)}, {0, kStart + kEnd + kReturned, Banner(), {}}},
  };
}

class HeskClientCommandLine : public testing::TestWithParam<CommandRow> {};

TEST_P(HeskClientCommandLine, PrintsWhatItShould) {
  std::vector<std::string> args = GetParam().args;
  for (std::string &arg : args) {
    if (arg == kFreePort) {
      arg = std::to_string(zaric_test::FreeLoopbackPort());
    }
  }
  RunAgainst("normal", args, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Rows, HeskClientCommandLine, testing::ValuesIn(CommandRows()),
                         [](const testing::TestParamInfo<CommandRow> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
