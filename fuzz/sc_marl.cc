// The marl file database over any bytes as its data file, behind a link file
// naming version 0: open, then reads by key, a walk over every record, stores
// of a short and a multi-page record, and five syncs (the fifth writes the
// backup).
//
// A store that reports success must read back byte for byte; the walk must
// end; nothing may read or write outside what the file holds.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/base/mt.h"
#include "securechannel/store/marl.h"

namespace {

using zaric_fuzz::Check;
using zaric_fuzz::WriteFile;

// The files live in memory where possible, so that each input costs no disk
// write; each input removes what it made.
const std::string &BaseName() {
  static const std::string name = zaric_fuzz::ScratchPath("sc_marl");
  return name;
}

void StoreAndReadBack(marl_db *db, int type, const std::string &key,
                      const std::vector<uint8_t> &v) {
  if (marl_put(db, type, key.c_str(), v.data(), v.size()) != 1) {
    return;
  }
  marl_datum *got = marl_get(db, type, key.c_str());
  Check(got != nullptr, "a stored record is missing");
  Check(got->length == v.size() && std::equal(v.begin(), v.end(), got->data),
        "a stored record reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric_fuzz::Quiet();
  const std::string &name = BaseName();
  const std::string link = name + ".MARL";
  const std::string file = link + "0";
  static const char kLink[] = "__KTNTLINK0\n";
  Check(WriteFile(link, reinterpret_cast<const uint8_t *>(kLink), sizeof(kLink) - 1));
  Check(WriteFile(file, data, size));

  if (marl_db *db = marl_open(name.c_str())) {
    marl_get(db, 1, "peer");
    marl_get(db, 7, std::string(243, 'k').c_str());
    marl_iter *iter = marl_iter_new(db, -1);
    Check(iter != nullptr);
    marl_datum *d = nullptr;
    while (marl_iter_next(iter, &d) != nullptr) {
      Check(d != nullptr && d->data[d->length] == 0);
    }
    free_block(iter);
    StoreAndReadBack(db, 1, "peer", {'s', 'h', 'o', 'r', 't'});
    StoreAndReadBack(db, 7, std::string(243, 'k'), std::vector<uint8_t>(700, 0x5A));
    StoreAndReadBack(db, 1, "peer", std::vector<uint8_t>(300, 0xA5));
    for (int i = 0; i < 5; ++i) {
      marl_sync(db);
    }
    marl_close(db);
  }
  unlink(file.c_str());
  unlink(link.c_str());
  unlink((link + "BKP").c_str());
  return 0;
}
