#include "securechannel/store/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "crypto/digest.h"
#include "crypto/pcode.h"
#include "pki/keys/dh_key.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/base/kt_util.h"
#include "platform/base/mt.h"
#include "platform/base/owners.h"
#include "platform/files/ipc.h"
#include "platform/files/kt_file.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/ktasync.h"
#include "platform/net/sk.h"
#include "platform/set/ktset.h"

namespace {

// The fields that are stored scrambled.
constexpr const char *kScrambled[] = {"value", "password", "key", nullptr};

constexpr char kSegmentPrefix[] = "QVX_shmem_";
// IpcShmOpen refuses a backing path over 259 characters; a segment's file
// name must fit one directory entry.
constexpr size_t kMaxSegmentPath = 259;
constexpr size_t kMaxFileName = 255;
// A password is used up to this many characters.
constexpr size_t kMaxPassword = 19;

std::atomic_ref<uint32_t> Counter(keyfile *kf) {
  return std::atomic_ref<uint32_t>(*kf->version);
}

void OpenCounter(keyfile *kf) {
  void *address = nullptr;
  const char *temp = _get_qv_temp_dir();
  if (temp != nullptr) {
    try {
      std::string name = zaric::keyfile_counter_name(kf->path, temp);
      address = IpcShmOpen(&kf->version_shm, name.c_str(), sizeof(uint32_t), IPC_MAP_READ_WRITE);
    } catch (...) {
      address = nullptr;
    }
  }
  if (address == nullptr) {
    kf->version_shm = nullptr;
    HERROR_DEBUG(0, "init_version_mem: could not initialize version mem.");
    return;
  }
  kf->version = static_cast<uint32_t *>(address);
  if (IpcShmIsNew(kf->version_shm)) {
    // Only a counter nobody has counted on yet starts at 1: a process that
    // opened the segment and saved in between keeps its increment.
    uint32_t zero = 0;
    Counter(kf).compare_exchange_strong(zero, 1);
  }
}

void DropSet(keyfile *kf) {
  ktset_unref(kf->set);
  kf->set = nullptr;
}

// Lock takes the named mutex of the file's path, which every process that
// changes the file takes too.
bool Lock(keyfile *kf) {
  if (kf->lock == nullptr) {
    kf->lock = MtMutexCreate(kf->path);
    if (kf->lock == nullptr) {
      zaric::error(0, 0, "keyfile: %s: could not create the key file's lock", kf->path);
      return false;
    }
  }
  if (MtMutexLock(kf->lock) != 0) {
    zaric::error(0, 0, "keyfile: %s: could not take the key file's lock", kf->path);
    return false;
  }
  return true;
}

void Unlock(keyfile *kf) {
  MtMutexUnLock(kf->lock);
}

// SaveLocked is keyfile_save with the lock held, short of the callback. A
// failed write leaves the file as it was; the loaded set is dropped so that
// what the key file serves next is what the file holds.
int SaveLocked(keyfile *kf) {
  if (kf->set == nullptr) {
    return -1;
  }
  KtSet *copy = pcode_encode_set(kf->set, kScrambled);
  int rc = copy != nullptr ? keyfile_write_set(kf->path, copy) : -1;
  ktobj_free(copy);
  if (rc != 0) {
    DropSet(kf);
    return -1;
  }
  if (kf->version != nullptr) {
    kf->version_seen = Counter(kf).fetch_add(1) + 1;
  }
  return 0;
}

// Saved tells the on-save callback, after the lock is let go: a callback
// that waits on another thread changing a key file of the same path would
// otherwise wait for ever, and other processes wait no longer than the save.
void Saved(keyfile *kf, const char *record_name) {
  if (kf->on_save != nullptr) {
    kf->on_save(kf->cb_arg, record_name);
  }
}

// PutLocked reloads, changes and saves with the lock held.
int PutLocked(keyfile *kf, const char *name, KtSet *record) {
  KtSet *set = keyfile_load(kf, 1);
  if (set == nullptr) {
    return -1;
  }
  if (record != nullptr) {
    KtAtom atom;
    if (!KtAtom::make(name, strlen(name), &atom) || set->put(atom, record) < 0) {
      return -1;
    }
  } else {
    KtAtom atom;
    if (KtAtom::find(name, &atom)) {
      while (set->remove(atom) == 0) {
      }
    }
  }
  return SaveLocked(kf);
}

bool HasFields(const KtSet *record) {
  return record != nullptr && record->count() > 0;
}

// FirstIsList reports whether the text, past blanks and '#' comments,
// starts a list: a key file's text does. Anything else (a bare word, binary
// bytes) is not a key file, even where the set reader would take it as a
// lone name. Sets |*empty| when nothing else follows. The file is rewound
// for the reader, so that its messages count lines from the start.
bool FirstIsList(FILE *file, bool *empty) {
  int c;
  for (;;) {
    c = fgetc(file);
    if (c == '#') {
      do {
        c = fgetc(file);
      } while (c != '\n' && c != EOF);
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      break;
    }
  }
  *empty = c == EOF;
  rewind(file);
  return c == '(';
}

}  // namespace

namespace zaric {

std::string keyfile_counter_name(const char *path, const char *temp_dir) {
  std::string name;
  bool in_run = false;
  for (const char *p = path; *p != '\0'; ++p) {
    bool separator = *p == '/' || *p == '\\';
    if (!separator) {
      name += *p;
    } else if (!in_run) {
      name += '_';
    }
    in_run = separator;
  }
  size_t file_len = strlen(kSegmentPrefix) + name.size();
  if (file_len > kMaxFileName || strlen(temp_dir) + 1 + file_len > kMaxSegmentPath) {
    uint8_t digest[20];
    qv_sha1_hashbuf(path, strlen(path), digest);
    // bytes_to_string writes the last byte first: reversed, the name is the
    // digest's hex in its usual order.
    std::reverse(std::begin(digest), std::end(digest));
    char hex[2 * sizeof(digest) + 1];
    bytes_to_string(digest, hex, sizeof(digest));
    name = hex;
  }
  return name;
}

}  // namespace zaric

keyfile *keyfile_create(const char *path) noexcept {
  if (path == nullptr || path[0] == '\0') {
    return nullptr;
  }
  auto *kf = new (std::nothrow) keyfile{};
  if (kf == nullptr) {
    return nullptr;
  }
  kf->path = strdup(path);
  if (kf->path == nullptr) {
    delete kf;
    return nullptr;
  }
  OpenCounter(kf);
  return kf;
}

void keyfile_destroy(keyfile *kf) noexcept {
  if (kf == nullptr) {
    return;
  }
  IpcShmDestroy(kf->version_shm);
  DropSet(kf);
  MtMutexDestroy(kf->lock);
  free(kf->path);
  delete kf;
}

void keyfile_set_callbacks(keyfile *kf, keyfile_save_cb on_save, keyfile_mine_fn new_mine,
                           void *arg) noexcept {
  if (kf == nullptr) {
    return;
  }
  kf->on_save = on_save;
  kf->new_mine = new_mine;
  kf->cb_arg = arg;
}

KtSet *keyfile_load(keyfile *kf, int force) noexcept {
  if (kf == nullptr) {
    return nullptr;
  }
  if (kf->set != nullptr && force == 0 &&
      (kf->version == nullptr || Counter(kf).load() == kf->version_seen)) {
    return kf->set;
  }
  DropSet(kf);
  // The counter is read before the file: a save that lands in between
  // shows on the next access, which then reads the file again.
  if (kf->version != nullptr) {
    kf->version_seen = Counter(kf).load();
  }
  KtSet *set = keyfile_read_set_file(kf->path);
  if (set == nullptr) {
    return nullptr;
  }
  ktset_ref(set);
  pcode_decode_set(set, kScrambled);
  kf->set = set;
  return set;
}

KtSet *keyfile_get_tree(keyfile *kf) noexcept {
  return keyfile_load(kf, 0);
}

void keyfile_forget(keyfile *kf) noexcept {
  if (kf != nullptr) {
    DropSet(kf);
  }
}

KtSet *keyfile_read_set_file(const char *path) noexcept {
  if (path == nullptr) {
    return nullptr;
  }
  // Non-blocking, so that a FIFO in the file's place cannot hold the
  // reader; it is refused below as not a regular file.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      // A key file that does not exist yet is empty: the first save makes it.
      HERROR_DEBUG(err, "Error opening file %s:", path);
      return ktobj_new("");
    }
    zaric::error(0, err, "Error opening file %s:", path);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    zaric::error(0, err, "Error opening file %s:", path);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    zaric::error(0, 0, "Error opening file %s: not a regular file", path);
    return nullptr;
  }
  zaric::UniqueFile file(fdopen(fd, "r"));
  if (file == nullptr) {
    int err = errno;
    close(fd);
    zaric::error(0, err, "Error opening file %s:", path);
    return nullptr;
  }
  bool empty = false;
  if (!FirstIsList(file.get(), &empty)) {
    if (empty) {
      // Only blanks: there is nothing that a save could lose.
      return ktobj_new("");
    }
    zaric::error(0, 0, "%s: not a key file; it is left as it is", path);
    return nullptr;
  }
  ktset_set_filename(path);
  KtSet *node = ktset_read_file_strict(file.get());
  if (node == nullptr) {
    if (char **errors = ktset_get_errors()) {
      for (char **e = errors; *e != nullptr; ++e) {
        zaric::error(0, 0, "%s", *e);
      }
    }
    zaric::error(0, 0, "%s: the key file cannot be read; it is left as it is", path);
  }
  ktset_set_filename(nullptr);
  return node;
}

int keyfile_write_set(const char *path, KtSet *set) noexcept {
  if (path == nullptr || set == nullptr) {
    return -1;
  }
  try {
    std::string temp = std::string(path) + ".tmp";
    const char *text = ktset_to_string(nullptr, 0, set);
    // The key file holds keys: private to the user, and never written
    // through a link planted in its place.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      zaric::error(0, errno, "Opening %s failed", temp.c_str());
      return -1;
    }
    bool ok = text != nullptr && fchmod(fd, 0600) == 0 &&
              zaric::write_all(fd, text, strlen(text)) && zaric::write_all(fd, "\n", 1) &&
              fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      zaric::error(0, err, "write %s failed", temp.c_str());
      unlink(temp.c_str());
      return -1;
    }
    if (qvfile_rename(temp.c_str(), path, 1) != 0) {
      unlink(temp.c_str());
      return -1;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

KtSet *keyfile_get_record(keyfile *kf, const char *name) noexcept {
  KtSet *set = keyfile_get_tree(kf);
  if (set == nullptr || name == nullptr) {
    return nullptr;
  }
  return ktobj_getobj(set, name, 0);
}

int keyfile_put_record(keyfile *kf, const char *name, KtSet *record) noexcept {
  // The hold keeps a record borrowed from the loaded set alive across the
  // forced reload, and frees a new one that could not be stored.
  ktset_ref(record);
  int rc = -1;
  if (kf != nullptr && name != nullptr && Lock(kf)) {
    rc = PutLocked(kf, name, record);
    Unlock(kf);
    if (rc == 0) {
      Saved(kf, name);
    }
  }
  ktset_unref(record);
  return rc;
}

int keyfile_save(keyfile *kf, const char *record_name) noexcept {
  if (kf == nullptr || kf->set == nullptr || !Lock(kf)) {
    return -1;
  }
  int rc = SaveLocked(kf);
  Unlock(kf);
  if (rc == 0) {
    Saved(kf, record_name);
  }
  return rc;
}

KtSet *keyfile_get_mine(keyfile *kf) noexcept {
  KtSet *mine = keyfile_get_record(kf, KEYFILE_MINE);
  if (HasFields(mine) || kf == nullptr || kf->new_mine == nullptr) {
    return mine;
  }
  if (!Lock(kf)) {
    return nullptr;
  }
  KtSet *result = nullptr;
  bool saved = false;
  // Another process may have made its own record since the load; that one
  // is kept, or the two would hold different keys under one name.
  if (KtSet *set = keyfile_load(kf, 1)) {
    mine = ktobj_getobj(set, KEYFILE_MINE, 0);
    if (HasFields(mine)) {
      result = mine;
    } else if (KtSet *fresh = kf->new_mine(kf->cb_arg)) {
      ktset_ref(fresh);
      if (PutLocked(kf, KEYFILE_MINE, fresh) == 0) {
        result = ktobj_getobj(kf->set, KEYFILE_MINE, 0);
        saved = true;
      }
      ktset_unref(fresh);
    }
  }
  Unlock(kf);
  if (saved) {
    Saved(kf, KEYFILE_MINE);
  }
  return result;
}

qvDhKey *keyfile_get_my_dh_key(keyfile *kf) noexcept {
  KtSet *mine = keyfile_get_mine(kf);
  KtSet *key_set = mine != nullptr ? ktobj_getobj(mine, "", 0) : nullptr;
  return key_set != nullptr ? qvDhKey_FromSet(key_set) : nullptr;
}

const char *keyfile_get_password(keyfile *kf, const char *name) noexcept {
  thread_local char buffer[kMaxPassword + 1];
  KtSet *record = keyfile_get_record(kf, name);
  if (record == nullptr) {
    record = keyfile_get_record(kf, KEYFILE_MINE);
  }
  // The password is a byte buffer like every scrambled field. The buffer's
  // text starts with its last byte, so the whole buffer is read before it
  // is cut.
  int room = record != nullptr ? ktobj_get_buf_len(record, "password") : -1;
  if (room <= 1) {
    return nullptr;
  }
  auto *bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(room)));
  if (bytes == nullptr) {
    return nullptr;
  }
  int len = ktobj_get_buf(record, "password", bytes, room);
  size_t kept = len > 0 ? std::min(static_cast<size_t>(len), kMaxPassword) : 0;
  memcpy(buffer, bytes, kept);
  buffer[kept] = '\0';
  kt_bzero(bytes, static_cast<size_t>(room));
  free(bytes);
  return buffer[0] != '\0' ? buffer : nullptr;
}

int keyfile_has_key(keyfile *kf, const char *name) noexcept {
  KtSet *record = keyfile_get_record(kf, name);
  return record != nullptr && ktobj_get_buf_len(record, "key") > 1 ? 1 : 0;
}

int keyfile_get_key(keyfile *kf, const char *name, unsigned char *buffer, int size) noexcept {
  KtSet *record = keyfile_get_record(kf, name);
  if (record == nullptr || buffer == nullptr) {
    return -1;
  }
  return ktobj_get_buf(record, "key", buffer, size);
}

const char *kta1_peer_record_name(keyfile *kf, KtPeer *peer) noexcept {
  if (peer == nullptr) {
    return nullptr;
  }
  KtSet *set = keyfile_get_tree(kf);
  if (set == nullptr) {
    return nullptr;
  }
  const char *known = KtPeer_get_kta1_name(peer);
  if (known != nullptr && known[0] != '\0') {
    return known;
  }
  int count = KtPeer_ip_count(peer);
  for (int i = 0; i < count; ++i) {
    char text[16];
    kt_inet_ntoa(text, KtPeer_get_ip(peer, i));
    if (ktobj_getobj(set, text, 0) != nullptr) {
      KtPeer_set_kta1_name(peer, text);
      HERROR_DEBUG(0, "kta1 peername for %s is %s", KtPeer_get_name(peer), text);
      return KtPeer_get_kta1_name(peer);
    }
  }
  HERROR_DEBUG(0, "No kta1 record for peer %s", KtPeer_get_name(peer));
  KtPeer_set_kta1_name(peer, "");
  return nullptr;
}
