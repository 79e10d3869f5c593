// The explicit initialisation of the ASN.1 modules. zaric::process_init
// (sdk/internal.h) runs it with the process's other start-up steps.
//
// The modules' ANY tables are registered here, in a fixed order, instead of
// by static initialisers: C++ leaves the order of those open across
// translation units, and the linker drops unreferenced objects of a static
// library together with their registrations. Until asn1_modules_init has
// run, ktAsnAny::SelectByOid finds no entry.
#ifndef ZARIC_ASN1_MODULES_ASN1_MODULES_H
#define ZARIC_ASN1_MODULES_ASN1_MODULES_H

namespace zaric {

// asn1_modules_init creates the ANY registry and registers the modules in
// order: pkix1exts, kt_asn_misc and pkix1, then pkcs12, cms and crmf, and
// builds the constants of ocsp, which registers nothing. Where two modules
// register the same key the earlier one's entry stays. It runs
// once per process; later calls (from any thread) return at once after the
// first has finished. Call it from the main thread before others start.
void asn1_modules_init() noexcept;

}  // namespace zaric

#endif  // ZARIC_ASN1_MODULES_ASN1_MODULES_H
