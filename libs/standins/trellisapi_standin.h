// Stand-in for the list-file tests imported from the outside trellisapi
// component. The lists are plain files in the product directory
// (kt_prod_dir()), one entry per line, compared exactly:
//   conf/trellis_<kind>.lst  the VIX names of list kind 1 (the trellis list)
//                            and 2 to 4 (the log-server lists)
//   conf/noncrypto.lst       the addresses of the non-encrypted address file
// The files are read on every call.
#ifndef ZARIC_LIBS_STANDINS_TRELLISAPI_STANDIN_H
#define ZARIC_LIBS_STANDINS_TRELLISAPI_STANDIN_H

// is_vixname_in_trellis_file is 1 when |vix_name| is a line of the list of
// |kind| (1 to 4), else 0.
int is_vixname_in_trellis_file(const char *vix_name, int kind) noexcept;
// is_ip_in_noncrypto_file is 1 when |text| is a line of the non-encrypted
// address file, else 0.
int is_ip_in_noncrypto_file(const char *text) noexcept;

#endif  // ZARIC_LIBS_STANDINS_TRELLISAPI_STANDIN_H
