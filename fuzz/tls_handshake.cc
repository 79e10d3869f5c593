// The wrapper's TLS handshake on any bytes: they are the peer's flights to
// one of our connections on a socket pair, then the peer's half ends.
//
// The first byte chooses the connection: bit 0 makes it a client (so that
// the bytes are a server's flights and the ServerKeyExchange parser of the
// message callback is reached), bit 1 gives it certificate parameters (the
// key holder of fuzz/tls_pki.h, AES256-SHA, the peer verified) instead of
// anonymous-DH ones (ADH-AES256-SHA with a static pair), bit 2 offers
// record compression. The rest is written to the peer's end of the pair.
//
// What it checks beyond clean memory use and bounded time: the handshake
// ends in failure, never completes (the bytes cannot hold the keys of the
// Finished messages) and never stays waiting once the peer's half has
// ended; and the connection is destroyed cleanly wherever it stopped.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "fuzz/tls_pki.h"
#include "pki/keys/dh_key.h"
#include "pki/crl/val_params.h"
#include "platform/set/ktset.h"
#include "securechannel/tls/qvxssl.h"

namespace {

using zaric_fuzz::Check;

enum : uint8_t { kFlagClient = 1, kFlagCert = 2, kFlagCompress = 4 };

// Eight parameter objects, one per flag combination, made once.
qvxSSLparams *Params(uint8_t flags) {
  static qvxSSLparams *made[8] = {};
  qvxSSLparams *&params = made[flags & 7];
  if (params != nullptr) {
    return params;
  }
  int prefs = QVXSSL_PREF_TLSV1 | ((flags & kFlagCompress) != 0 ? QVXSSL_PREF_COMPRESS : 0);
  params = qvxSSLparams_New(prefs);
  Check(params != nullptr, "no params");
  if ((flags & kFlagCert) != 0) {
    Check(qvxSSLparams_SetKeyHolder(params, zaric_fuzz::TlsKeyHolder()) == 0, "no key holder");
    Check(qvxSSLparams_SetCipherSuite(params, "strong", "strong", QVXSSL_CLASS_CERT) == 0,
          "no certificate suites");
    qvxSSLparams_SetValidationFlags(params, QVXSSL_VAL_REQUIRE);
    // No revocation check: it could go to the network.
    ktValParams no_crl(0, 0, -1, -1, -1, -1, 0, 0);
    qvxSSLparams_SetValParams(params, &no_crl);
  } else {
    Check(qvxSSLparams_SetCipherSuite(params, "strong", "strong", QVXSSL_CLASS_ADH) == 0,
          "no anonymous-DH suites");
    // The ssl method's static pair, as it is read from its key file.
    qvDhKey *key = qvDhKey_New("skip1024", 0);
    KtSet *set = key != nullptr ? qvDhKey_ToSet(key) : nullptr;
    qvxDH *pair = SSL_DH_from_set(set);
    Check(pair != nullptr, "no static DH pair");
    qvxSSLparams_SetDH(params, pair);
    ktobj_free(set);
    qvDhKey_Free(key);
  }
  return params;
}

// Drain reads and drops what our connection wrote to the peer's end.
void Drain(int fd) {
  char buf[16384];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric_fuzz::Quiet();
  if (size < 1 || size > 65536) {
    return 0;
  }
  const uint8_t flags = data[0];
  qvxSSLparams *params = Params(flags);
  int fds[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
        "no socket pair");
  size_t off = 1;
  while (off < size) {
    ssize_t n = write(fds[1], data + off, size - off);
    Check(n > 0, "the socket pair does not take the input");
    off += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);

  qvxSSL *conn = nullptr;
  Check(qvxSSL_Create(params, nullptr, nullptr, fds[0], (flags & kFlagClient) != 0 ? 1 : 0,
                      nullptr, nullptr, &conn, nullptr) == 0,
        "no connection");
  Check(qvxSSL_PrepareConnection(conn, nullptr, 0) == 0, "the connection does not prepare");
  int rc = 2;
  // Each step reads what is there; with the input all written and the
  // peer's half ended, a few steps always reach an end.
  for (int step = 0; step < 16 && rc == 2; ++step) {
    rc = qvxSSL_NegotiateStep(conn);
    Drain(fds[1]);
  }
  Check(rc == -1, rc == 0 ? "a handshake completed on fuzzed bytes"
                          : "the handshake still waits after the peer's end");
  qvxSSL_Destroy(conn);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
