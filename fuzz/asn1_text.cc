// Fuzz target: the text readers of the ASN.1 helpers. dn_explode_prefix runs
// over a writable copy, RDN by RDN; ktNUM2OID parses the text and a parsed
// identifier must print back to text that parses to the same identifier; the
// two time conversions read the raw bytes.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "asn1/runtime/asn_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) {
    return 0;
  }
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char *end = text.data() + strlen(text.data());

  std::vector<char> dn = text;
  char *at = dn.data();
  const char *dnEnd = dn.data() + strlen(dn.data());
  while (at != nullptr && *at != '\0') {
    char *types[5];
    char *values[5];
    int count = 5;
    char *next = dn_explode_prefix(at, types, values, &count);
    if (next == nullptr) {
      break;
    }
    if (next <= at || next > dnEnd || count < 0 || count > 5) {
      abort();  // progress, inside the text, within the tables
    }
    for (int i = 0; i < count; ++i) {
      if (types[i] < at || values[i] < at || types[i] >= next + 1 || values[i] > next) {
        abort();
      }
    }
    at = next;
  }

  std::unique_ptr<ktAsnOid> oid(ktNUM2OID(text.data()));
  if (oid != nullptr) {
    char printed[256];
    if (oid->GetStr(printed, sizeof(printed)) == 0) {
      std::unique_ptr<ktAsnOid> back(ktNUM2OID(printed));
      if (back == nullptr || !(*back == *oid)) {
        abort();
      }
    }
  }

  int length = static_cast<int>(end - text.data());
  time_t utc = ktASN_UTCTime2time(text.data(), length);
  time_t generalized = ktASN_GeneralizedTime2time(text.data(), length);
  if ((length != 13 && utc != -1) || (length != 15 && generalized != -1)) {
    abort();
  }
  char shown[64];
  ktCtime_no_nl(utc, shown);
  ktCtime_no_nl(generalized, shown);
  return 0;
}
