#include "asn1/modules/asn1_modules.h"

#include <mutex>

#include "asn1/runtime/asn_any.h"

namespace zaric {

namespace {

void RegisterModules() {
  // The platform layer is usable here, so the registry's tables are made
  // first; every module then registers its ANY table. The modules are
  // registered here, in this order, as they are added: pkix1exts,
  // kt_asn_misc, pkix1, pkcs12, cms, crmf.
  AsnAnyRegistryInit();
}

}  // namespace

void asn1_modules_init() noexcept {
  static std::once_flag once;
  std::call_once(once, RegisterModules);
}

void process_init() noexcept {
  asn1_modules_init();
}

}  // namespace zaric
