// Key files of the authentication methods: set files in the SDK directory
// ("authkeys.C", "sslauthkeys.C", "sslsess.C") holding an own record and one
// record per peer.
//
// The file is a set (text form) whose named children are records:
//  - "MINE__", the own record: its unnamed child is the own DH key as a key
//    set (qvDhKey_ToSet), "hash" the 12-hex-digit hash of its public value,
//    and optionally "myname" and "password";
//  - one record per peer, named by the peer's kta1 name or by the dotted
//    text of one of its addresses: "password" (the control security key),
//    and as the methods fill them "key", "dhpubkey", "hash" and "sess".
// The fields "value", "password" and "key" are byte buffers (hex text,
// ktobj_put_buf), which is what the scrambler works on: they are stored
// scrambled (crypto/pcode.h), and a loaded set holds them in the clear.
//
// Several processes of the host may use one file. Each keeps the file
// loaded and reads it again only when a shared version counter (a 4-byte
// shared-memory segment named after the path, in the product temp
// directory) shows that another process saved it. Every change runs as one
// reload, change, write and counter increment under the named mutex of the
// file's path, so two processes adding records at once lose none. A file is
// written whole to "<path>.tmp" (mode 0600) and renamed over the path, so a
// reader sees the old or the new file, never a mix.
//
// Only a missing file reads as empty. A file that cannot be read or parsed
// fails the load, and nothing is saved over it: its records are keys that a
// rewrite would lose.
//
// A keyfile is used from one thread at a time (the event loop's).
#ifndef ZARIC_SECURECHANNEL_STORE_KEYFILE_H
#define ZARIC_SECURECHANNEL_STORE_KEYFILE_H

#include <cstdint>
#include <string>

class KtSet;
class ktPubKey;
using qvDhKey = ktPubKey;  // as pki/keys/dh_key.h names it
struct IpcShmHandle;
struct KtPeer;
struct QVX_mutex;

// The own record's name.
inline constexpr char KEYFILE_MINE[] = "MINE__";

// keyfile_save_cb is told, after each successful save and once the path's
// named mutex is let go, the callback argument and the name of the record
// that was changed (NULL when the caller gave none).
typedef void (*keyfile_save_cb)(void *arg, const char *record_name);
// keyfile_mine_fn makes a new own record for the callback argument: a new
// node (count 0) that the key file takes over, or NULL on failure.
typedef KtSet *(*keyfile_mine_fn)(void *arg);

struct keyfile {
  char *path;                 // owned copy
  KtSet *set;                 // the loaded set, one count held; NULL until loaded
  IpcShmHandle *version_shm;  // the shared version counter's segment, or NULL
  uint32_t *version;          // the counter in it; NULL when sharing failed
  uint32_t version_seen;      // the counter at the last load or save
  keyfile_save_cb on_save;    // or NULL
  keyfile_mine_fn new_mine;   // the own-record generator, or NULL
  void *cb_arg;               // for both callbacks (a method's: its name)
  QVX_mutex *lock;            // the path's named mutex, made at first change
};

// keyfile_create returns a new key file for |path| (copied) with nothing
// loaded and no callbacks, and opens its shared version counter; a counter
// that cannot be opened logs "init_version_mem: could not initialize version
// mem." and leaves the key file without cross-process refresh. NULL for a
// NULL or empty path or without memory. Freed with keyfile_destroy.
keyfile *keyfile_create(const char *path) noexcept;

// keyfile_destroy releases the counter, the loaded set, the lock and the
// object. NULL is fine. Records borrowed from the set are gone with it.
void keyfile_destroy(keyfile *kf) noexcept;

// keyfile_set_callbacks installs the on-save callback, the own-record
// generator (either may be NULL) and their argument, which stays the
// caller's. Neither may destroy the key file. The generator runs holding the
// path's named mutex: it must not touch any key file of the same path, nor
// wait on a thread that does. The on-save callback runs after the mutex is
// let go and may change other key files of the same path, though not this
// one.
void keyfile_set_callbacks(keyfile *kf, keyfile_save_cb on_save, keyfile_mine_fn new_mine,
                           void *arg) noexcept;

// keyfile_load returns the key set (borrowed; valid until the next reload,
// keyfile_forget or keyfile_destroy). The loaded set is kept when |force| is
// 0 and the shared counter still holds the value seen at the last load or
// save (always, without a counter). Otherwise the set is dropped, the
// counter's value remembered and the file read again: a missing file gives
// an empty set; an unreadable or unparsable one gives NULL, with nothing
// loaded. NULL also for a NULL key file.
KtSet *keyfile_load(keyfile *kf, int force) noexcept;

// keyfile_get_tree is keyfile_load without force.
KtSet *keyfile_get_tree(keyfile *kf) noexcept;

// keyfile_forget drops the loaded set; the next access reads the file.
void keyfile_forget(keyfile *kf) noexcept;

// keyfile_read_set_file reads the set file |path| with its scrambled fields
// as stored: a new node (count 0, the caller's, freed with ktobj_free). A
// missing file gives a new empty set ("Error opening file %s:" as a debug
// line). NULL for a file that cannot be opened or is not a regular file
// ("Error opening file %s:" with the system error), one that holds no valid
// set (each parse error text of the set reader, naming the file), or
// without memory.
KtSet *keyfile_read_set_file(const char *path) noexcept;

// keyfile_write_set writes the text of |set| to "<path>.tmp" (created with
// mode 0600, never through a symlink), syncs it and renames it over |path|:
// 0, or -1 with "Opening %s failed" or "write %s failed" as error output and
// the temporary file removed; |path| then stays as it was. |set| is written
// as given (the caller scrambles).
int keyfile_write_set(const char *path, KtSet *set) noexcept;

// keyfile_get_record returns the record |name| of the current set (after a
// reload when another process saved), borrowed like keyfile_load's set; NULL
// when there is none or the file cannot be loaded.
KtSet *keyfile_get_record(keyfile *kf, const char *name) noexcept;

// keyfile_put_record stores |record| under |name|, replacing the whole
// record (fields not in |record| are gone), or with a NULL record removes
// every record of that name, and saves. It holds the path's named mutex
// across a forced reload, the change and the save, so changes of other
// processes are kept. The key file takes |record| over: a node of count 0
// becomes the file's; a node the caller holds a count on (one borrowed from
// the set, for one) keeps that count. 0 on success; -1 when the lock cannot
// be had, the reload fails (a new |record| is then freed) or the save fails
// (the file stays as it was, and the loaded set is dropped so that the next
// access reads it).
int keyfile_put_record(keyfile *kf, const char *name, KtSet *record) noexcept;

// keyfile_save writes a scrambled copy of the loaded set (keyfile_write_set)
// under the path's mutex, increments the shared counter and remembers its
// value, and on success calls the on-save callback with |record_name|. It
// does not reload first: a caller that changed the loaded set in place
// overwrites what other processes saved since the load (keyfile_put_record
// does not). 0, or -1 (nothing loaded, no lock, or the write failed).
int keyfile_save(keyfile *kf, const char *record_name) noexcept;

// keyfile_get_mine returns the own record "MINE__" (borrowed). When it is
// missing or empty and a generator is set, the file is reloaded under the
// path's mutex and "MINE__" checked again: another process's own record is
// kept; only when there is still none, a new one is generated and saved.
// NULL when there is none and none can be made.
KtSet *keyfile_get_mine(keyfile *kf) noexcept;

// keyfile_get_my_dh_key returns the own DH key made from the own record's
// unnamed child (qvDhKey_FromSet), with the caller's reference (qvDhKey_Free);
// NULL without an own record or key.
qvDhKey *keyfile_get_my_dh_key(keyfile *kf) noexcept;

// keyfile_get_password returns the "password" (the bytes of its byte
// buffer as text) of the record |name|, or of "MINE__" when there is no such
// record, cut to 19 characters, in a buffer of the calling thread that the
// next call overwrites; NULL when absent or empty.
const char *keyfile_get_password(keyfile *kf, const char *name) noexcept;

// keyfile_has_key returns 1 when the record |name| has a "key" of at least
// one byte, else 0.
int keyfile_has_key(keyfile *kf, const char *name) noexcept;

// keyfile_get_key copies the bytes of the record's "key" into |buffer| (at
// most |size|) and returns their count; -1 without the record or the key.
int keyfile_get_key(keyfile *kf, const char *name, unsigned char *buffer, int size) noexcept;

// kta1_peer_record_name returns the record name of |peer| in the key file:
// the peer's kta1 name when set; otherwise the dotted text of the first of
// the peer's addresses that names a record, which becomes the peer's kta1
// name (debug line "kta1 peername for %s is %s"). The text lives in the
// peer record. NULL, with the kta1 name cleared, when no address names a
// record ("No kta1 record for peer %s"), for a NULL peer, and when the key
// file cannot be loaded.
const char *kta1_peer_record_name(keyfile *kf, KtPeer *peer) noexcept;

namespace zaric {

// keyfile_counter_name returns the name of the shared counter's segment for
// |path|: every run of '/' or '\' made one '_', or the 40 hex digits of the
// path's SHA-1 when "QVX_shmem_" and that name would not fit one file name
// under |temp_dir|.
std::string keyfile_counter_name(const char *path, const char *temp_dir);

}  // namespace zaric

#endif  // ZARIC_SECURECHANNEL_STORE_KEYFILE_H
