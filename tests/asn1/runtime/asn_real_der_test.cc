// Real DER through the run time alone: every certificate of the system's
// bundle, read as stored (OpenSSL only undoes the PEM armour), is captured
// whole by ktAsnRawAny and walked element by element, and each comes back
// byte for byte. Without the bundle the certificates come from the openssl
// command line (tests/asn1/modules/make_fixtures.sh), as it wrote them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/runtime/asn_any.h"
#include "asn1/runtime/asn_string.h"
#include "asn1/runtime/asn_util.h"
#include "tests/asn1/runtime/asn_bundle.h"
#include "tests/asn1/runtime/asn_test_util.h"
#include "tests/support/subprocess.h"

namespace {

// PrimitiveFor gives the run-time class of a universal primitive tag, or
// NULL for the tags the walk keeps raw.
std::unique_ptr<ktAsnType> PrimitiveFor(int tag) {
  switch (tag) {
    case 0x01:
      return std::make_unique<ktAsnBool>();
    case 0x02:
      return std::make_unique<ktAsnInt>();
    case 0x03:
      return std::make_unique<ktAsnBits>();
    case 0x04:
      return std::make_unique<ktAsnOcts>();
    case 0x05:
      return std::make_unique<ktAsnNull>();
    case 0x06:
      return std::make_unique<ktAsnOid>();
    case 0x0A:
      return std::make_unique<ktAsnEnum>();
    case 0x0C:
      return std::make_unique<ktAsnUTF8String>();
    case 0x13:
      return std::make_unique<ktAsnPrintableString>();
    case 0x14:
      return std::make_unique<ktAsnTeletexString>();
    case 0x16:
      return std::make_unique<ktAsnIA5String>();
    case 0x17:
      return std::make_unique<ktAsnUTCTime>();
    case 0x18:
      return std::make_unique<ktAsnGeneralizedTime>();
    case 0x1C:
      return std::make_unique<ktAsnUniversalString>();
    case 0x1E:
      return std::make_unique<ktAsnBMPString>();
    default:
      return nullptr;
  }
}

struct WalkStats {
  int primitives = 0;
  int constructed = 0;
  int raw = 0;
};

// Walk decodes the element at the cursor and writes it back into |out|: a
// universal primitive through its class, a constructed element by tag and
// length around its re-encoded children, anything else raw. False on any
// failure.
bool Walk(ktAsnReadBuf &in, ktAsnWriteBuf &out, WalkStats *stats) {
  const int start = in.Offset();
  int counted = 0;
  int tag = BDecTag(in, &counted);
  int length = BDecLen(in, &counted);
  if (tag < 0 || length < 0) {
    return false;
  }
  if (tag & zaric::kAsnConstructed) {
    ktAsnReadBuf content(in.GetSeg(&length), length);
    // Children are written backwards: collect them, then write last first.
    std::vector<std::vector<uint8_t>> children;
    while (content.Remaining() > 0) {
      std::vector<uint8_t> storage(static_cast<size_t>(length) + 16);
      ktAsnWriteBuf child(storage.data(), static_cast<int>(storage.size()));
      child.Reset();
      if (!Walk(content, child, stats)) {
        return false;
      }
      children.emplace_back(child.Data(), child.Data() + child.DataLen());
    }
    int total = 0;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      out.PutSeg(it->data(), static_cast<int>(it->size()));
      total += static_cast<int>(it->size());
    }
    if (total != length || BEncDefLen(out, total) < 0 ||
        BEncTag(out, tag & 0xC0, zaric::kAsnConstructed, tag & 0x1F) < 0) {
      return false;
    }
    ++stats->constructed;
    return true;
  }
  in.Back(in.Offset() - start);
  std::unique_ptr<ktAsnType> value = (tag & 0xC0) == 0 ? PrimitiveFor(tag) : nullptr;
  if (value == nullptr) {
    value = std::make_unique<ktAsnRawAny>();
    ++stats->raw;
  } else {
    ++stats->primitives;
  }
  int decoded = 0;
  if (value->BDec(in, &decoded) < 0) {
    ADD_FAILURE() << value->TypeName() << " failed at offset " << start;
    return false;
  }
  return value->BEnc(out) >= 0;
}

using Der = std::vector<uint8_t>;

// GeneratedCertificates makes fresh certificates (v1 and v3, RSA and EC)
// with the openssl command line and returns their DER as it wrote them.
std::vector<Der> GeneratedCertificates() {
  namespace fs = std::filesystem;
  std::vector<Der> certs;
  const std::string dir = zaric_test::TempDir() + "/generated";
  zaric_test::RunResult r = zaric_test::Run({"/bin/sh", ZARIC_FIXTURES_SCRIPT, dir}, {}, 120000);
  if (r.exit_status != 0) {
    ADD_FAILURE() << "fixtures script failed: " << r.err;
    return certs;
  }
  for (const auto &entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("cert_", 0) == 0) {
      std::ifstream in(entry.path(), std::ios::binary);
      certs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return certs;
}

struct CertificateSet {
  std::vector<Der> certs;
  bool generated = false;  // made with the openssl command line
};

// CertificatesFrom reads the bundle at |bundle|, or makes a set with the
// openssl command line when that cannot be read.
CertificateSet CertificatesFrom(const char *bundle) {
  CertificateSet set;
  set.certs = asn_test::ReadBundleCertificates(bundle);
  if (set.certs.empty()) {
    set.certs = GeneratedCertificates();
    set.generated = true;
  }
  return set;
}

// ExpectEachComesBackByteForByte captures each certificate whole with
// ktAsnRawAny and walks it element by element; both must give back its
// octets unchanged.
void ExpectEachComesBackByteForByte(const std::vector<Der> &certs) {
  WalkStats stats;
  int index = 0;
  for (const Der &der : certs) {
    SCOPED_TRACE("certificate " + std::to_string(index++));
    const int size = static_cast<int>(der.size());

    ktAsnRawAny raw;
    ASSERT_EQ(ktASN_DecodeBuf(&raw, der.data(), size), 0);
    ASSERT_EQ(raw.Length(), size);
    qvBinBuf again;
    ASSERT_EQ(BEncIntoGrowBuf(&raw, &again, 1), 0);
    ASSERT_EQ(again.Length(), size);
    EXPECT_EQ(memcmp(again.Data(), der.data(), der.size()), 0);

    ktAsnReadBuf in(der.data(), size);
    std::vector<uint8_t> storage(der.size() + 16);
    ktAsnWriteBuf out(storage.data(), static_cast<int>(storage.size()));
    out.Reset();
    ASSERT_TRUE(Walk(in, out, &stats));
    EXPECT_EQ(in.Remaining(), 0);
    ASSERT_EQ(out.DataLen(), size);
    EXPECT_EQ(asn_test::ToHex(out.Data(), der.size()), asn_test::ToHex(der));
  }
  // Even a v1 certificate has a dozen primitives and a handful of
  // constructed elements: the walk went into every one.
  const int n = static_cast<int>(certs.size());
  EXPECT_GT(stats.primitives, 10 * n);
  EXPECT_GT(stats.constructed, 5 * n);
}

class RealDer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zaric::asn1_modules_init(); }
};

TEST_F(RealDer, EveryCertificateComesBackByteForByte) {
  CertificateSet set = CertificatesFrom(asn_test::kCertificateBundle);
  // The bundle is installed with the project's packages, so a short one means
  // a broken install; the generated set has seven certificates.
  if (set.generated) {
    ASSERT_GE(set.certs.size(), 7u)
        << "no bundle at " << asn_test::kCertificateBundle << " and too few generated certificates";
  } else {
    ASSERT_GE(set.certs.size(), 100u) << "short bundle at " << asn_test::kCertificateBundle;
  }
  ExpectEachComesBackByteForByte(set.certs);
}

// The path a machine without the bundle takes.
TEST_F(RealDer, GeneratedSetWhenTheBundleIsAbsent) {
  const std::string absent = zaric_test::TempDir() + "/no-such-bundle.crt";
  CertificateSet set = CertificatesFrom(absent.c_str());
  EXPECT_TRUE(set.generated);
  ASSERT_GE(set.certs.size(), 7u);
  ExpectEachComesBackByteForByte(set.certs);
}

}  // namespace
