// The sslca methods' messages: the CA list before TLS and the CRL exchange
// after it, with the CRL a side holds for a CA and the storing of a CRL
// received from the peer.
//
// Byte fields of the messages are the set library's byte values
// (ktobj_put_buf); lengths and dates are 4 bytes, big-endian.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pki/certs/cert.h"
#include "pki/crl/crl.h"
#include "pki/crl/crl_cache.h"
#include "pki/certs/key_holder.h"
#include "pki/crl/ktca_crl.h"
#include "pki/names/gn.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/owners.h"
#include "securechannel/methods/auth_sslca_internal.h"

namespace {

template <typename T>
using PkRef = zaric::UniqueWith<T, ktFreePKobj>;
using UniqueSet = zaric::UniqueWith<KtSet, ktobj_free>;

// The longest DN a message may name (ktDN::GetDER's own limit).
constexpr uint32_t kMaxDnLen = 4096;

// The arguments every root CA made from a received CA certificate gets: all
// CRL fetch kinds, the system's CA kind, the named-object type and the CRL
// cache's default lifetime.
constexpr int kReceivedCaKind = kKtRootCAKindSystem;

void PutWord(KtSet *node, const char *name, uint32_t value) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  ktobj_put_buf(node, name, bytes, 4);
}

// GetBytes reads the byte field |name| of |node| into |out|: exactly |n|
// bytes when |n| is not 0, else as many as the field holds, at most |max|.
// Only hex text of the right length counts: the set library's own reader
// takes whatever digits it finds.
bool GetBytes(const KtSet *node, const char *name, size_t n, size_t max,
              std::vector<uint8_t> *out) {
  const char *text = ktobj_get(node, name);
  if (text == nullptr) {
    return false;
  }
  size_t len = strlen(text);
  if (len == 0 || len % 2 != 0 || (n != 0 && len != n * 2) || len / 2 > max) {
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  out->resize(len / 2);
  return ktobj_get_buf(node, name, out->data(), static_cast<int>(out->size())) ==
         static_cast<int>(out->size());
}

bool GetWord(const KtSet *node, const char *name, uint32_t *out) {
  std::vector<uint8_t> bytes;
  if (!GetBytes(node, name, 4, 4, &bytes)) {
    return false;
  }
  zaric::Cursor in(bytes.data(), bytes.size());
  return in.get_u32(out);
}

// A length-prefixed byte field pair: the length word |len_name| (1 to
// |max|) and the bytes under |name|, exactly that many.
bool GetSized(const KtSet *node, const char *len_name, const char *name, uint32_t max,
              std::vector<uint8_t> *out) {
  uint32_t n = 0;
  if (!GetWord(node, len_name, &n) || n < 1 || n > max) {
    return false;
  }
  return GetBytes(node, name, n, n, out);
}

// A DN in the form of a "client_ca_list" child: {"dn_len", "": DER}.
KtSet *MakeDnNode(const ktDN *dn) {
  const uint8_t *der = nullptr;
  int len = 0;
  if (dn == nullptr || dn->GetDER(&der, &len) != 0 || len <= 0) {
    return nullptr;
  }
  KtSet *node = ktobj_new("");
  if (node == nullptr) {
    return nullptr;
  }
  PutWord(node, "dn_len", static_cast<uint32_t>(len));
  ktobj_put_buf(node, "", der, len);
  return node;
}

bool ReadDnNode(const KtSet *node, std::vector<uint8_t> *der) {
  return node != nullptr && GetSized(node, "dn_len", "", kMaxDnLen, der);
}

// The request entry {"dn", "crl_date"}.
KtSet *MakeRequestEntry(const ktDN *subject, uint32_t date) {
  UniqueSet entry(ktobj_new(""));
  KtSet *dn = MakeDnNode(subject);
  if (entry == nullptr || dn == nullptr) {
    ktobj_free(dn);
    return nullptr;
  }
  ktobj_putobj(entry.get(), "dn", dn);
  PutWord(entry.get(), "crl_date", date);
  return entry.release();
}

bool ReadRequestEntry(const KtSet *entry, SslcaCrlRequest *out) {
  if (!ReadDnNode(ktobj_getobj(const_cast<KtSet *>(entry), "dn", 0), &out->dn)) {
    return false;
  }
  if (!GetWord(entry, "crl_date", &out->date)) {
    HERROR_DEBUG(0, "sslca_Gen_answer: couldn't get crl date");
    return false;
  }
  return true;
}

// The unnamed entries of a list node, in order.
std::vector<KtSet *> Entries(const KtSet *list) {
  std::vector<KtSet *> out;
  if (list == nullptr) {
    return out;
  }
  KtSetIter it(list, KtAtom::empty_atom());
  for (KtSet *v = it.next(); v != nullptr; v = it.next()) {
    out.push_back(v);
  }
  return out;
}

const ktValParams *ValParams(const vix_sslca_data *data) {
  return data != nullptr && data->params != nullptr ? qvxSSLparams_GetValParams(data->params)
                                                    : nullptr;
}

int LifetimeRule(ktRootCA *root_ca) {
  return root_ca != nullptr && root_ca->RootCA() != nullptr ? root_ca->RootCA()->crlCacheTime
                                                            : kKtCrlCacheDefault;
}

// A CRL of |root_ca| that its key signed: the caller's reference, else NULL
// (and the CRL released).
ktCRL *IfSignedBy(ktCRL *crl, ktRootCA *root_ca) {
  PkRef<ktCRL> owned(crl);
  ktCert *ca_cert = root_ca != nullptr ? root_ca->GetCert() : nullptr;
  if (owned == nullptr || ca_cert == nullptr || owned->IsOK() == 0 || owned->Issuer() == nullptr ||
      ca_cert->Subject() == nullptr || !(*owned->Issuer() == *ca_cert->Subject())) {
    return nullptr;
  }
  ktPubKey *key = ca_cert->PubKey();
  if (key == nullptr || owned->Verify(key) != 0) {
    return nullptr;
  }
  return owned.release();
}

// read_crl reads the CA's CRL from disk: the internal CA's own file when it
// is that CA's, else the CA's file in the CRL directory. A new reference,
// or NULL.
ktCRL *read_crl(const vix_sslca_data *data, ktRootCA *root_ca) {
  ktCert *ca_cert = root_ca->GetCert();
  const ktDN *ca_dn = ca_cert != nullptr ? ca_cert->Subject() : nullptr;
  if (ca_dn == nullptr) {
    return nullptr;
  }
  qvString path;
  ktCRL *crl = nullptr;
  if (ktca_internal_crl_path(&path) == 0 && path.c_str() != nullptr &&
      ktca_read_crl_file(&crl, path.c_str()) == 0) {
    // The internal CA's file serves only its own CA.
    if (crl->Issuer() != nullptr && *crl->Issuer() == *ca_dn) {
      return crl;
    }
    ktFreePKobj(crl);
    crl = nullptr;
  } else {
    HERROR_DEBUG(0, "read_crl: failed to read mgmt crl");
  }
  if (data->crl_dir == nullptr || ktca_read_crl(&crl, data->crl_dir, ca_dn) != 0) {
    HERROR_DEBUG(0, "read_crl : failed to read crl from file");
    return nullptr;
  }
  return crl;
}

// HeldDateForCA: the thisUpdate of the newest CRL this side holds for
// |root_ca| that the CA's key signed: its file in the CRL directory and the
// cache's entry under the CA's name. 0 when none.
time_t HeldDateForCA(const vix_sslca_data *data, ktRootCA *root_ca) {
  time_t held = 0;
  ktCert *ca_cert = root_ca->GetCert();
  const ktDN *ca_dn = ca_cert != nullptr ? ca_cert->Subject() : nullptr;
  if (ca_dn == nullptr) {
    return 0;
  }
  ktCRL *from_file = nullptr;
  if (data->crl_dir != nullptr && ktca_read_crl(&from_file, data->crl_dir, ca_dn) == 0) {
    PkRef<ktCRL> signed_crl(IfSignedBy(from_file, root_ca));
    if (signed_crl != nullptr) {
      held = sslca_crl_date(signed_crl.get());
    }
  }
  const ktValParams *params = ValParams(data);
  if (params != nullptr) {
    ktGN dp(ca_dn);
    ktCRL *cached = ktCRLCache_Get(&dp, root_ca->Name(), 0, nullptr, nullptr, params, 0, nullptr);
    if (cached != nullptr) {
      ktPKobj_Ref(cached);
      PkRef<ktCRL> signed_crl(IfSignedBy(cached, root_ca));
      if (signed_crl != nullptr && sslca_crl_date(signed_crl.get()) > held) {
        held = sslca_crl_date(signed_crl.get());
      }
    }
  }
  return held;
}

}  // namespace

time_t sslca_crl_date(const ktCRL *crl) noexcept {
  if (crl == nullptr || crl->ThisUpdate() <= 0) {
    return 0;
  }
  return crl->ThisUpdate();
}

bool sslca_needs_server_ca(ktKeyHolder *key_holder) noexcept {
  if (key_holder == nullptr) {
    return true;
  }
  std::unique_ptr<ktPKObjects_iterator> it(key_holder->RootCAs());
  return it == nullptr || it->Current() == nullptr;
}

KtSet *sslca_make_ca_request(ktKeyHolder *key_holder, bool want_ca) noexcept {
  if (want_ca) {
    return ktobj_new("client_ca_cert_req");
  }
  UniqueSet msg(ktobj_new("client_ca_list"));
  if (msg == nullptr || key_holder == nullptr) {
    return nullptr;
  }
  std::unique_ptr<ktPKObjects_iterator> it(key_holder->RootCAs());
  for (; it != nullptr && it->Current() != nullptr; it->Next()) {
    auto *ca = static_cast<ktRootCA *>(it->Current());
    ktCert *cert = ca->GetCert();
    KtSet *child = MakeDnNode(cert != nullptr ? cert->Subject() : nullptr);
    if (child == nullptr) {
      continue;  // a CA without a usable name cannot be asked for
    }
    if (ktobj_addobj(msg.get(), child) != 1) {
      ktobj_free(child);
      return nullptr;
    }
  }
  return msg.release();
}

int sslca_read_ca_request(ktKeyHolder *key_holder, KtSet *msg, KtSet **out_reply,
                          ktCertifiedKey **out_key) noexcept {
  *out_reply = nullptr;
  *out_key = nullptr;
  const char *name = ktobj_name(msg);
  if (key_holder == nullptr || name == nullptr) {
    return -1;
  }
  if (strcmp(name, "client_ca_cert_req") == 0) {
    ktCertifiedKey *key = key_holder->DefaultCertifiedKey();
    if (key == nullptr) {
      HERROR_DEBUG(0, "sslca_send_ca_cert:didn't find default cert");
      return -1;
    }
    ktRootCA *ca = key->RootCA();
    if (ca == nullptr) {
      HERROR_DEBUG(0, "sslca_send_ca_cert: certkey without ca");
      return -1;
    }
    ktCert *ca_cert = ca->GetCert();
    if (ca_cert == nullptr || ca_cert->BufData() == nullptr) {
      HERROR_DEBUG(0, "sslca_send_ca_cert: ca with cert");
      return -1;
    }
    KtSet *reply = ktobj_new("sslca_server_ca_cert");
    if (reply == nullptr) {
      return -1;
    }
    ktobj_put_buf(reply, "ca_cert", ca_cert->BufData(), ca_cert->BufLen());
    ktPKobj_Ref(key);
    *out_key = key;
    *out_reply = reply;
    return 0;
  }
  if (strcmp(name, "client_ca_list") == 0) {
    ktCertifiedKey *chosen = nullptr;
    for (KtSet *child : Entries(msg)) {
      std::vector<uint8_t> der;
      if (!ReadDnNode(child, &der)) {
        continue;
      }
      ktDN dn(der.data(), static_cast<int>(der.size()));
      chosen = key_holder->FindCertifiedKeyByRootDN(&dn);
      if (chosen != nullptr) {
        break;
      }
    }
    if (chosen == nullptr) {
      HERROR_DEBUG(0, "server_read_ca_list: set cert to conn falied");
    }
    KtSet *reply = ktobj_new("sslca_ca_list_finish");
    if (reply == nullptr) {
      return -1;
    }
    if (chosen != nullptr) {
      ktPKobj_Ref(chosen);
    }
    *out_key = chosen;
    *out_reply = reply;
    return 0;
  }
  HERROR_DEBUG(0, "server_read_ca_list: not client_ca_list or client_ca_cert_req");
  return -1;
}

int sslca_read_ca_answer(ktKeyHolder *key_holder, KtSet *msg, bool asked) noexcept {
  const char *name = ktobj_name(msg);
  if (key_holder == nullptr || name == nullptr) {
    return -1;
  }
  if (strcmp(name, "sslca_server_ca_cert") == 0) {
    if (!asked) {
      HERROR_DEBUG(0, "sslca_client_read_server_ca_ans: got ca answer without need - aborting");
      return -1;
    }
    std::vector<uint8_t> der;
    if (!GetBytes(msg, "ca_cert", 0, SSLCA_MAX_MESSAGE, &der)) {
      HERROR_DEBUG(0, "sslca_set_ca_cert: failed to convert buffer to cert");
      return -1;
    }
    PkRef<ktCert> cert(ktCert_FromDER(der.data(), static_cast<int>(der.size())));
    if (cert == nullptr) {
      HERROR_DEBUG(0, "sslca_set_ca_cert: failed to convert buffer to cert");
      return -1;
    }
    PkRef<ktRootCA> ca(new (std::nothrow)
                           ktRootCA(nullptr, cert.get(), kKtCrlFetchAll, kReceivedCaKind,
                                    kKtPKNamedObjType, nullptr, 0, nullptr, kKtCrlCacheDefault));
    if (ca == nullptr || ca->RootCA() == nullptr || key_holder->AddRootCA(ca.get()) != 0) {
      return -1;
    }
    return 0;
  }
  if (strcmp(name, "sslca_ca_list_finish") == 0) {
    return 0;
  }
  HERROR_DEBUG(0,
               "sslca_client_read_server_ca_ans: not sslca_server_ca_cert or sslca_ca_list_finish");
  return -1;
}

KtSet *sslca_make_crl_request(const ktDN *subject, time_t date) noexcept {
  UniqueSet msg(ktobj_new("client_crl_req"));
  if (msg == nullptr) {
    return nullptr;
  }
  KtSet *list = ktobj_getobj(msg.get(), "crl_req", 1);
  // The date travels as its low 32 bits.
  KtSet *entry = MakeRequestEntry(subject, static_cast<uint32_t>(date));
  if (list == nullptr || entry == nullptr) {
    ktobj_free(entry);
    HERROR_DEBUG(0, "client_send_crlreq: failed to create crl_req");
    return nullptr;
  }
  if (ktobj_addobj(list, entry) != 1) {
    ktobj_free(entry);
    return nullptr;
  }
  return msg.release();
}

int sslca_read_crl_request(KtSet *msg, SslcaCrlRequest *out, bool *has_entry) noexcept {
  *has_entry = false;
  const char *name = ktobj_name(msg);
  if (name == nullptr || strcmp(name, "client_crl_req") != 0) {
    HERROR_DEBUG(0, "server_read_client_req_send_answer: not client_crl_req set");
    return -1;
  }
  KtSet *list = ktobj_getobj(msg, "crl_req", 0);
  if (list == nullptr) {
    HERROR_DEBUG(0, "server_read_client_req_send_asnwer: no crl_req in message");
    return -1;
  }
  std::vector<KtSet *> entries = Entries(list);
  if (entries.empty()) {
    return 0;
  }
  if (!ReadRequestEntry(entries.front(), out)) {
    return -1;
  }
  *has_entry = true;
  return 0;
}

KtSet *sslca_Gen_answer(const char *name, const SslcaCrlRequest *peer, const ktCRL *held,
                        const ktDN *subject) noexcept {
  UniqueSet msg(ktobj_new(name));
  if (msg == nullptr) {
    return nullptr;
  }
  KtSet *answers = ktobj_getobj(msg.get(), "crl_answer", 1);
  KtSet *requests = ktobj_getobj(msg.get(), "crl_req", 1);
  if (answers == nullptr || requests == nullptr) {
    return nullptr;
  }
  // Dates are compared as they travel: the low 32 bits, unsigned.
  const uint32_t own = static_cast<uint32_t>(sslca_crl_date(held));
  if (peer == nullptr || own == peer->date) {
    return msg.release();
  }
  if (own < peer->date) {
    KtSet *entry = MakeRequestEntry(subject, own);
    if (entry == nullptr || ktobj_addobj(requests, entry) != 1) {
      ktobj_free(entry);
      return nullptr;
    }
    return msg.release();
  }
  const uint8_t *der = held->BufData();
  int len = held->BufLen();
  if (der == nullptr || len <= 0) {
    return nullptr;
  }
  KtSet *entry = ktobj_new("");
  if (entry == nullptr) {
    return nullptr;
  }
  PutWord(entry, "crl_len", static_cast<uint32_t>(len));
  ktobj_put_buf(entry, "crl", der, len);
  if (ktobj_addobj(answers, entry) != 1) {
    ktobj_free(entry);
    return nullptr;
  }
  return msg.release();
}

int sslca_read_crl_answer(KtSet *msg, const char *want_name,
                          std::vector<std::vector<uint8_t>> *out_crls, SslcaCrlRequest *out_req,
                          bool *has_req) noexcept {
  out_crls->clear();
  if (has_req != nullptr) {
    *has_req = false;
  }
  const char *name = ktobj_name(msg);
  if (name == nullptr || strcmp(name, want_name) != 0) {
    return -1;
  }
  for (KtSet *entry : Entries(ktobj_getobj(msg, "crl_answer", 0))) {
    std::vector<uint8_t> der;
    if (!GetSized(entry, "crl_len", "crl", SSLCA_MAX_MESSAGE, &der)) {
      return -1;
    }
    out_crls->push_back(std::move(der));
  }
  if (out_req != nullptr && has_req != nullptr) {
    std::vector<KtSet *> requests = Entries(ktobj_getobj(msg, "crl_req", 0));
    if (!requests.empty()) {
      if (!ReadRequestEntry(requests.front(), out_req)) {
        return -1;
      }
      *has_req = true;
    }
  }
  return 0;
}

ktCRL *sslca_held_crl(vix_sslca_data *data, ktCert *cert, ktRootCA *root_ca) noexcept {
  if (data == nullptr || cert == nullptr || root_ca == nullptr || root_ca->GetCert() == nullptr) {
    return nullptr;
  }
  const ktValParams *params = ValParams(data);
  ktCert *ca_cert = root_ca->GetCert();
  ktCRL *crl = nullptr;
  time_t until = -1;
  if (ktFetchCRL(&crl, &until, cert, 0, ca_cert, root_ca, params, nullptr, nullptr) == 1) {
    return crl;
  }
  PkRef<ktCRL> from_disk(read_crl(data, root_ca));
  if (from_disk == nullptr || params == nullptr) {
    return nullptr;
  }
  HERROR_DEBUG(0, "read_crl: push crl in to cache");
  ktCRLCache_Push(from_disk.get(), params, LifetimeRule(root_ca));
  crl = nullptr;
  until = -1;
  if (ktFetchCRL(&crl, &until, cert, 0, ca_cert, root_ca, params, nullptr, nullptr) == 1) {
    return crl;
  }
  return nullptr;
}

int sslca_put_crl(vix_sslca_data *data, ktKeyHolder *key_holder, const unsigned char *der,
                  int len) noexcept {
  if (data == nullptr || key_holder == nullptr || der == nullptr || len <= 0) {
    return 0;
  }
  PkRef<ktCRL> crl(new (std::nothrow) ktCRL(der, len));
  // Only a CRL that a trusted root CA signed may replace what this side
  // holds: a peer must not be able to plant a CRL that hides revocations.
  ktRootCA *root_ca = crl != nullptr && crl->IsOK() != 0 && crl->Issuer() != nullptr
                          ? key_holder->FindRootCAByDN(crl->Issuer())
                          : nullptr;
  const ktValParams *params = ValParams(data);
  bool good = false;
  if (root_ca != nullptr && params != nullptr && ktCRL_CRLisValid(crl.get(), params) == 0) {
    ktPKobj_Ref(crl.get());
    PkRef<ktCRL> signed_crl(IfSignedBy(crl.get(), root_ca));
    // Newer than what is held for that same CA, whatever other CAs'
    // handshakes have seen.
    good = signed_crl != nullptr && sslca_crl_date(signed_crl.get()) > HeldDateForCA(data, root_ca);
  }
  if (!good) {
    HERROR_DEBUG(0, "sslca_put_crl: crl is not OK or older than our own. Ignoring");
    return 0;
  }
  if (data->crl_dir == nullptr || ktca_write_crl(crl.get(), data->crl_dir) != 0) {
    HERROR_DEBUG(0, "sslca_put_crl: failed to write crl into file");
    return -1;
  }
  ktCRLCache_Push(crl.get(), params, LifetimeRule(root_ca));
  HERROR_DEBUG(0, "sslca_put_crl: pushed crl into cache");
  return 0;
}
