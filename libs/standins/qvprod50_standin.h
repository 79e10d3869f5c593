// Stand-in for the two product-identity functions imported from the outside
// qvprod50 component. Each reads the first line of a file in the product
// directory (kt_prod_dir()):
//   conf/vix_name  the local secure-channel (VIX) name, a DN text
//   conf/ca_dn     the management CA's DN text
#ifndef ZARIC_LIBS_STANDINS_QVPROD50_STANDIN_H
#define ZARIC_LIBS_STANDINS_QVPROD50_STANDIN_H

// GetVIXName copies the local VIX name into |buf| of |size| bytes: 1, or 0
// when the file is missing, its first line is empty or it does not fit.
int GetVIXName(char *buf, int size) noexcept;
// GetCADN copies the management CA's DN into |buf| the same way: 1 or 0.
int GetCADN(char *buf, int size) noexcept;

#endif  // ZARIC_LIBS_STANDINS_QVPROD50_STANDIN_H
