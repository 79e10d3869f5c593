#include "securechannel/methods/auth_ssl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "crypto/qvcrypto_mt.h"
#include "pki/keys/dh_key.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/set/ktset.h"
#include "securechannel/methods/auth_conn.h"
#include "securechannel/store/auth_errors.h"
#include "securechannel/store/keyfile.h"
#include "securechannel/handshake/vix_ctx.h"
#include "securechannel/handshake/vix_select.h"

namespace {

constexpr long kDefaultLifetime = 18000;
// The group of the own DH key, and so of every ssl handshake.
constexpr char kDhGroup[] = "skip1024";
// The TLS parameter set of the method: anonymous DH.
constexpr int kParamSet = 14;
constexpr int kProofLen = 20;
// Lengths a peer may announce for a proof or a public value.
constexpr uint32_t kMaxMessageLen = 20480;
// The own public value (as the key set holds it) and a peer's stored one.
constexpr int kMaxOwnValue = 256;
constexpr int kMaxPeerValue = 512;
constexpr int kMaxPasswordLen = 19;
// Peers above this version run the address exchange first.
constexpr uint32_t kExchangeVersion = 0x4FFFFFFF;

// What vix_ssl_decide gives.
enum : int {
  kRefuse = -1,
  kSameKeys = 0,
  kExchange = 1,
  kResync = 2,
};

// The states both sides share once the flags have crossed.
enum : int {
  kStSendProof = 4,
  kStProofLen = 5,
  kStProof = 6,
  kStSendValue = 7,
  kStValueLen = 8,
  kStValue = 9,
  kStDone = 10,
};

// The per-connection record, the method frame's opaque once TLS is being
// started: the method data (the context owner's) and the flag this side
// sent, so that the decision uses what the peer was told.
struct SslConn {
  vix_ssl_data *data;
  int own_flag;
};

void SslConnFree(void *opaque) {
  free(opaque);
}

// The two sides run one exchange; their state numbers for the TLS start
// and the flag, their texts and their way of failing differ.
struct SslSide {
  const char *name;
  bool client;
  int tls_up;     // TLS established: send the flag
  int flag_read;  // the peer's flag
  const char *no_record_text;
  const char *mismatch_text;
  const char *bad_action_text;
  const char *same_text;
  const char *exchange_text;
  const char *resync_text;
  const char *bad_state_text;
};

constexpr SslSide kServer = {
    "auth_SSLdh_srv_handler",
    false,
    2,
    3,
    "SSLdh: defs opaque with mismatch action",
    "SSLdh: mismatch action, or unknown connection",
    "SSLdh: ssl_connected,unknown state",
    "same keys",
    "exchange keys",
    "resync keys",
    "SSLdh: mismatch state",
};

constexpr SslSide kClient = {
    "auth_SSLdh_clnt_handler",
    true,
    3,
    2,
    "SSLdh: defs opaque with mismatch action",
    "SSLdh: unknown action or connection",
    "SSLdh: connected, unknown state ",
    "same keys",
    "init contact",
    "resync",
    "SSLdh: unknown state",
};

// Fail records |code| with |text| and ends the method: the server refuses
// the peer with the result word 0, the client ends the connection.
int FailWith(KtConn *conn, const SslSide &side, int code, const char *text) {
  vix_conn_set_error(conn, code, "%s", text);
  return side.client ? KTASYNC_HANDLER_CLOSE : vixauth_fail(conn);
}

int Fail(KtConn *conn, const SslSide &side, int code) {
  return FailWith(conn, side, code, vixauth_error_text(code));
}

bool ConstantTimeEqual(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) {
    diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// ReadByteField copies the byte field |name| of |set| into |out| when it
// holds 1 to |cap| bytes: their count, else -1 (a longer field is refused,
// not cut).
int ReadByteField(const KtSet *set, const char *name, uint8_t *out, int cap) {
  if (set == nullptr) {
    return -1;
  }
  int room = ktobj_get_buf_len(set, name);
  if (room < 2 || room - 1 > cap) {
    return -1;
  }
  return ktobj_get_buf(set, name, out, room - 1);
}

// PeerPassword copies the peer's control security key (or the own record's
// default) into |out| and wipes the key file's buffer. False, with the
// error output, when there is none.
bool PeerPassword(keyfile *kf, const char *peer, char out[kMaxPasswordLen + 1]) {
  const char *password = keyfile_get_password(kf, peer);
  if (password == nullptr) {
    zaric::error(0, 0, "Failed to locate %s's control security key", peer);
    return false;
  }
  size_t n = strnlen(password, kMaxPasswordLen);
  memcpy(out, password, n);
  out[n] = '\0';
  kt_bzero(const_cast<char *>(password), n);
  return true;
}

// The proof of |value| on |conn|: HMAC-SHA1 keyed with the peer's control
// security key over the master secret and the value.
bool Proof(vix_ssl_data *data, const char *peer, qvxSSL *conn, const uint8_t *value, int len,
           uint8_t out[kProofLen]) {
  char password[kMaxPasswordLen + 1];
  if (!PeerPassword(data->auth_keys, peer, password)) {
    return false;
  }
  int rc = qvxssl_computehmac(password, conn, value, len, out, kProofLen);
  kt_bzero(password, sizeof password);
  return rc == 0;
}

// The peer's DH public value from the TLS handshake, big-endian: its
// length, or -1 when there is none or it is longer than a stored one may be.
int PeerValue(const qvxSSL *conn, uint8_t out[kMaxPeerValue]) {
  int n = qvxSSL_GetPeerDHPublic(conn, nullptr);
  if (n <= 0 || n > kMaxPeerValue) {
    return -1;
  }
  return qvxSSL_GetPeerDHPublic(conn, out) == n ? n : -1;
}

}  // namespace

int vix_ssl_my_public_value(vix_ssl_data *data, unsigned char *out, int cap) noexcept {
  if (data == nullptr || out == nullptr) {
    return -1;
  }
  KtSet *mine = keyfile_get_mine(data->auth_keys);
  KtSet *key = mine != nullptr ? ktobj_getobj(mine, "", 0) : nullptr;
  KtSet *pub = key != nullptr ? ktobj_getobj(key, "public", 0) : nullptr;
  // The key set writes the number most significant byte first, the byte
  // reader the other way round.
  int n = ReadByteField(pub, "value", out, cap < kMaxOwnValue ? cap : kMaxOwnValue);
  if (n <= 0) {
    HERROR_DEBUG(0, "vix_ssl_my_public_value: no own public key");
    return -1;
  }
  qv_reverse_bytes(out, static_cast<size_t>(n));
  return n;
}

int vix_ssl_my_key_hmac(vix_ssl_data *data, const char *peer, qvxSSL *conn,
                        unsigned char *out) noexcept {
  uint8_t value[kMaxOwnValue];
  int n = vix_ssl_my_public_value(data, value, sizeof value);
  if (n <= 0 || peer == nullptr) {
    return -1;
  }
  HERROR_DEBUG(0, "ktauthssl_mykeyhmac: proof for %s", peer);
  return Proof(data, peer, conn, value, n, out) ? 0 : -1;
}

int vix_ssl_store_peer_key(vix_ssl_data *data, const char *peer, const unsigned char *value,
                           int len) noexcept {
  if (data == nullptr || peer == nullptr || value == nullptr || len < 1 || len > kMaxPeerValue) {
    return -1;
  }
  std::string hash;
  qvDhKey *own = keyfile_get_my_dh_key(data->auth_keys);
  if (own != nullptr) {
    const char *text = qvDhKey_HashString(own);
    hash = text != nullptr ? text : "";
    qvDhKey_Free(own);
  }
  KtSet *current = keyfile_get_record(data->auth_keys, peer);
  KtSet *record = current != nullptr ? ktobj_deep_copy(current) : ktobj_new("");
  if (record == nullptr) {
    return -1;
  }
  ktobj_put_buf(record, "dhpubkey", value, len);
  ktobj_put(record, "hash", hash.c_str());
  return keyfile_put_record(data->auth_keys, peer, record) == 0 ? 0 : -1;
}

qvxSSLsession *vix_ssl_stored_session(vix_ssl_data *data, const char *peer) noexcept {
  if (data == nullptr || data->sessions == nullptr || peer == nullptr) {
    return nullptr;
  }
  KtSet *record = keyfile_get_record(data->sessions, peer);
  KtSet *sess = record != nullptr ? ktobj_getobj(record, "sess", 0) : nullptr;
  return sess != nullptr ? qvxSSLsession_FromSet(sess, nullptr) : nullptr;
}

int vix_ssl_store_session(vix_ssl_data *data, const char *peer, qvxSSL *conn) noexcept {
  if (data == nullptr || peer == nullptr || conn == nullptr) {
    return -1;
  }
  if (data->sessions == nullptr) {
    return 0;
  }
  qvxSSLsession *session = qvxSSL_GetSession(conn);
  KtSet *sess = session != nullptr ? qvxSSLsession_ToSet(session, data->session_lifetime) : nullptr;
  KtSet *record = sess != nullptr ? ktobj_new("") : nullptr;
  if (record == nullptr) {
    ktobj_free(sess);
    HERROR_DEBUG(0, "vix_ssl_store_session: no session to store for %s", peer);
    return -1;
  }
  ktobj_putobj(record, "sess", sess);
  return keyfile_put_record(data->sessions, peer, record) == 0 ? 0 : -1;
}

vix_ssl_data *vix_ssl_data_create(const char *keys_path, const char *sessions_path,
                                  keyfile_save_cb on_save, long lifetime,
                                  const char *method_name) noexcept {
  if (keys_path == nullptr) {
    return nullptr;
  }
  auto *data = static_cast<vix_ssl_data *>(calloc(1, sizeof(vix_ssl_data)));
  if (data == nullptr) {
    return nullptr;
  }
  void *arg = const_cast<void *>(static_cast<const void *>(method_name));
  data->auth_keys = keyfile_create(keys_path);
  if (data->auth_keys == nullptr) {
    vix_ssl_data_free(data);
    return nullptr;
  }
  keyfile_set_callbacks(data->auth_keys, on_save, vix_ssl_new_own_record, arg);
  if (sessions_path != nullptr) {
    data->sessions = keyfile_create(sessions_path);
    if (data->sessions == nullptr) {
      vix_ssl_data_free(data);
      return nullptr;
    }
    keyfile_set_callbacks(data->sessions, on_save, nullptr, arg);
  }
  // A lifetime below 1 would make every stored session expire at once.
  data->session_lifetime = lifetime > 0 ? lifetime : kDefaultLifetime;
  return data;
}

void vix_ssl_data_free(vix_ssl_data *data) noexcept {
  if (data == nullptr) {
    return;
  }
  keyfile_destroy(data->auth_keys);
  keyfile_destroy(data->sessions);
  free(data);
}

KtSet *vix_ssl_new_own_record(void *arg) noexcept {
  (void)arg;
  qvDhKey *key = qvDhKey_New(kDhGroup, 0);
  KtSet *key_set = key != nullptr ? qvDhKey_ToSet(key) : nullptr;
  const char *hash = key_set != nullptr ? qvDhKey_HashString(key) : nullptr;
  KtSet *record = hash != nullptr ? ktobj_new("") : nullptr;
  if (record == nullptr || ktobj_addobj(record, key_set) != 1) {
    HERROR_DEBUG(0, "vix_ssl_new_own_record: failed to make a DH key");
    ktobj_free(key_set);
    ktobj_free(record);
    qvDhKey_Free(key);
    return nullptr;
  }
  ktobj_put(record, "hash", hash);
  qvDhKey_Free(key);
  return record;
}

qvxSSLparams *vix_ssl_make_params(vix_ssl_data *data, const char *peer_record,
                                  qvxSSLsession **stored) noexcept {
  if (stored != nullptr) {
    *stored = nullptr;
  }
  if (data == nullptr || peer_record == nullptr) {
    return nullptr;
  }
  // The own record first: making it reloads the file, which would drop a
  // peer record looked up before.
  KtSet *mine = keyfile_get_mine(data->auth_keys);
  KtSet *key = mine != nullptr ? ktobj_getobj(mine, "", 0) : nullptr;
  if (key == nullptr) {
    HERROR_DEBUG(0, "vix_ssl_make_params: no own key");
    return nullptr;
  }
  qvxDH *dh = SSL_DH_from_set(key);
  if (dh == nullptr) {
    HERROR_DEBUG(0, "vix_ssl_make_params: own key unusable");
    return nullptr;
  }
  if (keyfile_get_record(data->auth_keys, peer_record) == nullptr) {
    HERROR_DEBUG(0, "vix_ssl_make_params: no record for %s", peer_record);
    qvxDH_free(dh);
    return nullptr;
  }
  qvxSSLparams *params = qvxSSLparams_New(kParamSet);
  if (params == nullptr) {
    qvxDH_free(dh);
    return nullptr;
  }
  if (qvxSSLparams_SetCipherSuite(params, "strong", "strong", QVXSSL_CLASS_ADH) != 0) {
    HERROR_DEBUG(0, "vix_ssl_make_params: no cipher suite");
    qvxDH_free(dh);
    qvxSSLparams_Free(params);
    return nullptr;
  }
  qvxSSLparams_SetDH(params, dh);
  if (stored != nullptr) {
    *stored = vix_ssl_stored_session(data, peer_record);
  }
  return params;
}

int vix_ssl_lacks_peer_key(vix_ssl_data *data, const char *peer_record) noexcept {
  if (data == nullptr || peer_record == nullptr) {
    return -1;
  }
  KtSet *record = keyfile_get_record(data->auth_keys, peer_record);
  if (record == nullptr) {
    return -1;
  }
  return ktobj_get_buf_len(record, "dhpubkey") > 1 ? 0 : 1;
}

int vix_ssl_decide(int own, int peer, const char *peer_name) noexcept {
  const char *name = peer_name != nullptr ? peer_name : "";
  if (own == -1) {
    return kRefuse;
  }
  if (own == 1) {
    if (peer == 1) {
      return kExchange;
    }
    zaric::error(0, 0, "I want to exchange keys but %s don't have a password", name);
    return kRefuse;
  }
  if (peer == 1) {
    zaric::error(0, 0, "Peer %s want to exchange keys but I don't have a password", name);
    return kRefuse;
  }
  return peer == 2 ? kResync : kSameKeys;
}

int ktauthssl_known_connection(vix_ssl_data *data, const char *peer_record, qvxSSL *conn) noexcept {
  if (data == nullptr || peer_record == nullptr || conn == nullptr) {
    return -1;
  }
  if (qvxSSL_SessionReused(conn) == 1) {
    qvxSSLsession *stored = vix_ssl_stored_session(data, peer_record);
    int same = stored != nullptr ? qvxSSL_SameMasterKey(stored, qvxSSL_GetSession(conn)) : 0;
    qvxSSLsession_Free(stored);
    if (same == 1) {
      HERROR_DEBUG(0, "ktauthssl_known_connection: reused session");
      return 1;
    }
  }
  uint8_t stored_value[kMaxPeerValue];
  int stored_len = ReadByteField(keyfile_get_record(data->auth_keys, peer_record), "dhpubkey",
                                 stored_value, kMaxPeerValue);
  uint8_t peer_value[kMaxPeerValue];
  int peer_len = PeerValue(conn, peer_value);
  if (stored_len <= 0 || peer_len != stored_len ||
      !ConstantTimeEqual(stored_value, peer_value, static_cast<size_t>(peer_len))) {
    return 0;
  }
  if (vix_ssl_store_session(data, peer_record, conn) != 0) {
    HERROR_DEBUG(0, "ktauthssl_known_connection: failed to store the session of %s", peer_record);
  }
  return 1;
}

int vix_ssl_check_peer_hmac(vix_ssl_data *data, const char *peer_record, qvxSSL *conn,
                            const unsigned char *proof, int len) noexcept {
  if (data == nullptr || peer_record == nullptr || conn == nullptr || proof == nullptr) {
    return -1;
  }
  HERROR_DEBUG(0, "ktauthssl_testpeerhmac: checking the proof of %s", peer_record);
  uint8_t value[kMaxPeerValue];
  int n = PeerValue(conn, value);
  uint8_t expected[kProofLen];
  if (n <= 0 || !Proof(data, peer_record, conn, value, n, expected)) {
    return -1;
  }
  bool equal = len == kProofLen && ConstantTimeEqual(expected, proof, kProofLen);
  kt_bzero(expected, sizeof expected);
  if (!equal) {
    HERROR_DEBUG(0, "ktauthssl_testpeerhmac: the proof of %s does not match", peer_record);
    return -1;
  }
  // The peer is authenticated whether or not its value can be kept.
  if (vix_ssl_store_peer_key(data, peer_record, value, n) != 0) {
    HERROR_DEBUG(0, "ktauthssl_testpeerhmac: failed to store the key of %s", peer_record);
  }
  if (vix_ssl_store_session(data, peer_record, conn) != 0) {
    HERROR_DEBUG(0, "ktauthssl_testpeerhmac: failed to store the session of %s", peer_record);
  }
  zaric::error(0, 0, "KT: Received new control security key from %s", peer_record);
  return 0;
}

namespace {

// StartTls makes the parameters and starts TLS on the connection; the
// method frame's opaque becomes the per-connection record.
int StartTls(KtConn *conn, const SslSide &side, vix_ssl_data *data, const char *peer) {
  int own = vix_ssl_lacks_peer_key(data, peer);
  if (own < 0) {
    return FailWith(conn, side, kVixAuthInternal, side.no_record_text);
  }
  // A client that knows the peer offers the session of their last
  // connection.
  qvxSSLsession *stored = nullptr;
  qvxSSLparams *params =
      vix_ssl_make_params(data, peer, side.client && own == 0 ? &stored : nullptr);
  if (params == nullptr) {
    return Fail(conn, side, kVixAuthSslParamsMissing);
  }
  auto *rec = static_cast<SslConn *>(calloc(1, sizeof(SslConn)));
  if (rec == nullptr) {
    qvxSSLsession_Free(stored);
    qvxSSLparams_Free(params);
    return Fail(conn, side, kVixAuthInternal);
  }
  rec->data = data;
  rec->own_flag = own;
  ktasync_set_opaque(conn, rec, SslConnFree);
  int rc = qvxSSL_ktasync_init_connection(conn, params, stored, side.client ? 1 : 0, 0, nullptr,
                                          nullptr, 0);
  // The connection holds its own references.
  qvxSSLsession_Free(stored);
  qvxSSLparams_Free(params);
  if (rc != 0) {
    return FailWith(conn, side, kVixAuthSslLayer,
                    conn->name != nullptr ? conn->name : vixauth_error_text(kVixAuthSslLayer));
  }
  conn->state = side.tls_up;
  return KTASYNC_HANDLER_CONTINUE;
}

// ReadLength takes a proof's or a value's length and asks for it: false
// (code 328 recorded) for a length outside 1 to 20480.
bool ReadLength(KtConn *conn, const SslSide &side, const void *input, int len, const char *what) {
  zaric::Cursor in(input, static_cast<size_t>(len));
  uint32_t n = 0;
  if (!in.get_u32(&n) || n < 1 || n > kMaxMessageLen) {
    HERROR_DEBUG(0, "%s: illegal %s len message.", side.name, what);
    vix_conn_set_error(conn, kVixAuthBadMessageLength, "%s",
                       vixauth_error_text(kVixAuthBadMessageLength));
    return false;
  }
  return ktasync_conn_get(conn, n) == 0;
}

int Decide(KtConn *conn, const SslSide &side, SslConn *rec, const char *peer, qvxSSL *tls,
           const void *input, int len) {
  zaric::Cursor in(input, static_cast<size_t>(len));
  uint32_t peer_flag = 0;
  if (!in.get_u32(&peer_flag)) {
    return FailWith(conn, side, kVixAuthInternal, side.bad_action_text);
  }
  int action = vix_ssl_decide(rec->own_flag, static_cast<int>(peer_flag), peer);
  // A refusal ends here: nothing of the peer is kept for a connection that
  // is not going on.
  if (action == kRefuse ||
      (action != kExchange && ktauthssl_known_connection(rec->data, peer, tls) < 1)) {
    return FailWith(conn, side, kVixAuthInternal, side.mismatch_text);
  }
  switch (action) {
    case kSameKeys:
      HERROR_DEBUG(0, "%s: %s", side.name, side.same_text);
      conn->state = kStDone;
      break;
    case kExchange:
      HERROR_DEBUG(0, "%s: %s", side.name, side.exchange_text);
      conn->state = kStSendProof;
      break;
    case kResync:
      HERROR_DEBUG(0, "%s: %s", side.name, side.resync_text);
      conn->state = kStSendValue;
      break;
    default:
      return FailWith(conn, side, kVixAuthInternal, side.bad_action_text);
  }
  return KTASYNC_HANDLER_CONTINUE;
}

int RunSsl(KtConn *conn, void *input, int len, const SslSide &side) {
  if (conn->end_func == nullptr) {
    conn->end_func = vixauth_record_conn_error;
  }
  const int state = conn->state;
  if (state == 0 && conn->vix_version > kExchangeVersion) {
    return exchange_names(conn, 1, conn->opaque);
  }
  if (state > kStDone || state < 0) {
    HERROR_DEBUG(0, "%s: %d: unknown state %d", side.name, conn->id, state);
    vix_conn_set_error(conn, kVixAuthInternal, "%s", side.bad_state_text);
    return KTASYNC_HANDLER_CLOSE;
  }
  // Until TLS starts the opaque is the method data, then the record.
  vix_ssl_data *data = nullptr;
  SslConn *rec = nullptr;
  if (state <= 1) {
    data = static_cast<vix_ssl_data *>(conn->opaque);
  } else {
    rec = static_cast<SslConn *>(conn->opaque);
    data = rec != nullptr ? rec->data : nullptr;
  }
  if (data == nullptr) {
    HERROR_DEBUG(0, "%s: no defs!", side.name);
    vix_conn_set_error(conn, kVixAuthNotInitialized, "%s",
                       vixauth_error_text(kVixAuthNotInitialized));
    return vixauth_fail(conn);
  }
  const char *peer = kta1_peer_record_name(data->auth_keys, conn->vix_peer);
  if (peer == nullptr) {
    return Fail(conn, side, kVixAuthPeerNameNotFound);
  }
  if (state <= 1) {
    return StartTls(conn, side, data, peer);
  }
  auto *tls = static_cast<qvxSSL *>(ktasync_get_transport_ctx(conn));
  if (tls == nullptr && state != kStDone) {
    return Fail(conn, side, kVixAuthNoSslStruct);
  }
  if (state == side.tls_up) {
    // Only the call that says TLS is up moves on (data, length 0).
    if (input == nullptr) {
      return KTASYNC_HANDLER_CONTINUE;
    }
    if (ktasync_conn_send_int(conn, rec->own_flag) != 0 || ktasync_conn_get(conn, 4) != 0) {
      return Fail(conn, side, kVixAuthSendFailed);
    }
    conn->state = side.flag_read;
    return KTASYNC_HANDLER_CONTINUE;
  }
  const bool reading = state == side.flag_read || state == kStProofLen || state == kStProof ||
                       state == kStValueLen || state == kStValue;
  if (reading && (input == nullptr || len <= 0)) {
    // The call that tells the output has gone.
    return KTASYNC_HANDLER_CONTINUE;
  }
  if (state == side.flag_read) {
    return Decide(conn, side, rec, peer, tls, input, len);
  }
  switch (state) {
    case kStSendProof: {
      HERROR_DEBUG(0, "%s: exchanging keys with %s", side.name, peer);
      uint8_t proof[kProofLen];
      if (vix_ssl_my_key_hmac(data, peer, tls, proof) != 0) {
        return Fail(conn, side, kVixAuthMyKeysNotFound);
      }
      int sent = ktasync_conn_send_buf(conn, proof, kProofLen);
      kt_bzero(proof, sizeof proof);
      if (sent != 0 || ktasync_conn_get(conn, 4) != 0) {
        return Fail(conn, side, kVixAuthSendFailed);
      }
      conn->state = kStProofLen;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kStProofLen:
      if (!ReadLength(conn, side, input, len, "hash")) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kStProof;
      return KTASYNC_HANDLER_CONTINUE;
    case kStProof:
      if (vix_ssl_check_peer_hmac(data, peer, tls, static_cast<const unsigned char *>(input),
                                  len) != 0) {
        return Fail(conn, side, kVixAuthHmacMismatch);
      }
      conn->state = kStDone;
      return KTASYNC_HANDLER_CONTINUE;
    case kStSendValue: {
      uint8_t value[kMaxOwnValue];
      int n = vix_ssl_my_public_value(data, value, sizeof value);
      if (n <= 0) {
        return Fail(conn, side, kVixAuthMyKeysNotFound);
      }
      if (ktasync_conn_send_buf(conn, value, n) != 0 || ktasync_conn_get(conn, 4) != 0) {
        return Fail(conn, side, kVixAuthSendFailed);
      }
      conn->state = kStValueLen;
      return KTASYNC_HANDLER_CONTINUE;
    }
    case kStValueLen:
      if (!ReadLength(conn, side, input, len, "resync")) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = kStValue;
      return KTASYNC_HANDLER_CONTINUE;
    case kStValue:
      if (vix_ssl_store_peer_key(data, peer, static_cast<const uint8_t *>(input), len) != 0) {
        if (side.client) {
          vix_conn_set_error(conn, kVixAuthWriteFailed, "%s",
                             vixauth_error_text(kVixAuthWriteFailed));
          return KTASYNC_HANDLER_ERROR;
        }
        return Fail(conn, side, kVixAuthWriteFailed);
      }
      conn->state = kStDone;
      return KTASYNC_HANDLER_CONTINUE;
    case kStDone:
      // The pop frees the record; the handshake sends or reads the result
      // word next.
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
    default:
      break;
  }
  HERROR_DEBUG(0, "%s: %d: unknown state %d", side.name, conn->id, state);
  vix_conn_set_error(conn, kVixAuthInternal, "%s", side.bad_state_text);
  return KTASYNC_HANDLER_CLOSE;
}

// The sslclear states.
enum : int {
  kClearSrvStopped = 1,
  kClearClntStopped = 100,
};

// PushSsl runs the ssl handler as a sub-protocol on the same method data.
int PushSsl(KtConn *conn, KtConnHandler ssl_handler, int return_state) {
  void *data = conn->opaque;
  if (ktasync_handler_call(conn, ssl_handler, return_state) != 1) {
    return KTASYNC_HANDLER_ERROR;
  }
  ktasync_set_opaque(conn, data, nullptr);
  return ssl_handler(conn, nullptr, 0);
}

}  // namespace

int auth_SSLdh_srv_handler(KtConn *conn, void *data, int len) noexcept {
  return RunSsl(conn, data, len, kServer);
}

int auth_SSLdh_clnt_handler(KtConn *conn, void *data, int len) noexcept {
  return RunSsl(conn, data, len, kClient);
}

int auth_SSLdhclear_srv_handler(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  switch (conn->state) {
    case 0:
      return PushSsl(conn, auth_SSLdh_srv_handler, kClearSrvStopped);
    case kClearSrvStopped:
      HERROR_DEBUG(0, "auth_SSLclear_srv_handler: stopping SSL");
      if (qvxSSL_ktasync_stop(conn) < 0) {
        HERROR_DEBUG(0, "auth_SSLdhclear_srv_handler: failed to close SSL");
        return KTASYNC_HANDLER_CLOSE;
      }
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
    default:
      HERROR_DEBUG(0, "auth_SSLdhclear_srv_handler: %d: unknown state %d", conn->id, conn->state);
      return KTASYNC_HANDLER_CLOSE;
  }
}

int auth_SSLdhclear_clnt_handler(KtConn *conn, void *data, int len) noexcept {
  (void)data;
  (void)len;
  switch (conn->state) {
    case 0:
      return PushSsl(conn, auth_SSLdh_clnt_handler, kClearClntStopped);
    case kClearClntStopped:
      HERROR_DEBUG(0, "auth_SSLdhclear_clnt_handler: stopping SSL");
      if (qvxSSL_ktasync_stop(conn) < 0) {
        HERROR_DEBUG(0, "auth_SSLdhclear_clnt_handler: failed to close SSL");
        return KTASYNC_HANDLER_CLOSE;
      }
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
    default:
      HERROR_DEBUG(0, "auth_SSLdhclear_clnt_handler: %d: unknown state %d", conn->id, conn->state);
      return KTASYNC_HANDLER_CLOSE;
  }
}
