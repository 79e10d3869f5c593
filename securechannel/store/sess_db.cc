// The TLS session database (sess_db.h).
#include "securechannel/store/sess_db.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/mt.h"
#include "platform/files/kt_file.h"
#include "securechannel/store/marl.h"

namespace {

QVX_mutex *g_session_mutex = nullptr;
std::once_flag g_session_mutex_once;

marl_db *g_db = nullptr;
int g_db_stamp = 0;
uint64_t g_db_openings = 0;  // how many times g_db was opened
std::once_flag g_close_at_exit_once;

// SessionLock holds the session mutex for its lifetime.
class SessionLock {
 public:
  SessionLock() {
    std::call_once(g_session_mutex_once,
                   [] { g_session_mutex = MtMutexCreate("sslca_session_mutex"); });
    locked_ = g_session_mutex != nullptr && MtMutexLock(g_session_mutex) == 0;
  }
  ~SessionLock() {
    if (locked_) {
      MtMutexUnLock(g_session_mutex);
    }
  }
  SessionLock(const SessionLock &) = delete;
  SessionLock &operator=(const SessionLock &) = delete;
  bool locked() const { return locked_; }

 private:
  bool locked_ = false;
};

// MakePrefix writes the 32-byte identifier prefix of a record.
bool MakePrefix(const uint8_t *id, size_t id_len, uint8_t *out) {
  if (id == nullptr || id_len == 0 || id_len > SSLCA_SESSION_ID_SIZE) {
    return false;
  }
  memset(out, 0, SSLCA_SESSION_ID_SIZE);
  memcpy(out, id, id_len);
  return true;
}

// LockedDb holds the session mutex in |lock| and returns the database, or
// NULL after the caller's line for what failed.
marl_db *LockedDb(const SessionLock &lock, const char *dir, const char *no_mutex,
                  const char *no_db) {
  if (!lock.locked()) {
    HERROR_DEBUG(0, "%s", no_mutex);
    return nullptr;
  }
  marl_db *db = sslca_get_session_db(dir);
  if (db == nullptr) {
    HERROR_DEBUG(0, "%s", no_db);
  }
  return db;
}

// The lookup by identifier's index of one suite: the peers whose records
// begin with each identifier prefix, in the database's walk order. Valid
// while the file's write counter equals |write_count|: any store, by this
// process or another, advances it. It saves walking (and reading) every
// record of the suite on each lookup; the records it names are read and
// checked again when used.
struct SuiteIndex {
  bool valid = false;
  uint32_t write_count = 0;
  std::unordered_map<std::string, std::vector<std::string>> peers;
};
std::map<int, SuiteIndex> g_index;  // by suite; guarded by the session mutex

std::string PrefixKey(const uint8_t *prefix) {
  return std::string(reinterpret_cast<const char *>(prefix), SSLCA_SESSION_ID_SIZE);
}

// BuildIndex walks every record of |suite| once. False when the walk
// cannot start or the counter cannot be read.
bool BuildIndex(marl_db *db, int suite, uint32_t write_count, SuiteIndex *out) {
  out->valid = false;
  out->peers.clear();
  marl_iter *iter = marl_iter_new(db, suite);
  if (iter == nullptr) {
    return false;
  }
  marl_datum *record = nullptr;
  while (const char *peer = marl_iter_next(iter, &record)) {
    if (record->length >= SSLCA_SESSION_ID_SIZE) {
      out->peers[PrefixKey(record->data)].emplace_back(peer);
    }
  }
  free_block(iter);
  out->write_count = write_count;
  out->valid = true;
  return true;
}

// NoteStore keeps |suite|'s index in step with a store of ours that moved
// |peer|'s record from |old_prefix| (NULL when it is new) to |new_prefix|,
// when the index was current just before it; else the index is dropped.
// A replaced record keeps its place in the walk; a new one goes to the end
// of its bucket, which only matters against records of the same prefix.
void NoteStore(marl_db *db, int suite, const char *peer, const std::string *old_prefix,
               const std::string &new_prefix, uint32_t before, bool stored) {
  auto it = g_index.find(suite);
  if (it == g_index.end()) {
    return;
  }
  SuiteIndex &ix = it->second;
  uint32_t after = 0;
  if (!ix.valid || !stored || ix.write_count != before || marl_write_count(db, &after) != 1 ||
      after != before + 1) {
    ix.valid = false;
    return;
  }
  if (old_prefix != nullptr) {
    std::vector<std::string> &list = ix.peers[*old_prefix];
    std::erase(list, std::string(peer));
  }
  std::vector<std::string> &list = ix.peers[new_prefix];
  if (old_prefix == nullptr && !list.empty()) {
    ix.valid = false;
    return;
  }
  list.emplace_back(peer);
  ix.write_count = after;
}

void CloseAtExit() {
  SessionLock lock;
  sslca_close_session_db();
}

}  // namespace

int sslca_create_session_filename(const char *dir, char *out) {
  if (dir == nullptr || out == nullptr) {
    return -1;
  }
  std::string base = dir;
  if (kt_is_abs_path(base.c_str()) != 1) {
    base += "/";
    if (kt_is_abs_path(base.c_str()) != 1) {
      HERROR_DEBUG(0, "sslca_create_session_filename: illegal path");
      return -1;
    }
  }
  return kt_make_path(base.c_str(), "session", out, KT_PATH_SIZE) != nullptr ? 0 : -1;
}

marl_db *sslca_get_session_db(const char *dir) {
  if (g_db != nullptr) {
    if (marl_stamp_is(g_db, g_db_stamp) == 1) {
      marl_sync(g_db);
    }
    return g_db;
  }
  char name[KT_PATH_SIZE];
  if (sslca_create_session_filename(dir, name) != 0) {
    HERROR_DEBUG(0, "sslca_get_session_db: failed to create session file name");
    return nullptr;
  }
  g_db = marl_open(name);
  if (g_db == nullptr) {
    HERROR_DEBUG(0, "sslca_get_session_db: failed to get db from file");
    return nullptr;
  }
  g_db_stamp = marl_stamp(g_db);
  ++g_db_openings;
  std::call_once(g_close_at_exit_once, [] { atexit(CloseAtExit); });
  return g_db;
}

void sslca_close_session_db() {
  marl_close(g_db);
  g_db = nullptr;
  g_index.clear();
}

int sslca_write_session(int suite, const char *peer, const uint8_t *id, size_t id_len,
                        const uint8_t *stored, size_t stored_len, const char *dir) {
  std::string data(SSLCA_SESSION_ID_SIZE, '\0');
  // The stored session holds its master secret: wiped on every way out.
  struct Wiped {
    std::string &bytes;
    ~Wiped() { kt_bzero(bytes.data(), bytes.size()); }
  } wiped{data};
  if (peer == nullptr || !MakePrefix(id, id_len, reinterpret_cast<uint8_t *>(data.data()))) {
    HERROR_DEBUG(0, "sslca_write_session: failed to get session id");
    return -1;
  }
  if (stored == nullptr && stored_len > 0) {
    HERROR_DEBUG(0, "sslca_write_session: failed to convert session to buf");
    return -1;
  }
  data.append(reinterpret_cast<const char *>(stored), stored_len);
  SessionLock lock;
  marl_db *db = LockedDb(lock, dir, "sslca_write_session: failed to create mutex",
                         "sslca_write_session: failed to get session set");
  if (db == nullptr) {
    return -1;
  }
  marl_datum *old = marl_get(db, suite, peer);
  if (old != nullptr && old->length >= SSLCA_SESSION_ID_SIZE &&
      memcmp(old->data, data.data(), SSLCA_SESSION_ID_SIZE) == 0) {
    return 0;
  }
  const bool had_old = old != nullptr && old->length >= SSLCA_SESSION_ID_SIZE;
  const std::string old_prefix = had_old ? PrefixKey(old->data) : std::string();
  const std::string new_prefix = data.substr(0, SSLCA_SESSION_ID_SIZE);
  uint32_t before = 0;
  const bool counted = marl_write_count(db, &before) == 1;
  const bool put = marl_put(db, suite, peer, data.data(), data.size()) == 1;
  NoteStore(db, suite, peer, had_old ? &old_prefix : nullptr, new_prefix, before,
            put && counted);
  if (!put) {
    HERROR_DEBUG(0, "sslca_write_session: failed to store session");
    return -1;
  }
  return 0;
}

int sslca_session_stored_with(int suite, const char *peer, const uint8_t *id, size_t id_len,
                              const char *dir) {
  uint8_t prefix[SSLCA_SESSION_ID_SIZE];
  if (peer == nullptr || !MakePrefix(id, id_len, prefix)) {
    return 0;
  }
  SessionLock lock;
  if (!lock.locked() || g_db == nullptr) {
    return 0;
  }
  marl_db *db = sslca_get_session_db(dir);
  marl_datum *record = db != nullptr ? marl_get(db, suite, peer) : nullptr;
  return record != nullptr && record->length >= SSLCA_SESSION_ID_SIZE &&
                 memcmp(record->data, prefix, SSLCA_SESSION_ID_SIZE) == 0
             ? 1
             : 0;
}

int sslca_read_session(int suite, const char *peer, std::vector<uint8_t> *out, const char *dir) {
  sslca_db_version seen;
  return sslca_read_session_since(suite, peer, &seen, out, dir);
}

int sslca_read_session_since(int suite, const char *peer, sslca_db_version *seen,
                             std::vector<uint8_t> *out, const char *dir) {
  if (peer == nullptr || out == nullptr || seen == nullptr) {
    return -1;
  }
  const sslca_db_version known = *seen;
  *seen = sslca_db_version{};
  SessionLock lock;
  marl_db *db = LockedDb(lock, dir, "sslca_read_session: failed to create mutex",
                         "sslca_read_session: failed to get session db");
  if (db == nullptr) {
    return -1;
  }
  uint32_t write_count = 0;
  if (marl_write_count(db, &write_count) == 1) {
    *seen = sslca_db_version{true, g_db_openings, write_count};
    if (known.known && known == *seen) {
      return 0;
    }
  }
  marl_datum *record = marl_get(db, suite, peer);
  if (record == nullptr || record->length < SSLCA_SESSION_ID_SIZE) {
    HERROR_DEBUG(0, "sslca_read_session: failed to get cached session");
    return -1;
  }
  out->assign(record->data + SSLCA_SESSION_ID_SIZE, record->data + record->length);
  return 1;
}

int sslca_read_session_byId(int suite, const uint8_t *id, size_t id_len, const char *dir,
                            sslca_session_accept_fn accept, void *arg) {
  // An identifier matches only in full: a short or empty one must not pick
  // another peer's session whose identifier merely begins with it.
  uint8_t prefix[SSLCA_SESSION_ID_SIZE];
  if (accept == nullptr || !MakePrefix(id, id_len, prefix)) {
    HERROR_DEBUG(0, "sslca_read_session_byId: db doesn't contain session id");
    return -1;
  }
  SessionLock lock;
  marl_db *db = LockedDb(lock, dir, "sslca_read_session_byId: failed to create mutex",
                         "sslca_read_session_byId: no session db");
  if (db == nullptr) {
    return -1;
  }
  uint32_t write_count = 0;
  SuiteIndex &ix = g_index[suite];
  if (marl_write_count(db, &write_count) != 1 ||
      ((!ix.valid || ix.write_count != write_count) && !BuildIndex(db, suite, write_count, &ix))) {
    HERROR_DEBUG(0, "sslca_read_session_byId: could't get iter");
    return -1;
  }
  int result = -1;
  auto found = ix.peers.find(PrefixKey(prefix));
  static const std::vector<std::string> kNone;
  // |accept| never calls this module, so the index stays as it is meanwhile.
  for (const std::string &peer : found != ix.peers.end() ? found->second : kNone) {
    marl_datum *record = marl_get(db, suite, peer.c_str());
    if (record == nullptr || record->length < SSLCA_SESSION_ID_SIZE ||
        memcmp(record->data, prefix, SSLCA_SESSION_ID_SIZE) != 0) {
      continue;
    }
    if (accept(std::span<const uint8_t>(record->data + SSLCA_SESSION_ID_SIZE,
                                        record->length - SSLCA_SESSION_ID_SIZE),
               arg)) {
      result = 0;
      break;
    }
    HERROR_DEBUG(0, "sslca_read_session_byId: failed to convert buf to session");
  }
  if (result != 0) {
    HERROR_DEBUG(0, "sslca_read_session_byId: db doesn't contain session id");
  }
  return result;
}
