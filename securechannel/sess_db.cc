// The TLS session database (sess_db.h).
#include "securechannel/sess_db.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/herror.h"
#include "platform/base/mt.h"
#include "platform/files/kt_file.h"
#include "securechannel/marl.h"

namespace {

// Made once, on the first SessionLock, under the name "sslca_session_mutex"; the read and write
// functions below take it around each use of the database.
QVX_mutex *g_session_mutex = nullptr;
std::once_flag g_session_mutex_once;

// The process's one open session database and the stamp taken from it at open; the callers in this
// file touch both only with the session mutex held.
marl_db *g_db = nullptr;
int g_db_stamp = 0;
std::once_flag g_close_at_exit_once;

// SessionLock holds the session mutex for its lifetime.
class SessionLock {
 public:
  SessionLock() {
    std::call_once(g_session_mutex_once,
                   [] { g_session_mutex = MtMutexCreate("sslca_session_mutex"); });
    // Locked only when the mutex exists and MtMutexLock returns 0; the destructor unlocks only in
    // that case, so a lock that failed is never released.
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
  // An identifier longer than the prefix is refused, not cut; a shorter one is zero-padded, so a
  // 20-byte identifier fills bytes 0 to 19 and leaves the rest zero.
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
  // Without the lock no database is fetched at all, so the caller never works on it unguarded.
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
  // A directory that is not absolute as given is tried once more with a trailing "/"; if it still
  // is not absolute, the name is refused with -1.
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
  // Once open, the database is returned whatever |dir| is: only the first successful call decides
  // which file is used.
  if (g_db != nullptr) {
    // When marl_stamp_is reports the stamp recorded at open, the handle is synced before it is
    // handed out.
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
  // The exit handler is registered once, after the first successful open, and closes the database
  // under the session mutex.
  std::call_once(g_close_at_exit_once, [] { atexit(CloseAtExit); });
  return g_db;
}

void sslca_close_session_db() {
  marl_close(g_db);
  // Clearing the handle lets the next sslca_get_session_db open the file again and take a new
  // stamp.
  g_db = nullptr;
}

int sslca_write_session(int suite, const char *peer, const uint8_t *id, size_t id_len,
                        const uint8_t *stored, size_t stored_len, const char *dir) {
  // The record is the identifier's zero-padded prefix followed by the stored bytes, kept under the
  // pair (|suite|, |peer|).
  std::string data(SSLCA_SESSION_ID_SIZE, '\0');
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
  // A record for this suite and peer with the same identifier counts as written, and its stored
  // bytes stay as they were.
  marl_datum *old = marl_get(db, suite, peer);
  if (old != nullptr && old->length >= SSLCA_SESSION_ID_SIZE &&
      memcmp(old->data, data.data(), SSLCA_SESSION_ID_SIZE) == 0) {
    return 0;
  }
  if (marl_put(db, suite, peer, data.data(), data.size()) != 1) {
    HERROR_DEBUG(0, "sslca_write_session: failed to store session");
    return -1;
  }
  return 0;
}

// Returns 1, not 0, on success; a record exactly the prefix long yields an empty |out| and still
// returns 1.
int sslca_read_session(int suite, const char *peer, std::vector<uint8_t> *out, const char *dir) {
  if (peer == nullptr || out == nullptr) {
    return -1;
  }
  SessionLock lock;
  marl_db *db = LockedDb(lock, dir, "sslca_read_session: failed to create mutex",
                         "sslca_read_session: failed to get session db");
  if (db == nullptr) {
    return -1;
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
  // Every record of |suite| is scanned; the first matching prefix whose stored bytes |accept|
  // takes ends the search with 0, and a refused match lets the scan go on.
  marl_iter *iter = marl_iter_new(db, suite);
  if (iter == nullptr) {
    HERROR_DEBUG(0, "sslca_read_session_byId: could't get iter");
    return -1;
  }
  int result = -1;
  marl_datum *record = nullptr;
  while (marl_iter_next(iter, &record) != nullptr) {
    if (record->length < SSLCA_SESSION_ID_SIZE ||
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
  free_block(iter);
  if (result != 0) {
    HERROR_DEBUG(0, "sslca_read_session_byId: db doesn't contain session id");
  }
  return result;
}
