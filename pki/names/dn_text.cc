// The plain functions on DN text.
#include "pki/names/dn.h"

int ktDN_CN_from_string(const char *, char *, int) noexcept {
  return -1;
}
int ktDN_cmp_strings(const char *, const char *) noexcept {
  return 0;
}
int ktDN_remove_CN(const char *, char *, int) noexcept {
  return -1;
}
int ktDN_add_CN(const char *, const char *, char *, int) noexcept {
  return -1;
}
int ktDN_IsLegalDN(const char *) noexcept {
  return 0;
}
