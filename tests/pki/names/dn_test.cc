// ktDN: text in both directions, DER, lookups, CN removal, equality and the
// subtree test; the value functions behind them.
#include "pki/names/dn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asn1/pkix1/pkix1.h"
#include "asn1/buf/qv_buf.h"
#include "tests/pki/names/names_test_util.h"

namespace {

using asn_test::DebugCapture;
using asn_test::Hex;
using asn_test::ToHex;
using names_test::NameDer;
using names_test::NamesTest;
using names_test::TextHex;

// A DN from hex DER.
struct DerDn {
  // The hex is decoded into octets before dn is built: members initialize in declaration order, so
  // dn's initializer reads the finished buffer, which lives as long as the DerDn.
  explicit DerDn(const std::string &hex) : octets(Hex(hex)) {}
  std::vector<uint8_t> octets;
  ktDN dn{octets.data(), static_cast<int>(octets.size())};
};

// The string alternative and octets of pair |index| of the RDN |rdn| in
// encoded order.
const ktASN_AttributeValue *ValueAt(const ktDN &dn, int rdn, int index) {
  // The walk follows next pointers with no count check, so callers must keep rdn and index below
  // the list lengths. Index 0 is the RDN encoded first, which is the last one in the text (the
  // root).
  const ktASN_RDNSequence::ktAsnListNode *r = dn.RDNs()->first;
  for (int i = 0; i < rdn; ++i) {
    r = r->next;
  }
  // Within one RDN the pairs keep the order they were given, so index 0 of "CN=a+OU=b" is the CN
  // pair.
  const ktASN_RelativeDistinguishedName::ktAsnListNode *p = r->elmt->first;
  for (int i = 0; i < index; ++i) {
    p = p->next;
  }
  return p->elmt->value;
}

std::string Octets(const ktASN_AttributeValue *v) {
  // The cast holds only for string alternatives, whose value is a ktAsnOcts. The length comes from
  // Length(), so embedded zero octets survive.
  const auto *s = static_cast<const ktAsnOcts *>(v->value);
  return std::string(reinterpret_cast<const char *>(s->Octets()), static_cast<size_t>(s->Length()));
}

using DnTextTest = NamesTest;

// Each row that parses must also survive a second trip: its printed text parses to a DN that
// prints the same and compares equal. Rows that fail must fail in all three places, RDNs(),
// GetString() and ktDN_IsLegalDN.
TEST_F(DnTextTest, ParsesAndPrints) {
  struct Row {
    const char *name;
    const char *text;
    const char *printed;  // NULL: the text does not parse
  } rows[] = {
      {"three RDNs print back", "CN=host,O=Org,C=US", "CN=host,O=Org,C=US"},
      {"blanks and lower case", "cn = a , o = b", "CN=a,O=b"},
      {"multi-valued RDN", "CN=a+OU=b,O=c", "CN=a+OU=b,O=c"},
      {"semicolon joins pairs", "CN=a;OU=b", "CN=a+OU=b"},
      {"escaped comma", "CN=x\\,y", "CN=x\\,y"},
      {"quoted comma", "CN=\"q,r\",O=b", "CN=q\\,r,O=b"},
      {"OID form of a short name", "OID.2.5.4.3=a", "CN=a"},
      {"lower-case OID form", "oid.2.5.4.10=a", "O=a"},
      {"unknown OID prints back", "OID.1.2.3=a", "OID.1.2.3=a"},
      {"every short name",
       "CN=1,C=2,ST=3,O=4,OU=5,L=6,T=7,serialNumber=8,STREET=9,DC=10,Email=11,UID=12,"
       "principalName=13",
       "CN=1,C=2,ST=3,O=4,OU=5,L=6,T=7,serialNumber=8,STREET=9,DC=10,Email=11,UID=12,"
       "principalName=13"},
      {"short names ignore case", "email=a@b,dc=c,street=d", "Email=a@b,DC=c,STREET=d"},
      {"five pairs", "CN=1+CN=2+CN=3+CN=4+CN=5", "CN=1+CN=2+CN=3+CN=4+CN=5"},
      {"hex text is kept as text", "CN=#41", "CN=\\#41"},
      {"empty text", "", ""},
      // Rows that do not parse.
      {"unknown short name", "XX=a", nullptr},
      {"empty RDN", "CN=a,,O=b", nullptr},
      {"six pairs", "CN=1+CN=2+CN=3+CN=4+CN=5+CN=6", nullptr},
      {"blanks only", "   ", nullptr},
      {"end inside a name", "CN", nullptr},
      {"end before a value", "CN=", nullptr},
      {"end inside quotes", "CN=\"open", nullptr},
      {"OID form without an identifier", "OID.=a", nullptr},
      {"OID of twelve arcs", "OID.1.2.3.4.5.6.7.8.9.10.11.12=a", nullptr},
  };
  // SCOPED_TRACE tags every failure inside the loop with the row name, because one loop checks
  // many rows.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktDN dn(row.text);
    if (row.printed == nullptr) {
      EXPECT_EQ(dn.RDNs(), nullptr);
      EXPECT_EQ(dn.GetString(), nullptr);
      EXPECT_EQ(ktDN_IsLegalDN(row.text), 0);
      continue;
    }
    ASSERT_NE(dn.RDNs(), nullptr);
    ASSERT_NE(dn.GetString(), nullptr);
    EXPECT_STREQ(dn.GetString(), row.printed);
    // The printed text parses to an equal DN that prints the same.
    ktDN again(dn.GetString());
    EXPECT_STREQ(again.GetString(), row.printed);
    // operator== yields an int, so it is compared with 1 and not used as a bool.
    EXPECT_EQ(again == dn, 1);
  }
  // The cast picks the text constructor, since a bare nullptr would be ambiguous with the
  // RDN-sequence overload.
  EXPECT_EQ(ktDN(static_cast<const char *>(nullptr)).RDNs(), nullptr);
  EXPECT_EQ(ktDN_IsLegalDN(nullptr), 0);
  // The text form is lossy: a backslash in a value is not escaped, so the
  // printed text parses to another value.
  ktDN backslash("CN=a\\\\b");
  EXPECT_STREQ(backslash.GetString(), "CN=a\\b");
  EXPECT_STREQ(ktDN(backslash.GetString()).GetString(), "CN=ab");
}

// DebugCapture(true) collects the debug log for the lifetime of the object, so each row searches
// only the text its own parse wrote.
TEST_F(DnTextTest, FailuresAreLogged) {
  struct Row {
    const char *text;
    const char *message;
  } rows[] = {
      {"CN=1+CN=2+CN=3+CN=4+CN=5+CN=6", "dn_explode_prefix: Too many assertions in prefix. 5 5"},
      {"OID.1.x=a", "ktNUM2OID: parse error at x"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    DebugCapture debug(true);
    ktDN dn(row.text);
    EXPECT_EQ(dn.RDNs(), nullptr);
    EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
  }
}

// Three RDNs are stored root first: C=US, written last in the text, is the first node of the list,
// and CN is the last.
TEST_F(DnTextTest, TextOrderIsReverseEncodedOrder) {
  ktDN dn("CN=host,O=Org,C=US");
  ASSERT_NE(dn.RDNs(), nullptr);
  ASSERT_EQ(dn.RDNs()->count, 3);
  EXPECT_EQ(dn.RDNs()->first->elmt->first->elmt->type == id_at_countryName, 1);
  EXPECT_EQ(dn.RDNs()->last->elmt->first->elmt->type == id_at_commonName, 1);
  // Pairs of one RDN keep their text order.
  ktDN multi("CN=a+OU=b");
  EXPECT_EQ(Octets(ValueAt(multi, 0, 0)), "a");
  EXPECT_EQ(Octets(ValueAt(multi, 0, 1)), "b");
}

// The expected choiceId follows each row's name: the Email and DC rows expect the IA5 alternative
// by attribute, and the other rows expect an alternative chosen by the characters in the value. An
// @, an octet above 0x7F or a leading # moves a CN value off the printable alternative.
TEST_F(DnTextTest, ValueStringTypes) {
  struct Row {
    const char *name;
    const char *text;
    int choice;  // ktASN_AttributeValue alternative
    const char *octets;
  } rows[] = {
      {"Email is IA5", "Email=a_b@c.d", 5, "a_b@c.d"},
      {"DC is IA5", "DC=example", 5, "example"},
      {"Email by OID is IA5", "OID.1.2.840.113549.1.9.1=x", 5, "x"},
      {"printable characters", "CN=Az09 '()\\+\\,-./:\\=?", 1, "Az09 '()+,-./:=?"},
      {"double quote kept printable", "CN=a\\\"b", 1, "a\"b"},
      {"at sign is teletex", "CN=a@b", 0, "a@b"},
      {"octets above 0x7F are teletex", "CN=caf\xe9", 0, "caf\xe9"},
      {"leading number sign is teletex", "CN=#41", 0, "#41"},
      {"quoted value", "CN=\"q,r\"", 1, "q,r"},
      {"escaped comma", "CN=x\\,y", 1, "x,y"},
      {"trailing blanks kept at the end", "CN=a  ", 1, "a  "},
      {"trailing blanks cut before a comma", "CN=a  ,O=b", 1, "a"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktDN dn(row.text);
    ASSERT_NE(dn.RDNs(), nullptr);
    // count - 1 selects the RDN that was first in the text, which is the only RDN here. Escapes
    // and quotes are already removed from the stored octets, so "x\\,y" is stored as x,y.
    const ktASN_AttributeValue *v = ValueAt(dn, dn.RDNs()->count - 1, 0);
    EXPECT_EQ(v->choiceId, row.choice);
    EXPECT_EQ(Octets(v), row.octets);
  }
}

// Each row builds a one-RDN, one-pair CN name with the row's tag, so only the value's string type
// and octets vary. Values that cannot be shown as ASCII print as # and lower-case hex of the
// octets.
TEST_F(DnTextTest, ValuesFromDer) {
  const std::string kCn = "2.5.4.3";
  struct Row {
    const char *name;
    int tag;
    std::string hex;
    const char *printed;  // NULL: no text
    const char *message;  // in the debug log, or NULL
  } rows[] = {
      {"UTF8 ASCII", names_test::kUtf8, TextHex("abc"), "CN=abc", nullptr},
      {"UTF8 above 0x7F is hex", names_test::kUtf8, "63 C3 A9", "CN=#63c3a9", nullptr},
      {"BMP A and B", names_test::kBmp, "00 41 00 42", "CN=AB", nullptr},
      {"BMP Latin is hex", names_test::kBmp, "00 E9", "CN=#00e9", nullptr},
      {"BMP odd length is hex", names_test::kBmp, "00 41 00", "CN=#004100",
       "ktBMPString2ASCII odd length 3"},
      {"UniversalString is hex", names_test::kUniversal, "00 00 00 41", "CN=#00000041", nullptr},
      {"IA5", names_test::kIa5, TextHex("a@b"), "CN=a@b", nullptr},
      {"the eight escaped characters", names_test::kTeletex, TextHex(",+=\n<>#;"),
       "CN=\\,\\+\\=\\\n\\<\\>\\#\\;", nullptr},
      {"empty value", names_test::kPrintable, "", "CN=", nullptr},
      {"OCTET STRING cannot be shown", 0x04, "41", nullptr, "ktAvaStr: unknown choice type 6"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    DebugCapture debug(true);
    DerDn d(NameDer({{{kCn, row.tag, row.hex}}}));
    ASSERT_NE(d.dn.RDNs(), nullptr);
    // When no text can be made, GetCN fails too, because lookups go through the same value-to-text
    // step.
    if (row.printed == nullptr) {
      EXPECT_EQ(d.dn.GetString(), nullptr);
      char buf[64];
      EXPECT_EQ(d.dn.GetCN(buf, sizeof(buf)), -1);
    } else {
      EXPECT_STREQ(d.dn.GetString(), row.printed);
    }
    if (row.message != nullptr) {
      EXPECT_NE(debug.text().find(row.message), std::string::npos) << debug.text();
    }
  }
}

// GetDER sorts the pairs of a SET OF into DER order, while GetString keeps the order in which they
// were given. Both forms must still describe one name, so decoding the DER gives a DN equal to the
// text one.
TEST_F(DnTextTest, DerIsCachedSortedAndDecodesBack) {
  ktDN dn("CN=b+CN=a,O=Org");
  const uint8_t *der = nullptr;
  int length = 0;
  ASSERT_EQ(dn.GetDER(&der, &length), 0);
  // The pairs of a SET OF are written in DER order ("a" before "b"), the
  // RDNs root first.
  std::string want = NameDer({{{"2.5.4.10", names_test::kPrintable, TextHex("Org")}},
                              {{"2.5.4.3", names_test::kPrintable, TextHex("a")},
                               {"2.5.4.3", names_test::kPrintable, TextHex("b")}}});
  EXPECT_EQ(ToHex(der, static_cast<size_t>(length)), want);
  const uint8_t *again = nullptr;
  int again_length = 0;
  // The second call must return the same pointer, so the DER is cached inside the ktDN and stays
  // valid only while that object is alive and unchanged.
  ASSERT_EQ(dn.GetDER(&again, &again_length), 0);
  EXPECT_EQ(again, der);
  // The text keeps the pairs in the order given.
  EXPECT_STREQ(dn.GetString(), "CN=b+CN=a,O=Org");
  ktDN decoded(der, length);
  EXPECT_EQ(decoded == dn, 1);

  struct Bad {
    const char *name;
    std::string hex;
  } bad[] = {
      {"trailing octet", NameDer({{{"2.5.4.3", names_test::kPrintable, "41"}}}) + " 00"},
      {"not a sequence", "04 01 41"},
      {"cut short", "30 05 31 03 30 01"},
  };
  // An undecodable DN has no RDNs, gives no DER, and equals nothing, not even itself.
  for (const Bad &row : bad) {
    SCOPED_TRACE(row.name);
    DerDn d(row.hex);
    EXPECT_EQ(d.dn.RDNs(), nullptr);
    EXPECT_EQ(d.dn.GetDER(&der, &length), -1);
    EXPECT_EQ(d.dn == d.dn, 0);
  }
  // A null buffer is rejected even when its length is positive.
  EXPECT_EQ(ktDN(nullptr, 4).RDNs(), nullptr);
  // An empty text is a valid DN with no RDNs, and it encodes as an empty SEQUENCE.
  ktDN empty("");
  ASSERT_EQ(empty.GetDER(&der, &length), 0);
  EXPECT_EQ(ToHex(der, static_cast<size_t>(length)), "30 00");
}

// The copy constructor builds its own RDN list, so RemoveCN on the original leaves the copy's RDNs
// and cached text as they were.
TEST_F(DnTextTest, CopiesAreDeep) {
  ktDN original("CN=a,O=b");
  ASSERT_NE(original.GetString(), nullptr);
  ktDN copy(original);
  EXPECT_NE(copy.RDNs(), original.RDNs());
  EXPECT_EQ(original.RemoveCN(), 1);
  EXPECT_STREQ(copy.GetString(), "CN=a,O=b");
  EXPECT_STREQ(original.GetString(), "O=b");
  ktDN from_rdns(copy.RDNs());
  EXPECT_EQ(from_rdns == copy, 1);
  // The cast selects the RDN-sequence constructor, and a null sequence gives an invalid DN.
  // Copying an invalid DN gives another invalid DN.
  EXPECT_EQ(ktDN(static_cast<const ktASN_RDNSequence *>(nullptr)).RDNs(), nullptr);
  ktDN invalid("XX=1");
  ktDN invalid_copy(invalid);
  EXPECT_EQ(invalid_copy.RDNs(), nullptr);
}

// Lookups return the first match in text order, so the leaf CN wins over the root one. The value
// comes back escaped as in the printed text.
TEST_F(DnTextTest, GetAttribute) {
  ktDN dn("CN=leaf\\,x+OU=u1,OU=u2,O=Org,CN=root");
  struct Row {
    const char *name;
    const ktAsnOid *oid;
    int size;
    int result;
    const char *text;
  } rows[] = {
      {"first CN in text order, escaped", &id_at_commonName, 64, 0, "leaf\\,x"},
      {"exact fit", &id_at_commonName, 8, 0, "leaf\\,x"},
      {"one short", &id_at_commonName, 7, -1, nullptr},
      {"OU of the first RDN", &id_at_organizationalUnitName, 64, 0, "u1"},
      {"O", &id_at_organizationName, 64, 0, "Org"},
      {"absent", &id_at_countryName, 64, -1, nullptr},
      {"size 0", &id_at_commonName, 0, -1, nullptr},
  };
  // size counts the terminating NUL. leaf\,x has seven characters, so 8 fits exactly, 7 returns -1
  // and 0 always fails.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    char buf[64];
    EXPECT_EQ(dn.GetAttribute(row.oid, buf, row.size), row.result);
    if (row.text != nullptr) {
      EXPECT_STREQ(buf, row.text);
    }
  }
  char buf[64];
  EXPECT_EQ(dn.GetCN(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "leaf\\,x");
  EXPECT_EQ(dn.GetO(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "Org");
  EXPECT_EQ(dn.GetOU(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "u1");
  // A default-constructed OID matches no attribute, and neither does a null one.
  ktAsnOid empty;
  EXPECT_EQ(dn.GetAttribute(&empty, buf, sizeof(buf)), -1);
  EXPECT_EQ(dn.GetAttribute(nullptr, buf, sizeof(buf)), -1);
  EXPECT_EQ(dn.GetCN(nullptr, 64), -1);
  EXPECT_EQ(ktDN("").GetCN(buf, sizeof(buf)), -1);
  EXPECT_EQ(ktDN("XX=a").GetCN(buf, sizeof(buf)), -1);
}

// Only the RDN printed first (the leaf) is searched for a CN. When it holds one, the whole RDN
// goes, including other pairs such as OU=x, and the result is 1. A CN further toward the root is
// left in place and the result is 0.
TEST_F(DnTextTest, RemoveCN) {
  struct Row {
    const char *name;
    const char *text;
    int result;
    const char *after;  // NULL: not valid
  } rows[] = {
      {"CN first", "CN=a,O=b", 1, "O=b"},
      {"CN in a multi-valued first RDN", "CN=a+OU=x,O=b", 1, "O=b"},
      {"CN second in a multi-valued first RDN", "OU=x+CN=a,O=b", 1, "O=b"},
      {"CN not in the first RDN", "OU=x,CN=a,O=b", 0, "OU=x,CN=a,O=b"},
      {"only a CN", "CN=a", 1, ""},
      {"empty DN", "", 0, ""},
      {"not valid", "XX=a", 0, nullptr},
  };
  // The caches are filled before the removal, so stale text or DER would show up in the checks
  // below. Decoding the new DER checks the DER cache as well as the text.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktDN dn(row.text);
    // Fill both caches first: the removal must drop them.
    const uint8_t *der = nullptr;
    int length = 0;
    dn.GetString();
    dn.GetDER(&der, &length);
    EXPECT_EQ(dn.RemoveCN(), row.result);
    if (row.after == nullptr) {
      EXPECT_EQ(dn.GetString(), nullptr);
      continue;
    }
    EXPECT_STREQ(dn.GetString(), row.after);
    ASSERT_EQ(dn.GetDER(&der, &length), 0);
    ktDN decoded(der, length);
    EXPECT_STREQ(decoded.GetString(), row.after);
  }
}

// Comparison folds case, trims blanks and lets a run of blanks match one blank. It ignores the
// string type only for values shown as text. Values shown in hex compare by string type and
// octets, folding ASCII letters only.
TEST_F(DnTextTest, EqualityAndSubtrees) {
  const std::string kO = "2.5.4.10";
  // Values no text form can tell apart but their octets do: equal length,
  // shown in hex, every character beginning with a zero octet.
  std::string universal_a = NameDer({{{kO, names_test::kUniversal, "00 00 00 E9"}}});
  std::string universal_b = NameDer({{{kO, names_test::kUniversal, "00 00 00 E8"}}});
  std::string bmp_a = NameDer({{{kO, names_test::kBmp, "00 E9 00 74 00 E9"}}});
  std::string bmp_b = NameDer({{{kO, names_test::kBmp, "00 E8 00 74 00 E9"}}});
  std::string bmp_case = NameDer({{{kO, names_test::kBmp, "00 C9 00 54 00 E9"}}});
  std::string bmp_ascii_case = NameDer({{{kO, names_test::kBmp, "00 E9 00 54 00 E9"}}});
  std::string utf8 = NameDer({{{kO, names_test::kUtf8, TextHex("Foo Bar")}}});
  std::string printable = NameDer({{{kO, names_test::kPrintable, TextHex("foo  bar")}}});
  std::string utf8_latin = NameDer({{{kO, names_test::kUtf8, "C3 A9"}}});
  std::string bmp_latin = NameDer({{{kO, names_test::kBmp, "00 E9"}}});
  // The UTF8 value's octets as a BMPString: shown in hex too, only the
  // string type differs.
  std::string bmp_same_octets = NameDer({{{kO, names_test::kBmp, "C3 A9"}}});
  // Two BMPStrings that both convert to ASCII: the first conversion must
  // outlive the second.
  std::string bmp_ab = NameDer({{{kO, names_test::kBmp, "00 41 00 42"}}});
  std::string bmp_ac = NameDer({{{kO, names_test::kBmp, "00 41 00 43"}}});
  std::string printable_ab = NameDer({{{kO, names_test::kPrintable, TextHex("ab")}}});
  struct Row {
    const char *name;
    std::string a;  // DN text, or "der:" and hex
    std::string b;
    int equal;
    int a_within_b;
  } rows[] = {
      {"same text", "CN=a,O=b", "CN=a,O=b", 1, 1},
      {"case and runs of blanks", "CN=Foo  Bar", "cn=foo bar", 1, 1},
      {"blanks around name and value", "CN=Foo Bar", " CN = Foo Bar ", 1, 1},
      {"a blank must meet a blank", "CN=Foo Bar", "CN=FooBar", 0, 0},
      {"different values", "CN=a", "CN=b", 0, 0},
      {"pairs in another order", "CN=a+OU=b", "OU=b+CN=a", 1, 1},
      {"more pairs", "CN=a+OU=b", "CN=a", 0, 0},
      {"leaf within its parent", "CN=a,O=b", "O=b", 0, 1},
      {"parent not within a leaf", "O=b", "CN=a,O=b", 0, 0},
      {"within the empty DN", "CN=a,O=b", "", 0, 1},
      {"empty DNs", "", "", 1, 1},
      {"other root", "CN=a,O=b", "O=c", 0, 0},
      {"not valid", "XX=a", "XX=a", 0, 0},
      {"not valid other", "CN=a", "XX=a", 0, 0},
      {"printable equals UTF8 of the same text", "der:" + utf8, "der:" + printable, 1, 1},
      {"UniversalStrings of one length differ", "der:" + universal_a, "der:" + universal_b, 0, 0},
      {"Latin BMPStrings of one length differ", "der:" + bmp_a, "der:" + bmp_b, 0, 0},
      {"Latin BMPString equals itself", "der:" + bmp_a, "der:" + bmp_a, 1, 1},
      {"hex octets fold ASCII letters only", "der:" + bmp_a, "der:" + bmp_case, 0, 0},
      {"hex octets fold ASCII letters", "der:" + bmp_a, "der:" + bmp_ascii_case, 1, 1},
      {"hex of another string type", "der:" + utf8_latin, "der:" + bmp_same_octets, 0, 0},
      {"hex of other octets", "der:" + utf8_latin, "der:" + bmp_latin, 0, 0},
      {"two converted BMPStrings differ", "der:" + bmp_ab, "der:" + bmp_ac, 0, 0},
      {"converted BMPString equals its text", "der:" + bmp_ab, "der:" + printable_ab, 1, 1},
      {"hex against text", "der:" + bmp_latin, "O=#00e9", 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> da;
    std::vector<uint8_t> db;
    // rfind with position 0 is a starts-with test that picks DER input over text.
    auto make = [](const std::string &s, std::vector<uint8_t> *octets) {
      if (s.rfind("der:", 0) == 0) {
        *octets = Hex(s.substr(4));
        return new ktDN(octets->data(), static_cast<int>(octets->size()));
      }
      return new ktDN(s.c_str());
    };
    // da and db are declared before a and b, so they are destroyed after them, and each ktDN built
    // from DER never outlives its octets.
    std::unique_ptr<ktDN> a(make(row.a, &da));
    std::unique_ptr<ktDN> b(make(row.b, &db));
    EXPECT_EQ(*a == *b, row.equal);
    EXPECT_EQ(*b == *a, row.equal);
    EXPECT_EQ(*a != *b, 1 - row.equal);
    // a is within b when b's RDNs are the root-most RDNs of a. The empty DN therefore contains
    // every valid DN, and an invalid one contains nothing.
    EXPECT_EQ(a->IsWithin(*b), row.a_within_b);
    // Only a valid DN is within itself, so the self check is skipped for invalid rows.
    if (a->RDNs() != nullptr) {
      EXPECT_EQ(a->IsWithin(*a), 1);
    }
  }
}

TEST_F(DnTextTest, ValueFunctions) {
  ktDN dn("CN=x");
  const ktASN_AttributeValue *v = ValueAt(dn, 0, 0);
  int length = -1;
  int hex = -1;
  // ktAvaStr returns the stored octets with their length, and hex = 0 means the value is shown as
  // text and not in hex. A null value returns null.
  const uint8_t *octets = ktAvaStr(v, &length, &hex);
  ASSERT_NE(octets, nullptr);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(hex, 0);
  EXPECT_EQ(ktAvaStr(nullptr, &length, &hex), nullptr);
  qvString text;
  EXPECT_EQ(ktAvaText(v, &text), 0);
  EXPECT_STREQ(text.c_str(), "x");
  EXPECT_EQ(ktAvaText(nullptr, &text), -1);
  EXPECT_EQ(ktAvaEqual(v, nullptr), 0);
  EXPECT_EQ(ktAvaEqual(v, v), 1);

  // The conversion succeeds only when the input has an even length and each character has a zero
  // high octet and a low octet below 0x80. The empty input converts to an empty string.
  struct Row {
    const char *name;
    std::string hex;
    const char *ascii;  // NULL: no conversion
  } rows[] = {
      {"two characters", "00 41 00 42", "AB"}, {"empty", "", ""},
      {"odd length", "00 41 00", nullptr},     {"high octet set", "01 41", nullptr},
      {"low octet 0x80", "00 80", nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> in = Hex(row.hex);
    int n = -1;
    const uint8_t *out = ktBMPString2ASCII(in.data(), static_cast<int>(in.size()), &n);
    if (row.ascii == nullptr) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), static_cast<size_t>(n)), row.ascii);
  }
}

// out points into storage held for this thread. Three conversions on another thread must leave
// "me" readable here, which is what lets one thread keep several results at once.
TEST_F(DnTextTest, BmpSlotIsPerThread) {
  const uint8_t mine[] = {0, 'm', 0, 'e'};
  int n = 0;
  const uint8_t *out = ktBMPString2ASCII(mine, sizeof(mine), &n);
  ASSERT_NE(out, nullptr);
  std::thread other([] {
    const uint8_t theirs[] = {0, 'x', 0, 'y', 0, 'z'};
    int m = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(ktBMPString2ASCII(theirs, sizeof(theirs), &m), nullptr);
    }
  });
  other.join();
  // Another thread's conversions leave this thread's result in place.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), static_cast<size_t>(n)), "me");
}

// The rows array is sized by ktDN_ShortNameCount, so a table that grows past these thirteen names
// leaves zero rows that fail the name check. The table is compared index by index, so its order
// matters too.
TEST_F(DnTextTest, ShortNameTable) {
  struct Row {
    const char *name;
    const char *dotted;
  } rows[ktDN_ShortNameCount] = {
      {"CN", "2.5.4.3"},
      {"C", "2.5.4.6"},
      {"ST", "2.5.4.8"},
      {"O", "2.5.4.10"},
      {"OU", "2.5.4.11"},
      {"L", "2.5.4.7"},
      {"T", "2.5.4.12"},
      {"serialNumber", "2.5.4.5"},
      {"STREET", "2.5.4.9"},
      {"DC", "0.9.2342.19200300.100.1.25"},
      {"Email", "1.2.840.113549.1.9.1"},
      {"UID", "0.9.2342.19200300.100.1.1"},
      {"principalName", "1.3.6.1.4.1.311.20.2.3"},
  };
  const ktDN_ShortName *table = ktDN_ShortNames();
  for (int i = 0; i < ktDN_ShortNameCount; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(table[i].name, rows[i].name);
    // The OID's content octets must equal the encoding of the dotted form, which ties each short
    // name to exactly one OID.
    EXPECT_EQ(ToHex(table[i].oid->Octets(), static_cast<size_t>(table[i].oid->Length())),
              asn_test::ContentOctets(rows[i].dotted));
    // The OID form prints as the short name.
    std::string text = std::string("OID.") + rows[i].dotted + "=v";
    // Parsing the OID form and printing it back must give the short name, so every table entry is
    // also used when printing.
    EXPECT_STREQ(ktDN(text.c_str()).GetString(), (std::string(rows[i].name) + "=v").c_str());
  }
}

}  // namespace
