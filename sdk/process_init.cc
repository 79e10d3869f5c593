#include <mutex>

#include "asn1/modules/asn1_modules.h"
#include "crypto/ktrand.h"
#include "sdk/internal.h"
#include "sdk/zaric_env.h"

namespace zaric {

// The start-up that would otherwise run before main, in one fixed order:
// static initialisers have no order across translation units. Later
// subsystems add their steps here.
void process_init() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    asn1_modules_init();
    ktrand_set_openssl_method();
  });
}

}  // namespace zaric
