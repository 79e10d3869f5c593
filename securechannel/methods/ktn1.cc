#include "securechannel/methods/ktn1.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/ktrand.h"
#include "pki/keys/bn_set.h"
#include "pki/keys/dh_key.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/net/resolv.h"
#include "platform/net/sk.h"
#include "securechannel/methods/auth_conn.h"
#include "securechannel/store/auth_errors.h"
#include "securechannel/handshake/vix_ctx.h"
#include "securechannel/handshake/vix_select.h"

namespace {

constexpr int kRandLen = 16;    // a challenge's "rand"
constexpr int kSignLen = 8;     // "sign" of an init message or an answer
constexpr int kMaxKeyLen = 128;  // the shared key
constexpr int kMaxPasswordLen = 19;
constexpr size_t kMd5PairMax = 1024;
// Peers above this version run the address exchange first.
constexpr uint32_t kExchangeVersion = 0x4FFFFFFF;

// A challenge that a running handshake sent, with the ends of its
// connection.
struct RunningChallenge {
  const void *owner;
  uint8_t rand[kRandLen];
  uint32_t local_addr;
  uint32_t peer_addr;
  uint16_t local_port;
  uint16_t peer_port;
};

// The public value of an init message that a running handshake sent, with
// the ends of its connection.
struct RunningInit {
  const void *owner;
  std::string public_value;  // big-endian bytes
  uint32_t local_addr;
  uint32_t peer_addr;
  uint16_t local_port;
  uint16_t peer_port;
};

// The challenges and init messages of every ktn1 handshake of the process
// that is still running. Answers do not depend on the side, so a challenge
// that a peer hands us from another of our connections must not be
// answered here; and an init message of ours carries a valid signature, so
// one handed back would make us agree a key with ourselves and spend the
// peer's control security key.
struct ChallengeSet {
  std::mutex mu;
  std::vector<RunningChallenge> running;
  std::vector<RunningInit> inits;
};

ChallengeSet &Running() {
  static std::once_flag once;
  static ChallengeSet *set = nullptr;
  std::call_once(once, [] { set = new ChallengeSet; });
  return *set;
}

void RememberChallenge(const void *owner, const uint8_t rand[kRandLen], const KtConn *conn) {
  RunningChallenge entry{};
  entry.owner = owner;
  memcpy(entry.rand, rand, kRandLen);
  entry.local_addr = conn->local_addr;
  entry.local_port = conn->local_port;
  entry.peer_addr = conn->peer_addr;
  entry.peer_port = conn->peer_port;
  ChallengeSet &set = Running();
  std::lock_guard<std::mutex> lock(set.mu);
  set.running.push_back(entry);
}

void ForgetChallenges(const void *owner) {
  ChallengeSet &set = Running();
  std::lock_guard<std::mutex> lock(set.mu);
  std::erase_if(set.running, [owner](const RunningChallenge &e) { return e.owner == owner; });
}

void RememberInit(const void *owner, const std::string &public_value, const KtConn *conn) {
  RunningInit entry{owner,           public_value,     conn->local_addr,
                    conn->peer_addr, conn->local_port, conn->peer_port};
  ChallengeSet &set = Running();
  std::lock_guard<std::mutex> lock(set.mu);
  set.inits.push_back(std::move(entry));
}

void ForgetInits(const void *owner) {
  ChallengeSet &set = Running();
  std::lock_guard<std::mutex> lock(set.mu);
  std::erase_if(set.inits, [owner](const RunningInit &e) { return e.owner == owner; });
}

// ReflectedInit tells whether |public_value| is that of an init message
// another running handshake of this process sent. The one sent on |conn|
// itself carries the own key, which kta1_receive_init_message refuses; the
// one sent by the other end of |conn| (both ends in this process) is the
// peer's own and passes.
bool ReflectedInit(const void *self, const std::string &public_value, const KtConn *conn) {
  ChallengeSet &set = Running();
  std::lock_guard<std::mutex> lock(set.mu);
  for (const RunningInit &e : set.inits) {
    if (e.owner == self || e.public_value != public_value) {
      continue;
    }
    bool other_end = e.local_addr == conn->peer_addr && e.local_port == conn->peer_port &&
                     e.peer_addr == conn->local_addr && e.peer_port == conn->local_port;
    if (!other_end) {
      return true;
    }
  }
  return false;
}

// PublicValueOf reads the "public" number of a DH key set as big-endian
// bytes: the same number gives the same bytes whatever its stored text.
bool PublicValueOf(KtSet *key_set, std::string *out) {
  BIGNUM *y = key_set != nullptr ? qvBN_from_set(key_set, "public") : nullptr;
  if (y == nullptr) {
    return false;
  }
  out->assign(static_cast<size_t>(BN_num_bytes(y)), '\0');
  BN_bn2bin(y, reinterpret_cast<unsigned char *>(out->data()));
  BN_free(y);
  return true;
}

// ReflectedChallenge tells whether |rand| is a challenge that another
// running handshake of this process sent. The handshake that sent |own| is
// found by it; the challenge sent by the other end of that very connection
// (both ends in this process: the same socket pair seen from each side) is
// the peer's own and passes.
bool ReflectedChallenge(const uint8_t rand[kRandLen], const uint8_t own[kRandLen]) {
  ChallengeSet &set = Running();
  std::lock_guard<std::mutex> lock(set.mu);
  const RunningChallenge *self = nullptr;
  for (const RunningChallenge &e : set.running) {
    if (memcmp(e.rand, own, kRandLen) == 0) {
      self = &e;
      break;
    }
  }
  for (const RunningChallenge &e : set.running) {
    if (memcmp(e.rand, rand, kRandLen) != 0) {
      continue;
    }
    bool other_end = self != nullptr && e.local_addr == self->peer_addr &&
                     e.local_port == self->peer_port && e.peer_addr == self->local_addr &&
                     e.peer_port == self->local_port;
    if (!other_end) {
      return true;
    }
  }
  return false;
}

// The per-connection record: the method's key file (not owned), the
// challenge this side sent, and on the server the answer to the peer's
// challenge, held back until the peer's own answer has checked out.
struct Ktn1Conn {
  keyfile *kf;
  KtSet *challenge;
  KtSet *answer;
};

Ktn1Conn *ktn1_conn_create(keyfile *kf) {
  auto *rec = static_cast<Ktn1Conn *>(calloc(1, sizeof(Ktn1Conn)));
  if (rec != nullptr) {
    rec->kf = kf;
  }
  return rec;
}

void ktn1_conn_free(void *opaque) {
  auto *rec = static_cast<Ktn1Conn *>(opaque);
  if (rec == nullptr) {
    return;
  }
  ForgetChallenges(rec);
  ForgetInits(rec);
  ktobj_free(rec->challenge);
  ktobj_free(rec->answer);
  free(rec);
}

// GetExactBuf reads the byte field |name| of a peer's set into |out| only
// when it holds exactly |n| bytes: an answer is never computed over bytes
// the peer did not send.
bool GetExactBuf(const KtSet *set, const char *name, uint8_t *out, int n) {
  const char *text = ktobj_get(set, name);
  if (text == nullptr || strlen(text) != static_cast<size_t>(n) * 2) {
    return false;
  }
  for (const char *p = text; *p != '\0'; ++p) {
    if (!isxdigit(static_cast<unsigned char>(*p))) {
      return false;
    }
  }
  return ktobj_get_buf(set, name, out, n) == n;
}

// kta1_md5_pair writes the first 8 bytes of MD5(a || b); false, computing
// nothing, when the two together exceed 1024 bytes.
bool kta1_md5_pair(const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len,
                   uint8_t out[kSignLen]) {
  if (a_len > kMd5PairMax || b_len > kMd5PairMax - a_len) {
    return false;
  }
  uint8_t joined[kMd5PairMax];
  uint8_t digest[16];
  memcpy(joined, a, a_len);
  memcpy(joined + a_len, b, b_len);
  qv_md5_hashbuf(joined, a_len + b_len, digest);
  memcpy(out, digest, kSignLen);
  kt_bzero(joined, a_len + b_len);
  kt_bzero(digest, sizeof digest);
  return true;
}

// kta1_compact_text is the set's text form without blanks, tabs and line
// ends: what a signature covers. False when the set has no text form.
bool kta1_compact_text(KtSet *set, std::string *out) {
  const char *text = ktset_to_string(nullptr, 0, set);
  if (text == nullptr) {
    return false;
  }
  out->clear();
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n') {
      out->push_back(*p);
    }
  }
  return true;
}

// kta1_set_digest signs |set|, less any "sign" it has, with |key|.
bool kta1_set_digest(KtSet *set, const char *key, uint8_t out[kSignLen]) {
  KtSet *copy = ktobj_shallow_copy(set);
  if (copy == nullptr) {
    return false;
  }
  ktobj_remove(copy, "sign");
  std::string text;
  bool ok = kta1_compact_text(copy, &text) &&
            kta1_md5_pair(reinterpret_cast<const uint8_t *>(key), strlen(key),
                          reinterpret_cast<const uint8_t *>(text.data()), text.size(), out);
  ktobj_free(copy);
  return ok;
}

bool kta1_sign_set(KtSet *set, const char *key) {
  uint8_t sign[kSignLen];
  if (!kta1_set_digest(set, key, sign)) {
    return false;
  }
  ktobj_put_buf(set, "sign", sign, kSignLen);
  return true;
}

bool kta1_verify_sign(KtSet *set, const char *key) {
  uint8_t got[kSignLen];
  uint8_t want[kSignLen];
  if (!GetExactBuf(set, "sign", got, kSignLen) || !kta1_set_digest(set, key, want)) {
    return false;
  }
  uint8_t diff = 0;
  for (int i = 0; i < kSignLen; ++i) {
    diff |= static_cast<uint8_t>(got[i] ^ want[i]);
  }
  return diff == 0;
}

// PeerPassword copies the peer's control security key (or the own
// record's default) into |out| and wipes the key file's buffer. False when
// there is none.
bool PeerPassword(keyfile *kf, const char *peer_name, char out[kMaxPasswordLen + 1]) {
  const char *password = keyfile_get_password(kf, peer_name);
  if (password == nullptr) {
    return false;
  }
  size_t n = strnlen(password, kMaxPasswordLen);
  memcpy(out, password, n);
  out[n] = '\0';
  kt_bzero(const_cast<char *>(password), n);
  return true;
}

// The answer to the 16 challenge bytes with the peer's shared key.
bool AnswerBytes(keyfile *kf, const char *peer_name, const uint8_t rand[kRandLen],
                 uint8_t out[kSignLen]) {
  uint8_t key[kMaxKeyLen];
  int key_len = keyfile_get_key(kf, peer_name, key, kMaxKeyLen);
  bool ok = key_len > 0 && kta1_md5_pair(rand, kRandLen, key, static_cast<size_t>(key_len), out);
  kt_bzero(key, sizeof key);
  return ok;
}

const char *SetText(KtSet *set) {
  const char *text = ktset_to_string(nullptr, 0, set);
  return text != nullptr ? text : "";
}

}  // namespace

keyfile *ktn1_keyfile_create(const char *path, const char *method_name) noexcept {
  keyfile *kf = keyfile_create(path);
  if (kf != nullptr) {
    keyfile_set_callbacks(kf, nullptr, kta1_generate_mykey,
                          const_cast<void *>(static_cast<const void *>(method_name)));
  }
  return kf;
}

KtSet *kta1_generate_mykey(void *arg) noexcept {
  (void)arg;
  HERROR_DEBUG(0, "kta1_generate_mykey: generating a key");
  qvDhKey *key = qvDhKey_New(nullptr, 0);
  KtSet *key_set = key != nullptr ? qvDhKey_ToSet(key) : nullptr;
  if (key_set == nullptr) {
    zaric::error(0, 0, "kta1_generate_mykey: public key creation failed");
    qvDhKey_Free(key);
    return nullptr;
  }
  KtSet *record = ktobj_new("");
  if (record == nullptr || ktobj_addobj(record, key_set) != 1) {
    ktobj_free(key_set);
    ktobj_free(record);
    qvDhKey_Free(key);
    return nullptr;
  }
  ktobj_put(record, "hash", qvDhKey_HashString(key));
  qvDhKey_Free(key);
  HERROR_DEBUG(0, "kta1_genrate_mykey: key generation success");
  return record;
}

const char *kta1_my_name(keyfile *kf) noexcept {
  thread_local char buffer[256];
  KtSet *mine = keyfile_get_mine(kf);
  const char *name = mine != nullptr ? ktobj_get(mine, "myname") : nullptr;
  if (name != nullptr && name[0] != '\0') {
    snprintf(buffer, sizeof buffer, "%s", name);
    return buffer;
  }
  return kt_inet_ntoa(buffer, kt_ipaddr());
}

KtSet *kta1_make_init_message(keyfile *kf, const char *my_name, const char *peer_name) noexcept {
  // The password is read first: a reload while reading it would drop the
  // own record's node.
  char password[kMaxPasswordLen + 1];
  bool have_password = PeerPassword(kf, peer_name, password);
  KtSet *mine = keyfile_get_mine(kf);
  KtSet *own_key = mine != nullptr ? ktobj_getobj(mine, "", 0) : nullptr;
  if (own_key == nullptr) {
    zaric::error(0, 0, "Failed to locate my control security key");
    kt_bzero(password, sizeof password);
    return nullptr;
  }
  if (!have_password) {
    zaric::error(0, 0, "Failed to locate %s's control security key", peer_name);
    return nullptr;
  }
  HERROR_DEBUG(0, "kta1_make_init_message: myname = %s, hisname = %s", my_name, peer_name);
  KtSet *msg = ktobj_new("init");
  KtSet *public_key = ktobj_deep_copy(own_key);
  bool ok = msg != nullptr && public_key != nullptr;
  if (ok) {
    ktobj_remove(public_key, "private");
    ktobj_putobj(msg, "mykey", public_key);
    ok = kta1_sign_set(msg, password);
  } else {
    ktobj_free(public_key);
  }
  kt_bzero(password, sizeof password);
  if (!ok) {
    ktobj_free(msg);
    return nullptr;
  }
  return msg;
}

int kta1_receive_init_message(keyfile *kf, const char *my_name, const char *peer_name,
                              KtSet *msg) noexcept {
  char password[kMaxPasswordLen + 1];
  if (!PeerPassword(kf, peer_name, password)) {
    return 0;
  }
  HERROR_DEBUG(0, "kta1_receive_init_message: myname = %s, hisname = %s, msg = %s", my_name,
               peer_name, SetText(msg));
  const char *name = ktobj_name(msg);
  if (name == nullptr || strncmp(name, "init", 4) != 0) {
    kt_bzero(password, sizeof password);
    return -1;
  }
  bool signed_ok = kta1_verify_sign(msg, password);
  kt_bzero(password, sizeof password);
  if (!signed_ok) {
    zaric::error(0, 0, "Failed to install %s's control security key: bad signature", peer_name);
    return -1;
  }
  // Our own init message handed back is signed with the very key we check
  // it with. Taken, it would agree a key with ourselves that the real peer
  // does not hold, and spend the peer's control security key for it.
  std::string theirs;
  std::string ours;
  KtSet *mine = keyfile_get_mine(kf);
  if (PublicValueOf(ktobj_getobj(msg, "mykey", 0), &theirs) &&
      PublicValueOf(mine != nullptr ? ktobj_getobj(mine, "", 0) : nullptr, &ours) &&
      theirs == ours) {
    HERROR_DEBUG(0, "ktn1: peer init message carries our own key");
    return -1;
  }
  qvDhKey *peer_key = qvDhKey_FromSet(ktobj_getobj(msg, "mykey", 0));
  qvDhKey *own_key = keyfile_get_my_dh_key(kf);
  uint8_t shared[kMaxKeyLen];
  int shared_len = -1;
  std::string hash;
  if (peer_key != nullptr && own_key != nullptr) {
    shared_len = qvDhKey_GenKey(own_key, peer_key, shared, kMaxKeyLen);
    // The hash is taken from the key that made the shared key, not read
    // from the own record: an own record without "hash" (edited by hand,
    // or written by an older program) would leave the peer's record with
    // an empty one, and the stored hash always names the key used.
    hash = qvDhKey_HashString(own_key);
  }
  qvDhKey_Free(peer_key);
  qvDhKey_Free(own_key);
  int rc = -1;
  if (shared_len > 0) {
    // The shared key and the own key's hash replace the whole record: the
    // control security key is spent.
    KtSet *record = ktobj_new("");
    if (record != nullptr) {
      ktobj_put_buf(record, "key", shared, shared_len);
      ktobj_put(record, "hash", hash.c_str());
      rc = keyfile_put_record(kf, peer_name, record);
    }
  }
  kt_bzero(shared, sizeof shared);
  if (rc != 0) {
    zaric::error(0, 0, "Failed to update %s's control security key", peer_name);
    return -1;
  }
  return 0;
}

KtSet *ktn1_new_challenge() noexcept {
  uint8_t rand[kRandLen];
  if (ktrand_bytes(rand, kRandLen) != 0) {
    return nullptr;
  }
  KtSet *challenge = ktobj_new("");
  if (challenge == nullptr) {
    return nullptr;
  }
  ktobj_put_buf(challenge, "rand", rand, kRandLen);
  HERROR_DEBUG(0, "ktn1: challenge=%s", SetText(challenge));
  return challenge;
}

KtSet *ktn1_answer_challenge(keyfile *kf, const char *peer_name, KtSet *received,
                             KtSet *own_challenge) noexcept {
  if (received == nullptr) {
    return nullptr;
  }
  const char *name = ktobj_name(received);
  if (name != nullptr && strcmp(name, "init") == 0) {
    HERROR_DEBUG(0, "%s has re-initialized his control key the same key\n", peer_name);
    HERROR_DEBUG(0, "needs to be also put here for authentication to work !\n");
    return nullptr;
  }
  uint8_t rand[kRandLen];
  uint8_t own[kRandLen];
  if (!GetExactBuf(received, "rand", rand, kRandLen)) {
    return nullptr;
  }
  if (own_challenge == nullptr || !GetExactBuf(own_challenge, "rand", own, kRandLen)) {
    HERROR_DEBUG(0, "ktn1_answer_challenge: cannot get our challenge");
    return nullptr;
  }
  HERROR_DEBUG(0, "ktn1: recieved challenge=%s", SetText(received));
  if (memcmp(rand, own, kRandLen) == 0) {
    HERROR_DEBUG(0, "ktn1: peer challenge is the same us ours");
    return nullptr;
  }
  if (ReflectedChallenge(rand, own)) {
    HERROR_DEBUG(0, "ktn1: peer challenge is one that another running handshake sent");
    return nullptr;
  }
  uint8_t sign[kSignLen];
  if (!AnswerBytes(kf, peer_name, rand, sign)) {
    return nullptr;
  }
  KtSet *answer = ktobj_new("");
  if (answer != nullptr) {
    ktobj_put_buf(answer, "sign", sign, kSignLen);
    HERROR_DEBUG(0, "ktn1: answer is %s", SetText(answer));
  }
  return answer;
}

int ktn1_check_answer(keyfile *kf, const char *peer_name, KtSet *own_challenge,
                      KtSet *answer) noexcept {
  uint8_t own[kRandLen];
  uint8_t got[kSignLen];
  uint8_t want[kSignLen];
  if (answer == nullptr || own_challenge == nullptr ||
      !GetExactBuf(own_challenge, "rand", own, kRandLen)) {
    return 0;
  }
  HERROR_DEBUG(0, "ktn1_check_answer:  %s", SetText(answer));
  if (!GetExactBuf(answer, "sign", got, kSignLen) || !AnswerBytes(kf, peer_name, own, want)) {
    return 0;
  }
  uint8_t diff = 0;
  for (int i = 0; i < kSignLen; ++i) {
    diff |= static_cast<uint8_t>(got[i] ^ want[i]);
  }
  kt_bzero(want, sizeof want);
  return diff == 0 ? 1 : 0;
}

namespace {

// The two sides run one exchange; only their state numbers, messages and
// failure results differ.
struct Ktn1Side {
  const char *handler_name;
  int key_check;   // the peer's record: challenge or init
  int send_init;   // make and send the init message
  int init_sent;   // request the length
  int init_len;    // request the message
  int init_read;   // install it, back to key_check
  int failure;     // what a failed step returns
  // Whether the answer to the peer's challenge goes out as soon as that
  // challenge is read. The server holds it back until the peer has
  // answered the server's challenge: a server that answered at once would
  // answer anyone's challenge with the shared key, and a connection
  // claiming to be a third host could take that answer there.
  bool answers_first;
};

constexpr Ktn1Side kClient = {"auth_ktn1_clnt_handler", 3, 4, 5, 6, 7, KTASYNC_HANDLER_CLOSE,
                              true};
constexpr Ktn1Side kServer = {"auth_ktn1_srv_handler", 2, 3, 4, 5, 6, KTASYNC_HANDLER_ERROR,
                              false};

// The states of the challenge exchange, the same on both sides. On the
// server kAnswerSent means the answer is made and held, not yet sent.
enum : int {
  kChallengeSent = 11,
  kChallengeLen = 12,
  kChallengeRead = 13,
  kAnswerSent = 14,
  kAnswerLen = 15,
  kAnswerRead = 16,
};

int Fail(KtConn *conn, const Ktn1Side &side, int code) {
  vix_conn_set_error(conn, code, "%s", vixauth_error_text(code));
  return side.failure;
}

// ReadLength takes a message's length word and asks for the message: false
// (code 328 recorded) for a length outside 1 to 10240.
bool ReadLength(KtConn *conn, const Ktn1Side &side, const void *data, int len, const char *what) {
  zaric::Cursor in(data, static_cast<size_t>(len));
  uint32_t n = 0;
  if (!in.get_u32(&n) || n < 1 || n > VIXAUTH_MAX_SET_MESSAGE) {
    HERROR_DEBUG(0, "%s: illegal %s message.", side.handler_name, what);
    vix_conn_set_error(conn, kVixAuthBadMessageLength, "%s",
                       vixauth_error_text(kVixAuthBadMessageLength));
    return false;
  }
  return ktasync_conn_get(conn, n) == 0;
}

int RunKtn1(KtConn *conn, void *data, int len, const Ktn1Side &side) {
  if (conn->state == 0 && conn->vix_version > kExchangeVersion) {
    return exchange_names(conn, 1, conn->opaque);
  }
  for (;;) {
    const int state = conn->state;
    if (state == 0 || state == 1) {
      Ktn1Conn *rec = ktn1_conn_create(static_cast<keyfile *>(conn->opaque));
      if (rec == nullptr) {
        return Fail(conn, side, kVixAuthInternal);
      }
      ktasync_set_opaque(conn, rec, ktn1_conn_free);
      conn->state = side.key_check;
      continue;
    }
    auto *rec = static_cast<Ktn1Conn *>(conn->opaque);
    if (rec == nullptr) {
      return Fail(conn, side, kVixAuthInternal);
    }
    const char *peer = kta1_peer_record_name(rec->kf, conn->vix_peer);
    if (state == side.key_check) {
      if (peer == nullptr) {
        return Fail(conn, side, kVixAuthPeerNameNotFound);
      }
      if (keyfile_has_key(rec->kf, peer)) {
        KtSet *challenge = ktn1_new_challenge();
        uint8_t rand[kRandLen];
        if (challenge == nullptr || !GetExactBuf(challenge, "rand", rand, kRandLen)) {
          ktobj_free(challenge);
          return Fail(conn, side, kVixAuthMakeMessageFailed);
        }
        ForgetChallenges(rec);
        ktobj_free(rec->challenge);
        rec->challenge = challenge;
        RememberChallenge(rec, rand, conn);
        if (vixauth_send_set(conn, challenge) != 0) {
          return Fail(conn, side, kVixAuthEncodeOrSendFailed);
        }
        conn->state = kChallengeSent;
        return KTASYNC_HANDLER_CONTINUE;
      }
      HERROR_DEBUG(0, "ktd_authenticate_ktn1: %d: %s doesn't have a key", conn->id, peer);
      conn->state = side.send_init;
      continue;
    }
    if (state == side.send_init) {
      if (peer == nullptr) {
        return Fail(conn, side, kVixAuthPeerNameNotFound);
      }
      const char *me = kta1_my_name(rec->kf);
      if (me == nullptr) {
        return Fail(conn, side, kVixAuthMyNameNotFound);
      }
      std::string my_name = me;
      KtSet *msg = kta1_make_init_message(rec->kf, my_name.c_str(), peer);
      if (msg == nullptr) {
        return Fail(conn, side, kVixAuthMakeMessageFailed);
      }
      HERROR_DEBUG(0, "ktd_authenticate_ktn1: %d: init: me=%s peer=%s msg=%s", conn->id,
                   my_name.c_str(), peer, SetText(msg));
      std::string public_value;
      if (PublicValueOf(ktobj_getobj(msg, "mykey", 0), &public_value)) {
        ForgetInits(rec);
        RememberInit(rec, public_value, conn);
      }
      int sent = vixauth_send_set(conn, msg);
      ktobj_free(msg);
      if (sent != 0) {
        return Fail(conn, side, kVixAuthEncodeOrSendFailed);
      }
      conn->state = side.init_sent;
      return KTASYNC_HANDLER_CONTINUE;
    }
    if (state == side.init_sent || state == kChallengeSent || state == kAnswerSent) {
      // The message has gone: the peer's comes next.
      if (ktasync_conn_get(conn, 4) != 0) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = state + 1;
      return KTASYNC_HANDLER_CONTINUE;
    }
    if (data == nullptr) {
      // Only deliveries move the reading states on.
      return KTASYNC_HANDLER_CONTINUE;
    }
    if (state == side.init_len || state == kChallengeLen || state == kAnswerLen) {
      const char *what = state == side.init_len ? "init" : state == kChallengeLen ? "2nd" : "3rd";
      if (!ReadLength(conn, side, data, len, what)) {
        return KTASYNC_HANDLER_ERROR;
      }
      conn->state = state + 1;
      return KTASYNC_HANDLER_CONTINUE;
    }
    if (state == side.init_read) {
      KtSet *msg = vixauth_decode_set(data, len);
      if (msg == nullptr) {
        HERROR_DEBUG(0, "ktd_authenticate_ktn1: %d: init: peer=%s. no rmsg", conn->id,
                     peer != nullptr ? peer : "");
        return Fail(conn, side, kVixAuthGeneral);
      }
      std::string my_name = kta1_my_name(rec->kf);
      HERROR_DEBUG(0, "ktd_authenticate_ktn1: %d: init: me=%s peer=%s rmsg=%s", conn->id,
                   my_name.c_str(), peer != nullptr ? peer : "", SetText(msg));
      std::string public_value;
      if (PublicValueOf(ktobj_getobj(msg, "mykey", 0), &public_value) &&
          ReflectedInit(rec, public_value, conn)) {
        HERROR_DEBUG(0, "ktn1: peer init message is one that another running handshake sent");
        ktobj_free(msg);
        return Fail(conn, side, kVixAuthVerifyFailed);
      }
      int rc = peer != nullptr ? kta1_receive_init_message(rec->kf, my_name.c_str(), peer, msg) : -1;
      ktobj_free(msg);
      if (rc != 0) {
        return Fail(conn, side, kVixAuthVerifyFailed);
      }
      conn->state = side.key_check;
      continue;
    }
    if (state == kChallengeRead) {
      KtSet *challenge = vixauth_decode_set(data, len);
      if (challenge == nullptr) {
        HERROR_DEBUG(0, "ktd_authenticate_ktn1: %d: reply: peer=%s. no chal", conn->id,
                     peer != nullptr ? peer : "");
        return Fail(conn, side, kVixAuthGeneral);
      }
      KtSet *answer = ktn1_answer_challenge(rec->kf, peer, challenge, rec->challenge);
      ktobj_free(challenge);
      if (answer == nullptr) {
        return Fail(conn, side, kVixAuthMakeMessageFailed);
      }
      if (!side.answers_first) {
        // Checked now, while the handshakes it could have come from are
        // still running; sent once the peer has proved the key.
        ktobj_free(rec->answer);
        rec->answer = answer;
        conn->state = kAnswerSent;
        continue;
      }
      int sent = vixauth_send_set(conn, answer);
      ktobj_free(answer);
      if (sent != 0) {
        return Fail(conn, side, kVixAuthEncodeOrSendFailed);
      }
      conn->state = kAnswerSent;
      return KTASYNC_HANDLER_CONTINUE;
    }
    if (state == kAnswerRead) {
      KtSet *answer = vixauth_decode_set(data, len);
      if (answer == nullptr) {
        HERROR_DEBUG(0, "ktd_authenticate_ktn1: %d: reply: peer=%s. no answer", conn->id,
                     peer != nullptr ? peer : "");
        return Fail(conn, side, kVixAuthGeneral);
      }
      int ok = ktn1_check_answer(rec->kf, peer, rec->challenge, answer);
      ktobj_free(answer);
      if (!ok) {
        return Fail(conn, side, kVixAuthVerifyFailed);
      }
      if (!side.answers_first) {
        if (rec->answer == nullptr || vixauth_send_set(conn, rec->answer) != 0) {
          return Fail(conn, side, kVixAuthEncodeOrSendFailed);
        }
      }
      // The pop frees the per-connection record (its challenge leaves the
      // running set with it).
      return ktasync_pop_handler(conn) == 1 ? KTASYNC_HANDLER_CONTINUE : KTASYNC_HANDLER_ERROR;
    }
    HERROR_DEBUG(0, "ktd_authenticate_ktn1: %d: unknown state %d", conn->id, state);
    vix_conn_set_error(conn, kVixAuthInternal, "auth_ktn1:%d: unknown state %d", conn->id, state);
    return side.failure;
  }
}

}  // namespace

int auth_ktn1_srv_handler(KtConn *conn, void *data, int len) noexcept {
  return RunKtn1(conn, data, len, kServer);
}

int auth_ktn1_clnt_handler(KtConn *conn, void *data, int len) noexcept {
  return RunKtn1(conn, data, len, kClient);
}
