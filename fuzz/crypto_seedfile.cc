// crypto_seedfile: bytes as the seed file "zar_prng" to the seed store's file
// readers and writers, and as set text to the key-set field scrambler's
// decoder. A write that reports success must read back: the seed that was
// stored and the time that was set.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "crypto/ktrand.h"
#include "crypto/pcode.h"
#include "crypto/seed_store_internal.h"
#include "platform/set/ktset.h"
#include "tests/support/fake_now.h"

namespace {

const char *const kFields[] = {"key", "value", "pcode", "", nullptr};
constexpr time_t kNow = 0x6553F100;

void RemoveSeedDir();

// The seed file lives in a directory of its own for the whole run, in
// memory when the machine has /dev/shm: the file is rewritten for every
// input. The directory goes at exit.
const std::string &SeedPath() {
  static const std::string *path = [] {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string dir = std::string(base != nullptr ? base : "/tmp") + "/crypto_seedfile.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
      abort();
    }
    auto *file = new std::string(dir + "/zar_prng");
    zaric::seed_set_file_path(file->c_str());
    zaric_test::g_fake_now = kNow;
    zaric::ktrand_set_clock(zaric_test::FakeNow);
    atexit(RemoveSeedDir);
    return file;
  }();
  return *path;
}

void RemoveSeedDir() {
  std::string dir = SeedPath();
  unlink(dir.c_str());
  dir.resize(dir.rfind('/'));
  rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &path = SeedPath();
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    abort();
  }
  fwrite(data, 1, size, file);
  fclose(file);

  unsigned char seed[zaric::kSeedMax];
  int got = ktprng_zaric_read_seed(seed, sizeof(seed));
  if (got > zaric::kSeedMax) {
    abort();
  }
  ktprng_get_entropy_collection_time_zaric();
  zaric_file_is_intialized();

  // The writers keep whatever else the file holds and replace it whole.
  unsigned char material[48];
  for (size_t i = 0; i < sizeof(material); ++i) {
    material[i] = static_cast<unsigned char>(i * 37 + size);
  }
  if (ktprng_zaric_write_seed(material, sizeof(material)) == static_cast<int>(sizeof(material))) {
    if (ktprng_zaric_read_seed(seed, sizeof(seed)) != static_cast<int>(sizeof(material)) ||
        memcmp(seed, material, sizeof(material)) != 0 || zaric_file_is_intialized() != 1) {
      abort();
    }
    if (ktprng_set_entropy_collection_time_zaric() == 1 &&
        ktprng_get_entropy_collection_time_zaric() != kNow) {
      abort();
    }
  }

  std::string text(reinterpret_cast<const char *>(data), size);
  KtSet *set = ktset_read_string(text.c_str());
  if (set != nullptr) {
    pcode_decode_set(set, kFields);
    ktset_to_string(nullptr, 0, set);
    ktobj_free(set);
  }
  return 0;
}
