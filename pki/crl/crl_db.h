// CrlDB: the CRL database, which keeps CRLs with an expiry time on disk for
// the CRL cache, one record per distribution point (and root CA name).
//
// The database is off unless the environment variable ZARIC_CRLDB_NAME gives
// its name, an absolute path, when Init runs: the records then live in the
// directory "<name>_1" (created with mode 0700). While it is off every Store
// fails and every Get finds nothing.
//
// The variable FDB_ENV_LOCK_TYPE chooses the locking, case-sensitively:
// "NO_LOCK" locks nothing, "LOCK_ALL" serialises reads too, and
// "LOCK_WRITE", any other value or none serialises stores between all
// processes that use the same database (reads stay safe: records are
// replaced by rename).
//
// A record is 4 bytes of expiry time (the low 32 bits of the time_t,
// little-endian; read back unsigned, which holds until 2106) and the CRL's
// DER as received. The record is used while its expiry is later than the
// time the caller gives; a record whose DER does not decode into a CRL is
// dropped.
//
// Messages go to the debug topic "CrlDB".
#ifndef ZARIC_PKI_CRL_CRL_DB_H
#define ZARIC_PKI_CRL_CRL_DB_H

#include <ctime>
#include <mutex>

class FileDB;
class ktCRL;
class ktGN;

class CrlDB {
 public:
  CrlDB() noexcept = default;
  ~CrlDB();
  CrlDB(const CrlDB &) = delete;
  CrlDB &operator=(const CrlDB &) = delete;

  // Process returns the process-wide database, made at the first call and
  // kept until the process ends. Its Init has run when it is returned.
  static CrlDB *Process() noexcept;

  // Init reads ZARIC_CRLDB_NAME and FDB_ENV_LOCK_TYPE and opens the database;
  // it runs once per object (later calls do nothing). Store and Get call it.
  void Init() noexcept;

  // Key returns the record key of the distribution point |dp| (its display
  // text, ktGN::Text) followed by |suffix| (the root CA name; NULL for none):
  // the MD5 digest of that text with its terminating zero, as lowercase hex
  // from the last digest byte to the first, in a new 33-byte buffer the
  // caller frees with free(). NULL for a NULL |dp| or when memory runs out.
  static char *Key(const ktGN *dp, const char *suffix) noexcept;

  // Store writes |crl|'s DER (the bytes it was built from, ktSigned::BufData)
  // with its |expiry| as the record of (|dp|, |suffix|), replacing an earlier
  // one. The CRL stays the caller's. 0, or -1 (no CRL or no DER, database
  // off, failure on disk).
  int Store(const ktGN *dp, const char *suffix, const ktCRL *crl, time_t expiry) noexcept;

  // Get returns a new CRL (the caller's reference, released with
  // ktFreePKobj) built from the record of (|dp|, |suffix|), with the
  // record's expiry in *expiry, when the record exists, its expiry is later
  // than |now| and its DER decodes into an OK CRL. Else NULL (also for a
  // record shorter than 4 bytes, one without DER, or a NULL |expiry|),
  // leaving *expiry alone; a record that does not decode logs "bad crl".
  ktCRL *Get(const ktGN *dp, const char *suffix, time_t now, time_t *expiry) noexcept;

  // Db is the database's store, NULL while it is off (or before Init).
  FileDB *Db() const noexcept { return db_; }

 private:
  std::once_flag once_;
  FileDB *db_ = nullptr;
};

#endif  // ZARIC_PKI_CRL_CRL_DB_H
