// General names and their lists.
#include "pki/names/gn.h"

struct ktGN_imp {};
struct ktGNs_imp {};

ktGN::ktGN(const ktASN_GeneralName *) noexcept : imp_(nullptr) {}
ktGN::ktGN(const ktDN *) noexcept : imp_(nullptr) {}
ktGN::ktGN(int, const char *, int) noexcept : imp_(nullptr) {}
ktGN::ktGN(const ktGN &) noexcept : imp_(nullptr) {}
ktGN::~ktGN() = default;
int ktGN::Type() const noexcept {
  return ktGN_Error;
}
const ktDN *ktGN::DN() const noexcept {
  return nullptr;
}
uint32_t ktGN::IPv4() const noexcept {
  return 0;
}
const ktAsnOid *ktGN::OtherNameOID() const noexcept {
  return nullptr;
}
void ktGN::Text(qvString *) const noexcept {}
int ktGN::operator==(const ktGN &) const noexcept {
  return 0;
}
void ktGN::PrintToStream(KtStream *, int) const noexcept {}

ktGNs::ktGNs(const ktASN_GeneralNames *) noexcept : imp_(nullptr) {}
ktGNs::ktGNs(const ktGNs &) noexcept : imp_(nullptr) {}
ktGNs::~ktGNs() = default;
void ktGNs::Set(const ktASN_GeneralNames *) noexcept {}
void ktGNs::AppendCopy(const ktGN *) noexcept {}
int ktGNs::Count() const noexcept {
  return 0;
}
const ktGN *ktGNs::Get(int) const noexcept {
  return nullptr;
}
int ktGNs::Contains(const ktGN *) const noexcept {
  return 0;
}
int ktGNs::Intersects(const ktGNs *) const noexcept {
  return 0;
}
void ktGNs::PrintToStream(KtStream *, const char *, int) const noexcept {}
void ktGNs::Print(FILE *, const char *, int) const noexcept {}
void ktGNs::Herror(const char *) const noexcept {}
