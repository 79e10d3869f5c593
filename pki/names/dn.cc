// ktDN and the attribute value functions.
#include "pki/names/dn.h"

struct ktDN_imp {};

const ktDN_ShortName *ktDN_ShortNames() noexcept {
  return nullptr;
}
ktDN::ktDN(const ktASN_RDNSequence *) noexcept : imp_(nullptr) {}
ktDN::ktDN(const ktDN &) noexcept : imp_(nullptr) {}
ktDN::ktDN(const char *) noexcept : imp_(nullptr) {}
ktDN::ktDN(const void *, int) noexcept : imp_(nullptr) {}
ktDN::~ktDN() = default;
const char *ktDN::GetString() const noexcept {
  return nullptr;
}
int ktDN::GetDER(const uint8_t **, int *) const noexcept {
  return -1;
}
int ktDN::GetAttribute(const ktAsnOid *, char *, int) const noexcept {
  return -1;
}
int ktDN::GetCN(char *, int) const noexcept {
  return -1;
}
int ktDN::GetO(char *, int) const noexcept {
  return -1;
}
int ktDN::GetOU(char *, int) const noexcept {
  return -1;
}
int ktDN::RemoveCN() noexcept {
  return 0;
}
int ktDN::operator==(const ktDN &) const noexcept {
  return 0;
}
int ktDN::operator!=(const ktDN &) const noexcept {
  return 1;
}
int ktDN::IsWithin(const ktDN &) const noexcept {
  return 0;
}
const ktASN_RDNSequence *ktDN::RDNs() const noexcept {
  return nullptr;
}
const uint8_t *ktAvaStr(const ktASN_AttributeValue *, int *, int *) noexcept {
  return nullptr;
}
const uint8_t *ktBMPString2ASCII(const uint8_t *, int, int *) noexcept {
  return nullptr;
}
int ktAvaText(const ktASN_AttributeValue *, qvString *) noexcept {
  return -1;
}
int ktAvaEqual(const ktASN_AttributeValue *, const ktASN_AttributeValue *) noexcept {
  return 0;
}
