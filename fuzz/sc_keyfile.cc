// sc_keyfile: bytes as the key file "authkeys.C", then what the ktn1 method
// does with it: load, the own record and its DH key, a peer's record name,
// password and shared key, replacing the peer's record and saving.
//
// A file that does not load must never be written over. A put that reports
// success must read back from the file: the record with its key bytes.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "asn1/modules/asn1_modules.h"
#include "fuzz/fuzz_util.h"
#include "pki/keys/dh_key.h"
#include "platform/files/prod_dir.h"
#include "platform/loop/ktasync.h"
#include "platform/set/ktset.h"
#include "securechannel/store/keyfile.h"

namespace {

using zaric_fuzz::Check;

constexpr char kPeer[] = "127.0.0.1";
constexpr unsigned char kSharedKey[] = {0x5a, 0x00, 0x17, 0xee, 0x42, 0x42, 0x01, 0x99};

struct State {
  std::string dir;
  std::string path;
  keyfile *kf = nullptr;
  KtSet *mine = nullptr;  // one own record, copied for each input
};

void RemoveDir();

// The key file, the counter's segment and the lock files live in a
// directory of their own for the whole run, in memory when the machine has
// /dev/shm: the file is rewritten for every input.
State &Setup() {
  static State *state = [] {
    zaric_fuzz::Quiet();
    zaric::asn1_modules_init();
    auto *s = new State;
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    s->dir = std::string(base != nullptr ? base : "/tmp") + "/sc_keyfile.XXXXXX";
    Check(mkdtemp(s->dir.data()) != nullptr, "mkdtemp");
    std::string locks = s->dir + "/lock";
    Check(mkdir(locks.c_str(), 0700) == 0, "mkdir");
    setenv("ZARIC_LOCK_DIR", locks.c_str(), 1);
    _set_qv_temp_dir(s->dir.c_str());
    s->path = s->dir + "/authkeys.C";
    s->kf = keyfile_create(s->path.c_str());
    Check(s->kf != nullptr, "keyfile_create");
    // Making a DH key per input would take most of the run.
    qvDhKey *key = qvDhKey_New(nullptr, 0);
    s->mine = ktobj_new("");
    ktobj_addobj(s->mine, qvDhKey_ToSet(key));
    ktobj_put(s->mine, "hash", qvDhKey_HashString(key));
    qvDhKey_Free(key);
    ktset_ref(s->mine);
    atexit(RemoveDir);
    return s;
  }();
  return *state;
}

KtSet *NewMine(void *arg) {
  return ktset_copy(static_cast<State *>(arg)->mine, -1);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void RemoveDir() {
  State &s = Setup();
  keyfile_destroy(s.kf);
  ktset_unref(s.mine);
  unlink(s.path.c_str());
  // The lock files stay behind their mutexes; the counter's segment went
  // with its last user.
  std::string locks = s.dir + "/lock";
  if (DIR *listing = opendir(locks.c_str())) {
    while (struct dirent *entry = readdir(listing)) {
      if (entry->d_name[0] != '.') {
        unlink((locks + "/" + entry->d_name).c_str());
      }
    }
    closedir(listing);
  }
  rmdir(locks.c_str());
  rmdir(s.dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  State &s = Setup();
  FILE *file = fopen(s.path.c_str(), "wb");
  Check(file != nullptr, "fopen");
  fwrite(data, 1, size, file);
  fclose(file);
  std::string before(reinterpret_cast<const char *>(data), size);
  keyfile_forget(s.kf);
  keyfile_set_callbacks(s.kf, nullptr, NewMine, &s);

  if (keyfile_load(s.kf, 1) == nullptr) {
    Check(keyfile_get_mine(s.kf) == nullptr, "own record from a file that does not load");
    KtSet *record = ktobj_new("");
    Check(keyfile_put_record(s.kf, kPeer, record) == -1, "put into a file that does not load");
    Check(keyfile_save(s.kf, kPeer) == -1, "save of a file that does not load");
    Check(ReadFile(s.path) == before, "a file that does not load was changed");
    return 0;
  }

  // What ktn1 reads: its own record and key, the peer's record name and
  // control security key, whether a shared key is stored.
  KtPeer *peer = KtPeer_create();
  const uint32_t addr = htonl(0x7f000001);
  KtPeer *moved = KtPeer_set_ips(peer, &addr, 1);
  peer = moved != nullptr ? moved : peer;
  kta1_peer_record_name(s.kf, peer);
  free(peer);
  keyfile_get_password(s.kf, kPeer);
  keyfile_has_key(s.kf, kPeer);
  unsigned char key[128];
  keyfile_get_key(s.kf, kPeer, key, sizeof(key));
  qvDhKey_Free(keyfile_get_my_dh_key(s.kf));
  keyfile_get_mine(s.kf);

  // After an exchange: the whole peer record becomes "key" and "hash".
  KtSet *record = ktobj_new("");
  ktobj_put_buf(record, "key", kSharedKey, sizeof(kSharedKey));
  ktobj_put(record, "hash", "0123456789ab");
  if (keyfile_put_record(s.kf, kPeer, record) == 0) {
    keyfile_forget(s.kf);
    int got = keyfile_get_key(s.kf, kPeer, key, sizeof(key));
    Check(got == static_cast<int>(sizeof(kSharedKey)) &&
              memcmp(key, kSharedKey, sizeof(kSharedKey)) == 0,
          "a stored key did not read back");
    Check(keyfile_get_password(s.kf, kPeer) == nullptr, "the replaced record kept its password");
    keyfile_save(s.kf, kPeer);
  }
  return 0;
}
