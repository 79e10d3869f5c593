/*
 * Keeps CRLs on disk for the CRL cache and reads them back. Each record is found under a key that
 * Key makes from a distribution point's text and an optional suffix. Store writes a 4-byte expiry
 * followed by the CRL's DER, and Get reads the record, checks the expiry against the caller's time
 * and decodes the rest into a new CRL. Store and Get both call Init first, which opens the
 * database from the environment once per object. Process hands out one shared object that is never
 * freed.
 */
#include "pki/crl/crl_db.h"

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/digest.h"
#include "asn1/buf/qv_buf.h"
#include "pki/crl/crl.h"
#include "pki/crl/fdb.h"
#include "pki/names/gn.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"

// Topic lines are built only when some topic may print at level 4.
#define CRLDB_TOPIC(sub_level, ...)                       \
  do {                                                    \
    if (herror_topic_max_level.level >= 4) {              \
      herror_topic("CrlDB", (sub_level), 0, __VA_ARGS__); \
    }                                                     \
  } while (0)

namespace {

// kMd5 selects the digest for qv_md_hashbuf. kMd5Len is its size, which becomes 32 hex characters
// plus a zero in Key. kExpiryLen is the expiry prefix of each record.
constexpr int kMd5 = 1;
constexpr int kMd5Len = 16;
constexpr size_t kExpiryLen = 4;

// MakeDb opens the database that the environment names, or gives NULL.
FileDB *MakeDb() {
  // The lock type is read and logged even when no database name is set.
  const char *lock_type = getenv("FDB_ENV_LOCK_TYPE");
  if (lock_type != nullptr) {
    CRLDB_TOPIC(1, "%s: FDB_ENV_LOCK_TYPE=%s", "CrlDB::Init", lock_type);
  }
  const char *name = getenv("ZARIC_CRLDB_NAME");
  if (name == nullptr || name[0] == '\0') {
    return nullptr;
  }
  // A relative name would put the records wherever the process happens to
  // run.
  if (name[0] != '/') {
    CRLDB_TOPIC(1, "%s: ZARIC_CRLDB_NAME=%s is not an absolute path", "CrlDB::Init", name);
    return nullptr;
  }
  FileDB *db = nullptr;
  // The matches are exact, so any other spelling falls to the write-serialising default.
  if (lock_type != nullptr && strcmp(lock_type, "NO_LOCK") == 0) {
    db = new (std::nothrow) FileDB(name, "1");
  } else if (lock_type != nullptr && strcmp(lock_type, "LOCK_ALL") == 0) {
    db = new (std::nothrow) FileDB_Safe(name, "1");
  } else {
    db = new (std::nothrow) FileDB_WriteSafe(name, "1");
  }
  return db;
}

}  // namespace

CrlDB::~CrlDB() {
  delete db_;
}

CrlDB *CrlDB::Process() noexcept {
  // Kept to the end of the process: the CRL cache may use it from any thread
  // until then.
  static CrlDB *const db = new CrlDB();
  // This call is cheap after the first one, since Init runs its body only once.
  db->Init();
  return db;
}

void CrlDB::Init() noexcept {
  // call_once lets concurrent first calls from Store and Get open the database only once. If
  // MakeDb gives NULL, the object stays off and the environment is not read again.
  std::call_once(once_, [this] { db_ = MakeDb(); });
}

char *CrlDB::Key(const ktGN *dp, const char *suffix) noexcept {
  if (dp == nullptr) {
    CRLDB_TOPIC(1, "%s: bad args", "CrlDB::Key");
    return nullptr;
  }
  qvString text;
  dp->Text(&text);
  const char *dp_text = text.c_str() != nullptr ? text.c_str() : "";
  if (suffix == nullptr) {
    suffix = "";
  }
  size_t size = strlen(dp_text) + strlen(suffix) + 1;
  char *buf = static_cast<char *>(malloc(size));
  char *key = static_cast<char *>(malloc(2 * kMd5Len + 1));
  if (buf == nullptr || key == nullptr) {
    CRLDB_TOPIC(1, "%s: malloc", "CrlDB::Key");
    free(buf);
    free(key);
    return nullptr;
  }
  snprintf(buf, size, "%s%s", dp_text, suffix);
  CRLDB_TOPIC(4, "%s: buf= %s", "CrlDB::Key", buf);
  uint8_t digest[kMd5Len];
  // The terminating zero is part of the digested text.
  int n = qv_md_hashbuf(buf, size, digest, sizeof(digest), kMd5);
  free(buf);
  // Any digest length other than 16 counts as failure.
  if (n != kMd5Len) {
    free(key);
    return nullptr;
  }
  bytes_to_string(digest, key, kMd5Len);
  CRLDB_TOPIC(4, "%s: key= %s", "CrlDB::Key", key);
  return key;
}

int CrlDB::Store(const ktGN *dp, const char *suffix, const ktCRL *crl, time_t expiry) noexcept {
  Init();
  const uint8_t *der = crl != nullptr ? crl->BufData() : nullptr;
  int der_len = crl != nullptr ? crl->BufLen() : 0;
  // This bound keeps len, which is 4 plus der_len, within an int for db_->Store. A der_len of
  // INT32_MAX-4 gives a len of exactly INT32_MAX.
  if (der == nullptr || der_len <= 0 || static_cast<size_t>(der_len) > INT32_MAX - kExpiryLen) {
    CRLDB_TOPIC(1, "%s: bad args", "CrlDB::Store");
    return -1;
  }
  // A NULL key (NULL dp or no memory) is caught below together with a failed malloc.
  char *key = Key(dp, suffix);
  size_t len = kExpiryLen + static_cast<size_t>(der_len);
  unsigned char *record = static_cast<unsigned char *>(malloc(len));
  if (key == nullptr || record == nullptr) {
    CRLDB_TOPIC(1, "%s: malloc", "CrlDB::Store");
    free(key);
    free(record);
    return -1;
  }
  // The record keeps a 4-byte expiry: the low 32 bits, little-endian.
  uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(expiry));
  for (size_t i = 0; i < kExpiryLen; ++i) {
    record[i] = static_cast<unsigned char>(low >> (8 * i));
  }
  memcpy(record + kExpiryLen, der, static_cast<size_t>(der_len));
  // While the database is off, this yields -1 even though key and record were built.
  int rc = db_ != nullptr ? db_->Store(key, record, static_cast<int>(len)) : -1;
  if (rc != 0) {
    CRLDB_TOPIC(1, "%s: fdb->Store failed", "CrlDB::Store");
  }
  free(key);
  free(record);
  return rc;
}

ktCRL *CrlDB::Get(const ktGN *dp, const char *suffix, time_t now, time_t *expiry) noexcept {
  static const char kWho[] = "CrlDB:Get";
  Init();
  if (expiry == nullptr) {
    CRLDB_TOPIC(1, "%s: bad args", kWho);
    return nullptr;
  }
  char *key = Key(dp, suffix);
  if (key == nullptr) {
    return nullptr;
  }
  unsigned char *record = nullptr;
  // A negative length means there is no record, or the database is off. The record buffer is
  // released with free().
  int len = db_ != nullptr ? db_->Read(key, &record) : -1;
  free(key);
  if (len < 0) {
    CRLDB_TOPIC(4, "%s: record not found", kWho);
    return nullptr;
  }
  // The record comes from disk: read it through the bounded reader.
  zaric::Cursor cursor(record, static_cast<size_t>(len));
  uint32_t stored = 0;
  // Read back unsigned and compared in 64 bits, so the 32-bit field holds
  // until 2106.
  if (!cursor.get_u32le(&stored) || static_cast<int64_t>(stored) <= static_cast<int64_t>(now)) {
    CRLDB_TOPIC(4, "%s: old record", kWho);
    free(record);
    return nullptr;
  }
  // A record of exactly 4 bytes carries no DER.
  if (cursor.empty()) {
    CRLDB_TOPIC(1, "%s: bad crl", kWho);
    free(record);
    return nullptr;
  }
  std::span<const uint8_t> der = cursor.rest();
  ktCRL *crl = new (std::nothrow) ktCRL(der.data(), static_cast<int>(der.size()));
  free(record);
  if (crl == nullptr) {
    CRLDB_TOPIC(1, "%s: malloc", kWho);
    return nullptr;
  }
  if (crl->IsOK() == 0) {
    CRLDB_TOPIC(1, "%s: bad crl", kWho);
    ktFreePKobj(crl);
    return nullptr;
  }
  *expiry = static_cast<time_t>(stored);
  return crl;
}
