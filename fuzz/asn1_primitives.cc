// Fuzz target: the ASN.1 primitive, string and time classes, ktAsnRawAny and
// ktAsnAny with and without a registry entry. The first byte picks a class;
// the rest is decoded with BDec. A success is re-encoded: the measuring and
// writing passes must agree, and decoding that encoding again must re-encode
// the same bytes. BDecTag, BDecLen and asnLen also run over the raw input.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "asn1/modules/asn1_modules.h"
#include "asn1/runtime/asn_any.h"
#include "asn1/runtime/asn_string.h"
#include "fuzz/asn1_roundtrip.h"

namespace {

// An identifier registered with an OCTET STRING prototype.
const ktAsnOid &RegisteredOid() {
  static const ktAsnOid oid(1, 3, 6, 1, 4, 1, 55555, 1);
  return oid;
}

constexpr int kKinds = 18;

std::unique_ptr<ktAsnType> Make(int kind) {
  switch (kind) {
    case 0:
      return std::make_unique<ktAsnOid>();
    case 1:
      return std::make_unique<ktAsnOcts>();
    case 2:
      return std::make_unique<ktAsnInt>();
    case 3:
      return std::make_unique<ktAsnEnum>();
    case 4:
      return std::make_unique<ktAsnBits>();
    case 5:
      return std::make_unique<ktAsnBool>();
    case 6:
      return std::make_unique<ktAsnNull>();
    case 7:
      return std::make_unique<ktAsnUTF8String>();
    case 8:
      return std::make_unique<ktAsnPrintableString>();
    case 9:
      return std::make_unique<ktAsnTeletexString>();
    case 10:
      return std::make_unique<ktAsnIA5String>();
    case 11:
      return std::make_unique<ktAsnUTCTime>();
    case 12:
      return std::make_unique<ktAsnGeneralizedTime>();
    case 13:
      return std::make_unique<ktAsnUniversalString>();
    case 14:
      return std::make_unique<ktAsnBMPString>();
    case 15:
      return std::make_unique<ktAsnRawAny>();
    case 16:
      return std::make_unique<ktAsnAny>();
    default: {
      auto any = std::make_unique<ktAsnAny>();
      any->SelectByOid(RegisteredOid());
      if (any->Entry() == nullptr) {
        abort();
      }
      return any;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zaric::asn1_modules_init();
  ktAsnAny::InstallAnyByOid(RegisteredOid(), 1, new ktAsnOcts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > INT_MAX / 2) {
    return 0;
  }
  const uint8_t *rest = data + 1;
  const int n = static_cast<int>(size - 1);
  {
    ktAsnReadBuf b(rest, n);
    int counted = 0;
    BDecTag(b, &counted);
    int length = BDecLen(b, &counted);
    if (length >= 0 && length > b.Remaining()) {
      abort();  // a definite length is always inside the buffer
    }
    for (int inside = 0; inside < 2; ++inside) {
      b.Init(rest, n);
      int measured = asnLen(b, inside);
      if (b.Offset() != 0 || measured > n) {
        abort();
      }
    }
  }
  const int kind = data[0] % kKinds;
  std::unique_ptr<ktAsnType> value = Make(kind);
  ktAsnReadBuf b(rest, n);
  int counted = 0;
  if (value->BDec(b, &counted) < 0) {
    return 0;
  }
  if (counted != b.Offset()) {
    abort();  // the counter is what was consumed
  }
  std::vector<uint8_t> first = zaric_fuzz::Encode(*value, zaric_fuzz::SetOrder::kAsGiven);
  std::unique_ptr<ktAsnType> again = Make(kind);
  ktAsnReadBuf b2(first.data(), static_cast<int>(first.size()));
  int counted2 = 0;
  if (again->BDec(b2, &counted2) < 0 || counted2 != static_cast<int>(first.size())) {
    abort();
  }
  std::vector<uint8_t> second = zaric_fuzz::Encode(*again, zaric_fuzz::SetOrder::kAsGiven);
  if (second != first) {
    abort();
  }
  return 0;
}
