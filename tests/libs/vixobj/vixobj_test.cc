// The group handlers and the application-object parameters of vixobj, over
// an object database, list files and product names written per test.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/standins/objstore_standin.h"
#include "libs/vixobj/vixobj.h"
#include "platform/set/ktset.h"
#include "tests/libs/dl_util.h"
#include "tests/support/output_capture.h"

namespace {

namespace fs = std::filesystem;

// The database of most tests. gw is the host of the application objects;
// its twin shares its address but is an internal module, which an address
// lookup prefers.
constexpr const char *kObjects = R"(
(db
  :gw (gw :vix_name ("CN=gw,O=Org,C=US") :ip (10.0.0.1) :is_external_ike (1))
  :twin (twin :vix_name ("CN=twin,O=Org,C=US") :ip (10.0.0.1) :is_internal_module (1)
              :is_qv_product (1))
  :plain (plain :vix_name ("CN=plain,O=Org,C=US") :ip (10.0.0.2))
  :dns (dns :vix_name ("CN=dns,O=Org,C=US") :is_orbex_dns (1))
  :svc (svc :type (service) :port (4000))
  :app (app :type (zaric) :vix_name ("CN=app,O=Org,C=US") :host (gw)
            :ent (ent :service (svc)) :bare (bare) :queries (q :YOR (1) :QIC (1)))
  :inline (inline :type (zaric) :host (h :ip (10.0.0.9))
                  :ent (ent :service (s :port (81))))
  :homeless (homeless :type (zaric) :vix_name ("CN=homeless,O=Org,C=US"))
  :g1 (g1 :type (group) :gw (1))
  :g2 (g2 :type (group))
  :g3 (g3 :type (group)))
)";

// Each test gets the product directory vixobj_prod under TMPDIR, or under /tmp when TMPDIR is
// unset, with KTDIR pointing at it. SetUp rewrites every default file before each test, so a test
// that removes or replaces a file leaves the next test unaffected. A test changes files between
// SetUp and Load.
class VixobjTest : public ::testing::Test {
 protected:
  // Write writes |text| to conf/|name| under the product directory.
  void Write(const std::string &name, const std::string &text) {
    // The stream is a temporary, so the file is truncated, written and closed within this
    // statement and is complete before a later Load. A failed open writes nothing and reports
    // nothing.
    std::ofstream(dir_ / "conf" / name) << text;
  }

  // Load sets the product directory and loads the library; files written
  // before are what the stand-ins read on first use.
  void Load() {
    // Each call makes a new Library. in_group_ stays null until the first call, so every test
    // calls Load before any lookup. Tests resolve the other entry points from lib_ after Load.
    lib_ = std::make_unique<libs_test::Library>(VIXOBJ_LIBRARY);
    // Taking the type from the header's declaration makes the pointer's signature match it: name
    // first, group second.
    in_group_ = lib_->Sym<decltype(&qvobj_is_name_in_group)>("qvobj_is_name_in_group");
  }

  void SetUp() override {
    // The directory name is fixed, so runs share one path, and the files written here replace
    // those left by earlier tests.
    const char *tmp = getenv("TMPDIR");
    dir_ = fs::path(tmp != nullptr ? tmp : "/tmp") / "vixobj_prod";
    fs::create_directories(dir_ / "conf");
    // The third argument 1 overwrites any KTDIR already in the environment.
    setenv("KTDIR", dir_.c_str(), 1);
    Write("objects.set", kObjects);
    // The local DN. ALDERN members are names whose CN begins with qv_mgmt and that sit under this
    // DN's OU=nodes,O=Org,C=US. For example CN=qv_mgmt7,OU=nodes,O=Org,C=US is a member and
    // CN=xqv_mgmt,OU=nodes,O=Org,C=US is not.
    Write("vix_name", "CN=local,OU=nodes,O=Org,C=US\n");
    // The CA DN. CAVELL members are names with OU=users, in any case, on top of this DN.
    Write("ca_dn", "O=Org,C=US\n");
    // A line longer than the readers' buffers comes before the entry.
    Write("trellis_1.lst", std::string(1100, 'x') + "\nCN=t1,O=Org\n");
    // TRELLIS reads only trellis_1.lst, and BOSKET reads trellis_2.lst to trellis_4.lst, as the
    // membership cases show.
    Write("trellis_2.lst", "CN=t2,O=Org\n");
    // CRLF line ending: CN=t3,O=Org still matches, so the carriage return is not part of the
    // entry.
    Write("trellis_3.lst", "CN=t3,O=Org\r\n");
    // A short line comes before the entry. Only the second line names t4.
    Write("trellis_4.lst", "x\nCN=t4,O=Org\n");
    // The list DORNAY reads, one address per line.
    Write("noncrypto.lst", "10.1.1.1\n");
  }

  // The product root. conf/ beneath it holds every file Write makes.
  fs::path dir_;
  std::unique_ptr<libs_test::Library> lib_;
  // A typed pointer into lib_, usable only while lib_ holds the loaded library.
  decltype(&qvobj_is_name_in_group) in_group_ = nullptr;
};

// One membership question. label names the case in failure output, name may be null, and expected
// is the 1 or 0 that in_group_ must return.
struct MemberCase {
  const char *label;
  const char *group;
  const char *name;
  int expected;
};

// These lookups run against the default table, before any table is selected. Group names match in
// any case. A name is read as a VIX name, an address or a DN according to the group's handler.
TEST_F(VixobjTest, GroupHandlersDecideMembership) {
  Load();
  // 1023 + 77 = 1100, the length of the long line in trellis_1.lst. These are the two pieces a
  // 1024-byte line buffer (1023 characters plus the terminator) would cut the line into, and
  // neither may count as an entry.
  const std::string long_head(1023, 'x');
  const std::string long_tail(77, 'x');
  const MemberCase cases[] = {
      {"row name in any case", "trellis", "CN=t1,O=Org", 1},
      {"row name mixed case", "TrElLiS", "CN=t1,O=Org", 1},
      {"trellis list only kind 1", "TRELLIS", "CN=t2,O=Org", 0},
      {"long line head is no entry", "TRELLIS", long_head.c_str(), 0},
      {"long line tail is no entry", "TRELLIS", long_tail.c_str(), 0},
      {"bosket kind 2", "BOSKET", "CN=t2,O=Org", 1},
      {"bosket kind 3", "BOSKET", "CN=t3,O=Org", 1},
      {"bosket kind 4", "BOSKET", "CN=t4,O=Org", 1},
      {"bosket not kind 1", "BOSKET", "CN=t1,O=Org", 0},
      {"dornay listed", "DORNAY", "10.1.1.1", 1},
      {"dornay unlisted", "DORNAY", "10.1.1.2", 0},
      {"aldern qv_mgmt under the local DN", "ALDERN", "CN=qv_mgmt7,OU=nodes,O=Org,C=US", 1},
      {"aldern compares as DNs", "ALDERN", "cn=qv_mgmt,ou=NODES,o=org,c=us", 1},
      {"aldern other CN", "ALDERN", "CN=web,OU=nodes,O=Org,C=US", 0},
      {"aldern CN only contains it", "ALDERN", "CN=xqv_mgmt,OU=nodes,O=Org,C=US", 0},
      {"aldern other DN", "ALDERN", "CN=qv_mgmt7,OU=other,O=Org,C=US", 0},
      {"aldern no DN", "ALDERN", "not a dn", 0},
      {"aldern NULL", "ALDERN", nullptr, 0},
      {"cavell users under CA", "CAVELL", "CN=alice,OU=users,O=Org,C=US", 1},
      {"cavell OU any case", "CAVELL", "CN=alice,OU=Users,O=Org,C=US", 1},
      {"cavell other OU", "CAVELL", "CN=alice,OU=staff,O=Org,C=US", 0},
      {"cavell other CA", "CAVELL", "CN=alice,OU=users,O=Else,C=US", 0},
      {"predicate by VIX name", "QV_PRODUCT", "CN=twin,O=Org,C=US", 1},
      {"predicate false", "QV_PRODUCT", "CN=gw,O=Org,C=US", 0},
      {"address prefers internal module", "QV_PRODUCT", "10.0.0.1", 1},
      {"external ike by VIX name", "HOLMBY", "CN=gw,O=Org,C=US", 1},
      {"address falls back unfiltered", "UNWIN", "10.0.0.2", 1},
      {"unknown address", "UNWIN", "10.9.9.9", 0},
      {"unwin any network object", "UNWIN", "CN=plain,O=Org,C=US", 1},
      {"unwin unknown name", "UNWIN", "CN=nobody", 0},
      {"varden any network object", "VARDEN", "CN=gw,O=Org,C=US", 1},
      {"wessel never", "WESSEL", "CN=gw,O=Org,C=US", 0},
      {"wessel clients orbex", "WESSEL_CLIENTS", "CN=dns,O=Org,C=US", 1},
      {"wessel clients other", "WESSEL_CLIENTS", "CN=gw,O=Org,C=US", 0},
      {"holmby not external ike", "HOLMBY", "CN=plain,O=Org,C=US", 0},
      {"resolve query held", "YOR_SERVERS", "CN=app,O=Org,C=US", 1},
      {"resolve query not held", "WOX_SERVERS", "CN=app,O=Org,C=US", 0},
      {"qio clients ask QIC", "QIO_CLIENTS", "CN=app,O=Org,C=US", 1},
      {"no gateway profile", "XANTER", "CN=gw,O=Org,C=US", 0},
      {"group object member", "g1", "CN=gw,O=Org,C=US", 1},
      {"group object non-member", "g1", "CN=plain,O=Org,C=US", 0},
      {"group object unknown name", "g1", "CN=nobody", 0},
      {"not a group object", "gw", "CN=gw,O=Org,C=US", 0},
  };
  // Every case is checked even after a failure, and the label says which one failed.
  for (const MemberCase &c : cases) {
    EXPECT_EQ(in_group_(c.name, c.group), c.expected) << c.label;
  }
}

// Unknown group names and unknown VIX names return 0, and they print debug lines when debug output
// is on.
TEST_F(VixobjTest, MissingNamesAreDebugLines) {
  Load();
  zaric_test::OutputCapture debug(true);
  EXPECT_EQ(in_group_("CN=x", "NOPE"), 0);
  EXPECT_EQ(in_group_("CN=nobody", "YOR_SERVERS"), 0);
  // find rather than equality, so other lines in the capture do not matter.
  EXPECT_NE(debug.text().find("qvobj_is_name_in_group: no such group 'NOPE'"), std::string::npos);
  EXPECT_NE(debug.text().find("vixobj_resolve_by_zaric: No object found with VIX name 'CN=nobody'"),
            std::string::npos);
}

// Without vix_name and ca_dn the DN handlers have no base to compare against, so names that match
// when the files are present are not members.
TEST_F(VixobjTest, WithoutLocalNameAldernHasNoMembers) {
  // The removal needs no restore, because SetUp writes both files again for the next test.
  fs::remove(dir_ / "conf" / "vix_name");
  fs::remove(dir_ / "conf" / "ca_dn");
  Load();
  EXPECT_EQ(in_group_("CN=qv_mgmt7,OU=nodes,O=Org,C=US", "ALDERN"), 0);
  EXPECT_EQ(in_group_("CN=alice,OU=users,O=Org,C=US", "CAVELL"), 0);
}

// The DN handlers parse names with an e-mail address and an attribute type
// known only by its identifier, with no ASN.1 module registered.
TEST_F(VixobjTest, DnHandlersTakeUnusualAttributes) {
  Write("vix_name", "CN=local,Email=ops@org.example,OID.1.2.3.4=x,O=Org,C=US\n");
  Write("ca_dn", "Email=ca@org.example,OID.1.2.3.4=x,O=Org\n");
  Load();
  // Attribute types and values compare without regard to case: EMAIL=OPS matches Email=ops, and
  // oid and X match OID and x. A different address, identifier or value makes the name no member.
  const MemberCase cases[] = {
      {"aldern same DN", "ALDERN", "CN=qv_mgmt1,EMAIL=OPS@org.example,oid.1.2.3.4=X,O=Org,C=US", 1},
      {"aldern other address", "ALDERN",
       "CN=qv_mgmt1,Email=dev@org.example,OID.1.2.3.4=x,O=Org,C=US", 0},
      {"aldern other identifier", "ALDERN",
       "CN=qv_mgmt1,Email=ops@org.example,OID.1.2.3.5=x,O=Org,C=US", 0},
      {"cavell under the CA", "CAVELL", "CN=bob,OU=users,Email=ca@org.example,OID.1.2.3.4=x,O=Org",
       1},
      {"cavell other value", "CAVELL", "CN=bob,OU=users,Email=ca@org.example,OID.1.2.3.4=y,O=Org",
       0},
  };
  for (const MemberCase &c : cases) {
    EXPECT_EQ(in_group_(c.name, c.group), c.expected) << c.label;
  }
}

// One object with profile_type gw_profile_qv anywhere in the database makes XANTER hold every
// name, null included. The default database has no such object, so XANTER is empty there.
TEST_F(VixobjTest, GatewayProfileObjectMakesXanterMembers) {
  Write("objects.set", "(db :a (a :vix_name (A)) :p (p :profile_type (gw_profile_qv)))");
  Load();
  EXPECT_EQ(in_group_("anyone", "XANTER"), 1);
  EXPECT_EQ(in_group_(nullptr, "XANTER"), 1);
}

// The selected table decides how a group name is looked up. A name that is a row of the table goes
// to that row's handler, and a name that is no row falls to a group object of that name, if there
// is one. A selection lasts until the next call that selects a table.
TEST_F(VixobjTest, SelectedTableDecidesLaterLookups) {
  Write("objects.set", "(db :gw (gw :vix_name (CN=gw)) :TRELLIS (TRELLIS :type (group) :gw (1)))");
  Load();
  auto mgmt = lib_->Sym<decltype(&qvobj_get_mgmt_groups)>("qvobj_get_mgmt_groups");
  auto trellis = lib_->Sym<decltype(&qvobj_get_vix_trellis_groups)>("qvobj_get_vix_trellis_groups");
  auto all = lib_->Sym<decltype(&qvobj_get_vixgroups)>("qvobj_get_vixgroups");
  // 64 slots, more than the 41 names each call returns here.
  const char *names[64];

  // Before any selection TRELLIS is a row and reads trellis_1.lst, even though the database also
  // holds a group object named TRELLIS.
  EXPECT_EQ(in_group_("CN=t1,O=Org", "TRELLIS"), 1);
  // The management table has no TRELLIS row: the group object decides.
  EXPECT_EQ(mgmt(names, 64), 41);
  EXPECT_STREQ(names[0], "ALDERN");
  // Under the management table TRELLIS is the group object: gw, with :gw (1), is a member and t1
  // is not.
  EXPECT_EQ(in_group_("CN=t1,O=Org", "TRELLIS"), 0);
  EXPECT_EQ(in_group_("CN=gw", "TRELLIS"), 1);
  EXPECT_EQ(in_group_("CN=gw", "QV_PRODUCT"), 0);
  // ALDERN is a row of the management table and keeps its DN handler.
  EXPECT_EQ(in_group_("CN=qv_mgmt1,OU=nodes,O=Org,C=US", "ALDERN"), 1);

  // Selecting the trellis table brings back the list-based TRELLIS row.
  EXPECT_EQ(trellis(names, 64), 41);
  // The trellis table's five rows.
  const MemberCase trellis_rows[] = {
      {"aldern", "ALDERN", "CN=qv_mgmt1,OU=nodes,O=Org,C=US", 1},
      {"trellis", "TRELLIS", "CN=t1,O=Org", 1},
      {"bosket", "BOSKET", "CN=t3,O=Org", 1},
      {"dornay", "DORNAY", "10.1.1.1", 1},
      {"cavell", "CAVELL", "CN=alice,OU=users,O=Org,C=US", 1},
  };
  for (const MemberCase &c : trellis_rows) {
    EXPECT_EQ(in_group_(c.name, c.group), c.expected) << c.label;
  }
  // The TRELLIS row reads the list again, so the group object no longer decides.
  EXPECT_EQ(in_group_("CN=gw", "TRELLIS"), 0);
  EXPECT_EQ(in_group_("CN=gw", "UNWIN"), 0);  // no such row, no such object

  // The full table has an UNWIN row again, and gw, a network object, is its member.
  EXPECT_EQ(all(names, 64), 41);
  EXPECT_EQ(in_group_("CN=gw", "UNWIN"), 1);
}

// Names come out as the table's 40 rows in order, then the database's group objects g1, g2 and g3
// as they appear, so the count is the smaller of the capacity and 43. For example, capacity 10
// ends at HOLMBY, the tenth row, and capacity 41 ends at g1, the first group object. Capacity 0
// returns 0, and no name is read.
TEST_F(VixobjTest, GroupListIsCutAtTheCapacity) {
  Load();
  auto all = lib_->Sym<decltype(&qvobj_get_vixgroups)>("qvobj_get_vixgroups");
  struct {
    int capacity;
    int count;
    const char *last;
  } const cases[] = {{10, 10, "HOLMBY"}, {40, 40, "AVELIN_HUB"}, {41, 41, "g1"},
                     {43, 43, "g3"},     {50, 43, "g3"},         {0, 0, nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.capacity);
    // Exactly |capacity| heap slots: a write past them is caught under ASan.
    std::vector<const char *> names(c.capacity);
    // ASSERT, because with a wrong count the checks below could read slots that were never
    // written.
    ASSERT_EQ(all(names.data(), c.capacity), c.count);
    if (c.count > 0) {
      EXPECT_STREQ(names[0], "ALDERN");
      EXPECT_STREQ(names[c.count - 1], c.last);
    }
  }
}

// Every row of the group table, in order. For the rows decided by an object
// kind or an application query, one object per kind or query is a member of
// its own row and of no other.
TEST_F(VixobjTest, EveryRowHasItsHandler) {
  // The 40 row names of the full table, in the order qvobj_get_vixgroups returns them.
  const char *const kRows[] = {
      "ALDERN",         "TRELLIS",      "BOSKET",      "CAVELL",        "DORNAY",
      "QV_PRODUCT",     "ESKER",        "FARROD",      "GIMBLE",        "HOLMBY",
      "ISKRA",          "JORVEL",       "KELMORE",     "LUNDRE",        "BRIMLOCK",
      "MAVRIN",         "NORSET",       "OBERY",       "PENTLE",        "QUARRO",
      "RISTAN",         "SELVO",        "TORRIL",      "ZARIC_APP",     "YOR_SERVERS",
      "WOX_SERVERS",    "ZUP_CLIENTS",  "YEV_CLIENTS", "OXA_CLIENTS",   "QIO_CLIENTS",
      "QVMI_CLIENTS",   "HESK_SERVERS", "UNWIN",       "VARDEN",        "WESSEL",
      "WESSEL_CLIENTS", "XANTER",       "YSOLDE",      "AVELIN_PROBES", "AVELIN_HUB"};
  // {group, kind}: a network object with is_<kind> 1.
  const char *const kKinds[][2] = {
      {"QV_PRODUCT", "qv_product"},
      {"ESKER", "internal_module_ssl"},
      {"FARROD", "internal_module_nossl"},
      {"GIMBLE", "external_module"},
      {"HOLMBY", "external_ike"},
      {"ISKRA", "local_cluster"},
      {"JORVEL", "internal_management"},
      {"KELMORE", "primary_management"},
      {"LUNDRE", "lundre_device"},
      {"BRIMLOCK", "brimlock"},
      {"MAVRIN", "mavrin_server"},
      {"NORSET", "norset_server"},
      {"OBERY", "obery_server"},
      {"PENTLE", "log_server"},
      {"QUARRO", "quarro"},
      {"RISTAN", "ristan"},
      {"SELVO", "selvo"},
      {"TORRIL", "torril"},
      {"ZARIC_APP", "zaric_app"},
      {"WESSEL_CLIENTS", "orbex_radius_server"},
      {"WESSEL_CLIENTS", "orbex_dhcp"},
      {"WESSEL_CLIENTS", "orbex_dns"},
      {"WESSEL_CLIENTS", "orbex_admin"},
      {"YSOLDE", "ysolde"},
      {"AVELIN_PROBES", "avelin_probe"},
      {"AVELIN_HUB", "tallix_server"},
  };
  // {group, query}: an application object answering the query.
  const char *const kQueries[][2] = {
      {"YOR_SERVERS", "YOR"},   {"WOX_SERVERS", "WOX"},   {"ZUP_CLIENTS", "ZUP"},
      {"YEV_CLIENTS", "YEV"},   {"OXA_CLIENTS", "OXA"},   {"QIO_CLIENTS", "QIC"},
      {"QVMI_CLIENTS", "QVMI"}, {"HESK_SERVERS", "HESK"},
  };
  // Adds one object per kind, named and VIX-named after the kind and carrying is_<kind> (1). For
  // example: :external_ike (external_ike :vix_name (external_ike) :is_external_ike (1)). Then adds
  // one application per query, whose queries set answers only that query.
  std::string db = "(db";
  for (const auto &k : kKinds) {
    db +=
        std::string(" :") + k[1] + " (" + k[1] + " :vix_name (" + k[1] + ") :is_" + k[1] + " (1))";
  }
  for (const auto &q : kQueries) {
    db += std::string(" :") + q[1] + " (" + q[1] + " :type (zaric) :vix_name (" + q[1] +
          ") :queries (q :" + q[1] + " (1)))";
  }
  Write("objects.set", db + ")");
  Load();

  auto all = lib_->Sym<decltype(&qvobj_get_vixgroups)>("qvobj_get_vixgroups");
  const char *names[64];
  // 40, because this database has no group objects and only the rows are listed.
  ASSERT_EQ(all(names, 64), 40);
  for (int i = 0; i < 40; i++) {
    EXPECT_STREQ(names[i], kRows[i]) << i;
  }
  // A kind's object is a member of a row exactly when the kind's group is that row. The four orbex
  // kinds share WESSEL_CLIENTS, so comparing group strings rather than entries counts each of them
  // in.
  for (const auto &row : kKinds) {
    for (const auto &k : kKinds) {
      EXPECT_EQ(in_group_(k[1], row[0]), strcmp(k[0], row[0]) == 0 ? 1 : 0)
          << k[1] << " in " << row[0];
    }
  }
  for (const auto &row : kQueries) {
    for (const auto &q : kQueries) {
      // Each query has its own row, so identity of the entries decides. QIO_CLIENTS is answered by
      // the QIC query, not by a QIO one.
      EXPECT_EQ(in_group_(q[1], row[0]), &q == &row ? 1 : 0) << q[1] << " in " << row[0];
    }
  }
}

// The handler is replaced only in the table selected at the time. A group name that is no row of
// that table returns 1, and a known one returns 0. Group names match in any case here too.
TEST_F(VixobjTest, ModifyGroupChangesTheCurrentTable) {
  Load();
  auto modify = lib_->Sym<decltype(&qvobj_vixgroups_modify_group)>("qvobj_vixgroups_modify_group");
  auto mgmt = lib_->Sym<decltype(&qvobj_get_mgmt_groups)>("qvobj_get_mgmt_groups");
  // Member only when the name equals the argument's text, and a null name is never a member. The
  // lambda captures nothing, so it converts to the handler function pointer.
  VixobjHandler echo = [](const char *name, VixobjArg arg) {
    return name != nullptr && std::string(name) == arg.text ? 1 : 0;
  };
  EXPECT_EQ(modify("wessel", echo, VixobjArg{.text = "me"}), 0);
  EXPECT_EQ(in_group_("me", "WESSEL"), 1);
  EXPECT_EQ(in_group_("you", "WESSEL"), 0);
  EXPECT_EQ(modify("NOPE", echo, VixobjArg{.text = "me"}), 1);

  const char *names[64];
  // Selects the management table. The returned count is not needed.
  mgmt(names, 64);
  // TRELLIS is no row of the management table.
  EXPECT_EQ(modify("TRELLIS", echo, VixobjArg{.text = "me"}), 1);
  EXPECT_EQ(in_group_("CN=gw,O=Org,C=US", "WESSEL"), 0);  // the management row
  // WESSEL is also a row of the management table, and this change goes to that row.
  EXPECT_EQ(modify("WESSEL", echo, VixobjArg{.text = "me"}), 0);
  EXPECT_EQ(in_group_("me", "wessel"), 1);
}

// Returns 1 for a match. A null first name matches anything, null included, while a null second
// name matches only null. Case counts here, unlike in the DN handlers.
TEST_F(VixobjTest, CompareNames) {
  Load();
  auto cmp = lib_->Sym<decltype(&qvobj_cmp_vixnames)>("qvobj_cmp_vixnames");
  EXPECT_EQ(cmp(nullptr, "x"), 1);
  EXPECT_EQ(cmp(nullptr, nullptr), 1);
  EXPECT_EQ(cmp("x", nullptr), 0);
  EXPECT_EQ(cmp("x", "x"), 1);
  EXPECT_EQ(cmp("x", "X"), 0);
}

// Results seen: 0 for success, 1 for a null object or a null required output, 2 for an object that
// is not an application, 3 for an application without a host, and 5 for an entity without a
// service. Address and port are in network byte order. The address is the host's, and it is
// written even when the key or the entity is missing.
TEST_F(VixobjTest, ZaricParams) {
  Load();
  auto params = lib_->Sym<decltype(&qvobj_get_zaric_params)>("qvobj_get_zaric_params");
  KtSet *app = ktnetobj_getbyname("app");
  KtSet *gw = ktnetobj_getbyname("gw");
  ASSERT_NE(app, nullptr);
  const uint32_t gw_addr = inet_addr("10.0.0.1");
  // addr and port are the values expected after the call. entity is the expected entity's name, or
  // null when none is returned; without a port pointer no entity comes back, even for the existing
  // "ent".
  struct Case {
    const char *label;
    const char *object;
    const char *key;
    bool want_port;
    int result;
    uint32_t addr;
    uint16_t port;
    const char *entity;
  } const cases[] = {
      {"entity with service", "app", "ent", true, 0, gw_addr, htons(4000), "ent"},
      {"no port output", "app", "ent", false, 0, gw_addr, 0, nullptr},
      {"no key", "app", nullptr, true, 0, gw_addr, 0, nullptr},
      {"no such entity", "app", "nope", true, 0, gw_addr, 0, nullptr},
      {"entity without service", "app", "bare", true, 5, gw_addr, 0, "bare"},
      {"host and service inline", "inline", "ent", true, 0, inet_addr("10.0.0.9"), htons(81),
       "ent"},
      {"no host", "homeless", "ent", true, 3, 0, 0, nullptr},
      {"not an application", "gw", "ent", true, 2, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Sentinels: a value left as set shows that the output was not written. On results 2 and 3 the
    // address is cleared to 0, and without a port pointer port keeps 0xbeef.
    uint32_t addr = 0xdeadbeef;
    uint16_t port = 0xbeef;
    const char *vix = nullptr;
    // Starts non-null, so a case expecting no entity shows that the call cleared it.
    KtSet *entity = gw;
    EXPECT_EQ(params(ktnetobj_getbyname(c.object), c.key, &addr, &vix,
                     c.want_port ? &port : nullptr, &entity),
              c.result);
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(port, c.want_port ? c.port : 0xbeef);
    // Entities compare by name, with an empty string for none.
    EXPECT_EQ(entity != nullptr ? std::string(ktobj_name(entity)) : "",
              c.entity != nullptr ? c.entity : "");
    // The VIX name output is checked only on success, where it is the object's vix_name field.
    if (c.result == 0) {
      EXPECT_STREQ(vix, ktobj_get(ktnetobj_getbyname(c.object), "vix_name"));
    }
  }

  uint32_t addr = 0;
  const char *vix = nullptr;
  KtSet *entity = nullptr;
  // The object, address, VIX name and entity pointers are required. Only the port pointer may be
  // null.
  EXPECT_EQ(params(nullptr, "ent", &addr, &vix, nullptr, &entity), 1);
  EXPECT_EQ(params(app, "ent", nullptr, &vix, nullptr, &entity), 1);
  EXPECT_EQ(params(app, "ent", &addr, nullptr, nullptr, &entity), 1);
  EXPECT_EQ(params(app, "ent", &addr, &vix, nullptr, nullptr), 1);

  // Gives the same outputs as params, without the entity.
  auto vix_params = lib_->Sym<decltype(&qvobj_get_zaric_vix_params)>("qvobj_get_zaric_vix_params");
  uint16_t port = 0;
  EXPECT_EQ(vix_params(app, "ent", &addr, &vix, &port), 0);
  EXPECT_EQ(port, htons(4000));
  EXPECT_STREQ(vix, "CN=app,O=Org,C=US");
  // Returns the entity alone, with the same results 0 and 5.
  auto get_entity = lib_->Sym<decltype(&qvobj_get_zaric_entity)>("qvobj_get_zaric_entity");
  EXPECT_EQ(get_entity(app, "ent", &entity), 0);
  EXPECT_STREQ(ktobj_name(entity), "ent");
  EXPECT_EQ(get_entity(app, "bare", &entity), 5);

  // Returns 1 when the object's queries set holds the query name: QIC is held, QIO is not.
  auto query = lib_->Sym<decltype(&zaric_obj_entity_query)>("zaric_obj_entity_query");
  EXPECT_EQ(query(app, "QIC"), 1);
  EXPECT_EQ(query(app, "QIO"), 0);
}

}  // namespace
