// The sslca methods' TLS sessions in the host's session database
// (sess_db.h): a record holds the session's stored form (qvxSSLsession_ToBuf)
// behind its identifier, and turns back into a session object with the key
// holder of the side that reads it.
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pki/certs/certs.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "securechannel/methods/auth_sslca.h"
#include "securechannel/store/sess_db.h"

namespace {

// WipedOnExit wipes a buffer that holds a stored session, master secret
// included, when it goes out of scope.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::vector<uint8_t> *bytes) noexcept : bytes_(bytes) {}
  WipedOnExit(const WipedOnExit &) = delete;
  WipedOnExit &operator=(const WipedOnExit &) = delete;
  ~WipedOnExit() { kt_bzero(bytes_->data(), bytes_->size()); }

 private:
  std::vector<uint8_t> *bytes_;
};

// A peer chain kept decoded beside a kept TLS session: decoding the stored
// chain is most of what is left of a read once the TLS session is kept.
// Certificates are shared through reference counts that take no lock, so a
// kept chain serves only reads of the thread that decoded it, and only that
// thread releases it: one that another thread drops is parked until its
// own thread comes by again (or the process exits).
struct KeptChain {
  ktCerts *chain = nullptr;
  std::thread::id owner;
};

// Usable: the kept chain if this thread may use it, else NULL.
const ktCerts *Usable(const KeptChain &kept) {
  return kept.owner == std::this_thread::get_id() ? kept.chain : nullptr;
}

// DropChain releases a kept chain, or parks it in |parked| when another
// thread owns it.
void DropChain(KeptChain *kept, std::vector<KeptChain> *parked) {
  if (kept->chain == nullptr) {
    return;
  }
  if (kept->owner == std::this_thread::get_id()) {
    ktCerts_Free(kept->chain);
  } else {
    try {
      parked->push_back(*kept);
    } catch (const std::bad_alloc &) {
      // Left unreleased rather than released from the wrong thread.
    }
  }
  kept->chain = nullptr;
}

// ReleaseParked releases the parked chains of this thread (of all threads
// with |all|, at exit).
void ReleaseParked(std::vector<KeptChain> *parked, bool all = false) {
  std::erase_if(*parked, [all](const KeptChain &kept) {
    if (!all && kept.owner != std::this_thread::get_id()) {
      return false;
    }
    ktCerts_Free(kept.chain);
    return true;
  });
}

// The server's lookups by identifier, kept decoded: a client that resumes
// brings the same identifier each time, and decoding the stored TLS session
// is most of a lookup's cost. An entry is a record's bytes and the TLS
// session decoded from them, never given to a connection; a record whose
// bytes are those of an entry is made into a session object with a copy of
// the entry's TLS session, and with the reader's key holder as from the
// record. A record that changed no longer matches its entry, so nothing
// kept can be stale; the entries are dropped when they reach the bound.
struct KeptLookup {
  std::vector<uint8_t> stored;
  SSL_SESSION *decoded = nullptr;
  KeptChain chain;  // the peer chain as decoded, when the record holds one
};

// Distinct sessions kept at most: clients that resume in turn.
constexpr size_t kKeptLookups = 256;

struct KeptLookups {
  std::mutex mutex;                                   // taken under the session mutex only
  std::unordered_map<std::string, KeptLookup> by_id;  // by the stored bytes' head
  std::vector<KeptChain> parked;
};

void DropLookup(KeptLookup *kept, std::vector<KeptChain> *parked) {
  kt_bzero(kept->stored.data(), kept->stored.size());
  SSL_SESSION_free(kept->decoded);
  kept->decoded = nullptr;
  DropChain(&kept->chain, parked);
}

void DropAllLookups(KeptLookups *kept) {
  for (auto &entry : kept->by_id) {
    DropLookup(&entry.second, &kept->parked);
  }
  kept->by_id.clear();
}

KeptLookups *g_lookups = nullptr;
std::once_flag g_lookups_once;

// Lookups returns the process's kept lookups, dropped at exit ahead of the
// TLS library's own clean-up (the library is started first).
KeptLookups *Lookups() {
  std::call_once(g_lookups_once, [] {
    OPENSSL_init_ssl(0, nullptr);
    g_lookups = new KeptLookups;
    atexit([] {
      std::lock_guard<std::mutex> hold(g_lookups->mutex);
      DropAllLookups(g_lookups);
      ReleaseParked(&g_lookups->parked, true);
    });
  });
  return g_lookups;
}

// The head of a stored form that names its entry: up to and with the
// start of the TLS session, whose identifier comes early in it.
std::string HeadOf(std::span<const uint8_t> stored) {
  constexpr size_t kHead = 128;
  return std::string(reinterpret_cast<const char *>(stored.data()),
                     stored.size() < kHead ? stored.size() : kHead);
}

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
  KeptLookups *kept = Lookups();
  std::lock_guard<std::mutex> hold(kept->mutex);
  ReleaseParked(&kept->parked);
  const std::string head = HeadOf(stored);
  auto it = kept->by_id.find(head);
  const bool same = it != kept->by_id.end() && it->second.stored.size() == stored.size() &&
                    memcmp(it->second.stored.data(), stored.data(), stored.size()) == 0;
  ktCerts *chain = nullptr;
  qvxSSLsession *s =
      same ? qvxSSLsession_FromBufDecoded(stored.data(), stored.size(), lookup->key_holder,
                                          it->second.decoded, Usable(it->second.chain))
           : qvxSSLsession_FromBufKeep(stored.data(), stored.size(), lookup->key_holder, &chain);
  if (s == nullptr) {
    HERROR_DEBUG(0, "sslca_read_session_byId: failed to convert buf to session");
    return false;
  }
  if (!same) {
    if (it != kept->by_id.end()) {
      DropLookup(&it->second, &kept->parked);
      kept->by_id.erase(it);
    } else if (kept->by_id.size() >= kKeptLookups) {
      DropAllLookups(kept);
    }
    // Copied before anything else has seen the session.
    SSL_SESSION *decoded = SSL_SESSION_dup(s->sess);
    if (decoded != nullptr) {
      KeptLookup &entry = kept->by_id[head];
      entry.stored.assign(stored.begin(), stored.end());
      entry.decoded = decoded;
      entry.chain = KeptChain{chain, std::this_thread::get_id()};
      chain = nullptr;
    }
    ktCerts_Free(chain);
  }
  lookup->found = s;
  return true;
}

// The client's reads of stored sessions, kept decoded: decoding the TLS
// session (its peer certificate above all) is most of a read's cost, and a
// client reads the same record for every connection to a peer. An entry is
// the record's bytes and the TLS session decoded from them, never given to
// a connection; every entry belongs to one version of the database, and a
// read that finds the database at another version drops them all. A read
// still makes a session object of its own from the bytes, with the reader's
// key holder, exactly as from the record.
struct KeptRead {
  std::vector<uint8_t> stored;
  SSL_SESSION *decoded = nullptr;
  KeptChain chain;  // the peer chain as decoded, when the record holds one
};

struct KeptReads {
  std::mutex mutex;  // taken before the session mutex, never after
  sslca_db_version version;
  std::map<std::pair<int, std::string>, KeptRead> reads;
  std::vector<KeptChain> parked;
};

// DropKept frees an entry, wiping the stored form (it holds the master
// secret; SSL_SESSION_free cleanses the decoded one's).
void DropKept(KeptRead *kept, std::vector<KeptChain> *parked) {
  kt_bzero(kept->stored.data(), kept->stored.size());
  SSL_SESSION_free(kept->decoded);
  kept->decoded = nullptr;
  DropChain(&kept->chain, parked);
}

void DropAllKept(KeptReads *kept) {
  for (auto &entry : kept->reads) {
    DropKept(&entry.second, &kept->parked);
  }
  kept->reads.clear();
}

KeptReads *g_kept = nullptr;
std::once_flag g_kept_once;

// Kept returns the process's kept reads. They are dropped at exit, ahead of
// the TLS library's own clean-up: the library is started (and its clean-up
// registered) first.
KeptReads *Kept() {
  std::call_once(g_kept_once, [] {
    OPENSSL_init_ssl(0, nullptr);
    g_kept = new KeptReads;
    atexit([] {
      std::lock_guard<std::mutex> hold(g_kept->mutex);
      DropAllKept(g_kept);
      ReleaseParked(&g_kept->parked, true);
    });
  });
  return g_kept;
}

}  // namespace

int sslca_read_session(int suite, const char *peer, qvxSSLsession **out, const char *dir,
                       ktKeyHolder *key_holder) noexcept {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  if (peer == nullptr) {
    return -1;
  }
  KeptReads *kept = Kept();
  std::lock_guard<std::mutex> hold(kept->mutex);
  ReleaseParked(&kept->parked);
  const auto key = std::make_pair(suite, std::string(peer));
  auto it = kept->reads.find(key);
  sslca_db_version seen = it != kept->reads.end() ? kept->version : sslca_db_version{};
  std::vector<uint8_t> stored;
  WipedOnExit wipe(&stored);
  int rc = sslca_read_session_since(suite, peer, &seen, &stored, dir);
  if (rc == 0) {
    // Unchanged since the entry was kept.
    qvxSSLsession *s =
        qvxSSLsession_FromBufDecoded(it->second.stored.data(), it->second.stored.size(), key_holder,
                                     it->second.decoded, Usable(it->second.chain));
    if (s == nullptr) {
      HERROR_DEBUG(0, "sslca_read_session: failed create session");
      return -1;
    }
    *out = s;
    return 1;
  }
  if (!seen.known || seen != kept->version) {
    DropAllKept(kept);
    kept->version = seen;
  } else if (it != kept->reads.end()) {
    DropKept(&it->second, &kept->parked);
    kept->reads.erase(it);
  }
  if (rc != 1) {
    return -1;
  }
  ktCerts *chain = nullptr;
  qvxSSLsession *s = qvxSSLsession_FromBufKeep(stored.data(), stored.size(), key_holder,
                                               seen.known ? &chain : nullptr);
  if (s == nullptr) {
    HERROR_DEBUG(0, "sslca_read_session: failed create session");
    return -1;
  }
  if (seen.known) {
    // Copied before anything else has seen the session.
    SSL_SESSION *decoded = SSL_SESSION_dup(s->sess);
    if (decoded != nullptr) {
      KeptRead &entry = kept->reads[key];
      entry.stored = stored;
      entry.decoded = decoded;
      entry.chain = KeptChain{chain, std::this_thread::get_id()};
      chain = nullptr;
    }
    ktCerts_Free(chain);
  }
  *out = s;
  return 1;
}

int sslca_write_session(int suite, const char *peer, qvxSSLsession *session,
                        const char *dir) noexcept {
  if (peer == nullptr || session == nullptr) {
    return -1;
  }
  // A resumed session is stored already: nothing would be written, and its
  // stored form, which costs as much as decoding it, is not needed.
  unsigned int known_len = 0;
  const unsigned char *known =
      session->sess != nullptr ? SSL_SESSION_get_id(session->sess, &known_len) : nullptr;
  if (known != nullptr && sslca_session_stored_with(suite, peer, known, known_len, dir) == 1) {
    return 0;
  }
  int len = qvxSSLsession_ToBuf(session, nullptr);
  std::vector<uint8_t> stored(len > 0 ? static_cast<size_t>(len) : 0);
  WipedOnExit wipe(&stored);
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
