// The sslca methods' TLS sessions in the host's session database
// (sess_db.h): a record holds the session's stored form (qvxSSLsession_ToBuf)
// behind its identifier, and turns back into a session object with the key
// holder of the side that reads it.
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/base/herror.h"
#include "securechannel/auth_sslca.h"
#include "securechannel/sess_db.h"

namespace {

// What the lookup by identifier hands the database's walk.
struct ByIdLookup {
  ktKeyHolder *key_holder;
  qvxSSLsession *found;
};

// AcceptStored takes the first record that turns into a session with this
// side's key holder. A client and a server of one host that share the SDK
// directory store the same identifier under the same suite code; the other
// side's record was made with its own certificate and does not convert
// here, so the walk goes on past it.
bool AcceptStored(std::span<const uint8_t> stored, void *arg) {
  auto *lookup = static_cast<ByIdLookup *>(arg);
  qvxSSLsession *s = qvxSSLsession_FromBuf(stored.data(), stored.size(), lookup->key_holder);
  if (s == nullptr) {
    HERROR_DEBUG(0, "sslca_read_session_byId: failed to convert buf to session");
    return false;
  }
  lookup->found = s;
  return true;
}

}  // namespace

int sslca_read_session(int suite, const char *peer, qvxSSLsession **out, const char *dir,
                       ktKeyHolder *key_holder) noexcept {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  std::vector<uint8_t> stored;
  if (peer == nullptr || sslca_read_session(suite, peer, &stored, dir) != 1) {
    return -1;
  }
  qvxSSLsession *s = qvxSSLsession_FromBuf(stored.data(), stored.size(), key_holder);
  if (s == nullptr) {
    HERROR_DEBUG(0, "sslca_read_session: failed create session");
    return -1;
  }
  *out = s;
  return 1;
}

int sslca_write_session(int suite, const char *peer, qvxSSLsession *session,
                        const char *dir) noexcept {
  if (peer == nullptr || session == nullptr) {
    return -1;
  }
  int len = qvxSSLsession_ToBuf(session, nullptr);
  std::vector<uint8_t> stored(len > 0 ? static_cast<size_t>(len) : 0);
  if (len <= 0 || qvxSSLsession_ToBuf(session, stored.data()) != len) {
    HERROR_DEBUG(0, "sslca_write_session: failed to convert session to buf");
    return -1;
  }
  unsigned int id_len = 0;
  const unsigned char *id =
      session->sess != nullptr ? SSL_SESSION_get_id(session->sess, &id_len) : nullptr;
  if (id == nullptr || id_len == 0 || id_len > SSLCA_SESSION_ID_SIZE) {
    HERROR_DEBUG(0, "sslca_write_session: failed to get session id");
    return -1;
  }
  return sslca_write_session(suite, peer, id, id_len, stored.data(), stored.size(), dir);
}

int sslca_read_session_byId(qvxSSL *conn, const unsigned char *id, int id_len, qvxSSLsession **out,
                            ktKeyHolder *key_holder) noexcept {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  qvxSSLparams *params = conn != nullptr ? qvxSSL_GetParams(conn) : nullptr;
  auto *data = params != nullptr ? static_cast<vix_sslca_data *>(qvxSSLparams_GetExData(params, 1))
                                 : nullptr;
  if (data == nullptr || id == nullptr || id_len <= 0) {
    HERROR_DEBUG(0, "sslca_read_session_byId: no session db");
    return -1;
  }
  ByIdLookup lookup{key_holder != nullptr ? key_holder : vix_sslca_get_keyholder(data), nullptr};
  if (sslca_read_session_byId(data->suite, id, static_cast<size_t>(id_len), data->crl_dir,
                              AcceptStored, &lookup) != 0 ||
      lookup.found == nullptr) {
    return -1;
  }
  *out = lookup.found;
  return 0;
}
