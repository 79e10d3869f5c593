// ktca_password: prints the internal-CA password of a VIX name, the one that
// a program given a certificate file and a VIX name without a password opens
// the file with. The fixture script calls it to export its PKCS#12 files.
//
// Usage: ktca_password VIX_NAME [PREFIX]
// The password is derived from PREFIX followed by VIX_NAME (an empty prefix
// when none is given), with the suffix and key of the machine's registry or
// their defaults. Prints the 8 characters and a newline; exit status 0, or
// 1 with a message on stderr.
#include <cstdio>
#include <string>

#include "asn1/buf/qv_buf.h"
#include "pki/crl/ktca_crl.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "Usage: ktca_password VIX_NAME [PREFIX]\n");
    return 1;
  }
  std::string name = argc == 3 ? std::string(argv[2]) + argv[1] : std::string(argv[1]);
  qvString password;
  if (get_my_ktca_password(qvString(name.c_str()), &password) != 0) {
    fprintf(stderr, "ktca_password: no password for \"%s\"\n", name.c_str());
    return 1;
  }
  printf("%s\n", password.c_str());
  return 0;
}
