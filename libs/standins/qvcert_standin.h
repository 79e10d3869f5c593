// Stand-in for the two DN-text functions imported from the outside qvcert
// component, built on the names library.
#ifndef ZARIC_LIBS_STANDINS_QVCERT_STANDIN_H
#define ZARIC_LIBS_STANDINS_QVCERT_STANDIN_H

// ktDN_OU_from_string copies the first OU of the DN text |dn| into |buf| of
// |size| bytes: 0, or -1 when the text is no DN, has no OU or it does not fit.
int ktDN_OU_from_string(const char *dn, char *buf, int size) noexcept;
// ktDN_contains_suffix is 1 when both texts are DNs and the RDNs of |suffix|
// end the text of |dn| ("CN=a,OU=users,O=Org" ends with "O=Org"), else 0.
int ktDN_contains_suffix(const char *dn, const char *suffix) noexcept;

#endif  // ZARIC_LIBS_STANDINS_QVCERT_STANDIN_H
