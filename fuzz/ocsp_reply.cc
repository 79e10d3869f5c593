// Fuzz target: OCSP replies through the OCSP client, judged against the
// fixed PKI of fuzz/pki_fixtures.h at its fixed moment. The first byte,
// modulo 2, picks the mode; the rest is the input.
//
// 0: a whole reply (OCSPResponse) for the fixture leaf.
// 1: a ResponseData. The harness signs it with the delegated responder's
//    key and wraps it, with the responder's certificate, as a successful
//    BasicOCSPResponse, so that mutations get past the signature to the
//    responder, nonce, CertID and status checks.
//
// Each reply is judged by qvOcsp_processReply for the leaf (issued by the
// intermediate, under the root CA, with the fixture nonce). Then the chain
// [leaf, intermediate, root] goes through ktOCSP_getRevocationState with a
// fake fetcher that answers, from the default event loop, the leaf's
// request with the same reply and the intermediate's (to the root's
// responder) with a fixed good one, so that the check's result is the
// leaf's; in mode 1 the harness first puts the request's own nonce where
// the fixture nonce stood, so that the answer can pass the nonce check. The loop runs until every
// answer was delivered, so that ASan and LSan see the whole life of the check's state.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asn1/modules/asn1_modules.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/pki_fixtures.h"
#include "asn1/buf/qv_buf.h"
#include "pki/certs/cert.h"
#include "pki/certs/certs.h"
#include "pki/certs/key_holder.h"
#include "pki/validation/ocsp_client.h"
#include "pki/crl/val_params.h"
#include "platform/containers/cache.h"
#include "platform/loop/event.h"

namespace {

using zaric_fuzz::Bytes;
using zaric_fuzz::Cat;
using zaric_fuzz::Check;
using zaric_fuzz::Wrap;

// Larger inputs only slow the run down.
constexpr size_t kMaxInput = 16 * 1024;
// Passes of the loop after which an undelivered answer is a hang.
constexpr int kMaxLoopPasses = 1000;

time_t FixedNow() {
  return zaric_fuzz::kFixedNow;
}

struct Fixtures {
  ktCert *inter;
  ktRootCA *rootCA;
  ktCerts leafOnly;  // [leaf], what qvOcsp_processReply judges
  ktCerts chain;     // [leaf, intermediate, root]
  qvBinBuf nonce;
  EVP_PKEY *responderKey;
};

ktCert *Cert(const uint8_t *der, size_t len) {
  ktCert *cert = ktCert_FromDER(der, static_cast<int>(len));
  Check(cert != nullptr, "a fixture certificate does not build");
  return cert;
}

// The context of one input's revocation check.
struct RevCheck {
  const Bytes *input = nullptr;  // the input after the mode byte
  int mode = 0;
  int posted = 0;     // answers scheduled
  int delivered = 0;  // answers handed to the client
  int calls = 0;      // validation callbacks
  int result = 0;
};

// Responses of Fetch, waiting in the loop for their turn.
struct Answer {
  ktFetchOCSP_answer answer;
  void *opaque;
  Bytes reply;
  RevCheck *check;
};

// The check in progress: the fetcher is process-wide, its context is not.
RevCheck *g_current = nullptr;

int Fetch(void *user, const ktGN *url, int flags, const unsigned char *request, int length,
          ktFetchOCSP_answer answer, void *opaque);

const ktOCSPFetcher kFetcher = {Fetch, nullptr};

// Pki builds the fixtures once; they live for the whole run.
const Fixtures &Pki() {
  static const Fixtures *fx = [] {
    zaric::cache_set_clock(FixedNow);
    auto *f = new Fixtures();
    ktCert *root = Cert(zaric_fuzz::kRootDer, sizeof zaric_fuzz::kRootDer);
    f->inter = Cert(zaric_fuzz::kInterDer, sizeof zaric_fuzz::kInterDer);
    ktCert *leaf = Cert(zaric_fuzz::kLeafDer, sizeof zaric_fuzz::kLeafDer);
    f->rootCA = new ktRootCA("fuzz root", root, kKtCrlFetchAll, kKtRootCAKindSystem,
                             kKtPKNamedObjType, nullptr, 0, nullptr, kKtCrlCacheDefault);
    Check(f->rootCA->RootCA() != nullptr, "the root CA does not build");
    AddRef(leaf);
    f->leafOnly.Append(leaf);
    f->chain.Append(leaf);
    AddRef(f->inter);
    f->chain.Append(f->inter);
    f->chain.Append(root);  // the root CA took a reference of its own
    f->nonce.Assign(zaric_fuzz::kNonce, sizeof zaric_fuzz::kNonce);
    const unsigned char *p = zaric_fuzz::kResponderKeyDer;
    f->responderKey =
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(sizeof zaric_fuzz::kResponderKeyDer));
    Check(f->responderKey != nullptr, "the responder key does not load");
    ktOCSP_SetFetcher(&kFetcher);
    return f;
  }();
  return *fx;
}

// Signed wraps |data| as the tbsResponseData of a BasicOCSPResponse signed
// with the responder's key (SHA-1 with RSA) and carrying its certificate,
// inside a successful OCSPResponse.
Bytes Signed(const Bytes &data) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  Check(md != nullptr &&
            EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, Pki().responderKey) == 1,
        "signing does not start");
  size_t sig_len = 0;
  Check(EVP_DigestSign(md, nullptr, &sig_len, data.data(), data.size()) == 1, "no signature size");
  Bytes sig(sig_len + 1, 0);  // the BIT STRING's unused-bits octet first
  Check(EVP_DigestSign(md, sig.data() + 1, &sig_len, data.data(), data.size()) == 1,
        "signing failed");
  sig.resize(sig_len + 1);
  EVP_MD_CTX_free(md);

  // sha1WithRSAEncryption (1.2.840.113549.1.1.5) and id-pkix-ocsp-basic
  // (1.3.6.1.5.5.7.48.1.1).
  const Bytes sig_alg = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                         0xF7, 0x0D, 0x01, 0x01, 0x05, 0x05, 0x00};
  const Bytes basic_oid = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
  const Bytes responder(zaric_fuzz::kResponderDer,
                        zaric_fuzz::kResponderDer + sizeof zaric_fuzz::kResponderDer);
  const Bytes basic =
      Wrap(0x30, Cat({data, sig_alg, Wrap(0x03, sig), Wrap(0xA0, Wrap(0x30, responder))}));
  return Wrap(0x30, Cat({Bytes{0x0A, 0x01, 0x00},
                         Wrap(0xA0, Wrap(0x30, Cat({basic_oid, Wrap(0x04, basic)})))}));
}

// RequestNonce returns the nonce of |request|: the client sends the nonce
// extension last, its value the bare 16 bytes, so the request ends with
// them. Empty when it does not.
Bytes RequestNonce(const unsigned char *request, int length) {
  constexpr int kLen = sizeof zaric_fuzz::kNonce;
  if (request == nullptr || length < kLen + 2 || request[length - kLen - 2] != 0x04 ||
      request[length - kLen - 1] != kLen) {
    return {};
  }
  return Bytes(request + length - kLen, request + length);
}

void Deliver(void *arg) {
  auto *a = static_cast<Answer *>(arg);
  a->check->delivered++;
  a->answer(a->reply.data(), static_cast<int>(a->reply.size()), a->opaque);
  delete a;
}

int Fetch(void *user, const ktGN *url, int flags, const unsigned char *request, int length,
          ktFetchOCSP_answer answer, void *opaque) {
  (void)user;
  (void)flags;
  RevCheck *check = g_current;
  Check(check != nullptr, "a fetch outside a check");
  qvString where;
  url->Text(&where);
  Bytes reply;
  if (where.c_str() != nullptr && std::strstr(where.c_str(), "ocsp-root.") != nullptr) {
    reply.assign(zaric_fuzz::kInterGoodReply,
                 zaric_fuzz::kInterGoodReply + sizeof zaric_fuzz::kInterGoodReply);
  } else if (check->mode == 0) {
    reply = *check->input;
  } else {
    reply = *check->input;
    const Bytes nonce = RequestNonce(request, length);
    if (!nonce.empty()) {
      const auto *from = zaric_fuzz::kNonce;
      auto it = std::search(reply.begin(), reply.end(), from, from + sizeof zaric_fuzz::kNonce);
      if (it != reply.end()) {
        std::copy(nonce.begin(), nonce.end(), it);
      }
    }
    reply = Signed(reply);
  }
  auto *a = new Answer{answer, opaque, std::move(reply), check};
  check->posted++;
  T_event_schedule_default(0, Deliver, a);
  return 0;
}

void Done(int result, int reserved, int failing_index, time_t valid_until, void *opaque) {
  (void)reserved;
  (void)failing_index;
  (void)valid_until;
  auto *check = static_cast<RevCheck *>(opaque);
  check->calls++;
  check->result = result;
}

bool IsCode(int rc) {
  return rc == 0 || (rc >= kValBadInput && rc <= kValOcspGeneral);
}

void RevocationState(const Fixtures &fx, RevCheck *check) {
  g_current = check;
  int failing = -1;
  const int rc = ktOCSP_getRevocationState(fx.rootCA, &fx.chain, &failing, Done, check, 0, nullptr);
  Check(rc == kValAsync || IsCode(rc), "ktOCSP_getRevocationState: a result outside the table");
  ktd_env *loop = zaric::ktd_env_default();
  for (int pass = 0; check->delivered < check->posted; pass++) {
    Check(pass < kMaxLoopPasses, "an answer was never delivered");
    zaric::T_event_run_once(loop, 0);
  }
  g_current = nullptr;
  if (rc == kValAsync) {
    Check(check->calls == 1, "a pending check did not call back exactly once");
    Check(IsCode(check->result), "the callback's result is outside the table");
  } else {
    Check(check->calls == 0, "a check that ended at once called back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zaric::asn1_modules_init();
  zaric_fuzz::Quiet();
  const Fixtures &fx = Pki();
  if (size == 0 || size > kMaxInput) {
    return 0;
  }
  RevCheck check;
  const Bytes rest(data + 1, data + size);
  check.input = &rest;
  check.mode = data[0] % 2;
  const Bytes reply = check.mode == 0 ? rest : Signed(rest);

  time_t this_update = 0;
  time_t next_update = 0;
  const int rc =
      qvOcsp_processReply(reply.data(), static_cast<int>(reply.size()), &fx.leafOnly, fx.rootCA,
                          fx.inter, &fx.nonce, 0, 0, &this_update, &next_update);
  Check(IsCode(rc), "qvOcsp_processReply: a result outside the table");

  RevocationState(fx, &check);
  return 0;
}
