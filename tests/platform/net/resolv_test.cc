/*
 * Tests the host, address and symbol lookups against FakeResolver and a fixture directory of
 * network-database files. A global environment runs once before any test: it writes the fixture
 * path into the registry's DataBasePath, sets the netmasks path, installs FakeResolver through
 * set_resolver and fills its forward and reverse maps. Every test then shares that one static
 * resolver, so the death tests change it only inside their child processes. The tests cover the
 * localhost fallback, reuse of earlier answers, the host's own address lists, forward-confirmed
 * reverse lookups, the getsym/getname/sym_add symbol tables and the netmasks line reader.
 */
#include "platform/net/resolv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/base/herror.h"
#include "platform/files/registry.h"
#include "platform/net/getsym.h"
#include "platform/net/sk.h"

namespace {

constexpr const char *kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

uint32_t Ip(const char *text) {
  uint32_t a = 0;
  EXPECT_TRUE(zaric::inet_parse(text, &a)) << text;
  return a;
}

// PortValue gives the form a port takes in the symbol tables: the port in network byte order, read
// back as a signed 16-bit number. On a little-endian host 443 becomes 0xBB01, which reads as
// -17663, the value the https row of ServicesProtocolsAndNetmasks expects.
int PortValue(int port) {
  return static_cast<int16_t>(htons(static_cast<uint16_t>(port)));
}

// A resolver that knows only what the test tells it, and counts questions.
struct FakeResolver {
  // An empty host_name makes HostName fail, which is how a death test reaches the "cannot get my
  // hostname" exit.
  std::string host_name = "testhost";
  // Forward answers by exact name. A name mapped to an empty vector fails just as a missing one
  // does.
  std::map<std::string, std::vector<uint32_t>> names;
  // Reverse answers keyed by the address in network order, as Ip returns it.
  std::map<uint32_t, zaric::HostLookup> reverse;
  // Counts every ByName call, hit or miss, so a test can see whether a lookup reached the resolver
  // at all.
  int by_name_calls = 0;

  // The function-local static is the one resolver shared by all tests and by the static callbacks,
  // which get no object to work on.
  static FakeResolver &Get() {
    static FakeResolver r;
    return r;
  }
  static bool HostName(std::string *out) {
    if (Get().host_name.empty()) {
      return false;
    }
    *out = Get().host_name;
    return true;
  }
  static bool ByName(const char *name, zaric::HostLookup *out) {
    FakeResolver &r = Get();
    r.by_name_calls++;
    auto it = r.names.find(name);
    if (it == r.names.end() || it->second.empty()) {
      return false;
    }
    out->name = name;
    out->aliases.clear();
    out->addrs = it->second;
    return true;
  }
  // Copies the whole stored answer, aliases included, which the reverse-lookup test needs.
  static bool ByAddr(uint32_t addr, zaric::HostLookup *out) {
    auto it = Get().reverse.find(addr);
    if (it == Get().reverse.end()) {
      return false;
    }
    *out = it->second;
    return true;
  }
};

const zaric::ResolverOps kFake = {FakeResolver::HostName, FakeResolver::ByName,
                                  FakeResolver::ByAddr};

class ResolvEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string dir = std::string(ZARIC_TEST_FIXTURES) + "/netdb";
    KtRegKey *key = nullptr;
    ASSERT_EQ(kt_reg_open_key(kTcpipKey, 1, &key), KT_REG_OK);
    ASSERT_EQ(kt_reg_set_value(key, "DataBasePath", KT_REG_SZ, dir.c_str(), dir.size(), 0644),
              KT_REG_OK);
    kt_reg_close(key);
    zaric::set_netmasks_path((dir + "/netmasks").c_str());
    // kFake is a namespace-scope constant, so the pointer handed over stays valid for the whole
    // process.
    zaric::set_resolver(&kFake);
    FakeResolver &r = FakeResolver::Get();
    // The host's name resolves to its formal address twice over, as a
    // hosts file and DNS may both answer.
    r.names["testhost"] = {Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.1")};
    r.names["good.example."] = {Ip("10.0.0.9")};
    r.names["alias-ok.example."] = {Ip("10.0.0.9")};
    r.names["alias-bad.example."] = {Ip("10.9.9.9")};
    r.names["liar.example."] = {Ip("10.7.7.7")};
    r.reverse[Ip("10.0.0.9")] = {
        "good.example", {"alias-ok.example", "alias-bad.example"}, {Ip("10.0.0.9")}};
    r.reverse[Ip("10.0.0.8")] = {"liar.example", {}, {Ip("10.0.0.8")}};
  }
};
// Registering during static initialization puts the environment in place before RUN_ALL_TESTS
// starts any test.
const auto *const kResolvEnv = ::testing::AddGlobalTestEnvironment(new ResolvEnvironment);

TEST(ResolvTest, LocalhostAnswersWhenTheResolverKnowsNothing) {
  FakeResolver &r = FakeResolver::Get();
  // Resetting the counter lets the next lines show that only the first lookup reaches the
  // resolver.
  r.by_name_calls = 0;
  // The resolver has no localhost entry and fails, yet the answer is still the loopback address in
  // network order.
  EXPECT_EQ(kt_gethostaddr("localhost"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(r.by_name_calls, 1);
  // The second answer comes from the name index.
  EXPECT_EQ(kt_gethostaddr("localhost"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(r.by_name_calls, 1);

  // The localhost entry carries the host's own name, testhost, but only the single loopback
  // address and no aliases.
  struct hostent *h = QV_gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "testhost");
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  EXPECT_EQ(h->h_aliases[0], nullptr);
  uint32_t a = 0;
  std::memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(h->h_addr_list[1], nullptr);

  EXPECT_EQ(QV_gethostbyname("nowhere.example"), nullptr);
  EXPECT_EQ(QV_gethostbyname(nullptr), nullptr);
  // The localhost match is case-sensitive: "LOCALHOST" gets no entry.
  EXPECT_EQ(resolver_retrieve_hostent_if_localhost("LOCALHOST"), nullptr);
  EXPECT_EQ(resolver_retrieve_hostent_if_localhost(nullptr), nullptr);
}

TEST(ResolvTest, HostAddressOfNamesAndDottedTexts) {
  struct Row {
    const char *name;
    uint32_t addr;
  };
  // Expected results: an empty name, the all-ones address and an unknown name all give 0, while a
  // known name gives its resolver's first address.
  const Row rows[] = {
      {"", 0},
      {"10.1.2.3", htonl(0x0A010203)},
      {"255.255.255.255", 0},
      {"unknown.example", 0},
      {"testhost", htonl(0x0A000001)},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(kt_gethostaddr(r.name), r.addr);
  }
  EXPECT_EQ(kt_gethostaddr(nullptr), 0u);
}

TEST(ResolvTest, OwnAddressesHoldTheFormalAddressOnce) {
  EXPECT_EQ(kt_ipaddr(), Ip("10.0.0.1"));
  uint32_t addrs[8];
  int n = 8;
  EXPECT_EQ(kt_ipaddrs(addrs, &n, 0, 1), 4);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(addrs[0], Ip("10.0.0.1"));
  EXPECT_EQ(addrs[1], Ip("10.0.0.1"));
  n = 2;  // the count limits what is filled
  // With a last argument of 0 and n at 2, only two entries are filled, and the second is 10.0.0.2.
  EXPECT_EQ(kt_ipaddrs(addrs, &n, 0, 0), 2);
  EXPECT_EQ(addrs[1], Ip("10.0.0.2"));

  int count = 0;
  // The list is terminated by a 0 entry after its count, which mine[3] checks.
  const uint32_t *mine = kt_ismyip(&count);
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(mine[0], Ip("10.0.0.1"));
  EXPECT_EQ(mine[1], Ip("10.0.0.2"));
  EXPECT_EQ(mine[2], Ip("10.0.0.1"));  // only one repetition goes
  EXPECT_EQ(mine[3], 0u);
}

TEST(ResolvDeathTest, UnknownOwnNameEndsTheProcess) {
  // The threadsafe style runs each block in a freshly started copy of the test program, so erasing
  // names or the host name never reaches the parent's resolver.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeResolver::Get().names.erase("testhost");
        kt_ipaddr();
      },
      ::testing::ExitedWithCode(1), "kt_ipaddr: Unable to resolve ipaddr for testhost");
  EXPECT_EXIT(
      {
        FakeResolver::Get().host_name.clear();
        kt_ipaddr();
      },
      ::testing::ExitedWithCode(1), "kt_ipaddr: cannot get my hostname");
  // The block exits with 7 only when every check holds, so any mismatch shows up as exit code 1.
  EXPECT_EXIT(
      {
        // A virtual address stands alone for the host's own addresses.
        setenv("MSP_SOMEIP_ADDR", "10.5.5.5", 1);
        int count = -1;
        const uint32_t *mine = kt_ismyip(&count);
        bool ok = mine != nullptr && count == 1 && mine[0] == Ip("10.5.5.5") && mine[1] == 0;
        std::exit(ok ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(ResolvTest, ReverseLookupIsConfirmedForward) {
  uint32_t good = Ip("10.0.0.9");
  // The address goes in as four raw bytes in network order, the gethostbyaddr calling form.
  struct hostent *h = resolver_gethostbyaddr(reinterpret_cast<const char *>(&good), 4, AF_INET);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "good.example");
  ASSERT_NE(h->h_aliases[0], nullptr);
  EXPECT_STREQ(h->h_aliases[0], "alias-ok.example");
  EXPECT_EQ(h->h_aliases[1], nullptr);  // the alias that points elsewhere is dropped
  // With 1 as its second argument, kt_gethostname_e returns the confirmed name.
  EXPECT_STREQ(kt_gethostname_e(good, 1), "good.example");

  // A name whose forward answer is another address is not believed.
  uint32_t liar = Ip("10.0.0.8");
  EXPECT_EQ(resolver_gethostbyaddr(reinterpret_cast<const char *>(&liar), 4, AF_INET), nullptr);
  // The 16-byte AF_INET6 form of the query finds nothing either.
  EXPECT_EQ(resolver_gethostbyaddr(reinterpret_cast<const char *>(&liar), 16, AF_INET6), nullptr);
  // Without confirmation the hosts table takes the reverse answer as it is.
  EXPECT_STREQ(kt_gethostname(liar), "liar.example");
  const char *table = nullptr;
  // getname maps a value back to a name and reports, through its third argument, the table that
  // answered.
  EXPECT_STREQ(getname(static_cast<int>(liar), "hosts", &table), "liar.example");
  EXPECT_STREQ(table, "hosts");
  // An address without a name is named by its dotted text.
  EXPECT_STREQ(kt_gethostname(Ip("10.3.3.3")), "10.3.3.3");
}

TEST(GetsymTest, ServicesProtocolsAndNetmasks) {
  struct Row {
    const char *name;
    const char *tables;
    const char *table;  // NULL: not found
    int value;
  };
  const Row rows[] = {
      {"http", "services", "services", PortValue(80)},
      {"https", "tcp", "tcp", PortValue(443)},
      {"https", "services", "services", -17663},  // 443 in network order, signed
      {"domain", "udp", "udp", PortValue(53)},
      {"echo", "udp", nullptr, 0},  // a tcp-only service
      {"sameudp", "tcp_novw", nullptr, 0},
      {"sametcp", "tcp_novw", "tcp_novw", PortValue(4000)},
      {"tcp", "proto", "proto", 6},
      {"udp", "rpc,proto", "proto", 17},
      {"10.0.0.0", "netmasks", "netmasks", static_cast<int>(htonl(0xFF000000))},
      {"172.16.0.0", "netmasks", "netmasks", static_cast<int>(htonl(0xFFFF0000))},
      {"192.168.1.0", "netmasks", "netmasks", static_cast<int>(htonl(0xFFFFFF00))},
      {"192.168.2.0", "netmasks", nullptr, 0},  // its mask is not a number
      {"http", "", nullptr, 0},                 // an empty list holds no table
      {"http", "networks", nullptr, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " in " + r.tables);
    // The preset 12345 is never checked on a miss; only the returned table name is.
    int value = 12345;
    // The second argument is a comma-separated list of tables; the answer names the table that
    // held the name and writes its value.
    const char *table = getsym(r.name, r.tables, &value);
    if (r.table == nullptr) {
      EXPECT_EQ(table, nullptr);
      continue;
    }
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table, r.table);
    EXPECT_EQ(value, r.value);
  }
  // NULL asks every table in order; "proto" comes before "services".
  int value = 0;
  EXPECT_STREQ(getsym("tcp", nullptr, &value), "proto");
  const char *table = nullptr;
  // getname with the network-order port finds https in the tcp table.
  EXPECT_STREQ(getname(PortValue(443), "tcp", &table), "https");
  EXPECT_STREQ(table, "tcp");
  // Two services of one port: the later entry answers for the number.
  EXPECT_STREQ(getname(PortValue(4000), "services", nullptr), "sameudp");
  // In the netmasks table the lookup runs from the mask back to its network.
  EXPECT_STREQ(getname(static_cast<int>(htonl(0xFFFF0000)), "netmasks", nullptr), "172.16.0.0");
}

TEST(GetsymTest, SymAddKeepsOneSymbolPerTriple) {
  KtSymbol *a = sym_add("custom", "alpha", 1, 0);
  ASSERT_NE(a, nullptr);
  // Table names compare without regard to case, so CUSTOM and custom give back the same symbol.
  EXPECT_EQ(sym_add("CUSTOM", "alpha", 1, 0), sym_add("custom", "alpha", 1, 0));
  // A second value for the name goes in front of the name's chain.
  ASSERT_NE(sym_add("custom", "alpha", 2, 0), nullptr);
  int value = 0;
  EXPECT_STREQ(getsym("alpha", "custom", &value), "custom");
  EXPECT_EQ(value, 2);
  // Re-adding the older triple moves it back to the front.
  sym_add("custom", "alpha", 1, 0);
  EXPECT_STREQ(getsym("alpha", "custom", &value), "custom");
  EXPECT_EQ(value, 1);
  // No overwrite keeps the number's first name.
  sym_add("custom", "beta", 3, 0);
  // A last argument of 1 leaves number 3 with its existing symbol and returns that symbol, named
  // beta.
  KtSymbol *kept = sym_add("custom", "gamma", 3, 1);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept->name, "beta");
  EXPECT_STREQ(getname(3, "custom", nullptr), "beta");
  // With 0, the new name takes the number over.
  sym_add("custom", "delta", 3, 0);
  EXPECT_STREQ(getname(3, "custom", nullptr), "delta");
  // A caller's table name is kept, not borrowed.
  std::string temp = "scratch";
  sym_add(temp.c_str(), "epsilon", 5, 0);
  temp = "overwritten";
  EXPECT_STREQ(getsym("epsilon", "scratch", &value), "scratch");
}

TEST(GetsymTest, NetmasksLineReader) {
  const std::string text =
      "10 255.0.0.0\n"
      "\n"
      "172.16.0.0\t255.255.0.0 # comment\n"
      "bad 255.0.0.0\n"
      "1.2.3.0 x\n"
      "1.2.3.0\n"
      "   \n"
      "0 0\n";
  // Cursor reads text's buffer by pointer and length, so text must outlive it.
  zaric::Cursor in(text.data(), text.size());
  zaric::NetmaskEntry e;
  // Each call yields one entry and skips blank lines, comments and lines whose network or mask
  // does not parse; the bare "10" reads as the network 10.0.0.0.
  ASSERT_TRUE(zaric::netmasks_next(&in, &e));
  EXPECT_EQ(e.network, Ip("10.0.0.0"));
  EXPECT_EQ(e.mask, Ip("255.0.0.0"));
  ASSERT_TRUE(zaric::netmasks_next(&in, &e));
  EXPECT_EQ(e.network, Ip("172.16.0.0"));
  EXPECT_EQ(e.mask, Ip("255.255.0.0"));
  ASSERT_TRUE(zaric::netmasks_next(&in, &e));
  EXPECT_EQ(e.network, 0u);  // 0 stays 0
  EXPECT_EQ(e.mask, 0u);
  // After "0 0" only the end of the input remains, so the reader reports false.
  EXPECT_FALSE(zaric::netmasks_next(&in, &e));
}

}  // namespace
