// The stored TLS session and record compression method 125 on any bytes.
//
// The bytes are read back as a stored session (qvxSSLsession_FromBuf) for
// the key holder of fuzz/tls_pki.h, whose certified key the seeds' digests
// name, so that the chain part is reached too. A session that reads back
// is written again, and what that gives must read back and write to the
// same bytes, also when made from them with a copy of the decoded TLS
// session. The same bytes are then expanded as one compressed record,
// with libssl's record size and with a buffer of exactly their size, and
// compressed and expanded again, which must give them back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/tls_pki.h"
#include "securechannel/tls/qvxssl.h"
#include "securechannel/tls/tls_layer.h"

namespace {

using zaric_fuzz::Check;

// The largest plain record libssl hands the codec.
constexpr size_t kRecordMax = 16384;

std::vector<uint8_t> Stored(const qvxSSLsession *s) {
  int len = qvxSSLsession_ToBuf(s, nullptr);
  Check(len > 0, "a session that read back does not write");
  std::vector<uint8_t> out(static_cast<size_t>(len));
  Check(qvxSSLsession_ToBuf(s, out.data()) == len, "the written length changed");
  return out;
}

void StoredSession(const uint8_t *data, size_t size) {
  ktKeyHolder *holder = zaric_fuzz::TlsKeyHolder();
  qvxSSLsession *s = qvxSSLsession_FromBuf(data, size, holder);
  if (s == nullptr) {
    return;
  }
  Check(s->refs == 1, "a read session holds one reference");
  std::vector<uint8_t> once = Stored(s);
  qvxSSLsession_Free(s);
  qvxSSLsession *again = qvxSSLsession_FromBuf(once.data(), once.size(), holder);
  Check(again != nullptr, "a written session does not read back");
  Check(Stored(again) == once, "a written session does not write the same bytes");
  // Made again from the same bytes with a copy of the decoded TLS session,
  // as a kept read is: the same session.
  qvxSSLsession *kept = qvxSSLsession_FromBufDecoded(once.data(), once.size(), holder, again->sess);
  Check(kept != nullptr && kept->sess != again->sess, "a kept decoding does not read back");
  Check(Stored(kept) == once, "a kept decoding does not write the same bytes");
  qvxSSLsession_Free(kept);
  qvxSSLsession_Free(again);
}

void Expand(const uint8_t *data, size_t size) {
  static uint8_t out[kRecordMax + 1];
  for (size_t cap : {kRecordMax, size < kRecordMax ? size : kRecordMax}) {
    int n = tls_comp125_expand(out, cap, data, size);
    Check(n <= static_cast<int>(cap), "expansion beyond its buffer");
    if (n >= 0 && size > 0 && data[0] == 0) {
      Check(static_cast<size_t>(n) == size - 1 && std::memcmp(out, data + 1, size - 1) == 0,
            "a flag-0 record does not expand to its bytes");
    }
  }
}

void RoundTrip(const uint8_t *data, size_t size) {
  if (size == 0 || size > kRecordMax) {
    return;
  }
  // Room for the flag byte and zlib's worst case.
  static uint8_t packed[kRecordMax + 1024];
  static uint8_t back[kRecordMax];
  int n = tls_comp125_compress(packed, sizeof packed, data, size);
  Check(n > 0, "a record does not compress");
  Check(packed[0] == 0 || (packed[0] == 1 && size > 128 && static_cast<size_t>(n) < size + 1),
        "flag 1 on a short record or a longer stream");
  int m = tls_comp125_expand(back, sizeof back, packed, static_cast<size_t>(n));
  Check(m == static_cast<int>(size) && std::memcmp(back, data, size) == 0,
        "a compressed record does not expand to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric_fuzz::Quiet();
  qvxSSL_init();
  StoredSession(data, size);
  Expand(data, size);
  RoundTrip(data, size);
  return 0;
}
