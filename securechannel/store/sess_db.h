// The TLS session database: the stored TLS sessions of the sslca methods,
// kept in one marl file database (securechannel/store/marl.h) that all programs of
// the host share, so that a client can offer a stored session and a server
// can find a session by its identifier.
//
// A record is addressed by (suite code, peer name): the type is the suite
// code, the key the peer's name. Its data is the 32-byte session identifier,
// zero-padded, followed by the stored session bytes, which this layer treats
// as opaque.
//
// Every access holds the system-wide named mutex "sslca_session_mutex"
// (platform/base/mt.h), so processes of one host take turns; the database is
// opened and created only while holding it. The database is opened once per
// process, at "<directory>/session" with the file database's own extension,
// and closed by sslca_close_session_db (registered at exit when first
// opened). Safe to call from several threads: the mutex serialises them too.
#ifndef ZARIC_SECURECHANNEL_STORE_SESS_DB_H
#define ZARIC_SECURECHANNEL_STORE_SESS_DB_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct marl_db;

// The length of the identifier prefix of a record's data; the longest
// session identifier.
enum : size_t { SSLCA_SESSION_ID_SIZE = 32 };

// sslca_create_session_filename writes the database's name for |dir| into
// |out| (KT_PATH_SIZE bytes): |dir| with "/" appended unless it is absolute
// in the sense of kt_is_abs_path, which it must then be ("sslca_create_
// session_filename: illegal path"), joined with "session" by kt_make_path.
// 0, or -1.
int sslca_create_session_filename(const char *dir, char *out);

// sslca_get_session_db returns the process's database, opening it on the
// first call (NULL with "sslca_get_session_db: failed to create session file
// name" or "sslca_get_session_db: failed to get db from file"). On a later
// call while the database's stamp still equals its value at opening, the
// database is synced first (marl_sync), which advances the stamp. The caller
// holds the session mutex. |dir| is only read on the first call.
marl_db *sslca_get_session_db(const char *dir);

// sslca_close_session_db closes the process's database, if open; a later
// access opens it again.
void sslca_close_session_db();

// sslca_write_session stores |stored| (|stored_len| bytes) for (suite, peer)
// behind the identifier |id| (1 to 32 bytes). When the record there already
// begins with the same 32-byte prefix nothing is written. 0, or -1 after a
// debug line (bad arguments, no mutex, no database, a failed store).
int sslca_write_session(int suite, const char *peer, const uint8_t *id, size_t id_len,
                        const uint8_t *stored, size_t stored_len, const char *dir);

// sslca_session_stored_with returns 1 when the record of (suite, peer)
// already begins with the identifier prefix of |id| (1 to 32 bytes), so
// that sslca_write_session of a session with that identifier would write
// nothing; else 0. It never opens the database and logs nothing: 0 when
// the database is not open yet or cannot be had.
int sslca_session_stored_with(int suite, const char *peer, const uint8_t *id, size_t id_len,
                              const char *dir);

// sslca_read_session copies the stored bytes of (suite, peer) into |*out|.
// 1, or -1 when there is none or the database cannot be had.
int sslca_read_session(int suite, const char *peer, std::vector<uint8_t> *out, const char *dir);

// What a reader saw of the database: the opening of the process's database
// it read from and the file's write counter then (marl_write_count). Every
// store by any process advances the counter, and closing the database ends
// the opening, so an equal version means that no record changed since.
struct sslca_db_version {
  bool known = false;  // false: not read, or the counter could not be read
  uint64_t opening = 0;
  uint32_t write_count = 0;
  bool operator==(const sslca_db_version &) const = default;
};

// sslca_read_session_since: sslca_read_session, except that when |*seen|
// is known and still the database's version, nothing is read and 0 is
// returned. Otherwise |*seen| becomes the version read under the same hold
// of the mutex as the record (unknown when the database cannot be had or
// its counter read), and the result is sslca_read_session's.
int sslca_read_session_since(int suite, const char *peer, sslca_db_version *seen,
                             std::vector<uint8_t> *out, const char *dir);

// The caller's test of a candidate session: true accepts it and ends the
// lookup. It runs with the session mutex held and must not call this module.
typedef bool (*sslca_session_accept_fn)(std::span<const uint8_t> stored, void *arg);

// sslca_read_session_byId walks the records of |suite| in the database's
// order and hands the stored bytes of each whose identifier is exactly |id|
// (1 to 32 bytes, the rest of the prefix zero) to |accept|, until it accepts
// one. 0 when one was accepted; -1 when none was ("sslca_read_session_byId:
// db doesn't contain session id") or the database cannot be had. The walk
// is made once per suite and kept as a per-process index of identifiers,
// valid while the file's write counter (marl_write_count) is unchanged or
// advanced only by this process's own stores; a lookup then reads only the
// records that carry the identifier.
int sslca_read_session_byId(int suite, const uint8_t *id, size_t id_len, const char *dir,
                            sslca_session_accept_fn accept, void *arg);

#endif  // ZARIC_SECURECHANNEL_STORE_SESS_DB_H
