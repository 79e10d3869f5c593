// Hex tables, encoding helpers and a time-zone scope shared by the ASN.1
// tests.
#ifndef ZARIC_TESTS_ASN1_RUNTIME_ASN_TEST_UTIL_H
#define ZARIC_TESTS_ASN1_RUNTIME_ASN_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "asn1/runtime/asn_type.h"
#include "asn1/runtime/asn_util.h"
#include "tests/support/hex.h"
#include "tests/support/output_capture.h"

namespace asn_test {

// Hex turns "02 01 FF" into its octets (blanks are ignored).
inline std::vector<uint8_t> Hex(const std::string &text) {
  return zaric_test::from_hex(text);
}

// ToHex is the inverse, upper case with blanks.
inline std::string ToHex(const uint8_t *p, size_t n) {
  std::string out;
  char piece[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(piece, sizeof(piece), i + 1 < n ? "%02X " : "%02X", p[i]);
    out += piece;
  }
  return out;
}
inline std::string ToHex(const std::vector<uint8_t> &v) {
  return ToHex(v.data(), v.size());
}

// Encode runs BEnc into a 4096-octet buffer and returns the encoding as hex,
// or "FAIL"; it also checks that measuring gives the same length.
inline std::string Encode(ktAsnType &value) {
  ktAsnWriteBuf measure;
  measure.Reset();
  int measured = value.BEnc(measure);
  std::vector<uint8_t> storage(4096);
  ktAsnWriteBuf b(storage.data(), static_cast<int>(storage.size()));
  b.Reset();
  int n = value.BEnc(b);
  if (n < 0) {
    return "FAIL";
  }
  if (n != measured || n != b.DataLen()) {
    return "LENGTH MISMATCH";
  }
  return ToHex(b.Data(), static_cast<size_t>(b.DataLen()));
}

// Decode runs BDec over the hex octets; returns the result, the count in
// |*counted|.
inline int Decode(ktAsnType &value, const std::string &hex, int *counted = nullptr) {
  std::vector<uint8_t> octets = Hex(hex);
  ktAsnReadBuf b(octets.data(), static_cast<int>(octets.size()));
  int n = 0;
  int result = value.BDec(b, &n);
  if (counted != nullptr) {
    *counted = n;
  }
  return result;
}

// DecodeHex decodes the whole of the hex octets with ktASN_DecodeBuf.
inline int DecodeHex(ktAsnType &value, const std::string &hex) {
  std::vector<uint8_t> octets = Hex(hex);
  return ktASN_DecodeBuf(&value, octets.data(), static_cast<int>(octets.size()));
}

// EncodeGrow encodes through BEncIntoGrowBuf: hex, or "FAIL".
inline std::string EncodeGrow(ktAsnType &value, int sort) {
  qvBinBuf buf;
  if (BEncIntoGrowBuf(&value, &buf, sort) < 0) {
    return "FAIL";
  }
  return ToHex(buf.Data(), static_cast<size_t>(buf.Length()));
}

// Tlv wraps |content| (hex) in an element with the one-octet identifier
// |tag| and a definite length of up to 0xFFFF.
inline std::string Tlv(int tag, const std::string &content) {
  std::vector<uint8_t> c = Hex(content);
  std::vector<uint8_t> out{static_cast<uint8_t>(tag)};
  size_t n = c.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), c.begin(), c.end());
  return ToHex(out);
}

// ContentOctets encodes dotted text the textbook way (40 * a1 + a2, then
// base 128), independently of the run time's arc constructor: the content
// octets of the identifier, as hex.
inline std::string ContentOctets(const std::string &dotted) {
  std::vector<unsigned long> arcs;
  for (size_t pos = 0; pos <= dotted.size();) {
    size_t dot = dotted.find('.', pos);
    dot = dot == std::string::npos ? dotted.size() : dot;
    arcs.push_back(std::stoul(dotted.substr(pos, dot - pos)));
    pos = dot + 1;
  }
  std::vector<unsigned long> subs{arcs[0] * 40 + arcs[1]};
  subs.insert(subs.end(), arcs.begin() + 2, arcs.end());
  std::vector<uint8_t> out;
  for (unsigned long v : subs) {
    std::vector<uint8_t> rev{static_cast<uint8_t>(v & 0x7F)};
    for (v >>= 7; v != 0; v >>= 7) {
      rev.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
    }
    out.insert(out.end(), rev.rbegin(), rev.rend());
  }
  return ToHex(out);
}

// OidTlv is the whole OBJECT IDENTIFIER element of |dotted|, as hex.
inline std::string OidTlv(const std::string &dotted) {
  return Tlv(0x06, ContentOctets(dotted));
}

// TzScope sets TZ for one block and restores it.
class TzScope {
 public:
  explicit TzScope(const char *zone) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) {
      old_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TzScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TzScope(const TzScope &) = delete;
  TzScope &operator=(const TzScope &) = delete;

 private:
  bool had_;
  std::string old_;
};

// Captured collects the text a FILE* receives.
class Captured {
 public:
  Captured() : f_(tmpfile()) {}
  ~Captured() {
    if (f_ != nullptr) {
      fclose(f_);
    }
  }
  FILE *file() { return f_; }
  std::string text() {
    fflush(f_);
    std::string out;
    rewind(f_);
    int c;
    while ((c = fgetc(f_)) != EOF) {
      out += static_cast<char>(c);
    }
    return out;
  }

 private:
  FILE *f_;
};

// DebugCapture turns debug output on or off and collects every line the
// debug printer writes while it lives.
using DebugCapture = zaric_test::OutputCapture;

}  // namespace asn_test

#endif  // ZARIC_TESTS_ASN1_RUNTIME_ASN_TEST_UTIL_H
