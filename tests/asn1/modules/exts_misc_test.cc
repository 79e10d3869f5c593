// The extension module (pkix1exts) and the miscellaneous module
// (kt_asn_misc): their constants' octets, their registry entries after the
// ordered start-up, and the rows of their classes that differ from the
// published modules or that a fault would show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/runtime/asn_any.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/modules/registry_check.h"
#include "tests/asn1/runtime/asn_test_util.h"

namespace {

using asn_test::ContentOctets;
using asn_test::DebugCapture;
using asn_test::Decode;
using asn_test::Encode;
using asn_test::Hex;
using asn_test::ToHex;

class ExtsMisc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

struct OidRow {
  const ktAsnOid &constant;
  const char *dotted;
};

// Every identifier constant of the two modules, in build order, with the
// value its row gives.
TEST_F(ExtsMisc, ConstantsHoldTheirRows) {
  const OidRow rows[] = {
      {id_ce, "2.5.29"},
      {id_ce_authorityKeyIdentifier, "2.5.29.35"},
      {id_ce_subjectKeyIdentifier, "2.5.29.14"},
      {id_ce_keyUsage, "2.5.29.15"},
      {id_ce_privateKeyUsagePeriod, "2.5.29.16"},
      {id_ce_certificatePolicies, "2.5.29.32"},
      {id_ce_policyMappings, "2.5.29.33"},
      {id_ce_subjectAltName, "2.5.29.17"},
      {id_ms_userPrincipalName, "1.3.6.1.4.1.311.20.2.3"},
      {id_ce_issuerAltName, "2.5.29.18"},
      {id_ce_subjectDirectoryAttributes, "2.5.29.9"},
      {id_ce_basicConstraints, "2.5.29.19"},
      {id_ce_nameConstraints, "2.5.29.30"},
      {id_ce_policyConstraints, "2.5.29.36"},
      {id_ce_cRLDistributionPoints, "2.5.29.31"},
      {id_ce_extKeyUsage, "2.5.29.37"},
      {id_kp_serverAuth, "1.3.6.1.5.5.7.3.1"},
      {id_kp_clientAuth, "1.3.6.1.5.5.7.3.2"},
      {id_kp_codeSigning, "1.3.6.1.5.5.7.3.3"},
      {id_kp_emailProtection, "1.3.6.1.5.5.7.3.4"},
      {id_kp_ipsecEndSystem, "1.3.6.1.5.5.7.3.5"},
      {id_kp_ipsecTunnel, "1.3.6.1.5.5.7.3.6"},
      {id_kp_ipsecUser, "1.3.6.1.5.5.7.3.7"},
      {id_kp_timeStamping, "1.3.6.1.5.5.7.3.8"},
      {id_ms_kp_smartcardLogon, "1.3.6.1.4.1.311.20.2.2"},
      {id_pe_authorityInfoAccess, "1.3.6.1.5.5.7.1.1"},
      {id_ce_cRLNumber, "2.5.29.20"},
      {id_ce_26, "2.5.29.26"},
      {id_ce_issuingDistributionPoint, "2.5.29.28"},
      {id_ce_deltaCRLIndicator, "2.5.29.27"},
      {id_ce_cRLReasons, "2.5.29.21"},
      {id_ce_certificateIssuer, "2.5.29.29"},
      {id_ce_holdInstructionCode, "2.5.29.23"},
      {holdInstruction, "2.2.840.10040.2"},
      {id_holdinstruction_none, "2.2.840.10040.2.1"},
      {id_holdinstruction_callissuer, "2.2.840.10040.2.2"},
      {id_holdinstruction_reject, "2.2.840.10040.2.3"},
      {id_ce_invalidityDate, "2.5.29.24"},
      {id_digestAlgorithm, "1.2.840.113549.2"},
      {id_md2, "1.2.840.113549.2.2"},
      {id_md4, "1.2.840.113549.2.4"},
      {id_md5, "1.2.840.113549.2.5"},
      {id_secsig_algorithms, "1.3.14.3.2"},
      {id_sha1, "1.3.14.3.2.26"},
      {id_sha1WithRSASignature, "1.3.14.3.2.29"},
      {id_hmacSHA1, "1.3.6.1.5.5.8.1.2"},
      {id_pilotAttributeType, "0.9.2342.19200300.100.1"},
      {id_domainComponent, "0.9.2342.19200300.100.1.25"},
      {id_userid, "0.9.2342.19200300.100.1.1"},
      {id_challengePassword, "1.2.840.113549.1.9.7"},
      {id_desCBC, "1.3.14.3.2.7"},
      {id_verisign, "2.16.840.1.113733"},
      {id_verisign_pki, "2.16.840.1.113733.1"},
      {id_scep_attributes, "2.16.840.1.113733.1.9"},
      {id_scep_messageType, "2.16.840.1.113733.1.9.2"},
      {id_scep_pkiStatus, "2.16.840.1.113733.1.9.3"},
      {id_scep_failInfo, "2.16.840.1.113733.1.9.4"},
      {id_scep_senderNonce, "2.16.840.1.113733.1.9.5"},
      {id_scep_recipientNonce, "2.16.840.1.113733.1.9.6"},
      {id_scep_transId, "2.16.840.1.113733.1.9.7"},
      {id_scep_extensionReq, "2.16.840.1.113733.1.9.8"},
  };
  for (const OidRow &row : rows) {
    SCOPED_TRACE(row.dotted);
    EXPECT_EQ(ToHex(row.constant.Octets(), static_cast<size_t>(row.constant.Length())),
              ContentOctets(row.dotted));
  }
  // The hold-instruction values lie under 2.2.840.10040.2: not equal to the
  // 1.2.840.10040.2 form a CRL carries.
  EXPECT_EQ(ToHex(id_holdinstruction_none.Octets(), id_holdinstruction_none.Length()),
            "52 86 48 CE 38 02 01");
  ktAsnOid fromCrl(1, 2, 840, 10040, 2, 1);
  EXPECT_FALSE(id_holdinstruction_none == fromCrl);
  EXPECT_EQ(ToHex(id_ce_26.Octets(), id_ce_26.Length()), "55 1D 1A");
  EXPECT_EQ(ToHex(id_ms_userPrincipalName.Octets(), id_ms_userPrincipalName.Length()),
            "2B 06 01 04 01 82 37 14 02 03");
  // The INTEGER constant: the int form 1, no value octets.
  EXPECT_EQ(pkix1exts_int_one.GetValue(), 1);
  EXPECT_FALSE(pkix1exts_int_one.IsOctetForm());
}

// After the ordered start-up the extension module's entries stand, the
// miscellaneous module's repeats are refused and its two new keys hold.
TEST_F(ExtsMisc, RegistryAfterStartUp) {
  asn_test::ExpectStartUpOidEntries();
  // The whole registry, the INTEGER entries included: exactly the entries
  // above and INTEGER 1 under anyId 4, then what the PKCS#12, CMS and CRMF
  // modules add. The certificate module's entries (0 to 3), the
  // miscellaneous module's repeats (9 to 12), and the later modules' repeats
  // (15 to 18, 23 to 26, 30, 33 to 36) came later and were refused; only two
  // of the six PBE identifiers have typed parameters.
  std::map<int, std::string> entries = asn_test::RegistryEntries();
  const std::map<int, std::string> expected = {
      {4, "INTEGER 1 ktAsnInt"},
      {5, "1.2.840.113549.1.7.1 ktAsnOcts"},
      {6, "1.2.840.113549.1.9.22.1 ktAsnOcts"},
      {7, "1.2.840.113549.1.9.23.1 ktAsnOcts"},
      {8, "1.3.6.1.4.1.311.20.2.3 ktAsnUTF8String"},
      {13, "1.3.14.3.2.7 ktAsnOcts"},
      {14, "1.2.840.113549.1.12.10.1.2 ktASN_EncryptedPrivateKeyInfo"},
      {19, "2.16.840.1.113730.2.5 ktASN_CertificateSequence"},
      {20, "1.2.840.113549.1.7.6 ktASN_EncryptedData"},
      {21, "1.2.840.113549.1.7.2 ktASN_SignedData"},
      {22, "1.2.840.113549.1.7.3 ktASN_EnvelopedData"},
      {27, "1.2.840.113549.1.12.1.6 ktASN_PKCS12PbeParams"},
      {28, "1.2.840.113549.1.12.1.3 ktASN_PKCS12PbeParams"},
      {29, "1.2.840.113549.1.12.10.1.1 ktASN_PrivateKeyInfo"},
      {31, "1.2.840.113549.1.12.10.1.3 ktASN_CertBag"},
      {32, "1.2.840.113549.1.12.10.1.4 ktASN_CRLBag"},
      {37, "1.2.840.113533.7.66.13 ktASN_PBMParameter"},
      {38, "INTEGER 1089568 ktASN_CertId"},
  };
  EXPECT_EQ(entries, expected);

  // The INTEGER key 1 is taken: registering it again is refused.
  DebugCapture debug(true);
  ktAsnAny::InstallAnyByInt(ktAsnInt(1), 99, new ktAsnNull);
  EXPECT_NE(debug.text().find("Duplicate Int"), std::string::npos);

  // DES-CBC parameters (the IV) decode as an OCTET STRING.
  ktASN_AlgorithmIdentifier des;
  std::vector<uint8_t> der = Hex("30 11 06 05 2B 0E 03 02 07 04 08 01 02 03 04 05 06 07 08");
  ASSERT_EQ(ktASN_DecodeBuf(&des, der.data(), static_cast<int>(der.size())), 0);
  ASSERT_NE(des.parameters, nullptr);
  EXPECT_STREQ(des.parameters->Value()->TypeName(), "ktAsnOcts");
  EXPECT_EQ(Encode(des), ToHex(der));
}

struct Row {
  const char *name;
  const char *input;
  const char *output;  // NULL: the decoding fails
};

// Decode each input with a fresh |T|; compare the re-encoding.
template <typename T>
void RunRows(const std::vector<Row> &rows) {
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    T value;
    std::vector<uint8_t> in = Hex(row.input);
    int result = ktASN_DecodeBuf(&value, in.data(), static_cast<int>(in.size()));
    if (row.output == nullptr) {
      EXPECT_EQ(result, -1);
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Encode(value), row.output);
  }
}

TEST_F(ExtsMisc, GeneralNameRows) {
  RunRows<ktASN_GeneralName>({
      {"x400Address primitive", "83 02 01 02", "83 02 01 02"},
      {"x400Address constructed, written primitive", "A3 04 04 02 01 02", "83 02 01 02"},
      {"rfc822Name constructed, joined", "A1 08 04 02 61 62 04 02 63 64", "81 04 61 62 63 64"},
      {"registeredID", "88 03 2A 03 04", "88 03 2A 03 04"},
      {"directoryName", "A4 0F 30 0D 31 0B 30 09 06 03 55 04 03 0C 02 61 62",
       "A4 0F 30 0D 31 0B 30 09 06 03 55 04 03 0C 02 61 62"},
      {"ediPartyName", "A5 08 A0 02 13 00 A1 02 0C 00", "A5 08 A0 02 13 00 A1 02 0C 00"},
      // A primitive [4] is no alternative's tag.
      {"primitive [4]", "84 00", nullptr},
      // [4] must hold a SEQUENCE.
      {"[4] holding a SET", "A4 02 31 00", nullptr},
      // registeredID has no constructed form.
      {"constructed [8]", "A8 00", nullptr},
      // An EDI party name needs its partyName.
      {"ediPartyName without partyName", "A5 04 A0 02 13 00", nullptr},
  });
  DebugCapture debug(true);
  ktASN_GeneralName name;
  std::vector<uint8_t> in = Hex("A4 02 31 00");
  ktASN_DecodeBuf(&name, in.data(), static_cast<int>(in.size()));
  EXPECT_NE(debug.text().find("ktASN_GeneralName::BDecContent: Unexpected Tag offset = "),
            std::string::npos)
      << debug.text();
}

TEST_F(ExtsMisc, ExtensionClassRows) {
  RunRows<ktASN_BasicConstraints>({
      {"cA FALSE is kept", "30 03 01 01 00", "30 03 01 01 00"},
      {"empty", "30 00", "30 00"},
      {"CA with path length", "30 06 01 01 FF 02 01 02", "30 06 01 01 FF 02 01 02"},
      // The members in the wrong order: the length is not used up.
      {"swapped", "30 06 02 01 02 01 01 FF", nullptr},
  });
  RunRows<ktASN_GeneralNames>({
      {"empty list", "30 00", "30 00"},
      {"two names", "30 06 82 01 61 87 01 01", "30 06 82 01 61 87 01 01"},
      // The list's length ends inside its element.
      {"element overruns the list", "30 03 82 05 61 62 63 64 65", nullptr},
      {"unknown tag", "30 02 89 00", nullptr},
  });
  RunRows<ktASN_AuthorityKeyIdentifier>({
      {"all three", "30 0D 80 02 AA BB A1 04 82 02 61 62 82 01 05",
       "30 0D 80 02 AA BB A1 04 82 02 61 62 82 01 05"},
      {"constructed keyIdentifier", "30 06 A0 04 04 02 AA BB", "30 04 80 02 AA BB"},
  });
  RunRows<ktASN_CRLDistPointsSyntax>({
      {"full name and reasons", "30 0E 30 0C A0 06 A0 04 86 02 61 62 81 02 05 60",
       "30 0E 30 0C A0 06 A0 04 86 02 61 62 81 02 05 60"},
      {"relative name and CRL issuer",
       "30 17 30 15 A0 0D A1 0B 30 09 06 03 55 04 03 0C 02 61 62 A2 04 82 02 63 64",
       "30 17 30 15 A0 0D A1 0B 30 09 06 03 55 04 03 0C 02 61 62 A2 04 82 02 63 64"},
  });
  RunRows<ktASN_IssuingDistributionPoint>({
      {"FALSE flags are kept", "30 09 81 01 00 82 01 00 84 01 00",
       "30 09 81 01 00 82 01 00 84 01 00"},
      {"reasons constructed", "30 06 A3 04 03 02 07 80", "30 04 83 02 07 80"},
  });
  RunRows<ktASN_ExtKeyUsageSyntax>({
      {"two purposes", "30 14 06 08 2B 06 01 05 05 07 03 01 06 08 2B 06 01 05 05 07 03 02",
       "30 14 06 08 2B 06 01 05 05 07 03 01 06 08 2B 06 01 05 05 07 03 02"},
      {"not an identifier", "30 03 02 01 00", nullptr},
  });
  RunRows<ktASN_AuthorityInfoAccessSyntax>({
      {"OCSP", "30 11 30 0F 06 08 2B 06 01 05 05 07 30 01 86 03 61 62 63",
       "30 11 30 0F 06 08 2B 06 01 05 05 07 30 01 86 03 61 62 63"},
      // accessLocation is mandatory.
      {"no location", "30 0C 30 0A 06 08 2B 06 01 05 05 07 30 01", nullptr},
  });
  RunRows<ktASN_KeyUsage>({{"digitalSignature, keyCertSign", "03 02 01 84", "03 02 01 84"}});
  RunRows<ktASN_CRLReason>({{"certificateHold", "0A 01 06", "0A 01 06"}});
}

TEST_F(ExtsMisc, OtherNameValueFollowsTheRegistry) {
  // The user principal name's value decodes as a UTF8String.
  ktASN_AnotherName upn;
  std::vector<uint8_t> in =
      Hex("30 14 06 0A 2B 06 01 04 01 82 37 14 02 03 A0 06 0C 04 75 73 65 72");
  ASSERT_EQ(ktASN_DecodeBuf(&upn, in.data(), static_cast<int>(in.size())), 0);
  ASSERT_NE(upn.value.Value(), nullptr);
  EXPECT_STREQ(upn.value.Value()->TypeName(), "ktAsnUTF8String");
  auto *text = static_cast<ktAsnUTF8String *>(upn.value.Value());
  EXPECT_EQ(ToHex(text->Octets(), text->Length()), "75 73 65 72");
  EXPECT_EQ(Encode(upn), ToHex(in));

  // Under an unregistered type the same value stays raw.
  ktASN_AnotherName other;
  in = Hex("30 0D 06 03 2A 03 04 A0 06 0C 04 75 73 65 72");
  ASSERT_EQ(ktASN_DecodeBuf(&other, in.data(), static_cast<int>(in.size())), 0);
  ASSERT_NE(other.value.Value(), nullptr);
  EXPECT_STREQ(other.value.Value()->TypeName(), "ktAsnRawAny");
  EXPECT_EQ(Encode(other), ToHex(in));
}

TEST_F(ExtsMisc, ChoiceAndMandatoryMembersOnEncoding) {
  // No alternative chosen: nothing written, result 0, nothing printed.
  ktASN_GeneralName empty;
  EXPECT_EQ(empty.choiceId, -1);
  ktAsnWriteBuf measure;
  measure.Reset();
  EXPECT_EQ(empty.BEnc(measure), 0);
  asn_test::Captured printed;
  EXPECT_EQ(empty.Print(printed.file(), 0), 0);
  EXPECT_EQ(printed.text(), "");

  // A choice number left without a value by Clear fails instead of reading
  // through NULL.
  ktASN_GeneralName cleared;
  ktAsnIA5String dns;
  dns.SetCStr("example.test");
  cleared.SetDNSName(dns);
  EXPECT_EQ(Encode(cleared), "82 0C 65 78 61 6D 70 6C 65 2E 74 65 73 74");
  cleared.Clear();
  EXPECT_EQ(Encode(cleared), "FAIL");

  // A missing mandatory member (accessLocation, partyName) fails too.
  ktASN_AccessDescription ad;
  ad.accessMethod = ktAsnOid(1, 3, 6, 1, 5, 5, 7, 48, 1);
  EXPECT_EQ(Encode(ad), "FAIL");
  ad.accessLocation = new ktASN_GeneralName;
  ad.accessLocation->SetUniformResourceIdentifier(dns);
  EXPECT_EQ(Encode(ad),
            "30 18 06 08 2B 06 01 05 05 07 30 01 86 0C 65 78 61 6D 70 6C 65 2E 74 65 73 74");
  ktASN_EDIPartyName edi;
  EXPECT_EQ(Encode(edi), "FAIL");

  // Setters take copies; DistributionPointName's full name is deep.
  ktASN_GeneralNames names;
  names.Append()->SetRfc822Name(dns);
  ktASN_DistributionPointName dpn;
  dpn.SetFullName(names);
  names.Append()->SetDNSName(dns);
  EXPECT_EQ(dpn.choiceId, 0);
  EXPECT_EQ(dpn.fullName->count, 1);
  EXPECT_EQ(Encode(dpn), "A0 0E 81 0C 65 78 61 6D 70 6C 65 2E 74 65 73 74");

  // A setter given the value its CHOICE already holds copies it before the
  // old alternative goes (under ASan a use after free otherwise).
  dpn.SetFullName(*dpn.fullName);
  EXPECT_EQ(Encode(dpn), "A0 0E 81 0C 65 78 61 6D 70 6C 65 2E 74 65 73 74");
  cleared.SetDNSName(dns);
  cleared.SetDNSName(*cleared.dNSName);
  EXPECT_EQ(Encode(cleared), "82 0C 65 78 61 6D 70 6C 65 2E 74 65 73 74");

  // The subtypes answer for their run-time parents.
  ktASN_KeyUsage usage;
  EXPECT_EQ(usage.IsA("ktAsnBits"), &usage);
  EXPECT_STREQ(usage.TypeName(), "ktASN_KeyUsage");
  ktASN_CRLReason reason;
  EXPECT_EQ(reason.IsA("ktAsnEnum"), &reason);
}

TEST_F(ExtsMisc, MiscClassRows) {
  RunRows<ktASN_Signed>({
      {"raw tbs kept", "30 0B 04 01 00 30 03 06 01 00 03 01 00",
       "30 0B 04 01 00 30 03 06 01 00 03 01 00"},
      // The second element must be the algorithm identifier.
      {"SET for the algorithm", "30 08 04 01 00 31 00 03 01 00", nullptr},
      {"no signature", "30 08 04 01 00 30 03 06 01 00", nullptr},
  });
  RunRows<ktASN_PrivateKeyInfo>({
      {"without attributes", "30 0D 02 01 00 30 03 06 01 00 04 03 01 02 03",
       "30 0D 02 01 00 30 03 06 01 00 04 03 01 02 03"},
      {"any version", "30 0D 02 01 07 30 03 06 01 00 04 03 01 02 03",
       "30 0D 02 01 07 30 03 06 01 00 04 03 01 02 03"},
      {"empty attributes", "30 0F 02 01 00 30 03 06 01 00 04 03 01 02 03 A0 00",
       "30 0F 02 01 00 30 03 06 01 00 04 03 01 02 03 A0 00"},
  });
  RunRows<ktASN_DigestInfo>({
      {"SHA-1", "30 0D 30 07 06 05 2B 0E 03 02 1A 04 02 AA BB",
       "30 0D 30 07 06 05 2B 0E 03 02 1A 04 02 AA BB"},
  });
  RunRows<ktASN_EncryptedPrivateKeyInfo>({
      {"constructed data, written primitive", "30 0B 30 03 06 01 00 24 04 04 02 AA BB",
       "30 09 30 03 06 01 00 04 02 AA BB"},
  });

  ktASN_Signed s;
  std::vector<uint8_t> in = Hex("30 0B 04 01 00 30 03 06 01 00 03 01 00");
  ASSERT_EQ(ktASN_DecodeBuf(&s, in.data(), static_cast<int>(in.size())), 0);
  EXPECT_STREQ(s.tbs.Value()->TypeName(), "ktAsnRawAny");
  ASSERT_NE(s.signatureAlgorithm, nullptr);
  EXPECT_EQ(s.signatureAlgorithm->parameters, nullptr);
  EXPECT_EQ(s.signature.BitLen(), 0);

  DebugCapture debug(true);
  ktASN_Signed refused;
  in = Hex("30 08 04 01 00 31 00 03 01 00");
  EXPECT_EQ(ktASN_DecodeBuf(&refused, in.data(), static_cast<int>(in.size())), -1);
  EXPECT_NE(
      debug.text().find(
          "ktASN_Signed::BDecContent ERROR - SEQUENCE is missing non-optional elmt. offset = "),
      std::string::npos)
      << debug.text();
}

// Attributes appended against their DER order are sorted only when the
// write buffer asks for it and has storage, also under the key's [0].
TEST_F(ExtsMisc, AttributesSortOnlyWhenAsked) {
  const char *kOu = "30 0B 06 03 55 04 0B 31 04 13 02 6F 75";  // OU, later in DER order
  const char *kCn = "30 0B 06 03 55 04 03 31 04 13 02 63 6E";  // CN
  ktASN_PrivateKeyInfo key;
  std::vector<uint8_t> in = Hex("30 0D 02 01 00 30 03 06 01 00 04 03 01 02 03");
  ASSERT_EQ(ktASN_DecodeBuf(&key, in.data(), static_cast<int>(in.size())), 0);
  key.attributes = new ktASN_Attributes;
  for (const char *hex : {kOu, kCn}) {
    ktASN_Attribute a;
    std::vector<uint8_t> der = Hex(hex);
    ASSERT_EQ(ktASN_DecodeBuf(&a, der.data(), static_cast<int>(der.size())), 0);
    key.attributes->AppendCopy(a);
  }
  const std::string head = "30 29 02 01 00 30 03 06 01 00 04 03 01 02 03 A0 1A ";
  uint8_t out[128];
  int length = 0;
  ASSERT_EQ(BEncIntoMemory(&key, out, sizeof(out), &length, 1), 0);
  EXPECT_EQ(ToHex(out, length), head + kCn + " " + kOu);
  ASSERT_EQ(BEncIntoMemory(&key, out, sizeof(out), &length, 0), 0);
  EXPECT_EQ(ToHex(out, length), head + kOu + " " + kCn);
  // Measuring takes the plain path and finds the same length.
  ktAsnWriteBuf measure;
  measure.Reset();
  measure.SetDerSort(1);
  EXPECT_EQ(key.BEnc(measure), length);

  ktASN_Attributes alone;
  alone = *key.attributes;
  ASSERT_EQ(BEncIntoMemory(&alone, out, sizeof(out), &length, 1), 0);
  EXPECT_EQ(ToHex(out, length), std::string("31 1A ") + kCn + " " + kOu);
}

}  // namespace
