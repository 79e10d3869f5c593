// The TLS PKI that make_fixtures.sh --tls makes once per CTest run (the
// fixture "tls_pki_fixtures"): its directory, file names and VIX names. The
// including target defines ZARIC_TLS_FIXTURES_DIR.
#ifndef ZARIC_TESTS_SECURECHANNEL_TLS_FIXTURES_H
#define ZARIC_TESTS_SECURECHANNEL_TLS_FIXTURES_H

#include <fstream>
#include <iterator>
#include <string>

namespace tls_fixtures {

// One certified identity of the PKI: "<file>.pem", "<file>.der", "<file>.key"
// and "<file>.p12", whose subject is |vix_name|.
struct Identity {
  const char *file;
  const char *vix_name;
};

inline constexpr Identity kServer = {"server", "CN=oxa-server,O=Zaric TLS,C=DE"};
inline constexpr Identity kClient = {"client", "CN=oxa-sender,O=Zaric TLS,C=DE"};
// Listed as revoked on both CRLs of the CA.
inline constexpr Identity kRevoked = {"revoked", "CN=oxa-revoked,O=Zaric TLS,C=DE"};
// Under the second CA.
inline constexpr Identity kStranger = {"stranger", "CN=oxa-stranger,O=Other TLS,C=DE"};

inline constexpr const char *kCaDn = "CN=Zaric TLS CA,OU=Internal CA,O=Zaric TLS,C=DE";

// Path of a fixture file.
inline std::string Path(const std::string &name) {
  return std::string(ZARIC_TLS_FIXTURES_DIR) + "/" + name;
}

// The bytes of a fixture file; empty when it cannot be read.
inline std::string Read(const std::string &name) {
  std::ifstream in(Path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tls_fixtures

#endif  // ZARIC_TESTS_SECURECHANNEL_TLS_FIXTURES_H
