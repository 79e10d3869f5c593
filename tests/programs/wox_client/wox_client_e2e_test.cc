// The real wox_client against the real wox_test_server on loopback.
//
// Each client runs in a fresh directory that is both its working directory
// and its ZARICDIR, holding the "wox.conf" that names the server and the
// request's keys, and the URL file. The server records every request it
// gets, which shows what the client sent.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/listening.h"
#include "tests/support/subprocess.h"

namespace {

const std::string kClient = WOX_CLIENT_BINARY;
const std::string kShortTimeoutClient = WOX_CLIENT_SHORT_TIMEOUT_BINARY;
const std::string kServer = WOX_TEST_SERVER_BINARY;

// A run ends within seconds; the bound only keeps a hung client from
// hanging the test.
constexpr int kRunLimitMs = 120000;

// ---------------------------------------------------------------------------
// Files and text

using zaric_test::LinesWith;
using zaric_test::ReadFile;
using zaric_test::WriteFile;

bool Has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

int Count(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// The server's dictionary and table

const int kVersion = 7;
const char kDescription[] = "categories for tests";
const std::vector<std::string> kEntries = {"arts",  "banking", "chat",  "dating",
                                           "email", "forums",  "games", "health"};

std::string EntryList() {
  std::string list;
  for (const std::string &e : kEntries) {
    list += (list.empty() ? "" : ",") + e;
  }
  return list;
}

// Hosts under example.com get arts and dating; blocked.test is redirected;
// cache.example.net carries three cache entries; typed.example.net one of
// mask type 2, which the client refuses.
const char kTable[] =
    "# host bits redirect value entries\n"
    "example.com 0,3 none 0\n"
    "\n"
    "blocked.test 1 http://stop.example/blocked 0\n"
    "cache.example.net 2,5 none 42 first,10.0.0.1,8001,0 second,10.0.0.2,8002,1 "
    "third,10.0.0.3,8003,0\n"
    "typed.example.net 6,7 none 5 refused,10.0.0.9,8009,2\n";

const std::string kNewsUrl = "http://news.example.com/today";
const std::string kBlockedUrl = "http://www.blocked.test/page";
const std::string kLongUrl = [] {
  std::string url = "http://plain.example.org/";
  return url + std::string(300 - url.size(), 'a');
}();
const std::string kCacheUrl = "http://cache.example.net/three";
const std::string kTypedUrl = "https://typed.example.net:8443/two";

// A URL as the client prints its answer: the redirection line, the URL with
// its index, and the names of the categories the table gives it.
struct Answer {
  std::string url;
  std::string redirect;  // "(null)" for none
  std::vector<int> bits;
};

std::string Printed(int index, const Answer &a) {
  char head[32];
  snprintf(head, sizeof head, "\n %2d) url=", index);
  std::string text = "cat_handler: redirection URL: " + a.redirect + "\n" + head + a.url +
                     "\n_________________________________________\n";
  for (int bit : a.bits) {
    char line[64];
    snprintf(line, sizeof line, " %2d : %s\n", bit, kEntries[bit].c_str());
    text += line;
  }
  return text;
}

// Category lines (" %2d : name") in |err|.
int CategoryLines(const std::string &err) {
  int n = 0;
  for (const std::string &line : zaric_test::Lines(err)) {
    if (line.size() > 6 && line[0] == ' ' && line.substr(3, 3) == " : ") {
      ++n;
    }
  }
  return n;
}

// ---------------------------------------------------------------------------
// The server

class TestServer {
 public:
  // Start runs wox_test_server with the table, a record file and |args| on
  // a free loopback port, another one when the server reports it taken.
  bool Start(const std::vector<std::string> &args) {
    dir_ = zaric_test::TempDir();
    WriteFile(dir_ + "/table", kTable);
    proc_ = zaric_test::ExpectListening(
        "wox_test_server", zaric_test::LocalPlace,
        [&](const zaric_test::Place &at) {
          std::vector<std::string> argv = {
              kServer,         "-a", at.host,          "-p", std::to_string(at.port),  "-t",
              dir_ + "/table", "-r", dir_ + "/record", "-V", std::to_string(kVersion), "-E",
              EntryList(),     "-D", kDescription};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        },
        &place_);
    return proc_ != nullptr;
  }

  int port() const { return place_.port; }

  // Go lets the server send the late answers it holds ("-w next").
  void Go() const { kill(proc_->pid(), SIGUSR1); }

  // The record's lines so far.
  std::vector<std::string> Record() const { return zaric_test::Lines(ReadFile(dir_ + "/record")); }

  // The category requests of the record.
  std::vector<std::string> CatRecord() const {
    return LinesWith(ReadFile(dir_ + "/record"), "cat ");
  }

 private:
  zaric_test::Place place_;
  std::string dir_;
  std::unique_ptr<zaric_test::Subprocess> proc_;
};

// ---------------------------------------------------------------------------
// The client

// mask_1 sets bits 0 and 31, mask_2 bits 1 and 2: as texts of a 32-bit mask
// 0x80000001 and 0x00000006.
const char kMask1[] = "10000000000000000000000000000001";
const char kMask2[] = "0110";
const char kMask1Text[] = "0x80000001";
const char kMask2Text[] = "0x00000006";

struct ConfKey {
  const char *key;
  const char *value;
};
const ConfKey kConfKeys[] = {
    {"src_port", "40000"}, {"dst_port", "8080"}, {"src_ip", "10.1.2.3"}, {"dst_ip", "10.4.5.6"},
    {"mask_1", kMask1},    {"mask_2", kMask2},   {"rule_type", "3"},
};

// A directory for one client run: "wox.conf" naming the server on |port|
// with every key but |left_out|, and "urls.txt" holding |urls|.
std::string ClientDir(int port, const std::string &urls, const std::string &left_out = "") {
  std::string dir = zaric_test::TempDir();
  std::string conf = "wox_server ip 127.0.0.1\nwox_server port " + std::to_string(port) + "\n";
  for (const ConfKey &k : kConfKeys) {
    if (left_out != k.key) {
      conf += std::string(k.key) + " " + k.value + "\n";
    }
  }
  WriteFile(dir + "/wox.conf", conf);
  WriteFile(dir + "/urls.txt", urls);
  return dir;
}

// A file of |urls|, one a line.
std::string UrlFile(const std::vector<std::string> &urls) {
  std::string text;
  for (const std::string &u : urls) {
    text += u + "\n";
  }
  return text;
}

using ClientResult = zaric_test::RunResult;

// A running wox_client: started in |dir| (its working directory and
// ZARICDIR), its stdout and stderr kept in files elsewhere.
class Client {
 public:
  bool Start(const std::string &binary, const std::string &dir,
             const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> full_env = {"ZARICDIR=" + dir};
    full_env.insert(full_env.end(), env.begin(), env.end());
    return proc_.Start(argv, full_env, dir);
  }

  std::string Err() const { return proc_.Err(); }

  // WaitForErr polls until |done| holds for stderr, the client ends, or
  // |limit_ms| pass. True when |done| held.
  template <typename Done>
  bool WaitForErr(Done done, int limit_ms = kRunLimitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done(Err())) {
      if (std::chrono::steady_clock::now() >= deadline || proc_.Ended()) {
        return done(Err());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Stop ends the client with SIGKILL.
  ClientResult Stop() { return proc_.Stop(SIGKILL); }

  // Wait waits for the end, killing the client after |limit_ms|.
  ClientResult Wait(int limit_ms = kRunLimitMs) { return proc_.Wait(limit_ms); }

 private:
  zaric_test::Subprocess proc_;
};

ClientResult RunClient(const std::string &dir, const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {}) {
  Client client;
  if (!client.Start(kClient, dir, args, env)) {
    return {};
  }
  return client.Wait();
}

void ExpectEndedWith(const ClientResult &r, int status) {
  EXPECT_FALSE(r.timed_out) << "the client hung";
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, status) << r.err;
}

// What the client prints about the dictionary and the description.
std::string PrintedDictionary(int mask_len) {
  std::string text = "\n DICT VERSION = " + std::to_string(kVersion) +
                     "\n mask len   = " + std::to_string(mask_len) +
                     "\n dict elems = " + std::to_string(kEntries.size()) + "\n\n";
  return text;
}

std::string PrintedEntries() {
  std::string text;
  for (size_t i = 0; i < kEntries.size(); ++i) {
    char line[64];
    snprintf(line, sizeof line, "dict[%2zu] = %s\n", i, kEntries[i].c_str());
    text += line;
  }
  return text;
}

std::string PrintedRequest(const std::string &url, int version) {
  return "\n- - - - - - - - - - - WOX Client Request Data\nRequested URL:      " + url +
         "\nSource IP:          10.1.2.3\nDestination IP:     10.4.5.6\n"
         "Source port:        40000\nDestination port:   8080\nDictionary version: " +
         std::to_string(version) + "\n- - - - - - - - - - - \n\n";
}

// A round's statistics as printed, less the time.
std::string Statistics(int sent, int received, int not_received, int errors) {
  return std::to_string(sent) + " packets sent, " + std::to_string(received) + " received, " +
         std::to_string(not_received) + " not received, " + std::to_string(errors) + " errors.\n" +
         std::string(72, '#') + "\n";
}

const std::string kTimeLine = std::string(72, '#') + "\nTotal time of session: ";

// ---------------------------------------------------------------------------
// Whole runs

// Five URLs, three rounds. The file mixes line ends: a CR LF line, a line of
// 300 characters and a last line without a line end.
TEST(WoxClientRun, EveryRoundAsksForEveryUrlAndPrintsItsAnswer) {
  TestServer server;
  ASSERT_TRUE(server.Start({}));
  const std::vector<Answer> answers = {
      {kNewsUrl, "(null)", {0, 3}},
      {kBlockedUrl, "http://stop.example/blocked", {1}},
      {kLongUrl, "(null)", {}},
      {kCacheUrl, "(null)", {2, 5}},
      // The refused cache entry drops the cache information only.
      {kTypedUrl, "(null)", {6, 7}},
  };
  const std::string urls =
      kNewsUrl + "\n" + kBlockedUrl + "\r\n" + kLongUrl + "\n" + kCacheUrl + "\n" + kTypedUrl;
  std::string dir = ClientDir(server.port(), urls);
  ClientResult r = RunClient(dir, {"-f", "urls.txt", "-n", "3"});
  ExpectEndedWith(r, 0);

  EXPECT_TRUE(Has(r.err, PrintedDictionary(32) + PrintedEntries())) << r.err;
  EXPECT_TRUE(Has(r.err, std::string("DESCRIPTION : ") + kDescription + " (status = 0)\n"))
      << r.err;
  const int n = static_cast<int>(answers.size());
  int categories = 0;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(answers[i].url);
    EXPECT_EQ(Count(r.err, Printed(i + 1, answers[i])), 3) << r.err;
    EXPECT_EQ(Count(r.err, PrintedRequest(answers[i].url, kVersion)), 3);
    categories += static_cast<int>(answers[i].bits.size());
  }
  EXPECT_EQ(CategoryLines(r.err), 3 * categories) << r.err;
  EXPECT_EQ(Count(r.err, kTimeLine), 3) << r.err;
  EXPECT_EQ(Count(r.err, Statistics(n, n, 0, 0)), 3) << r.err;
  EXPECT_EQ(LinesWith(r.err, "without getting reply"), std::vector<std::string>{});
  const std::string end = "\nWOX client sample program: mainloop returned\n";
  ASSERT_TRUE(Has(r.err, end)) << r.err;
  EXPECT_GT(r.err.rfind(end), r.err.rfind(Statistics(n, n, 0, 0)));

  // Every round asked the server again, the masks alternating across the
  // rounds: with five URLs the second round starts with mask_2.
  std::vector<std::string> expected;
  for (int i = 0; i < 3 * n; ++i) {
    expected.push_back("cat version=" + std::to_string(kVersion) + " mask=" +
                       (i % 2 == 0 ? kMask1Text : kMask2Text) + " url=" + answers[i % n].url);
  }
  EXPECT_EQ(server.CatRecord(), expected);
  std::vector<std::string> record = server.Record();
  EXPECT_EQ(std::count(record.begin(), record.end(), "dict"), 1);
  EXPECT_EQ(std::count(record.begin(), record.end(), "desc"), 1);
}

// With debug output on, the reply with three cache entries prints them
// newest first; the one with an entry of mask type 2 prints no cache
// information but still its categories.
TEST(WoxClientRun, DebugOutputListsTheCacheNewestFirst) {
  TestServer server;
  ASSERT_TRUE(server.Start({}));
  std::string dir = ClientDir(server.port(), UrlFile({kCacheUrl, kTypedUrl}));
  ClientResult r = RunClient(dir, {"-f", "urls.txt"}, {"ZARIC_DEBUG_LEVEL=1"});
  ExpectEndedWith(r, 0);
  EXPECT_EQ(Count(r.err, "Printing WOX cache info"), 1) << r.err;
  std::vector<std::string> locators;
  for (const std::string &line : LinesWith(r.err, ". locator : ")) {
    locators.push_back(line.substr(line.find(". locator : ") + 12));
  }
  EXPECT_EQ(locators, (std::vector<std::string>{"third", "second", "first"})) << r.err;
  // The printout belongs to the three-entry reply, printed before its URL.
  EXPECT_LT(r.err.find("Printing WOX cache info"), r.err.find("url=" + kCacheUrl));
  EXPECT_TRUE(Has(r.err, Printed(2, {kTypedUrl, "(null)", {6, 7}}))) << r.err;
  EXPECT_TRUE(Has(r.err, Statistics(2, 2, 0, 0))) << r.err;
}

// -b: every request names the next dictionary version, which the server
// refuses; each refusal is an error.
TEST(WoxClientRun, BadDictionaryVersionIsAnErrorForEveryUrl) {
  TestServer server;
  ASSERT_TRUE(server.Start({}));
  const std::vector<std::string> urls = {kNewsUrl, kBlockedUrl, kCacheUrl};
  std::string dir = ClientDir(server.port(), UrlFile(urls));
  ClientResult r = RunClient(dir, {"-f", "urls.txt", "-b"});
  ExpectEndedWith(r, 0);
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    char head[32];
    snprintf(head, sizeof head, "\n %2zu) url=", i + 1);
    EXPECT_EQ(Count(r.err, head + urls[i] +
                               "\n_________________________________________\n"
                               " status = 2  (2 means DICT VERSION ERROR)\n"),
              1)
        << r.err;
    EXPECT_TRUE(Has(r.err, PrintedRequest(urls[i], kVersion + 1)));
  }
  EXPECT_EQ(CategoryLines(r.err), 0) << r.err;
  EXPECT_EQ(Count(r.err, Statistics(3, 3, 0, 3)), 1) << r.err;
  std::vector<std::string> record = server.CatRecord();
  ASSERT_EQ(record.size(), urls.size());
  for (const std::string &line : record) {
    EXPECT_TRUE(line.starts_with("cat version=" + std::to_string(kVersion + 1) + " ")) << line;
  }
}

// A URL never answered and one answered after its time-out (2 s in this
// build) each count once per round as not received. Two rounds; the server
// holds the late answer until the next request for the late URL, so round
// 1's answer lands inside round 2 whatever the machine's speed: an answer or
// an end counted after its time-out would close round 2 early with other
// figures. Round 2's answer is held until the test lets it go, after round
// 2's statistics. The late answers are printed and count no more. The
// silent URL's session stays open, so the client runs on until it is
// stopped.
TEST(WoxClientTimeOut, SilentAndLateAnswersCountOnce) {
  const std::string silent = "http://silent.example.com/";
  const std::string late = "http://late.example.com/x";
  TestServer server;
  ASSERT_TRUE(server.Start({"-q", silent, "-L", late, "-w", "next"}));
  std::string dir = ClientDir(server.port(), UrlFile({silent, late, kNewsUrl}));
  Client client;
  ASSERT_TRUE(client.Start(kShortTimeoutClient, dir, {"-f", "urls.txt", "-n", "2"}));
  const std::string stats = Statistics(3, 1, 2, 0);
  const std::string late_answer = Printed(2, {late, "(null)", {0, 3}});
  EXPECT_TRUE(client.WaitForErr([&](const std::string &err) {
    return Count(err, stats) == 2 && Count(err, late_answer) == 1;
  })) << client.Err();
  server.Go();
  // The last late answer's session ends after its print; anything the
  // answer counted would show by then.
  EXPECT_TRUE(client.WaitForErr([&](const std::string &err) {
    size_t at = err.rfind(late_answer);
    return Count(err, late_answer) == 2 &&
           err.find("WOX client end_handler invoked", at) != std::string::npos;
  })) << client.Err();
  ClientResult r = client.Stop();
  EXPECT_EQ(r.term_signal, SIGKILL) << "the client ended with the silent session open";
  const std::string &err = r.err;
  EXPECT_EQ(Count(err, "cat request session for url " + silent + " timed out"), 2) << err;
  EXPECT_EQ(Count(err, "cat request session for url " + late + " timed out"), 2) << err;
  EXPECT_EQ(Count(err, "cat request session for url " + kNewsUrl + " timed out"), 0) << err;
  EXPECT_EQ(Count(err, kTimeLine), 2) << err;
  EXPECT_EQ(Count(err, stats), 2) << err;
  const size_t first_stats = err.find(stats);
  const size_t second_stats = err.find(stats, first_stats + 1);
  const size_t first_late = err.find(late_answer);
  EXPECT_LT(first_stats, first_late) << "the late answer came before its time-out";
  EXPECT_LT(first_late, second_stats) << "round 1's late answer did not land in round 2";
  EXPECT_LT(second_stats, err.rfind(late_answer));
  EXPECT_EQ(Count(err, late_answer), 2);
  EXPECT_EQ(Count(err, Printed(3, {kNewsUrl, "(null)", {0, 3}})), 2) << err;
  EXPECT_EQ(server.CatRecord().size(), 6u);
}

// A request too long for its 4096 bytes is never sent: it counts as an
// error, not as sent, and the round still ends, also when it sent nothing.
TEST(WoxClientRun, UnsentRequestIsAnErrorAndTheRoundStillEnds) {
  const std::string too_long = "http://long.example.com/" + std::string(5000, 'a');
  struct Row {
    const char *name;
    std::vector<std::string> urls;
    std::string stats;
  };
  const std::vector<Row> rows = {
      {"beside a URL that is sent", {kNewsUrl, too_long}, Statistics(1, 1, 0, 1)},
      {"alone", {too_long}, Statistics(0, 0, 0, 1)},
  };
  TestServer server;
  ASSERT_TRUE(server.Start({}));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string dir = ClientDir(server.port(), UrlFile(row.urls));
    ClientResult r = RunClient(dir, {"-f", "urls.txt"});
    ExpectEndedWith(r, 0);
    EXPECT_EQ(Count(r.err, row.stats), 1) << r.err;
    EXPECT_TRUE(Has(r.err, "\nWOX client sample program: mainloop returned\n")) << r.err;
  }
  EXPECT_EQ(server.CatRecord().size(), 1u);
}

// ---------------------------------------------------------------------------
// Exit paths

std::string Usage() {
  return "Usage: " + kClient + "  url1 [url2 [url3 [..]]] [-n <number>] [-b]\n   or: " + kClient +
         "  -f <url-file> [-n <number>] [-b]\n"
         "     Which will categorize the listed urls.\n"
         "     -n specifies the (positive) number of time to send the URLs.\n"
         "     -b forces the usage of BAD dictionary version.\n"
         "     -f specifies a file which contains the list of URLs.\n";
}

struct ExitRow {
  const char *name;
  std::vector<std::string> server_args;  // beyond the dictionary and table
  std::vector<std::string> client_args;
  const char *left_out;  // a key missing from "wox.conf", or ""
  int status;
  std::vector<std::string> err_has;
  bool err_is_usage;  // stderr is the usage and nothing else
};

TEST(WoxClientExit, StatusAndMessageForEachPath) {
  const std::vector<ExitRow> rows = {
      {"mask length 12",
       {"-M", "12"},
       {"-f", "urls.txt"},
       "",
       6,
       {"bad value of mask_len (12)or dict_elems(8) !\n"},
       false},
      {"mask length 40 goes on",
       {"-M", "40"},
       {"-f", "urls.txt"},
       "",
       0,
       {PrintedDictionary(40),
        "Check if the current KT-1 version supports mask_len greater than 32!\n",
        Printed(1, {kNewsUrl, "(null)", {0, 3}}), Statistics(1, 1, 0, 0)},
       false},
      {"dictionary status 1",
       {"-S", "1"},
       {"-f", "urls.txt"},
       "",
       5,
       {"dict_handler got status!=WOX_OK !\n"},
       false},
      {"zero rounds", {}, {"-f", "urls.txt", "-n", "0"}, "", 9, {}, true},
      {"missing key",
       {},
       {"-f", "urls.txt"},
       "rule_type",
       1,
       {"do_cat: Error occured while reading date in configuration file. \t\t\t\t\t\n"
        "At least one of the following entries is missing : \t\t\t\t\t\n"
        "src_port, dst_port, src_ip, dst_ip, mask_2, mask_1\n"},
       false},
      {"missing URL file",
       {},
       {"-f", "missing.txt"},
       "",
       1,
       {"Can't open file missing.txt\n"},
       false},
  };
  // One server per dictionary.
  std::map<std::vector<std::string>, std::unique_ptr<TestServer>> servers;
  for (const ExitRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<TestServer> &server = servers[row.server_args];
    if (server == nullptr) {
      server = std::make_unique<TestServer>();
      ASSERT_TRUE(server->Start(row.server_args));
    }
    std::string dir = ClientDir(server->port(), UrlFile({kNewsUrl}), row.left_out);
    ClientResult r = RunClient(dir, row.client_args);
    ExpectEndedWith(r, row.status);
    for (const std::string &text : row.err_has) {
      EXPECT_TRUE(Has(r.err, text)) << "missing: " << text << "\nin:\n" << r.err;
    }
    if (row.err_is_usage) {
      EXPECT_EQ(r.err, Usage());
    }
  }
}

}  // namespace
