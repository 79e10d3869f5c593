// The FIPS switch and the action on a failed continuous test.
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "crypto/qvcrypto_mt.h"
#include "platform/base/herror.h"
#include "platform/files/registry.h"

namespace {

constexpr char kVixKey[] = "SOFTWARE\\Quorvex\\VIX";
constexpr char kFipsValue[] = "FIPS_140";

std::once_flag g_fips_once;
int g_fips = 0;

// A non-zero DWORD "FIPS_140" turns FIPS mode on; anything else, and any
// problem with the store, reads as off. The key is created when missing.
int ReadFips() {
  KtRegKey *key = nullptr;
  if (kt_reg_open_key(kVixKey, 1, &key) != KT_REG_OK) {
    return 0;
  }
  uint32_t value = 0;
  int type = KT_REG_NONE;
  size_t len = sizeof(value);
  int rc = kt_reg_query_value(key, kFipsValue, &type, &value, &len);
  kt_reg_close(key);
  return rc == KT_REG_OK && type == KT_REG_DWORD && len == sizeof(value) && value != 0 ? 1 : 0;
}

}  // namespace

int IsFIPS140() noexcept {
  // Threads that ask during the first read wait for its result: the failure
  // action must never see a provisional 0.
  std::call_once(g_fips_once, [] { g_fips = ReadFips(); });
  return g_fips;
}

void qv_fips_failure() noexcept {
  if (IsFIPS140() != 1) {
    return;
  }
  // The machine cannot be rebooted from here; the process stops instead, so
  // that nothing uses the failed generator's output.
  zaric::error(0, 0, "RNG failure. Previous buffer is identical to new one!");
  abort();
}
