// ktGN and ktGNs: kinds from decoded names, copies, equality, text and the
// printed lines; list growth, lookups and printing.
#include "pki/names/gn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/buf/qv_buf.h"
#include "pki/names/dn.h"
#include "platform/containers/kt_stream.h"
#include "tests/pki/names/names_test_util.h"

namespace {

using asn_test::Captured;
using asn_test::DebugCapture;
using asn_test::DecodeHex;
using asn_test::OidTlv;
using asn_test::Tlv;
using names_test::NameDer;
using names_test::TextHex;

using GnTest = names_test::NamesTest;

// The other-name type that ktGN accepts; the Accessors test shows a name decoded with it reporting
// id_ms_userPrincipalName as its OID.
const std::string kUpn = "1.3.6.1.4.1.311.20.2.3";

// An otherName is context tag [0], constructed, holding the type OID and the value inside an
// explicit [0].
std::string OtherName(const std::string &oid, const std::string &value) {
  return Tlv(0xA0, OidTlv(oid) + Tlv(0xA0, value));
}

// A directoryName is an explicit [4] around a two-RDN Name. NameDer takes the root first, so O is
// encoded first while the text form reads "CN=a,O=Org".
std::string DirectoryName(const char *cn, const char *o) {
  return Tlv(0xA4, NameDer({{{"2.5.4.10", names_test::kPrintable, TextHex(o)}},
                            {{"2.5.4.3", names_test::kPrintable, TextHex(cn)}}}));
}

// Decoded decodes one general name from hex; the test fails when it does not.
std::unique_ptr<ktASN_GeneralName> Decoded(const std::string &hex) {
  auto name = std::make_unique<ktASN_GeneralName>();
  // EXPECT is used rather than ASSERT because the helper returns a value; on failure the test goes
  // on with whatever the decoder left.
  EXPECT_EQ(DecodeHex(*name, hex), 0) << hex;
  return name;
}

std::string TextOf(const ktGN &gn) {
  qvString text;
  gn.Text(&text);
  // A text left unset gives a null c_str, which is read here as the empty string.
  return text.c_str() != nullptr ? text.c_str() : "";
}

std::string Line(const ktGN &gn, int indent) {
  KtStream s;
  gn.PrintToStream(&s, indent);
  return s.data();
}

struct KindRow {
  const char *name;
  std::string hex;
  int type;
  const char *text;
  const char *line;  // printed with indent 1
};

// The rows are built once, on first use, because their hex comes from runtime calls to Tlv and
// TextHex.
const std::vector<KindRow> &KindRows() {
  static const std::vector<KindRow> rows = {
      {"email", Tlv(0x81, TextHex("a@b.c")), ktGN_Email, "a@b.c", "\tEmail: a@b.c\n"},
      {"email cut at a zero octet", Tlv(0x81, "61 00 62"), ktGN_Email, "a", "\tEmail: a\n"},
      {"DNS", Tlv(0x82, TextHex("host.example")), ktGN_DNS, "host.example",
       "\tDNS: host.example\n"},
      {"URI", Tlv(0x86, TextHex("http://x/c.crl")), ktGN_URI, "http://x/c.crl",
       "\tURI: http://x/c.crl\n"},
      {"directory name", DirectoryName("a", "Org"), ktGN_DN, "CN=a,O=Org", "\tDN: CN=a,O=Org\n"},
      {"IPv4", Tlv(0x87, "0A 00 00 FE"), ktGN_IP, "10.0.0.254", "\tIP: 10.0.0.254\n"},
      {"user principal name", OtherName(kUpn, Tlv(0x0C, TextHex("u@d"))), ktGN_OtherName,
       "principalName: u@d", "\tOther Name: principalName: u@d\n"},
      // Forms that are not kept.
      {"IPv6", Tlv(0x87, "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"), ktGN_Error, "",
       "\tError in general name. type = -1\n"},
      {"other name of another type", OtherName("1.2.3.4", Tlv(0x0C, TextHex("u"))), ktGN_Error, "",
       "\tError in general name. type = -1\n"},
      {"registered ID", Tlv(0x88, "2A 03"), ktGN_Error, "", "\tError in general name. type = -1\n"},
  };
  return rows;
}

TEST_F(GnTest, KindsFromDecodedNames) {
  for (const KindRow &row : KindRows()) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ktASN_GeneralName> decoded = Decoded(row.hex);
    ktGN gn(decoded.get());
    EXPECT_EQ(gn.Type(), row.type);
    EXPECT_EQ(TextOf(gn), row.text);
    // Indent 1 is one leading tab. Every kind that is not kept prints the same error line, with
    // type -1.
    EXPECT_EQ(Line(gn, 1), row.line);
    // DN() and OtherNameOID() are non-null only for their own kind.
    EXPECT_EQ(gn.DN() != nullptr, row.type == ktGN_DN);
    EXPECT_EQ(gn.OtherNameOID() != nullptr, row.type == ktGN_OtherName);
    // A copy keeps everything and equals the original, except a name of
    // no kind, which equals nothing.
    ktGN copy(gn);
    EXPECT_EQ(copy.Type(), row.type);
    EXPECT_EQ(TextOf(copy), row.text);
    // == returns 1 or 0. A copy of an error name still compares unequal, so the expected value
    // follows the kind.
    EXPECT_EQ(copy == gn, row.type == ktGN_Error ? 0 : 1);
    EXPECT_EQ(copy.IPv4(), gn.IPv4());
  }
  // The cast picks the constructor that takes a decoded name over the one that takes a ktDN; a
  // null decoded name gives an error name.
  ktGN none(static_cast<const ktASN_GeneralName *>(nullptr));
  EXPECT_EQ(none.Type(), ktGN_Error);
  // A principal name whose value is no UTF8String (the registry decodes
  // only that form, so it is built by hand).
  ktASN_GeneralName ia5;
  // choiceId, the type OID and the value are set directly. Because the value is an IA5String, ktGN
  // reports the name as an error.
  ia5.choiceId = ktGN_OtherName;
  ia5.otherName = new ktASN_AnotherName;
  ia5.otherName->type_id = id_ms_userPrincipalName;
  auto *value = new ktAsnIA5String;
  value->SetCStr("u@d");
  ia5.otherName->value.SetValue(value);
  EXPECT_EQ(ktGN(&ia5).Type(), ktGN_Error);
}

TEST_F(GnTest, Accessors) {
  std::unique_ptr<ktASN_GeneralName> ip = Decoded(Tlv(0x87, "0A 00 00 FE"));
  ktGN gn(ip.get());
  const uint8_t octets[4] = {10, 0, 0, 254};
  uint32_t word = 0;
  // IPv4 returns the four octets in their stored order as one word. Copying the same octets into
  // word makes the check hold on either byte order.
  memcpy(&word, octets, sizeof(word));
  EXPECT_EQ(gn.IPv4(), word);
  EXPECT_EQ(gn.DN(), nullptr);
  EXPECT_EQ(gn.OtherNameOID(), nullptr);

  std::unique_ptr<ktASN_GeneralName> upn = Decoded(OtherName(kUpn, Tlv(0x0C, TextHex("u"))));
  ktGN other(upn.get());
  EXPECT_EQ(other.OtherNameOID(), &id_ms_userPrincipalName);
  // A name that is not an address reports 0.
  EXPECT_EQ(other.IPv4(), 0u);

  ktDN dn("CN=a,O=b");
  ktGN from_dn(&dn);
  EXPECT_EQ(from_dn.Type(), ktGN_DN);
  ASSERT_NE(from_dn.DN(), nullptr);
  // A ktGN made from a ktDN holds its own DN: a different object that compares equal.
  EXPECT_NE(from_dn.DN(), &dn);
  EXPECT_EQ(*from_dn.DN() == dn, 1);
  ktDN invalid("XX=a");
  // A DN that is not legal, or no DN at all, gives an error name.
  EXPECT_EQ(ktGN(&invalid).Type(), ktGN_Error);
  EXPECT_EQ(ktGN(static_cast<const ktDN *>(nullptr)).Type(), ktGN_Error);

  // These are cases for the kind, text and length constructor. Only email, DNS and URI are kept
  // from text, and length bounds what is kept, so "host.example" with 4 keeps "host".
  struct Row {
    const char *name;
    int kind;
    const char *text;
    int length;
    int type;
    const char *kept;
  } rows[] = {
      {"email", ktGN_Email, "a@b.c", 5, ktGN_Email, "a@b.c"},
      {"DNS prefix", ktGN_DNS, "host.example", 4, ktGN_DNS, "host"},
      {"URI", ktGN_URI, "http://x", 8, ktGN_URI, "http://x"},
      {"directory name needs a DN", ktGN_DN, "CN=a", 4, ktGN_Error, ""},
      {"IP needs octets", ktGN_IP, "1.2.3.4", 7, ktGN_Error, ""},
      {"other name", ktGN_OtherName, "u", 1, ktGN_Error, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktGN made(row.kind, row.text, row.length);
    EXPECT_EQ(made.Type(), row.type);
    EXPECT_EQ(TextOf(made), row.kept);
  }
}

TEST_F(GnTest, Equality) {
  ktDN dn_a("CN=a,O=b");
  ktDN dn_a_case("cn=A,o=B");
  ktDN dn_c("CN=c,O=b");
  std::unique_ptr<ktASN_GeneralName> ip1 = Decoded(Tlv(0x87, "0A 00 00 01"));
  std::unique_ptr<ktASN_GeneralName> ip2 = Decoded(Tlv(0x87, "0A 00 00 02"));
  std::unique_ptr<ktASN_GeneralName> upn1 = Decoded(OtherName(kUpn, Tlv(0x0C, TextHex("u@d"))));
  std::unique_ptr<ktASN_GeneralName> upn2 = Decoded(OtherName(kUpn, Tlv(0x0C, TextHex("U@d"))));
  // DNs compare ignoring case, while URI and principal texts compare exactly. Names of different
  // kinds never match, and an error name matches nothing, not even an identical one.
  struct Row {
    const char *name;
    ktGN a;
    ktGN b;
    int equal;
  } rows[] = {
      {"same URI", ktGN(ktGN_URI, "http://x/a", 10), ktGN(ktGN_URI, "http://x/a", 10), 1},
      {"URIs differing in case", ktGN(ktGN_URI, "http://x/a", 10), ktGN(ktGN_URI, "http://X/a", 10),
       0},
      {"email and DNS of one text", ktGN(ktGN_Email, "a.b", 3), ktGN(ktGN_DNS, "a.b", 3), 0},
      {"DNs equal ignoring case", ktGN(&dn_a), ktGN(&dn_a_case), 1},
      {"different DNs", ktGN(&dn_a), ktGN(&dn_c), 0},
      {"same address", ktGN(ip1.get()), ktGN(ip1.get()), 1},
      {"different addresses", ktGN(ip1.get()), ktGN(ip2.get()), 0},
      {"same principal name", ktGN(upn1.get()), ktGN(upn1.get()), 1},
      {"principal names differing in case", ktGN(upn1.get()), ktGN(upn2.get()), 0},
      {"no kind", ktGN(ktGN_IP, "x", 1), ktGN(ktGN_IP, "x", 1), 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a == row.b, row.equal);
    // Both orders are checked, because equality must not depend on which name is on the left.
    EXPECT_EQ(row.b == row.a, row.equal);
  }
}

// Only the error line has a length limit: a long name prints whole, line end
// included, so that the next entry of a list starts a line of its own.
TEST_F(GnTest, LongLineIsWhole) {
  std::string host(200, 'h');
  ktGN gn(ktGN_DNS, host.c_str(), static_cast<int>(host.size()));
  // Indent 2 gives two tabs, and the 200-character host is neither cut nor left without its
  // newline.
  EXPECT_EQ(Line(gn, 2), "\t\tDNS: " + host + "\n");
  EXPECT_EQ(TextOf(gn), host);
}

// Names numbered as "n<i>.example" DNS names.
ktGN Numbered(int i) {
  std::string text = "n" + std::to_string(i) + ".example";
  return ktGN(ktGN_DNS, text.c_str(), static_cast<int>(text.size()));
}

TEST_F(GnTest, ListGrowsAndKeepsOrder) {
  ktGNs list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Get(0), nullptr);
  // Past two growth steps of 5, each entry stays a copy in its place.
  for (int i = 0; i < 12; ++i) {
    ktGN name = Numbered(i);
    // AppendCopy stores a copy, so name can go out of scope after each step.
    list.AppendCopy(&name);
  }
  // A null entry is not appended, so the count stays at 12.
  list.AppendCopy(nullptr);
  ASSERT_EQ(list.Count(), 12);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(list.Get(i), nullptr);
    EXPECT_EQ(*list.Get(i) == Numbered(i), 1);
  }
  // Indices outside 0..Count()-1, on either side, give null.
  EXPECT_EQ(list.Get(12), nullptr);
  EXPECT_EQ(list.Get(-1), nullptr);

  std::unique_ptr<ktGNs> copy = std::make_unique<ktGNs>(list);
  // The copy is deep: clearing the original with Set(nullptr) leaves the copy's 12 entries in
  // place.
  list.Set(nullptr);
  EXPECT_EQ(list.Count(), 0);
  ASSERT_EQ(copy->Count(), 12);
  EXPECT_EQ(*copy->Get(11) == Numbered(11), 1);
  EXPECT_NE(copy->Get(11), nullptr);
}

TEST_F(GnTest, ListFromDecodedNames) {
  // A sequence of three names with an IPv6 address in the middle, which ktGN does not keep.
  std::string hex = Tlv(0x30, Tlv(0x82, TextHex("a.example")) +
                                  Tlv(0x87, "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01") +
                                  DirectoryName("a", "Org"));
  ktASN_GeneralNames names;
  ASSERT_EQ(DecodeHex(names, hex), 0);
  ktGNs list(&names);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Get(0)->Type(), ktGN_DNS);
  EXPECT_EQ(list.Get(1)->Type(), ktGN_Error);  // kept in its place
  EXPECT_EQ(list.Get(2)->Type(), ktGN_DN);

  KtStream s;
  // The title line and each name share indent 1, which is one tab.
  list.PrintToStream(&s, "Subject Alternative Name", 1);
  const char *kPrinted =
      "\tSubject Alternative Name:\n"
      "\tDNS: a.example\n"
      "\tError in general name. type = -1\n"
      "\tDN: CN=a,O=Org\n";
  EXPECT_STREQ(s.data(), kPrinted);
  KtStream untitled;
  // With no title only the names print, and indent 0 gives no tabs.
  list.PrintToStream(&untitled, nullptr, 0);
  EXPECT_STREQ(untitled.data(),
               "DNS: a.example\nError in general name. type = -1\nDN: CN=a,O=Org\n");

  Captured file;
  // Print writes to a FILE the same text that PrintToStream builds.
  list.Print(file.file(), "Subject Alternative Name", 1);
  EXPECT_EQ(file.text(), kPrinted);
  {
    DebugCapture debug(true);
    // With debug printing on, Herror logs the title and the names without indent; with it off,
    // nothing reaches the log.
    list.Herror("Subject Alternative Name");
    EXPECT_NE(debug.text().find("Subject Alternative Name:\nDNS: a.example\n"), std::string::npos)
        << debug.text();
  }
  {
    DebugCapture debug(false);
    list.Herror("Subject Alternative Name");
    EXPECT_EQ(debug.text(), "");
  }

  // A list made from no decoded names prints nothing, not even its title.
  ktGNs empty(nullptr);
  KtStream none;
  empty.PrintToStream(&none, "Title", 1);
  EXPECT_STREQ(none.data(), "");

  ktASN_GeneralNames one;
  ASSERT_EQ(DecodeHex(one, Tlv(0x30, Tlv(0x86, TextHex("http://x")))), 0);
  // Set replaces the three entries with the single URI.
  list.Set(&one);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Get(0)->Type(), ktGN_URI);
}

TEST_F(GnTest, ContainsAndIntersects) {
  ktGNs ab;
  ktGNs bc;
  ktGNs c;
  ktGNs empty;
  for (int i : {0, 1}) {
    ktGN name = Numbered(i);
    ab.AppendCopy(&name);
  }
  for (int i : {1, 2}) {
    ktGN name = Numbered(i);
    bc.AppendCopy(&name);
  }
  ktGN two = Numbered(2);
  c.AppendCopy(&two);

  ktGN zero = Numbered(0);
  EXPECT_EQ(ab.Contains(&zero), 1);
  EXPECT_EQ(ab.Contains(&two), 0);
  EXPECT_EQ(ab.Contains(nullptr), 0);
  EXPECT_EQ(empty.Contains(&zero), 0);
  ktGN error(ktGN_IP, "x", 1);
  ktGNs with_error;
  with_error.AppendCopy(&error);
  EXPECT_EQ(with_error.Count(), 1);
  // An error name is kept in the list but matches nothing, so Contains does not find even the same
  // name.
  EXPECT_EQ(with_error.Contains(&error), 0);

  struct Row {
    const char *name;
    const ktGNs *a;
    const ktGNs *b;
    int result;
  } rows[] = {
      {"one shared name", &ab, &bc, 1}, {"shared the other way", &bc, &ab, 1},
      {"nothing shared", &ab, &c, 0},   {"empty first", &empty, &ab, 0},
      {"empty second", &ab, &empty, 0}, {"no other list", &ab, nullptr, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The rows expect 1 only when the two lists share a name. An empty list on either side, or no
    // other list, gives 0.
    EXPECT_EQ(row.a->Intersects(row.b), row.result);
  }
}

}  // namespace
