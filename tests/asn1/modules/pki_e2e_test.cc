// End to end through the generated PKCS#12, CMS and OCSP classes: every DER
// fixture that make_fixtures.sh --pki makes (openssl CLI, once per CTest run)
// decodes into its class, down through the octets that hold further
// structures, re-encodes byte for byte with DER sorting and prints. Along the
// way: the class each bag and parameter decodes into, the kept octets of the
// encoding-keeping lists, and the OCSP status and responder choices. Two
// structures that openssl cannot write are built here with the classes, and
// a request built with the classes is answered by openssl's responder.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "asn1/cms/cms.h"
#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/ocsp/ocsp.h"
#include "asn1/pkcs12/pkcs12.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/modules/e2e_util.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/subprocess.h"

namespace {

using asn_test::Der;
using asn_test::EncodeDer;
using asn_test::Header;
using asn_test::ReadFile;
using asn_test::RoundTrip;
namespace fs = std::filesystem;

// Fixture reads one file of the directory that the setup test
// asn1_pki_fixtures_setup fills once per CTest run.
Der Fixture(const std::string &name) {
  Der der = ReadFile(fs::path(ZARIC_PKI_FIXTURES_DIR) / name);
  if (der.empty()) {
    ADD_FAILURE() << "no fixture " << name << " in " << ZARIC_PKI_FIXTURES_DIR
                  << " (made by asn1_pki_fixtures_setup: run through ctest)";
  }
  return der;
}

Der OctetsOf(const ktAsnOcts &o) {
  return Der(o.Octets(), o.Octets() + o.Length());
}

// Children splits the content of the constructed element that |der| starts
// with into its elements' complete encodings, following indefinite lengths
// (the end-of-contents octets stay with the element they close).
std::vector<Der> Children(const Der &der) {
  ktAsnReadBuf b(der.data(), static_cast<int>(der.size()));
  int n = 0;
  if (BDecTag(b, &n) < 0) {
    return {};
  }
  int length = BDecLen(b, &n);
  if (length == -1) {
    return {};
  }
  bool indefinite = length == zaric::kAsnIndefiniteLen;
  int end = indefinite ? static_cast<int>(der.size()) : b.Offset() + length;
  std::vector<Der> out;
  while (b.Offset() < end) {
    if (indefinite && b.Remaining() >= 2 && der[b.Offset()] == 0 && der[b.Offset() + 1] == 0) {
      break;
    }
    int start = b.Offset();
    int size = asnLen(b, 0);
    if (size <= 0 || b.Skip(size) < 0) {
      return {};
    }
    out.emplace_back(der.begin() + start, der.begin() + start + size);
  }
  return out;
}

// ChildWithTag is the first child of |der| whose identifier octet is |tag|.
Der ChildWithTag(const Der &der, uint8_t tag) {
  for (const Der &child : Children(der)) {
    if (!child.empty() && child[0] == tag) {
      return child;
    }
  }
  return {};
}

// CheckKept compares the kept octets of every node of an encoding-keeping
// list with |slices|, the elements' encodings in the input.
template <typename List>
void CheckKept(const List &list, const std::vector<Der> &slices) {
  ASSERT_EQ(list.count, static_cast<int>(slices.size()));
  size_t i = 0;
  for (auto *node = list.first; node != nullptr; node = node->next, ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    ASSERT_NE(node->encoding, nullptr);
    EXPECT_EQ(Der(node->encoding, node->encoding + node->encodingLen), slices[i]);
  }
}

// Held returns the value an ANY holds as |T| (NULL when it holds another
// class or nothing).
template <typename T>
T *Held(const ktAsnAny *any) {
  return any == nullptr ? nullptr : dynamic_cast<T *>(any->Value());
}

const char *HeldName(const ktAsnAny &any) {
  return any.Value() == nullptr ? "(none)" : any.Value()->TypeName();
}

// What the PKCS#12 walk met, summed over the files.
struct Pkcs12Seen {
  std::map<std::string, int> bags;    // bag content class -> count
  std::map<std::string, int> params;  // encryption parameter class -> count
  std::set<Der> certs;                // certificates of the cert bags
};

// CheckPbeParams: the two registered PBE identifiers get typed parameters;
// every other algorithm's stay raw (and the file-wide round trip shows they
// come back unchanged).
void CheckPbeParams(const ktASN_AlgorithmIdentifier &alg, Pkcs12Seen *seen) {
  const char *name = alg.parameters == nullptr ? "(none)" : HeldName(*alg.parameters);
  bool typed = alg.algorithm == pbewithSHAAnd40BitRC2_CBC ||
               alg.algorithm == pbeWithSHAAnd3_KeyTripleDES_CBC;
  EXPECT_STREQ(name, typed ? "ktASN_PKCS12PbeParams" : "ktAsnRawAny");
  ++seen->params[name];
}

void CheckSafeContents(const Der &der, Pkcs12Seen *seen) {
  ktASN_SafeContents safe;
  RoundTrip(safe, der);
  for (auto *node = safe.first; node != nullptr; node = node->next) {
    const ktASN_SafeBag &bag = *node->elmt;
    const char *name = HeldName(bag.bagContent);
    ++seen->bags[name];
    if (bag.bagType == keyBag) {
      EXPECT_STREQ(name, "ktASN_PrivateKeyInfo");
    } else if (bag.bagType == pkcs8ShroudedKeyBag) {
      ASSERT_STREQ(name, "ktASN_EncryptedPrivateKeyInfo");
      auto *key = Held<ktASN_EncryptedPrivateKeyInfo>(&bag.bagContent);
      ASSERT_NE(key->encryptionAlgorithm, nullptr);
      CheckPbeParams(*key->encryptionAlgorithm, seen);
    } else if (bag.bagType == certBag) {
      ASSERT_STREQ(name, "ktASN_CertBag");
      auto *cert = Held<ktASN_CertBag>(&bag.bagContent);
      EXPECT_TRUE(cert->certType == x509Certificate);
      auto *octets = Held<ktAsnOcts>(&cert->cert);
      ASSERT_NE(octets, nullptr);
      seen->certs.insert(OctetsOf(*octets));
    } else if (bag.bagType == crlBag) {
      EXPECT_STREQ(name, "ktASN_CRLBag");
    } else {
      EXPECT_STREQ(name, "ktAsnRawAny");
    }
  }
}

// CheckPfx walks a PFX: the authenticated safes from its id-data octets,
// then every id-data safe contents; encrypted safes stay encrypted.
void CheckPfx(const Der &der, Pkcs12Seen *seen) {
  ktASN_PFX pfx;
  RoundTrip(pfx, der);
  ASSERT_NE(pfx.authSafes, nullptr);
  ASSERT_TRUE(pfx.authSafes->contentType == id_data);
  auto *authOctets = Held<ktAsnOcts>(pfx.authSafes->content);
  ASSERT_NE(authOctets, nullptr);
  ktASN_AuthenticatedSafes safes;
  RoundTrip(safes, OctetsOf(*authOctets));
  for (auto *node = safes.first; node != nullptr; node = node->next) {
    const ktASN_ContentInfo &info = *node->elmt;
    if (info.contentType == id_data) {
      auto *octets = Held<ktAsnOcts>(info.content);
      ASSERT_NE(octets, nullptr);
      CheckSafeContents(OctetsOf(*octets), seen);
    } else {
      ASSERT_TRUE(info.contentType == id_encryptedData);
      auto *data = Held<ktASN_EncryptedData>(info.content);
      ASSERT_NE(data, nullptr);
      ASSERT_NE(data->encryptedContentInfo, nullptr);
      CheckPbeParams(*data->encryptedContentInfo->contentEncryptionAlgorithm, seen);
    }
  }
}

// CheckContentInfo decodes a CMS fixture; for signed data the kept octets
// of each certificate equal its slice of the input.
void CheckContentInfo(const Der &der, const Der *again) {
  ktASN_ContentInfo info;
  RoundTrip(info, der, again);
  auto *signedData = Held<ktASN_SignedData>(info.content);
  if (signedData == nullptr) {
    return;
  }
  ASSERT_NE(signedData->certificates, nullptr);
  std::vector<Der> explicitContent = Children(der);
  ASSERT_EQ(explicitContent.size(), 2u);
  std::vector<Der> inner = Children(explicitContent[1]);
  ASSERT_EQ(inner.size(), 1u);
  CheckKept(*signedData->certificates, Children(ChildWithTag(inner[0], 0xA0)));
}

// CheckOcspResponse decodes a response and, when it has response bytes, the
// basic response in them.
void CheckOcspResponse(const Der &der) {
  ktASN_OCSPResponse response;
  RoundTrip(response, der);
  if (response.responseBytes == nullptr) {
    return;
  }
  EXPECT_TRUE(response.responseBytes->responseType == id_pkix_ocsp_basic);
  ktASN_BasicOCSPResponse basic;
  RoundTrip(basic, OctetsOf(response.responseBytes->response));
}

enum class Kind { kPfx, kContentInfo, kOcspRequest, kOcspResponse };

struct FixtureRow {
  const char *file;
  Kind kind;
  const char *reencodesTo;  // nullptr: to the file itself
};

constexpr FixtureRow kFixtureRows[] = {
    {"p12_legacy.der", Kind::kPfx, nullptr},
    {"p12_pbe_sha1_3des.der", Kind::kPfx, nullptr},
    {"p12_pbe_sha1_2des.der", Kind::kPfx, nullptr},
    {"p12_pbe_sha1_rc2_128.der", Kind::kPfx, nullptr},
    {"p12_pbe_sha1_rc2_40.der", Kind::kPfx, nullptr},
    {"p12_pbe_sha1_rc4_128.der", Kind::kPfx, nullptr},
    {"p12_pbe_sha1_rc4_40.der", Kind::kPfx, nullptr},
    {"p12_none.der", Kind::kPfx, nullptr},
    {"p12_nomac.der", Kind::kPfx, nullptr},
    {"p12_nomaciter.der", Kind::kPfx, nullptr},
    {"p12_default.der", Kind::kPfx, nullptr},
    {"cms_signed_noattr.der", Kind::kContentInfo, nullptr},
    // The indefinite lengths and the segmented content come back in the
    // definite, primitive form: exactly the same command without -stream.
    {"cms_signed_noattr_stream.der", Kind::kContentInfo, "cms_signed_noattr.der"},
    {"cms_enveloped_rsa_ec.der", Kind::kContentInfo, nullptr},
    {"cms_enveloped_keyid_rsa_ec.der", Kind::kContentInfo, nullptr},
    {"cms_kek.der", Kind::kContentInfo, nullptr},
    {"cms_encrypted_data.der", Kind::kContentInfo, nullptr},
    {"ocsp_req_one_nonce.der", Kind::kOcspRequest, nullptr},
    {"ocsp_req_one_nononce.der", Kind::kOcspRequest, nullptr},
    {"ocsp_req_multi_nonce.der", Kind::kOcspRequest, nullptr},
    {"ocsp_req_multi_nononce.der", Kind::kOcspRequest, nullptr},
    {"ocsp_req_20.der", Kind::kOcspRequest, nullptr},
    {"ocsp_resp_good_byname.der", Kind::kOcspResponse, nullptr},
    {"ocsp_resp_good_bykey.der", Kind::kOcspResponse, nullptr},
    {"ocsp_resp_revoked.der", Kind::kOcspResponse, nullptr},
    {"ocsp_resp_revoked_noreason.der", Kind::kOcspResponse, nullptr},
    {"ocsp_resp_unknown.der", Kind::kOcspResponse, nullptr},
    {"ocsp_resp_20.der", Kind::kOcspResponse, nullptr},
    {"ocsp_resp_try_later.der", Kind::kOcspResponse, nullptr},
};

class PkiEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

TEST_F(PkiEndToEnd, FixturesRoundTrip) {
  Pkcs12Seen seen;
  for (const FixtureRow &row : kFixtureRows) {
    SCOPED_TRACE(row.file);
    Der der = Fixture(row.file);
    Der again = row.reencodesTo != nullptr ? Fixture(row.reencodesTo) : der;
    switch (row.kind) {
      case Kind::kPfx:
        CheckPfx(der, &seen);
        break;
      case Kind::kContentInfo:
        CheckContentInfo(der, &again);
        break;
      case Kind::kOcspRequest: {
        ktASN_OCSPRequest request;
        RoundTrip(request, der);
        break;
      }
      case Kind::kOcspResponse:
        CheckOcspResponse(der);
        break;
    }
  }
  // Every bag class the fixtures carry, and both kinds of parameters.
  EXPECT_GT(seen.bags["ktASN_PrivateKeyInfo"], 0);
  EXPECT_GT(seen.bags["ktASN_EncryptedPrivateKeyInfo"], 0);
  EXPECT_GT(seen.bags["ktASN_CertBag"], 0);
  EXPECT_GT(seen.params["ktASN_PKCS12PbeParams"], 0);
  EXPECT_GT(seen.params["ktAsnRawAny"], 0);
  // A cert bag's OCTET STRING holds exactly the certificate's DER.
  EXPECT_EQ(seen.certs, (std::set<Der>{Fixture("leaf1.der"), Fixture("ca.der")}));
}

// Signing time is outside the closed attribute-value choice, so the signed
// data with openssl's default attributes does not decode.
TEST_F(PkiEndToEnd, DefaultSignedAttributesFail) {
  Der der = Fixture("cms_signed_attrs.der");
  ktASN_ContentInfo info;
  EXPECT_EQ(ktASN_DecodeBuf(&info, der.data(), static_cast<int>(der.size())), -1);
}

TEST_F(PkiEndToEnd, MacDataPresence) {
  struct Row {
    const char *file;
    bool macData;
    bool iterations;
  } rows[] = {
      {"p12_legacy.der", true, true},
      {"p12_nomac.der", false, false},
      {"p12_nomaciter.der", true, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.file);
    Der der = Fixture(row.file);
    ktASN_PFX pfx;
    ASSERT_EQ(ktASN_DecodeBuf(&pfx, der.data(), static_cast<int>(der.size())), 0);
    ASSERT_EQ(pfx.macData != nullptr, row.macData);
    if (row.macData) {
      EXPECT_EQ(pfx.macData->macIterationCount != nullptr, row.iterations);
    }
  }
}

// The status choice of every single response, the responder choice, and the
// revocation reason.
TEST_F(PkiEndToEnd, OcspStatusAndResponder) {
  constexpr int kNoReason = -1;
  struct Row {
    const char *file;
    int responder;           // 0 by name, 1 by key
    std::set<int> statuses;  // 0 good, 1 revoked, 2 unknown
    int reason;              // of the first revoked entry
  } rows[] = {
      {"ocsp_resp_good_byname.der", 0, {0}, kNoReason},
      {"ocsp_resp_good_bykey.der", 1, {0}, kNoReason},
      {"ocsp_resp_revoked.der", 0, {1}, 1},  // keyCompromise
      {"ocsp_resp_revoked_noreason.der", 0, {1}, kNoReason},
      {"ocsp_resp_unknown.der", 0, {2}, kNoReason},
      {"ocsp_resp_20.der", 0, {0, 1, 2}, 1},  // leaf2 comes first among the revoked
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.file);
    Der der = Fixture(row.file);
    ktASN_OCSPResponse response;
    ASSERT_EQ(ktASN_DecodeBuf(&response, der.data(), static_cast<int>(der.size())), 0);
    ASSERT_NE(response.responseBytes, nullptr);
    Der bytes = OctetsOf(response.responseBytes->response);
    ktASN_BasicOCSPResponse basic;
    ASSERT_EQ(ktASN_DecodeBuf(&basic, bytes.data(), static_cast<int>(bytes.size())), 0);
    const ktASN_ResponseData &data = *basic.tbsResponseData;
    ASSERT_NE(data.responderID, nullptr);
    EXPECT_EQ(data.responderID->choiceId, row.responder);
    std::set<int> statuses;
    int reason = 0;
    bool revokedSeen = false;
    for (auto *node = data.responses.first; node != nullptr; node = node->next) {
      const ktASN_OcspCertStatus &status = *node->elmt->certStatus;
      statuses.insert(status.choiceId);
      if (status.choiceId == 1 && !revokedSeen) {
        revokedSeen = true;
        const ktASN_CRLReason *r = status.revoked->revocationReason;
        reason = r == nullptr ? kNoReason : r->GetValue();
      }
    }
    EXPECT_EQ(statuses, row.statuses);
    if (revokedSeen) {
      EXPECT_EQ(reason, row.reason);
    }
  }
}

ktAsnOcts *NewOcts(const Der &der) {
  auto *o = new ktAsnOcts;
  o->Set(der.data(), static_cast<int>(der.size()));
  return o;
}

// A PFX with a CRL bag, which openssl cannot write, built with the classes:
// it decodes back through the id-data octets into the CRL bag class and
// re-encodes identically.
TEST_F(PkiEndToEnd, PfxWithCrlBag) {
  const Der crl = Fixture("crl.der");
  ktASN_SafeContents safe;
  ktASN_SafeBag *bag = safe.Append();
  bag->bagType = crlBag;
  auto *crlBagValue = new ktASN_CRLBag;
  crlBagValue->crlType = x509CRL;
  crlBagValue->crl.SetValue(NewOcts(crl));
  bag->bagContent.SetValue(crlBagValue);
  Der safeDer = EncodeDer(safe);
  ASSERT_FALSE(safeDer.empty());

  ktASN_AuthenticatedSafes safes;
  ktASN_ContentInfo *info = safes.Append();
  info->contentType = id_data;
  info->content = new ktAsnAny;
  info->content->SetValue(NewOcts(safeDer));
  Der safesDer = EncodeDer(safes);
  ASSERT_FALSE(safesDer.empty());

  ktASN_PFX built;
  built.version = ktASN_Version(3);
  built.authSafes = new ktASN_ContentInfo;
  built.authSafes->contentType = id_data;
  built.authSafes->content = new ktAsnAny;
  built.authSafes->content->SetValue(NewOcts(safesDer));
  Der der = EncodeDer(built);
  ASSERT_FALSE(der.empty());

  Pkcs12Seen seen;
  CheckPfx(der, &seen);
  EXPECT_EQ(seen.bags, (std::map<std::string, int>{{"ktASN_CRLBag", 1}}));

  ktASN_SafeContents back;
  ASSERT_EQ(ktASN_DecodeBuf(&back, safeDer.data(), static_cast<int>(safeDer.size())), 0);
  ASSERT_EQ(back.count, 1);
  auto *bagBack = Held<ktASN_CRLBag>(&back.first->elmt->bagContent);
  ASSERT_NE(bagBack, nullptr);
  EXPECT_TRUE(bagBack->crlType == x509CRL);
  auto *crlBack = Held<ktAsnOcts>(&bagBack->crl);
  ASSERT_NE(crlBack, nullptr);
  EXPECT_EQ(OctetsOf(*crlBack), crl);
  ktASN_CertificateList list;
  RoundTrip(list, crl);
}

// A bag type without a registration keeps its content raw and writes it
// back unchanged.
TEST_F(PkiEndToEnd, UnregisteredBagStaysRaw) {
  // secretBag (1.2.840.113549.1.12.10.1.5) holding [0] { SEQUENCE { OID 2.5, [0] { 04 01 AA } } }.
  const std::string bagHex =
      "30 1A 06 0B 2A 86 48 86 F7 0D 01 0C 0A 01 05 A0 0B 30 09 06 01 55 A0 04 04 02 AA BB";
  ktASN_SafeContents safe;
  const Der der = asn_test::Hex(asn_test::Tlv(0x30, bagHex));
  RoundTrip(safe, der);
  ASSERT_EQ(safe.count, 1);
  EXPECT_STREQ(HeldName(safe.first->elmt->bagContent), "ktAsnRawAny");
}

Der Wrap(uint8_t tag, const Der &content) {
  Der out;
  Header(&out, tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Indefinite rewrites the outer element of |der| in the indefinite form.
Der Indefinite(const Der &der) {
  std::vector<Der> children = Children(der);
  Der out{der[0], 0x80};
  for (const Der &child : children) {
    out.insert(out.end(), child.begin(), child.end());
  }
  out.insert(out.end(), {0x00, 0x00});
  return out;
}

// A certificate-sequence content of three certificates, built with the
// classes; then one certificate rewritten in the indefinite form. Both
// decode, the kept octets equal the input's slices (the end-of-contents
// octets included), and the rewritten one comes back definite.
TEST_F(PkiEndToEnd, CertificateSequenceContent) {
  const std::vector<Der> certs = {Fixture("ca.der"), Fixture("leaf1.der"), Fixture("leaf2.der")};
  ktASN_CertificateSequence sequence;
  for (const Der &der : certs) {
    ktASN_Certificate cert;
    ASSERT_EQ(ktASN_DecodeBuf(&cert, der.data(), static_cast<int>(der.size())), 0);
    sequence.AppendCopy(cert);
  }
  ktASN_ContentInfo built;
  built.contentType = netscape_cert_sequence;
  built.content = new ktAsnAny;
  built.content->SetValue(new ktASN_CertificateSequence(sequence));
  const Der definite = EncodeDer(built);
  ASSERT_FALSE(definite.empty());

  const std::vector<Der> rewritten = {certs[0], certs[1], Indefinite(certs[2])};
  Der content;
  for (const Der &cert : rewritten) {
    content.insert(content.end(), cert.begin(), cert.end());
  }
  const Der list = Wrap(0x30, content);
  Der infoContent = Children(definite)[0];
  Der explicitList = Wrap(0xA0, list);
  infoContent.insert(infoContent.end(), explicitList.begin(), explicitList.end());
  const Der indefinite = Wrap(0x30, infoContent);

  struct Row {
    const char *name;
    const Der &input;
    const std::vector<Der> &slices;
  } rows[] = {
      {"definite", definite, certs},
      {"one certificate indefinite", indefinite, rewritten},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ktASN_ContentInfo info;
    RoundTrip(info, row.input, &definite);
    auto *decoded = Held<ktASN_CertificateSequence>(info.content);
    ASSERT_NE(decoded, nullptr);
    CheckKept(*decoded, row.slices);
  }
  // The stored chain alone, without an enclosing structure.
  const Der definiteList = Children(Children(definite)[1])[0];
  ktASN_CertificateSequence alone;
  RoundTrip(alone, list, &definiteList);
  CheckKept(alone, rewritten);
}

std::string Path(const char *name) {
  return (fs::path(ZARIC_PKI_FIXTURES_DIR) / name).string();
}

Der Sha1(const uint8_t *p, size_t n) {
  Der digest(SHA_DIGEST_LENGTH);
  SHA1(p, n, digest.data());
  return digest;
}

// A request built with the classes: version 0 written out, one SHA-1
// certificate identifier for leaf1 and a nonce. openssl's responder answers
// it (good, nonce echoed) and openssl reads it back.
TEST_F(PkiEndToEnd, RequestBuiltWithClassesGoesToOpenssl) {
  const Der caDer = Fixture("ca.der");
  const Der leafDer = Fixture("leaf1.der");
  ktASN_Certificate ca, leaf;
  ASSERT_EQ(ktASN_DecodeBuf(&ca, caDer.data(), static_cast<int>(caDer.size())), 0);
  ASSERT_EQ(ktASN_DecodeBuf(&leaf, leafDer.data(), static_cast<int>(leafDer.size())), 0);
  const Der issuer = EncodeDer(leaf.tbsCertificate->issuer);
  ASSERT_EQ(issuer, EncodeDer(ca.tbsCertificate->subject));
  const ktAsnBits &caKey = ca.tbsCertificate->subjectPublicKeyInfo->subjectPublicKey;
  const Der nameHash = Sha1(issuer.data(), issuer.size());
  const Der keyHash = Sha1(caKey.Octets(), static_cast<size_t>(caKey.BitLen() / 8));
  const Der nonce = asn_test::Hex("04 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

  ktASN_OCSPRequest request;
  request.tbsRequest = new ktASN_TBSRequest;
  ktASN_TBSRequest &tbs = *request.tbsRequest;
  tbs.version = new ktASN_Version2(0);
  ktASN_Request *single = tbs.requestList.Append();
  single->reqCert = new ktASN_CertID;
  ktASN_CertID &id = *single->reqCert;
  id.hashAlgorithm = new ktASN_AlgorithmIdentifier;
  id.hashAlgorithm->algorithm = id_sha1;
  id.hashAlgorithm->parameters = new ktAsnAny;
  id.hashAlgorithm->parameters->SetValue(new ktAsnNull);
  id.issuerNameHash.Set(nameHash.data(), static_cast<int>(nameHash.size()));
  id.issuerKeyHash.Set(keyHash.data(), static_cast<int>(keyHash.size()));
  id.serialNumber = leaf.tbsCertificate->serialNumber;
  tbs.requestExtensions = new ktASN_Extensions;
  ktASN_Extension *ext = tbs.requestExtensions->Append();
  ext->extnID = id_pkix_ocsp_nonce;
  ext->extnValue.Set(nonce.data(), static_cast<int>(nonce.size()));
  const Der der = EncodeDer(request);
  ASSERT_FALSE(der.empty());
  const std::vector<Der> outer = Children(der);
  ASSERT_FALSE(outer.empty());
  const std::vector<Der> tbsParts = Children(outer[0]);
  ASSERT_FALSE(tbsParts.empty());
  EXPECT_EQ(asn_test::ToHex(tbsParts[0]), "A0 03 02 01 00");

  const fs::path dir = zaric_test::TempDir();
  const std::string reqPath = (dir / "request.der").string();
  const std::string respPath = (dir / "response.der").string();
  {
    std::ofstream out(reqPath, std::ios::binary);
    out.write(reinterpret_cast<const char *>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  zaric_test::RunResult answered = zaric_test::Run(
      {ZARIC_OPENSSL_PROGRAM, "ocsp", "-index", Path("index.txt"), "-rsigner", Path("ca.pem"),
       "-rkey", Path("ca.key"), "-CA", Path("ca.pem"), "-reqin", reqPath, "-respout", respPath});
  EXPECT_EQ(answered.exit_status, 0) << answered.err;
  zaric_test::RunResult text =
      zaric_test::Run({ZARIC_OPENSSL_PROGRAM, "ocsp", "-reqin", reqPath, "-req_text"});
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_NE(text.out.find("Certificate ID"), std::string::npos) << text.out;
  const Der respDer = ReadFile(respPath);
  fs::remove_all(dir);

  ktASN_OCSPResponse response;
  ASSERT_EQ(ktASN_DecodeBuf(&response, respDer.data(), static_cast<int>(respDer.size())), 0);
  EXPECT_EQ(response.responseStatus.GetValue(), 0);  // successful
  ASSERT_NE(response.responseBytes, nullptr);
  const Der bytes = OctetsOf(response.responseBytes->response);
  ktASN_BasicOCSPResponse basic;
  ASSERT_EQ(ktASN_DecodeBuf(&basic, bytes.data(), static_cast<int>(bytes.size())), 0);
  const ktASN_ResponseData &data = *basic.tbsResponseData;
  ASSERT_EQ(data.responses.count, 1);
  const ktASN_SingleResponse &answer = *data.responses.first->elmt;
  EXPECT_EQ(answer.certStatus->choiceId, 0);  // good
  EXPECT_TRUE(answer.certID->serialNumber == id.serialNumber);
  EXPECT_EQ(OctetsOf(answer.certID->issuerKeyHash), keyHash);
  ASSERT_NE(data.responseExtensions, nullptr);
  ASSERT_EQ(data.responseExtensions->count, 1);
  EXPECT_TRUE(data.responseExtensions->first->elmt->extnID == id_pkix_ocsp_nonce);
  EXPECT_EQ(OctetsOf(data.responseExtensions->first->elmt->extnValue), nonce);
}

}  // namespace
