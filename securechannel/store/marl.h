// The marl file database: a single-file store of records addressed by a type
// byte and a text key, with 4096 hash buckets, 256-byte pages, a free list and
// a backup copy refreshed every fifth sync. The secure channel keeps its TLS
// session cache in one.
//
// Files of the database named N: the link file "N.MARL" (a versioned file,
// platform/files/kt_file.h, holding "__KTNTLINK%d\n"), the data file named by
// the link ("N.MARL" followed by its version) and the backup "N.MARLBKP".
//
// Data file layout, numbers big-endian. A page index is 24 bits whose low 23
// give a page number; page k lies at 0x3000 + 256 * k; 0 means "none".
//   0x0000  the bucket table: 4096 page indexes of each bucket's first record
//   0x3000  page 0, the header: free-list head, pages in use (the next page
//           never used, 1 when new), free-list counter, pages allocated (32
//           when new), sync counter (0 to 4), magic 0xCDEF12 (3 bytes each),
//           6 identifier bytes, a 32-bit write counter, zeros
//   record  first page: next page (bit 23 set: first page), next record of
//           the bucket, key length, data length (3 bytes each), the type
//           byte, 243 bytes of key-then-data text; continuation pages: next
//           page, 253 bytes of text
// A new data file is 0x5001 bytes long and grows by 32 pages at a time.
//
// The data and backup files are made with mode 0600 and close-on-exec: they
// hold TLS sessions. Everything read from the file is checked: the header's
// counts against the file's size at open, every page index against the pages
// in use, every chain walk against the page count, every length against its
// chain. A read or write that fails prints "io error in marl" and fails the
// operation.
//
// Not thread-safe and not locked: callers serialise every access (the
// session cache holds a system-wide named mutex around each one). Results
// handed back (marl_get's record, marl_iter_next's key and data) live in
// process-wide buffers that the next read overwrites.
#ifndef ZARIC_SECURECHANNEL_STORE_MARL_H
#define ZARIC_SECURECHANNEL_STORE_MARL_H

#include <cstddef>
#include <cstdint>

// The magic of an open handle and of a data file's header.
enum : uint32_t { MARL_MAGIC = 0xCDEF12 };

// The largest key or data length a record can hold (its 24-bit fields).
enum : uint32_t { MARL_MAX_LENGTH = 0xFFFFFF };

// An open database. The fields are read by this module only.
struct marl_db {
  uint32_t magic;        // MARL_MAGIC while open, 0 after close
  char *link_name;       // "N.MARL", owned
  int fd;                // the data file
  int64_t bucket_off;    // 0
  int64_t record_off;    // 0x3000
  uint8_t id[6];         // the database identifier from the header
  int stamp;             // seconds at open, +1 per sync, wrapping to 0 after -1
  uint32_t write_count;  // the header's write counter at the last store
};

// A record's data: |length| bytes at |data|, followed by a zero byte that
// the length does not count.
struct marl_datum {
  uint8_t *data;
  size_t length;
};

// An iterator over the records of one type (or all), in bucket order.
struct marl_iter;

// marl_open opens the database |name| (the link file "name.MARL" is created
// when missing, the data file with it). A data file of at most 0x4FFF bytes
// is taken as a half-made one: it is removed and made again, empty. A file
// without the magic, or whose header counts disagree with its size, is
// refused with "marl_open: database '%s' corrupted(%s)" naming the field.
// Returns a handle that marl_close frees, or NULL after an error line.
marl_db *marl_open(const char *name);

// marl_close closes the file, clears the magic and frees |db|. A handle
// without the magic is refused ("marl_close : bad magic number") and kept;
// NULL does nothing.
void marl_close(marl_db *db);

// marl_check refuses NULL ("marl: database not opened") and a handle without
// the magic ("marl : bad magic number") with 0; else 1. Every operation below
// starts with it and returns its failure value when it fails.
int marl_check(marl_db *db);

// marl_get returns the record (|type|'s low 8 bits, |key|) or NULL when there
// is none or the file could not be read. The record points into the module's
// data buffer, valid until the next read.
marl_datum *marl_get(marl_db *db, int type, const char *key);

// marl_put stores |length| bytes of |data| as the record (|type|, |key|),
// replacing any record of that type and key. Every page the record needs is
// taken before anything is written, so a store that cannot grow the file
// returns 0 and leaves the old record as it was. 1 on success; 0 for lengths
// above MARL_MAX_LENGTH, a NULL key, or a failed read or write.
int marl_put(marl_db *db, int type, const char *key, const void *data, size_t length);

// marl_iter_new returns an iterator over the records of |type| (a negative
// value for all types; a type above 255 matches none), freed with
// free_block (platform/base/mt.h). NULL without memory or a usable handle.
// The database must stay open while the iterator is used; stores made
// meanwhile may be missed or seen.
marl_iter *marl_iter_new(marl_db *db, int type);

// marl_iter_next returns the key of the next record (in the module's key
// buffer, zero-terminated) and, when |out_data| is not NULL, its data in
// |*out_data|; NULL at the end, or when the file could not be read.
const char *marl_iter_next(marl_iter *iter, marl_datum **out_data);

// marl_sync advances the header's sync counter; when it was 4 it goes back to
// 0 and the backup copy is written (marl_backup with NULL): every fifth sync
// refreshes the backup. Then the stamp is increased. 1, or 0 when the header
// could not be read or written or the backup failed.
int marl_sync(marl_db *db);

// marl_backup copies the used part of the data file (0x3000 + 256 * pages
// allocated bytes) to the backup file "N.MARLBKP" for a NULL |name|, else to
// the data path of the database |name| (its link "name.MARL" created when
// missing). 1 on success; 0 after "marl: database backup open failed for %s"
// or "marl: database backup write failed for %s"; -1 when the data path of
// |name| cannot be made.
int marl_backup(marl_db *db, const char *name);

// marl_stamp returns the handle's stamp (0 for a handle marl_check refuses);
// marl_stamp_is returns 1 when it equals |value|, else 0.
int marl_stamp(marl_db *db);
int marl_stamp_is(marl_db *db, int value);

// marl_write_count reads the header's write counter into |*out|: every
// store, by any handle or process, advances it, so an equal value means no
// record changed since. 1, or 0 when the header cannot be read.
int marl_write_count(marl_db *db, uint32_t *out);

// marl_random_fill writes |count| pseudo-random bytes (kt_random32 modulo
// 256, the generator seeded with the time at the process's first call) to
// |buffer|. Not for secrets: it only makes database identifiers.
void marl_random_fill(uint8_t *buffer, size_t count);

#endif  // ZARIC_SECURECHANNEL_STORE_MARL_H
