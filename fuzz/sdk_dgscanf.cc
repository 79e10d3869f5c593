// dg_scanf on arbitrary payloads, with each format the SDK reads: "d",
// "dd", "h", "ddccds", "dddss", "hdddd", "hddddb", "dd" then "+b", and "dd"
// then "+i" (a configuration tree as set text, so the set text reader sees
// hostile input), plus every letter once. The payload is an exact heap copy,
// so that ASan catches a read past its end.
//
// What a reader accepts must hold together: strings and blocks lie inside
// the payload, the read position never passes 'used', nothing is changed.
// Fields of a fixed size and byte blocks written back with dg_printf give
// the bytes read; a tree read from text gives the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "sdk/zaric_config.h"
#include "sdk/zaric_dg.h"
#include "sdk/zaric_env.h"

namespace {

using zaric_fuzz::Check;

struct Payload {
  const uint8_t *begin;
  size_t size;

  bool holds(const void *p, size_t n) const {
    auto at = reinterpret_cast<uintptr_t>(p);
    auto lo = reinterpret_cast<uintptr_t>(begin);
    return at >= lo && at - lo <= size && n <= size - (at - lo);
  }
  // a string read from the payload lies in it, NUL included; an empty one
  // may be the reader's own empty string.
  void check_string(const char *s) const {
    Check(s != nullptr, "string is NULL");
    if (*s == '\0' && !holds(s, 1)) {
      return;
    }
    Check(holds(s, strlen(s) + 1), "string outside the payload");
  }
};

// reencodes writes what was read with |format| back and compares it with
// the |n| bytes the read consumed.
template <typename... Args>
void Reencodes(const uint8_t *read_from, size_t n, const char *format, Args... args) {
  std::vector<uint8_t> buf(n + 16);
  ZaricDatagram out;
  dg_init(&out, nullptr, 1, buf.data(), static_cast<int>(buf.size()));
  Check(dg_printf(&out, format, args...) == 0, "write back failed");
  Check(static_cast<size_t>(out.used) == n && memcmp(buf.data(), read_from, n) == 0,
        "write back differs");
}

void EachFormat(ZaricDatagram *dg, const Payload &p) {
  uint32_t a, b, c, d, e, n;
  uint16_t h;
  uint8_t c1, c2;
  const char *s, *t;
  const uint8_t *bytes;

  if (dg_scanf(dg, "d", &a) == 0) {
    Reencodes(p.begin, dg->read_pos, "d", a);
  }
  if (dg_scanf(dg, "dd", &a, &b) == 0) {
    Reencodes(p.begin, dg->read_pos, "dd", a, b);
  }
  if (dg_scanf(dg, "h", &h) == 0) {
    Reencodes(p.begin, dg->read_pos, "h", static_cast<int>(h));
  }
  if (dg_scanf(dg, "ddccds", &a, &b, &c1, &c2, &e, &s) == 0) {
    p.check_string(s);
  }
  if (dg_scanf(dg, "dddss", &a, &b, &c, &s, &t) == 0) {
    p.check_string(s);
    p.check_string(t);
  }
  if (dg_scanf(dg, "hdddd", &h, &a, &b, &c, &d) == 0) {
    Reencodes(p.begin, dg->read_pos, "hdddd", static_cast<int>(h), a, b, c, d);
  }
  if (dg_scanf(dg, "hddddb", &h, &a, &b, &c, &d, &bytes, &n) == 0) {
    if (static_cast<int32_t>(n) >= 0) {
      Check(p.holds(bytes, n), "block outside the payload");
      Reencodes(p.begin, dg->read_pos, "hddddb", static_cast<int>(h), a, b, c, d, bytes,
                static_cast<int>(n));
    } else {
      Check(bytes == nullptr, "negative block with bytes");
    }
  }
  if (dg_scanf(dg, "dd", &a, &b) == 0 && dg_scanf(dg, "+b", &bytes, &n) == 0 &&
      static_cast<int32_t>(n) >= 0) {
    Check(p.holds(bytes, n), "block outside the payload");
  }
  uint32_t room = 8;
  uint32_t vec[8];
  uint64_t l;
  uint16_t port;
  if (dg_scanf(dg, "cLpasbD", &c1, &l, &port, &a, &s, &bytes, &n, &room, vec) == 0) {
    p.check_string(s);
    Check(room <= 8, "vector count above the room");
  }
  Check(dg->read_pos <= p.size, "read position past the payload");
}

void Info(ZaricDatagram *dg) {
  uint32_t a, b;
  zaric_info *tree = zaric_info_init();
  Check(tree != nullptr, "no tree");
  if (dg_scanf(dg, "dd", &a, &b) == 0 && dg_scanf(dg, "+i", tree) == 0) {
    // What was read from text writes the same text after another round.
    std::string text = info2str(tree, nullptr, 0);
    zaric_info *again = zaric_info_init();
    Check(again != nullptr, "no tree");
    Check(str2info(text.c_str(), again) == 0, "tree text not read back");
    Check(text == info2str(again, nullptr, 0), "tree text differs after a round");
    zaric_info_destroy(again);
  }
  zaric_info_destroy(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x10000) {
    return 0;
  }
  std::vector<uint8_t> copy(data, data + size);
  const std::vector<uint8_t> original = copy;
  ZaricDatagram dg;
  dg_set_header(&dg, nullptr, 0x0A01, copy.data(), static_cast<int>(size));
  Payload p{copy.data(), size};
  EachFormat(&dg, p);
  Info(&dg);
  Check(copy == original && dg.used == static_cast<int>(size) &&
            zaric::dg_total_length(&dg) == size + 12,
        "reading changed the datagram");
  return 0;
}
