#include "asn1/modules/asn1_modules.h"

#include <mutex>

#include "asn1/cms/cms.h"
#include "asn1/crmf/crmf.h"
#include "asn1/kt_asn_misc/kt_asn_misc.h"
#include "asn1/ocsp/ocsp.h"
#include "asn1/pkcs12/pkcs12.h"
#include "asn1/pkix1/pkix1.h"
#include "asn1/pkix1exts/pkix1exts.h"
#include "asn1/runtime/asn_any.h"

namespace zaric {

namespace {

void RegisterModules() {
  // The platform layer is usable here, so the registry's tables are made
  // first; every module then builds its constants and registers its ANY
  // table. The order decides which registration of a repeated key stays in
  // force: pkix1exts, kt_asn_misc, pkix1, pkcs12, cms, crmf. The OCSP
  // module registers nothing; it only builds its constants.
  AsnAnyRegistryInit();
  pkix1exts_constants_init();
  pkix1exts_any_init();
  kt_asn_misc_constants_init();
  kt_asn_misc_any_init();
  pkix1_constants_init();
  pkix1_any_init();
  pkcs12_constants_init();
  InitAny_pkcs12();
  cms_constants_init();
  InitAny_cms();
  crmf_constants_init();
  InitAny_crmf();
  ocsp_constants_init();
}

}  // namespace

void asn1_modules_init() noexcept {
  static std::once_flag once;
  std::call_once(once, RegisterModules);
}

}  // namespace zaric
