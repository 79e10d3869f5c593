#include "securechannel/methods/auth_local.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "crypto/digest.h"
#include "crypto/ktrand.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"
#include "platform/files/kt_file.h"
#include "platform/files/registry.h"
#include "asn1/buf/qv_buf.h"
#include "pki/certs/certs.h"
#include "pki/certs/key_holder.h"
#include "pki/names/dn.h"
#include "pki/pkcs12/pkcs12.h"
#include "securechannel/store/auth_errors.h"
#include "securechannel/handshake/vix_ctx.h"

namespace {

// Where the key texts are set, beside the FIPS switch.
constexpr char kVixKey[] = "SOFTWARE\\Quorvex\\VIX";
constexpr char kServerKeyValue[] = "vix_local_server_key";
constexpr char kClientKeyValue[] = "vix_local_client_key";

// The key texts when nothing is set. Any two six-character texts would do:
// the proofs show that a side could read the nonce file, and the nonce is
// what is secret, so these only have to be equal at both ends, which one
// build guarantees. They differ from each other so that a server proof can
// never pass for a client proof. Changing them breaks the method between
// hosts of different builds that rely on the defaults.
constexpr char kDefaultServerKey[] = "Qs7vLn";
constexpr char kDefaultClientKey[] = "Qc4wRk";

// HMAC keys longer than one SHA-1 block are refused by the digest code, so a
// key text (setting and suffix) must fit in one.
constexpr size_t kMaxKeyText = 64;

constexpr int kNonceLen = 20;
constexpr int kProofLen = static_cast<int>(zaric::kSha1DigestLen);
constexpr char kNonceSuffix[] = ".local";
// The file name is created with the bits the umask lets through; the mode is
// then set exactly, so that the directory's group decides who may read it.
constexpr mode_t kNonceMode = 0640;

// The method's states, one per side.
enum SrvState : int {
  kSrvStart = 0,
  kSrvGotHello = 1,
  kSrvProofSent = 2,
  kSrvGotProof = 3,
};
enum ClntState : int {
  kClntStart = 0,
  kClntHelloSent = 1,
  kClntGotProof = 2,
  kClntProofSent = 3,
};

// The server's record of one connection while the method runs: the
// connection's opaque, freed with vix_local_conn_free when the handler pops
// or the connection ends.
struct vix_local_conn {
  char *file_name;        // the nonce file's path (owned)
  int fd;                 // the open nonce file, -1 when none
  vix_local_data *data;   // the method data (the context owner's)
  uint8_t client_proof[kProofLen];
  bool created;  // the file at file_name is ours and still there
};

// RemoveNonceFile closes and removes the nonce file when this record made it.
void RemoveNonceFile(vix_local_conn *lc) {
  if (lc->fd >= 0) {
    close(lc->fd);
    lc->fd = -1;
  }
  if (lc->created) {
    lc->created = false;
    if (unlink(lc->file_name) != 0 && errno != ENOENT) {
      int err = errno;
      HERROR_DEBUG(err, "vix_local_conn_free: unlink %s:", lc->file_name);
    }
  }
}

// vix_local_conn_free also removes the nonce file, so that a client that
// drops in the middle of the method leaves no secret behind.
void vix_local_conn_free(void *opaque) {
  auto *lc = static_cast<vix_local_conn *>(opaque);
  if (lc == nullptr) {
    return;
  }
  RemoveNonceFile(lc);
  kt_bzero(lc->client_proof, sizeof lc->client_proof);
  free(lc->file_name);
  free(lc);
}

// NonceFileName forms "<dir><server port><client port>.local" (ports
// decimal, host order). NULL when it does not fit a path.
char *NonceFileName(const vix_local_data *data, uint16_t server_port, uint16_t client_port) {
  char buffer[KT_PATH_SIZE];
  int n = snprintf(buffer, sizeof buffer, "%s%u%u%s", data->dir, static_cast<unsigned>(server_port),
                   static_cast<unsigned>(client_port), kNonceSuffix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
    return nullptr;
  }
  return strdup(buffer);
}

// RemoveStale removes a leftover file of that name; a missing one is fine.
bool RemoveStale(const char *path) {
  return unlink(path) == 0 || errno == ENOENT;
}

// Proof writes the HMAC-SHA1 of the nonce under |key| to |out|.
bool Proof(const uint8_t *nonce, const char *key, uint8_t *out) {
  return qv_md_hmacbuf(nonce, kNonceLen, key, strlen(key), out, kProofLen, zaric::kMdSha1) ==
         kProofLen;
}

// ProofsEqual compares in time independent of where they differ.
bool ProofsEqual(const uint8_t *a, const uint8_t *b) {
  uint8_t diff = 0;
  for (int i = 0; i < kProofLen; i++) {
    diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Fail records |code| with the text of |text_code| and ends the connection.
int Fail(KtConn *conn, int code, int text_code) {
  vix_conn_set_error(conn, code, "%s", vixauth_error_text(text_code));
  return KTASYNC_HANDLER_CLOSE;
}

// The handlers' internal failure: code 300, recorded with the text of 313.
int FailInternal(KtConn *conn) {
  return Fail(conn, kVixAuthInternal, kVixAuthNotInitialized);
}

// ReadKeySetting reads one key text: the registry value when set, else
// |fallback|, followed by |suffix|. False for a value that is not a text, is
// empty, or makes a key text longer than an HMAC key may be.
bool ReadKeySetting(KtRegKey *key, const char *name, const char *fallback, const char *suffix,
                    std::string *out) {
  char value[kMaxKeyText + 1] = {};
  std::string text = fallback;
  if (key != nullptr) {
    int type = KT_REG_NONE;
    size_t size = sizeof value;
    int rc = kt_reg_query_value(key, name, &type, value, &size);
    if (rc == KT_REG_OK) {
      if (type != KT_REG_SZ || size == 0 || size > sizeof value || value[size - 1] != '\0' ||
          value[0] == '\0') {
        kt_bzero(value, sizeof value);
        return false;
      }
      text = value;
      kt_bzero(value, sizeof value);
    } else if (rc != KT_REG_NOT_FOUND) {
      return false;
    }
  }
  if (suffix != nullptr) {
    text += suffix;
  }
  bool ok = !text.empty() && text.size() <= kMaxKeyText;
  if (ok) {
    *out = text;
  }
  kt_bzero(text.data(), text.size());
  return ok;
}

// ClearEntry empties and removes one ".local" entry of the shared directory.
// Only a regular file with no other name is truncated, and it is opened
// without following a link, so that nothing placed there can make this
// process truncate a file elsewhere; every other kind of entry is only
// unlinked.
void ClearEntry(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return;  // gone meanwhile
  }
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    // O_NONBLOCK: should the entry have become a FIFO since the lstat, the
    // open fails rather than waiting for a reader.
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat now;
      if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_ino == st.st_ino &&
          now.st_dev == st.st_dev && now.st_nlink == 1) {
        if (ftruncate(fd, 0) != 0) {
          int err = errno;
          HERROR_DEBUG(err, "vixLocalInit: ftruncate %s:", path.c_str());
        }
      }
      close(fd);
    }
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    HERROR_DEBUG(err, "vixLocalInit: unlink %s:", path.c_str());
  }
}

void ClearDirectory(const std::string &dir) {
  KtDir *listing = kt_opendir(dir.c_str());
  if (listing == nullptr) {
    HERROR_DEBUG(0, "vixLocalInit: failed to open dir");
    return;
  }
  // kt_opendir has read the first entry; kt_readdir hands it out first.
  while (kt_readdir(listing) != nullptr) {
    if (strstr(listing->name, kNonceSuffix) != nullptr) {
      ClearEntry(dir + listing->name);
    }
  }
  kt_closedir(listing);
}

// PeerPort and LocalPort give the connection's ports in host order.
uint16_t LocalPort(const KtConn *conn) {
  return ntohs(conn->local_port);
}
uint16_t PeerPort(const KtConn *conn) {
  return ntohs(conn->peer_port);
}

int SrvStart(KtConn *conn, vix_local_data *data) {
  zaric::UniqueFree<char> name(NonceFileName(data, LocalPort(conn), PeerPort(conn)));
  if (name == nullptr) {
    HERROR_DEBUG(0, "auth_local_srv_handler: faild to create server file name");
    return FailInternal(conn);
  }
  auto *lc = static_cast<vix_local_conn *>(calloc(1, sizeof(vix_local_conn)));
  if (lc == nullptr) {
    return FailInternal(conn);
  }
  lc->file_name = name.release();
  lc->fd = -1;
  lc->data = data;
  ktasync_set_opaque(conn, lc, vix_local_conn_free);
  if (!RemoveStale(lc->file_name)) {
    HERROR_DEBUG(errno, "auth_local_srv_handler: failed to delete server old file");
    return FailInternal(conn);
  }
  if (ktasync_conn_get(conn, 4) != 0) {
    return FailInternal(conn);
  }
  conn->state = kSrvGotHello;
  return KTASYNC_HANDLER_CONTINUE;
}

int SrvGotHello(KtConn *conn, vix_local_conn *lc, const void *input, int len) {
  // The client's word says nothing the method needs; only its arrival counts.
  zaric::Cursor in(input, input == nullptr || len < 0 ? 0 : static_cast<size_t>(len));
  uint32_t hello = 0;
  if (!in.get_u32(&hello)) {
    return FailInternal(conn);
  }
  uint8_t nonce[kNonceLen];
  if (ktrand_bytes(nonce, kNonceLen) != 0) {
    return FailInternal(conn);
  }
  uint8_t server_proof[kProofLen];
  if (!Proof(nonce, lc->data->server_key, server_proof)) {
    HERROR_DEBUG(0, "auth_local_srv_handler: server hmac failed");
    kt_bzero(nonce, sizeof nonce);
    return FailInternal(conn);
  }
  if (!Proof(nonce, lc->data->client_key, lc->client_proof)) {
    HERROR_DEBUG(0, "auth_local_srv_handler: client hmac failed");
    kt_bzero(nonce, sizeof nonce);
    return FailInternal(conn);
  }
  // Never through a link and never an existing file: whatever sits at the
  // name now was not made by this connection.
  int fd = open(lc->file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNonceMode);
  if (fd < 0) {
    HERROR_DEBUG(errno, "auth_local_srv_handler: failed to open file");
    kt_bzero(nonce, sizeof nonce);
    return FailInternal(conn);
  }
  lc->fd = fd;
  lc->created = true;
  bool written = fchmod(fd, kNonceMode) == 0 && zaric::write_all(fd, nonce, sizeof nonce);
  kt_bzero(nonce, sizeof nonce);
  if (!written) {
    HERROR_DEBUG(errno, "auth_local_srv_handler: failed to open file");
    return FailInternal(conn);
  }
  if (ktasync_conn_send(conn, server_proof, kProofLen) != 0) {
    return FailInternal(conn);
  }
  conn->state = kSrvProofSent;
  return KTASYNC_HANDLER_CONTINUE;
}

int SrvGotProof(KtConn *conn, vix_local_conn *lc, const void *input, int len) {
  RemoveNonceFile(lc);
  zaric::Cursor in(input, input == nullptr || len < 0 ? 0 : static_cast<size_t>(len));
  std::span<const uint8_t> proof;
  if (!in.get_bytes(kProofLen, &proof) || !ProofsEqual(proof.data(), lc->client_proof)) {
    HERROR_DEBUG(0, "auth_local_srv_handler: client hash mismatched");
    return Fail(conn, kVixAuthHmacMismatch, kVixAuthHmacMismatch);
  }
  // The pop frees |lc| (the opaque of the frame below replaces it).
  if (ktasync_pop_handler(conn) != 1) {
    return FailInternal(conn);
  }
  return KTASYNC_HANDLER_CONTINUE;
}

// ClntReadNonce reads the 20 nonce bytes of |path|.
bool ClntReadNonce(const char *path, uint8_t *nonce) {
  // The server never makes the file a link.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  size_t got = 0;
  while (got < static_cast<size_t>(kNonceLen)) {
    ssize_t n = read(fd, nonce + got, kNonceLen - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == static_cast<size_t>(kNonceLen);
}

int ClntStart(KtConn *conn, vix_local_data *data) {
  zaric::UniqueFree<char> name(NonceFileName(data, PeerPort(conn), LocalPort(conn)));
  if (name == nullptr) {
    HERROR_DEBUG(0, "auth_local_clnt_handler: faild to create server file name");
    return FailInternal(conn);
  }
  if (!RemoveStale(name.get())) {
    HERROR_DEBUG(errno, "auth_local_clnt_handler: failed to delete server old file");
    return FailInternal(conn);
  }
  if (ktasync_conn_send_int(conn, 1) != 0) {
    return FailInternal(conn);
  }
  conn->state = kClntHelloSent;
  return KTASYNC_HANDLER_CONTINUE;
}

int ClntGotProof(KtConn *conn, vix_local_data *data, const void *input, int len) {
  zaric::Cursor in(input, input == nullptr || len < 0 ? 0 : static_cast<size_t>(len));
  std::span<const uint8_t> server_proof;
  if (!in.get_bytes(kProofLen, &server_proof)) {
    return FailInternal(conn);
  }
  zaric::UniqueFree<char> name(NonceFileName(data, PeerPort(conn), LocalPort(conn)));
  uint8_t nonce[kNonceLen];
  if (name == nullptr || !ClntReadNonce(name.get(), nonce)) {
    HERROR_DEBUG(0, "auth_local_clnt_handler: failed to open file");
    return FailInternal(conn);
  }
  uint8_t proof[kProofLen];
  int result = KTASYNC_HANDLER_CONTINUE;
  if (!Proof(nonce, data->server_key, proof)) {
    HERROR_DEBUG(0, "auth_local_clnt_handler:server hmac failed");
    result = FailInternal(conn);
  } else if (!ProofsEqual(proof, server_proof.data())) {
    HERROR_DEBUG(0, "auth_local_clnt_handler:server hmac mismatch");
    result = FailInternal(conn);
  } else if (!Proof(nonce, data->client_key, proof)) {
    HERROR_DEBUG(0, "auth_local_clnt_handler:client hmac failed");
    result = FailInternal(conn);
  } else if (ktasync_conn_send(conn, proof, kProofLen) != 0) {
    result = FailInternal(conn);
  } else {
    conn->state = kClntProofSent;
  }
  kt_bzero(nonce, sizeof nonce);
  kt_bzero(proof, sizeof proof);
  return result;
}

}  // namespace

vix_local_data *vixLocalInit(const char *dir, const char *suffix) noexcept {
  // An empty path would become "/" below, and the clean-up would run in the
  // root directory.
  if (dir == nullptr || dir[0] == '\0') {
    HERROR_DEBUG(0, "vixLocalInit: no dir");
    return nullptr;
  }
  std::string path = dir;
  if (!kt_is_abs_path(dir)) {
    path += '/';
    if (!kt_is_abs_path(path.c_str())) {
      HERROR_DEBUG(0, "vixLocalInit: illegal path");
      return nullptr;
    }
  }
  // The nonce file's name is joined to the directory as it is.
  if (path.back() != '/') {
    path += '/';
  }

  std::string server_key;
  std::string client_key;
  {
    // A missing key reads as nothing set: the defaults hold.
    zaric::RegKeyHolder key;
    if (kt_reg_open_key(kVixKey, 0, &key.key) != KT_REG_OK) {
      key.key = nullptr;
    }
    if (!ReadKeySetting(key.key, kServerKeyValue, kDefaultServerKey, suffix, &server_key)) {
      HERROR_DEBUG(0, "vixLocalInit: unusable setting %s", kServerKeyValue);
      return nullptr;
    }
    if (!ReadKeySetting(key.key, kClientKeyValue, kDefaultClientKey, suffix, &client_key)) {
      kt_bzero(server_key.data(), server_key.size());
      HERROR_DEBUG(0, "vixLocalInit: unusable setting %s", kClientKeyValue);
      return nullptr;
    }
  }

  auto *data = static_cast<vix_local_data *>(calloc(1, sizeof(vix_local_data)));
  if (data != nullptr) {
    data->dir = strdup(path.c_str());
    data->server_key = strdup(server_key.c_str());
    data->client_key = strdup(client_key.c_str());
  }
  kt_bzero(server_key.data(), server_key.size());
  kt_bzero(client_key.data(), client_key.size());
  if (data == nullptr || data->dir == nullptr || data->server_key == nullptr ||
      data->client_key == nullptr) {
    vix_local_data_free(data);
    return nullptr;
  }

  ClearDirectory(path);
  return data;
}

vix_local_data *vixLocalInit_plain(const char *dir) noexcept {
  return vixLocalInit(dir, nullptr);
}

void vix_local_data_free(vix_local_data *data) noexcept {
  if (data == nullptr) {
    return;
  }
  for (char *key : {data->server_key, data->client_key}) {
    if (key != nullptr) {
      kt_bzero(key, strlen(key));
      free(key);
    }
  }
  free(data->dir);
  free(data);
}

int auth_local_srv_handler(KtConn *conn, void *data, int len) noexcept {
  if (conn->state == kSrvStart) {
    auto *method = static_cast<vix_local_data *>(conn->opaque);
    if (method == nullptr) {
      HERROR_DEBUG(0, "auth_local_srv_handler: conn without opaque");
      return Fail(conn, kVixAuthNotInitialized, kVixAuthNotInitialized);
    }
    return SrvStart(conn, method);
  }
  auto *lc = static_cast<vix_local_conn *>(conn->opaque);
  if (lc == nullptr) {
    HERROR_DEBUG(0, "auth_local_srv_handler: conn without opaque");
    return Fail(conn, kVixAuthNotInitialized, kVixAuthNotInitialized);
  }
  switch (conn->state) {
    case kSrvGotHello:
      return SrvGotHello(conn, lc, data, len);
    case kSrvProofSent:
      if (ktasync_conn_get(conn, kProofLen) != 0) {
        return FailInternal(conn);
      }
      conn->state = kSrvGotProof;
      return KTASYNC_HANDLER_CONTINUE;
    case kSrvGotProof:
      return SrvGotProof(conn, lc, data, len);
    default:
      HERROR_DEBUG(0, "auth_local_srv_handler:default case");
      return FailInternal(conn);
  }
}

int auth_local_clnt_handler(KtConn *conn, void *data, int len) noexcept {
  auto *method = static_cast<vix_local_data *>(conn->opaque);
  if (method == nullptr) {
    HERROR_DEBUG(0, "auth_local_clnt_handler: conn without opaque");
    return Fail(conn, kVixAuthNotInitialized, kVixAuthNotInitialized);
  }
  switch (conn->state) {
    case kClntStart:
      return ClntStart(conn, method);
    case kClntHelloSent:
      if (ktasync_conn_get(conn, kProofLen) != 0) {
        return FailInternal(conn);
      }
      conn->state = kClntGotProof;
      return KTASYNC_HANDLER_CONTINUE;
    case kClntGotProof:
      return ClntGotProof(conn, method, data, len);
    case kClntProofSent:
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : FailInternal(conn);
    default:
      HERROR_DEBUG(0, "auth_local_clnt_handler:default case");
      return FailInternal(conn);
  }
}

// ---------------------------------------------------------------------------
// The own VIX name

namespace {

char *NameOfKeyHolder(ktKeyHolder *keyholder, const char *who) {
  ktCertifiedKey *key = keyholder->DefaultCertifiedKey();
  if (key == nullptr) {
    HERROR_DEBUG(0, "%s: No certifiedkey in keyholder.", who);
    return nullptr;
  }
  ktCerts *chain = key->Chain();
  ktCert *cert = chain != nullptr ? chain->Get(0) : nullptr;
  if (cert == nullptr) {
    HERROR_DEBUG(0, "%s: No VIX certificate in key.", who);
    return nullptr;
  }
  const ktDN *dn = cert->Subject();
  if (dn == nullptr) {
    HERROR_DEBUG(0, "%s: Failed to get DN from certificate.", who);
    return nullptr;
  }
  const char *text = dn->GetString();
  if (text == nullptr || text[0] == '\0') {
    HERROR_DEBUG(0, "%s: Failed to get string from DN.", who);
    return nullptr;
  }
  char *copy = strdup(text);
  if (copy == nullptr) {
    HERROR_DEBUG(0, "%s: strdup of vix name failed.", who);
  }
  return copy;
}

}  // namespace

char *get_vix_name(const qvBinBuf *buffer, const char *password) noexcept {
  if (buffer == nullptr || password == nullptr || password[0] == '\0') {
    HERROR_DEBUG(0, "get_vix_name: didn't receive all parameters");
    return nullptr;
  }
  ktKeyHolder *keyholder = ktKeyHolder_NewSW();
  qvString err;
  if (keyholder == nullptr || ktPKCS12_Import(*buffer, password, keyholder, err) != 0) {
    HERROR_DEBUG(0, "get_vix_name: Failed to convert pkcs#12 buffer to keyholder");
    ktFreePKobj(keyholder);
    return nullptr;
  }
  char *name = nullptr;
  ktCertifiedKey *key = keyholder->DefaultCertifiedKey();
  ktCerts *chain = key != nullptr ? key->Chain() : nullptr;
  ktCert *cert = chain != nullptr ? chain->Get(0) : nullptr;
  const ktDN *dn = cert != nullptr ? cert->Subject() : nullptr;
  const char *text = dn != nullptr ? dn->GetString() : nullptr;
  if (key == nullptr) {
    HERROR_DEBUG(0, "get_vix_name: Failed to receive certified key");
  } else if (cert == nullptr) {
    HERROR_DEBUG(0, "get_vix_name: Failed to find my certificate");
  } else if (text == nullptr || text[0] == '\0') {
    HERROR_DEBUG(0, "get_vix_name: Failed to find my vixname");
  } else {
    name = strdup(text);
  }
  ktFreePKobj(keyholder);
  return name;
}

char *get_vix_name_from_buffer(const unsigned char *buffer, int len,
                               const char *password) noexcept {
  if (buffer == nullptr || len <= 0) {
    return get_vix_name(nullptr, password);
  }
  qvBinBuf wrapped(buffer, len);
  if (wrapped.IsEmpty()) {
    return nullptr;
  }
  return get_vix_name(&wrapped, password);
}

char *get_vix_name_from_keyholder(ktKeyHolder *keyholder) noexcept {
  static const char kWho[] = "get_vix_name_from_keyholder";
  if (keyholder == nullptr) {
    HERROR_DEBUG(0, "%s: keyholder is NULL.", kWho);
    return nullptr;
  }
  return NameOfKeyHolder(keyholder, kWho);
}
