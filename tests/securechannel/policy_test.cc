/*
 * Tests the policy module against files written to a temp directory and against rules, groups and
 * names added through calls. The PolicyTest fixture writes each text to its own file and reads it
 * into a policy owned by PolicyPtr, which destroys it at scope end. PmLog captures the "PM" output
 * while it is alive, so a test checks only the messages of its own step. Most tests are tables of
 * rows run under SCOPED_TRACE. Query turns a session's answer into a comma-joined list of method
 * names, where "deny" is a method the policy answered and "ERROR n" a failed query.
 */
#include "securechannel/policy/policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "platform/base/herror.h"
#include "tests/support/subprocess.h"

namespace {

using PolicyPtr = std::unique_ptr<PM_policy, decltype([](PM_policy *p) { PM_policy_destroy(p); })>;

// Collects the topic and debug lines written while it lives, with the "PM"
// topic printing everything.
class PmLog {
 public:
  // Registers this object as the context of the output callback, so every captured line lands in
  // this instance's text_ until the destructor runs.
  PmLog() {
    herror_set_topic("PM", 3);
    herror_set_output_func(&PmLog::Take, this);
  }
  // Clears the callback and drops the topic level, so output after this object is gone reaches no
  // freed PmLog and later tests print nothing extra.
  ~PmLog() {
    herror_set_output_func(nullptr, nullptr);
    herror_set_topic_level("PM", 0, 0);
  }
  const std::string &text() const { return text_; }
  // Searches all lines collected so far as one string; lines are joined with no separator added
  // here.
  bool Has(const std::string &part) const { return text_.find(part) != std::string::npos; }

 private:
  // Static trampoline for the C callback: |self| is the pointer given in the constructor. Each
  // line is appended as is and 0 is returned.
  static int Take(const char *line, void *self) {
    static_cast<PmLog *>(self)->text_ += line;
    return 0;
  }
  std::string text_;
};

class PolicyTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, ahead of any policy being created or read.
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }

  // Each call picks a new name from the counter (policy0.txt, then policy1.txt), so rows of one
  // test never share a file. Binary mode keeps the bytes as given, so the "\r\n" row reaches the
  // reader with its CRs.
  std::string Write(const std::string &text) {
    std::string path = dir_ + "/policy" + std::to_string(files_++) + ".txt";
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }

  // Read makes a policy from |text|, storing the read's result.
  PolicyPtr Read(const std::string &text, int *rc) {
    // The policy is returned even when the read fails, and the read's code goes out through |rc|,
    // so callers check both.
    PolicyPtr policy(PM_policy_create("test"));
    EXPECT_NE(policy, nullptr);
    *rc = PM_policy_read(policy.get(), Write(text).c_str());
    return policy;
  }

  // Every test gets its own temp directory, and files_ restarts at 0 per test.
  std::string dir_ = zaric_test::TempDir();
  int files_ = 0;
};

// Query answers a session with the method names joined by ",".
std::string Query(PM_policy *policy, int direction, const char *source, const char *destination,
                  uint16_t port, const char *service) {
  // A session that cannot be made (as with direction 2 below) gives "NO SESSION" instead of a
  // query.
  PM_session *session = PM_session_init(source, destination, direction, port, service);
  if (session == nullptr) {
    return "NO SESSION";
  }
  int count = -1;
  PM_method **methods = nullptr;
  // The session is destroyed right after the query, while the returned methods are still used, so
  // the method array does not depend on it.
  int rc = PM_policy_query(policy, session, &count, &methods);
  PM_session_destroy(session);
  // On a nonzero code nothing is freed and the code is shown, e.g. "ERROR 5".
  if (rc != 0) {
    return "ERROR " + std::to_string(rc);
  }
  std::string out;
  // Names are copied into |out| before the array goes back through pm_methods_free, e.g. ssl and
  // ktn1 give "ssl,ktn1"; a count of 0 gives "".
  for (int i = 0; i < count; ++i) {
    out += (i > 0 ? "," : "") + std::string(PM_method_get_name(methods[i]));
  }
  pm_methods_free(count, methods);
  return out;
}

// Joins |n| copies with |separator|: Repeat("g2", 3) is "g2 g2 g2", and n of 0 gives "".
std::string Repeat(const std::string &text, int n, const char *separator = " ") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += (i > 0 ? separator : "") + text;
  }
  return out;
}

// Format header put before most test files; rows that leave it out or change it test refusal.
const std::string kF = "#!Format 2.0\n";

// One file case: |rc| is the expected return of PM_policy_read and |name| labels the row in
// failure output.
struct FileRow {
  const char *name;
  std::string text;
  int rc;
  const char *message;  // part of the "PM" output, or NULL
  // After a successful read: an inbound query (source "me", port 1,
  // service "oxa") from |peer| answers |answer|.
  const char *peer;
  const char *answer;
};

TEST_F(PolicyTest, FilesReadOrRefused) {
  // "ANY;ANY;ANY;oxa;" is 16 characters, so the pad is 483 blanks: with "ssl" the rule line is 502
  // characters. Trimming 3 blanks gives 480, a line of exactly 499.
  const std::string long_pad(499 - std::string("ANY;ANY;ANY;oxa;").size(), ' ');
  // Each row is read into a fresh policy from its own file; rows with a peer also check the read
  // rules with one inbound query. In the nesting rows g1 is level 1 and g10 level 10, so n10 in
  // g10 matches while n11 and g11, one level further, answer "deny".
  const FileRow rows[] = {
      {"format only", kF, 0, "PM_policy_read (", nullptr, nullptr},
      {"no format line: read through, then refused", "[Configuration]\nname x\n", 5,
       "missing \"#!Format...\" line.", nullptr, nullptr},
      {"format 2.5 refused at its line", "#!Format 2.5\n[Configuration]\nversion 1\n", 5,
       "format  2.5, expected  2.0.", nullptr, nullptr},
      {"a format line with blanks before it is no format line", "  #!Format 2.0\n", 5, nullptr,
       nullptr, nullptr},
      {"version 5017", kF + "[Configuration]\nversion 5017\n", 1, "PM_INCOMPATIBLE_VERSIONS",
       nullptr, nullptr},
      {"version 5018", kF + "[Configuration]\nversion: 5018\n", 0, nullptr, nullptr, nullptr},
      {"oldest 5301", kF + "[Configuration]\noldest_supported_version 5301\n", 0, nullptr, nullptr,
       nullptr},
      {"oldest 5302", kF + "[Configuration]\noldest_supported_version\t5302\n", 1, nullptr, nullptr,
       nullptr},
      {"unknown section ignored", kF + "[Elsewhere]\nversion 1\n[Configuration\nversion 1\n", 1,
       nullptr, nullptr, nullptr},
      {"an unknown section ends the one before it",
       kF + "[Configuration]\n[Elsewhere]\nversion 1\n", 0, nullptr, nullptr, nullptr},
      {"port group: last member not digits", kF + "[Port groups]\np 80, 443, http\n", 7,
       "PM_BAD_ITEM (http)", nullptr, nullptr},
      {"port group: only the last member is checked", kF + "[Port groups]\np http 80\n", 0, nullptr,
       nullptr, nullptr},
      {"empty port group", kF + "[Port groups]\np\n", 7, nullptr, nullptr, nullptr},
      {"service group unknown", kF + "[Service groups]\ns oxa nosuch\n", 6, "PM_BAD_SERVICE_NAME",
       nullptr, nullptr},
      {"method group unknown", kF + "[Method groups]\nm ssl bogus\n", 8, "PM_BAD_METHOD_NAME",
       nullptr, nullptr},
      {"group naming a group passes", kF + "[Method groups]\nm1 ssl\nm2 m1 bogus\n", 0, nullptr,
       nullptr, nullptr},
      {"unclosed quote", kF + "[Host groups]\nh \"cn=a\n", 9, nullptr, nullptr, nullptr},
      {"mapping 40000", kF + "[Service mappings]\nmap newsvc=40000\n", 9, nullptr, nullptr,
       nullptr},
      {"mapping 0", kF + "[Service mappings]\nmap newsvc=0\n", 6, "PM_BAD_SERVICE_NAME (0)",
       nullptr, nullptr},
      {"mapping gives oxa a number", kF + "[Service mappings]\nmap oxa=300\n", 6,
       "service name already exists(oxa)", nullptr, nullptr},
      {"mapping takes 68", kF + "[Service mappings]\nmap newsvc=68\n", 6,
       "service num already exists(newsvc)", nullptr, nullptr},
      {"one name twice in one section", kF + "[Service mappings]\nmap zz=301 zz=302\n", 6,
       "service name already exists(zz)", nullptr, nullptr},
      {"mapping not digits", kF + "[Service mappings]\nmap newsvc=x1\n", 6,
       "accepting numbers only (x1)", nullptr, nullptr},
      // The service group checks its name against the table the mapping
      // section filled when the next header began.
      {"mapping applied when its section ends",
       kF + "[Service mappings]\nmap newsvc=301\n[Service groups]\ns newsvc\n", 0, nullptr, nullptr,
       nullptr},
      {"second mapping section fails",
       kF + "[Service mappings]\nm1 a1=301\n[Service mappings]\nm2 a2=302\n", 6,
       "service num already exists(a1)", nullptr, nullptr},
      {"four-field rule", kF + "[Inbound rules]\nANY;ANY;ANY;ssl\n", 5, nullptr, nullptr, nullptr},
      {"empty field is no field", kF + "[Inbound rules]\nANY;;ANY;ANY;ssl\n", 5, nullptr, nullptr,
       nullptr},
      {"rule with a bad method", kF + "[Inbound rules]\nANY;ANY;ANY;oxa;bogus\n", 8,
       "PM_policy_add_rule: PM_BAD_METHOD_NAME.", nullptr, nullptr},
      {"rule with a bad port", kF + "[Inbound rules]\nANY;ANY;http;oxa;ssl\n", 7,
       "PM_policy_add_rule: PM_BAD_PORT_NUMBER.", nullptr, nullptr},
      {"sixth field ignored, blanks skipped",
       kF + "[Inbound rules]\n ANY ; ANY ; ANY ; oxa ; ssl, ktn1 ; junk\n", 0, nullptr, "p",
       "ssl,ktn1"},
      {"CR before LF dropped", kF + "[Inbound rules]\r\nANY;ANY;ANY;oxa;ktn1\r\n", 0, nullptr, "p",
       "ktn1"},
      {"'#' after blanks names a group",
       kF + "[Method groups]\n  #g ssl\n[Inbound rules]\nANY;ANY;ANY;oxa;#g\n", 0, nullptr, "p",
       "ssl"},
      // The first piece's methods field holds blanks only.
      {"a line over 499 characters is two lines",
       kF + "[Inbound rules]\nANY;ANY;ANY;oxa;" + long_pad + "ssl\n", 8, nullptr, nullptr, nullptr},
      {"a line of 499 characters is one",
       kF + "[Inbound rules]\nANY;ANY;ANY;oxa;" + long_pad.substr(3) + "ssl\n", 0, nullptr, "p",
       "ssl"},
      {"second group of a name never reached",
       kF + "[Host groups]\nPeers p1\npeers p2\n[Inbound rules]\nANY;PEERS;ANY;oxa;ssl\n", 0,
       nullptr, "p2", "deny"},
      {"first group of a name reached",
       kF + "[Host groups]\nPeers p1\npeers p2\n[Inbound rules]\nANY;PEERS;ANY;oxa;ssl\n", 0,
       nullptr, "P1", "ssl"},
      {"tenth nesting level matches",
       kF + "[Host groups]\ng1 g2\ng2 g3\ng3 g4\ng4 g5\ng5 g6\ng6 g7\ng7 g8\ng8 g9\ng9 g10\n"
            "g10 n10 g11\ng11 n11\n[Inbound rules]\nANY;g1;ANY;oxa;ssl\n",
       0, nullptr, "n10", "ssl"},
      {"eleventh nesting level never matches",
       kF + "[Host groups]\ng1 g2\ng2 g3\ng3 g4\ng4 g5\ng5 g6\ng6 g7\ng7 g8\ng8 g9\ng9 g10\n"
            "g10 n10 g11\ng11 n11\n[Inbound rules]\nANY;g1;ANY;oxa;ssl\n",
       0, nullptr, "n11", "deny"},
      {"a group name at the eleventh level is no name either",
       kF + "[Host groups]\ng1 g2\ng2 g3\ng3 g4\ng4 g5\ng5 g6\ng6 g7\ng7 g8\ng8 g9\ng9 g10\n"
            "g10 n10 g11\ng11 n11\n[Inbound rules]\nANY;g1;ANY;oxa;ssl\n",
       0, nullptr, "g11", "deny"},
      // Through a1, x is walked at depth 9 and z's members would be at 11:
      // cut off. Named in the rule itself, x is walked at depth 1 and its
      // target sits at depth 3, so x's earlier "no match" must not hold.
      {"a group cut off deep is walked again shallower",
       kF + "[Host groups]\na1 a2\na2 a3\na3 a4\na4 a5\na5 a6\na6 a7\na7 a8\na8 x\nx y\ny z\n"
            "z target\n[Inbound rules]\nANY;a1 x;ANY;oxa;ssl\n",
       0, nullptr, "target", "ssl"},
  };
  // A new PmLog per row, made before the read, holds only that row's messages, and its text is
  // printed when a check fails.
  for (const FileRow &row : rows) {
    SCOPED_TRACE(row.name);
    PmLog log;
    int rc = -1;
    PolicyPtr policy = Read(row.text, &rc);
    EXPECT_EQ(rc, row.rc) << log.text();
    if (row.message != nullptr) {
      EXPECT_TRUE(log.Has(row.message)) << log.text();
    }
    // Only rows that expect a good read give a peer; "deny" in |answer| means no rule matched it.
    if (row.peer != nullptr) {
      EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", row.peer, 1, "oxa"), row.answer);
    }
  }
}

// A policy made with a null name is still created. A missing file gives PM_FILE_OPEN_FAIL, and a
// null policy or path gives PM_ILLEGAL_PARAMETER.
TEST_F(PolicyTest, MissingFileAndNullArguments) {
  PolicyPtr policy(PM_policy_create(nullptr));
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(PM_policy_read(policy.get(), (dir_ + "/absent").c_str()), PM_FILE_OPEN_FAIL);
  EXPECT_EQ(PM_policy_read(nullptr, "x"), PM_ILLEGAL_PARAMETER);
  EXPECT_EQ(PM_policy_read(policy.get(), nullptr), PM_ILLEGAL_PARAMETER);
  EXPECT_EQ(PM_policy_destroy(nullptr), PM_ILLEGAL_PARAMETER);
}

// The second mapping is quoted and still read as name=number. Both mappings become lookups both
// ways once the read ends.
TEST_F(PolicyTest, MappingsExtendTheServiceTable) {
  int rc = -1;
  PolicyPtr policy = Read(kF + "[Service mappings]\nmap newsvc=301, \"other=302\"\n", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(PM_policy_get_service_num(policy.get(), "newsvc"), 301);
  EXPECT_EQ(PM_policy_get_service_num(policy.get(), "other"), 302);
  EXPECT_STREQ(PM_policy_get_service_name(policy.get(), 301), "newsvc");
  // The built-in rows: one name with two numbers, found by either number.
  EXPECT_EQ(PM_policy_get_service_num(policy.get(), "oxa"), 68);
  // "fennick" looks up as 9 while 49 names it, and 68 + 65536 still names "oxa": a number does not
  // have to be the one a name gives back.
  EXPECT_EQ(PM_policy_get_service_num(policy.get(), "fennick"), 9);
  EXPECT_STREQ(PM_policy_get_service_name(policy.get(), 49), "fennick");
  EXPECT_STREQ(PM_policy_get_service_name(policy.get(), 68 + 65536), "oxa");
  // Name lookups are case-sensitive ("OXA" gives 0), and a number with no row gives a null name.
  EXPECT_EQ(PM_policy_get_service_num(policy.get(), "OXA"), 0);
  EXPECT_EQ(PM_policy_get_service_name(policy.get(), 1000), nullptr);
}

// Ten levels of groups, each naming the next a hundred times: expanded as
// lists they would hold 100^9 names.
TEST_F(PolicyTest, DeeplyRepeatedGroupsAreAnswered) {
  // Levels 1 to 9 each name the next group 100 times; g10 holds "deep" and is added after the
  // loop.
  std::string text = kF + "[Host groups]\n";
  for (int level = 1; level < 10; ++level) {
    text += "g" + std::to_string(level) + " " + Repeat("g" + std::to_string(level + 1), 100) + "\n";
  }
  // The catch-all second rule shows a peer outside g1 falls past the first rule instead of failing
  // the query.
  text += "g10 deep\n[Inbound rules]\nANY;g1;ANY;oxa;ssl\nANY;ANY;ANY;oxa;none\n";
  int rc = -1;
  PolicyPtr policy = Read(text, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "deep", 1, "oxa"), "ssl");
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "shallow", 1, "oxa"), "none");
}

// Rule fields in order are own name, peer, port, service and methods, as the rows show: "me2" in
// the first field limits the wox rule to that source. The first matching rule answers, and a
// method group is expanded where it stands, so "strong, sslca" gives ssl, ktn1, sslca.
const std::string kQueryPolicy = kF +
                                 "[Method groups]\nstrong ssl, ktn1\n"
                                 "[Port groups]\nhigh 40000\n"
                                 "[Inbound rules]\n"
                                 "ANY; host1; ANY; oxa; strong, sslca\n"
                                 "ANY; ANY; high; hesk; local\n"
                                 "ANY; ANY; ANY; hesk; none\n"
                                 "me2; ANY; ANY; wox; ktn1\n"
                                 "[Outbound rules]\n"
                                 "ANY; ANY; ANY; oxa; sslca, ssl\n";

// kFile only reads kQueryPolicy; kDefaultDn also applies a default DN; kRuleFirst also adds a rule
// ahead of the file's rules.
enum class Setup { kFile, kDefaultDn, kRuleFirst };

struct QueryRow {
  const char *name;
  Setup setup;
  int direction;
  const char *source;
  const char *destination;
  uint16_t port;
  const char *service;
  const char *answer;
};

TEST_F(PolicyTest, QueriesAnswerTheFirstMatchingRule) {
  const QueryRow rows[] = {
      {"method group in place, in its order", Setup::kFile, PM_INBOUND, "me", "host1", 1, "oxa",
       "ssl,ktn1,sslca"},
      {"peer compared ignoring case", Setup::kFile, PM_INBOUND, "me", "HOST1", 1, "oxa",
       "ssl,ktn1,sslca"},
      {"no rule matches", Setup::kFile, PM_INBOUND, "me", "host2", 1, "oxa", "deny"},
      {"service decides", Setup::kFile, PM_INBOUND, "me", "host1", 1, "yor", "deny"},
      {"port group", Setup::kFile, PM_INBOUND, "me", "host2", 40000, "hesk", "local"},
      {"other port", Setup::kFile, PM_INBOUND, "me", "host2", 4000, "hesk", "none"},
      {"apply-to", Setup::kFile, PM_INBOUND, "me2", "x", 1, "wox", "ktn1"},
      {"apply-to other", Setup::kFile, PM_INBOUND, "me", "x", 1, "wox", "deny"},
      {"outbound list", Setup::kFile, PM_OUTBOUND, "me", "host2", 1, "oxa", "sslca,ssl"},
      {"DN peer by its CN without a default DN", Setup::kFile, PM_INBOUND, "me", "cn=host1,o=acme",
       1, "oxa", "ssl,ktn1,sslca"},
      {"DN peer without a CN", Setup::kFile, PM_INBOUND, "me", "o=host1", 1, "oxa", "deny"},
      {"DN peer against a converted rule", Setup::kDefaultDn, PM_INBOUND, "me", "CN=host1, O=acme",
       1, "oxa", "ssl,ktn1,sslca"},
      {"DN peer of another tree", Setup::kDefaultDn, PM_INBOUND, "me", "cn=host1,o=other", 1, "oxa",
       "deny"},
      {"source completed with the default DN", Setup::kDefaultDn, PM_INBOUND, "me2", "x", 1, "wox",
       "ktn1"},
      {"position-0 rule first", Setup::kRuleFirst, PM_INBOUND, "me", "host1", 1, "oxa", "none"},
  };
  // Each row reads the policy again, so one row's setup never carries into the next.
  for (const QueryRow &row : rows) {
    SCOPED_TRACE(row.name);
    int rc = -1;
    PolicyPtr policy = Read(kQueryPolicy, &rc);
    ASSERT_EQ(rc, 0);
    if (row.setup == Setup::kDefaultDn) {
      // After this, rule names compare as DNs under o=acme, so "cn=host1,o=other" gets "deny" and
      // "me2" still matches as source.
      ASSERT_EQ(PM_apply_default_dn(policy.get(), "\"cn=me,o=acme\""), 0);
    }
    if (row.setup == Setup::kRuleFirst) {
      // An inbound oxa rule for any peer; at position 0 it comes before the file's host1 rule, so
      // host1 gets "none".
      PM_pattern *pattern = PM_pattern_create(nullptr, "ANY", PM_INBOUND, "ANY", "oxa");
      PM_method *none = PM_method_create("none");
      ASSERT_EQ(PM_policy_add_rule(policy.get(), pattern, 1, &none, 0, nullptr), 0);
      // The method and pattern are destroyed right after the add, and the row's query still
      // answers from the new rule.
      PM_method_destroy(none);
      PM_pattern_destroy(pattern);
    }
    EXPECT_EQ(
        Query(policy.get(), row.direction, row.source, row.destination, row.port, row.service),
        row.answer);
  }
}

// |own| is this side's method list in preference order, |peer| the other side's offer.
struct ChoiceRow {
  const char *name;
  std::vector<const char *> own;
  std::vector<const char *> peer;
  const char *chosen;  // NULL: none
};

TEST_F(PolicyTest, ChoiceFollowsOwnOrder) {
  const ChoiceRow rows[] = {
      {"own order wins", {"sslca", "ssl"}, {"ssl", "sslca"}, "sslca"},
      {"first common", {"deny", "ktn1"}, {"local", "ktn1"}, "ktn1"},
      {"case-sensitive", {"SSL"}, {"ssl"}, nullptr},
      {"nothing offered", {"ssl"}, {}, nullptr},
  };
  for (const ChoiceRow &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<PM_method *> own, peer;
    for (const char *name : row.own) {
      own.push_back(PM_method_create(name));
    }
    for (const char *name : row.peer) {
      peer.push_back(PM_method_create(name));
    }
    // The answer is the first of |own| also found in |peer|, so order in |peer| does not count;
    // names compare case-sensitively, and no match or an empty offer gives null.
    PM_method *chosen = PM_policy_choose(static_cast<int>(own.size()), own.data(),
                                         static_cast<int>(peer.size()), peer.data());
    if (row.chosen == nullptr) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      ASSERT_NE(chosen, nullptr);
      EXPECT_STREQ(PM_method_get_name(chosen), row.chosen);
    }
    // The chosen method is destroyed separately from both input lists.
    PM_method_destroy(chosen);
    for (PM_method *m : own) {
      PM_method_destroy(m);
    }
    for (PM_method *m : peer) {
      PM_method_destroy(m);
    }
  }
}

// An empty policy: the failed adds below must leave it answering "deny".
TEST_F(PolicyTest, RulesAddedCheckedAndRemoved) {
  PolicyPtr policy(PM_policy_create(nullptr));
  ASSERT_NE(policy, nullptr);
  PM_pattern *pattern = PM_pattern_create(nullptr, "peer", PM_OUTBOUND, "ANY", "oxa");
  ASSERT_NE(pattern, nullptr);
  PM_method *ktn1 = PM_method_create("ktn1");
  PM_method *bogus = PM_method_create("bogus");
  PM_rule *rule = nullptr;
  // The first add fails on the method name and the second on position 2 in an empty policy;
  // neither sets |rule|.
  EXPECT_EQ(PM_policy_add_rule(policy.get(), pattern, 1, &bogus, 1, &rule), PM_BAD_METHOD_NAME);
  EXPECT_EQ(PM_policy_add_rule(policy.get(), pattern, 1, &ktn1, 2, &rule), PM_ILLEGAL_PARAMETER);
  EXPECT_EQ(rule, nullptr);
  EXPECT_EQ(Query(policy.get(), PM_OUTBOUND, "me", "peer", 1, "oxa"), "deny");
  // Position 1 is accepted in an empty policy, and |rule| returns a handle used for removal.
  ASSERT_EQ(PM_policy_add_rule(policy.get(), pattern, 1, &ktn1, 1, &rule), 0);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(Query(policy.get(), PM_OUTBOUND, "me", "peer", 1, "oxa"), "ktn1");
  // The rule was made for PM_OUTBOUND, so an inbound query with the same names still gets "deny".
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "peer", 1, "oxa"), "deny");
  EXPECT_EQ(PM_policy_remove_rule(policy.get(), rule), 0);
  // Removing the same handle again is refused with PM_ILLEGAL_PARAMETER.
  EXPECT_EQ(PM_policy_remove_rule(policy.get(), rule), PM_ILLEGAL_PARAMETER);
  EXPECT_EQ(Query(policy.get(), PM_OUTBOUND, "me", "peer", 1, "oxa"), "deny");
  // A method group left empty answers no method, and no array.
  ASSERT_EQ(PM_policy_add_name_to_group(policy.get(), PM_METHOD_GROUPS, "empty", ""), 0);
  PM_method *empty = PM_method_create("empty");
  ASSERT_EQ(PM_policy_add_rule(policy.get(), pattern, 1, &empty, 1, nullptr), 0);
  PM_method_destroy(empty);
  PM_session *session = PM_session_init("me", "peer", PM_OUTBOUND, 1, "oxa");
  int count = -1;
  // |methods| starts non-null so the check below shows the query itself sets it to null when the
  // count is 0.
  PM_method **methods = &empty;
  EXPECT_EQ(PM_policy_query(policy.get(), session, &count, &methods), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(methods, nullptr);
  PM_session_destroy(session);
  // A direction of 2 is refused by both the pattern and the session constructor, each giving null.
  EXPECT_EQ(PM_pattern_create(nullptr, "p", 2, "ANY", "oxa"), nullptr);
  EXPECT_EQ(PM_session_init("a", "b", 2, 1, "oxa"), nullptr);
  PM_method_destroy(ktn1);
  PM_method_destroy(bogus);
  PM_pattern_destroy(pattern);
}

// "Remote" is declared an external group, and the rule names it as "remote". Until a network
// object function is set, h1 is not a member and gets "deny".
TEST_F(PolicyTest, ExternalHostGroupsAskTheNetworkObjectFunction) {
  PolicyPtr policy(PM_policy_create(nullptr));
  const char *groups[] = {"Remote"};
  ASSERT_EQ(PM_set_external_host_groups(policy.get(), 1, groups), 0);
  PM_pattern *pattern = PM_pattern_create(nullptr, "remote", PM_INBOUND, "ANY", "ANY");
  PM_method *ssl = PM_method_create("ssl");
  ASSERT_EQ(PM_policy_add_rule(policy.get(), pattern, 1, &ssl, 1, nullptr), 0);
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "h1", 1, "oxa"), "deny");
  // The lambda captures nothing, so it converts to a plain function pointer. It gets the group as
  // "remote", and a nonzero return means the name is in the group.
  ASSERT_EQ(PM_policy_set_netobj_func(policy.get(),
                                      [](const char *name, const char *group) -> int {
                                        return std::string(name) == "h1" &&
                                               std::string(group) == "remote";
                                      }),
            0);
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "h1", 1, "oxa"), "ssl");
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "h2", 1, "oxa"), "deny");
  PM_method_destroy(ssl);
  PM_pattern_destroy(pattern);
}

// The usual order: the context sets the default DN, then entity rules
// arrive. Each added rule's names are completed as the file's were, but
// external groups and addresses stay as written.
TEST_F(PolicyTest, RulesAddedAfterTheDefaultDn) {
  // The default DN comes before any rule and the external groups and callback are set before the
  // adds, so each rule is completed at the moment it is added.
  PolicyPtr policy(PM_policy_create(nullptr));
  ASSERT_NE(policy, nullptr);
  ASSERT_EQ(PM_apply_default_dn(policy.get(), "\"cn=me,o=acme\""), 0);
  const char *groups[] = {"Remote"};
  ASSERT_EQ(PM_set_external_host_groups(policy.get(), 1, groups), 0);
  ASSERT_EQ(PM_policy_set_netobj_func(policy.get(),
                                      [](const char *name, const char *group) -> int {
                                        return std::string(name) == "h1" &&
                                               std::string(group) == "remote";
                                      }),
            0);
  const std::pair<const char *, const char *> rules[] = {
      {"host9", "ssl"}, {"remote", "ktn1"}, {"10.1.2.3", "local"}};
  // Each pattern and method is destroyed once added, as in the rule test above.
  for (const auto &[peer, method_name] : rules) {
    PM_pattern *pattern = PM_pattern_create(nullptr, peer, PM_INBOUND, "ANY", "ANY");
    PM_method *method = PM_method_create(method_name);
    EXPECT_EQ(PM_policy_add_rule(policy.get(), pattern, 1, &method, 1, nullptr), 0);
    PM_method_destroy(method);
    PM_pattern_destroy(pattern);
  }
  // "host9" was completed to a DN under o=acme, so the same CN in o=other gets "deny".
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "cn=host9,o=acme", 1, "oxa"), "ssl");
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "cn=host9,o=other", 1, "oxa"), "deny");
  // The external group kept its name "remote", so the callback still sees that group; the address
  // rule is matched as written.
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "h1", 1, "oxa"), "ktn1");
  EXPECT_EQ(Query(policy.get(), PM_INBOUND, "me", "10.1.2.3", 1, "oxa"), "local");
}

// |items| are the expected parse results, including those kept before a failure.
struct ListRow {
  const char *text;
  int rc;
  std::vector<std::string> items;
};

TEST_F(PolicyTest, ListSyntax) {
  const ListRow rows[] = {
      {" a,, b\tc ", 0, {"a", "b", "c"}},
      {"\"cn=x,o=y\" z", 0, {"cn=x,o=y", "z"}},
      {"\"cn=\"a b\",o=y\"", 0, {"cn=\"a b\",o=y"}},
      {"\"abc\"def", 0, {"abc", "def"}},
      {"\"\"", 0, {""}},
      {"a \"abc", 9, {"a"}},
      {"\"cn=\"ab", 9, {}},
      {", \t", 0, {}},
  };
  // Blanks, tabs and commas split items, and empty items between them are dropped. A quote keeps
  // separators and inner quotes, a closing quote followed by text starts a new item, and "\"\""
  // gives one empty item. An unclosed quote returns 9 and keeps the items before it.
  for (const ListRow &row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<std::string> items;
    EXPECT_EQ(zaric::pm_list_parse(row.text, &items), row.rc);
    EXPECT_EQ(items, row.items);
  }
  std::vector<std::string> items;
  // The name list parser keeps "cn=a, o=b" as one item instead of splitting at the comma.
  EXPECT_EQ(zaric::pm_name_list_parse("cn=a, o=b", &items), 0);
  EXPECT_EQ(items, std::vector<std::string>{"cn=a, o=b"});
}

TEST_F(PolicyTest, NamesUnderTheDefaultDn) {
  PolicyPtr policy(PM_policy_create(nullptr));
  // Without a default DN a DN stands for its CN.
  EXPECT_EQ(PM_policy_compare_names(policy.get(), "host1", "cn=host1,o=acme"), 0);
  EXPECT_NE(PM_policy_compare_names(policy.get(), "host2", "cn=host1,o=acme"), 0);
  // Members are compared ignoring case, so "HOST1" in the list matches; an empty list matches
  // nothing.
  EXPECT_EQ(PM_policy_match_name_list(policy.get(), "a, HOST1", "host1"), 0);
  EXPECT_NE(PM_policy_match_name_list(policy.get(), "", "host1"), 0);
  // The returned string is allocated and freed by the caller; with no default DN it is the name
  // unchanged.
  char *same = PM_policy_name_to_dn(policy.get(), "host1");
  EXPECT_STREQ(same, "host1");
  std::free(same);

  // After this a plain name takes the default DN's place: "host1" becomes "CN=host1,O=acme,C=US",
  // with types in capitals and values kept. An address stays as written.
  ASSERT_EQ(PM_apply_default_dn(policy.get(), "cn=me,o=acme,c=US"), 0);
  char *dn = PM_policy_name_to_dn(policy.get(), "host1");
  EXPECT_STREQ(dn, "CN=host1,O=acme,C=US");
  std::free(dn);
  char *ip = PM_policy_name_to_dn(policy.get(), "10.1.2.3");
  EXPECT_STREQ(ip, "10.1.2.3");
  std::free(ip);
  // The comparison ignores case here too: "c=us" matches the "C=US" of the completed name.
  EXPECT_EQ(PM_policy_compare_names(policy.get(), "host1", "cn=host1,o=acme,c=us"), 0);
  EXPECT_NE(PM_policy_compare_names(policy.get(), "host1", "cn=host1,o=other"), 0);

  // A DN of a CN alone leaves an empty default DN: names become "cn=<name>".
  ASSERT_EQ(PM_apply_default_dn(policy.get(), "cn=solo"), 0);
  dn = PM_policy_name_to_dn(policy.get(), "host1");
  EXPECT_STREQ(dn, "cn=host1");
  std::free(dn);
  // Builds a DN from a base and a CN, giving "CN=x,O=acme"; the result is freed by the caller.
  char *made = PM_make_dn("o=acme", "x");
  EXPECT_STREQ(made, "CN=x,O=acme");
  std::free(made);
  // Method numbers can be looked up with a null policy; names are case-sensitive, and an unknown
  // one gives 0.
  EXPECT_EQ(PM_method_number(nullptr, "ktn1"), 8);
  EXPECT_EQ(PM_method_number(nullptr, "deny"), 21);
  EXPECT_EQ(PM_method_number(nullptr, "KTN1"), 0);
}

TEST_F(PolicyTest, DumpFollowsPmDebugLevel) {
  int rc = -1;
  PolicyPtr policy = Read(kQueryPolicy, &rc);
  ASSERT_EQ(rc, 0);
  {
    // The first log lives only in this block, so the second starts empty and checks only the level
    // 3 call.
    PmLog log;
    // The variable is set before each call, as the level is read when PM_apply_default_dn runs; at
    // 2 no "Title:[" line is printed.
    setenv("PM_DEBUG_LEVEL", "2", 1);
    PM_apply_default_dn(policy.get(), "x");
    EXPECT_FALSE(log.Has("Title:[")) << log.text();
  }
  PmLog log;
  setenv("PM_DEBUG_LEVEL", "3", 1);
  PM_apply_default_dn(policy.get(), "x");
  // Cleared right after the call so later tests do not print the dump.
  unsetenv("PM_DEBUG_LEVEL");
  EXPECT_TRUE(log.Has("Title:[host groups]")) << log.text();
  EXPECT_TRUE(log.Has("Title:[ME]")) << log.text();
  EXPECT_TRUE(log.Has("oxa:68 ")) << log.text();
  EXPECT_TRUE(log.Has("Title:[strong] [ssl] [ktn1]")) << log.text();
  EXPECT_TRUE(log.Has("Rule:")) << log.text();
  EXPECT_TRUE(log.Has("Title:[methods] [strong] [sslca]")) << log.text();
  // The outbound rules are printed before the inbound ones.
  EXPECT_LT(log.text().find("Title:[out rules]"), log.text().find("Title:[in rules]"));
}

}  // namespace
