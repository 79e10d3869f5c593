// The sslca methods' set messages on any bytes, and the storing of the CRLs
// they carry.
//
// The first byte chooses the form of the rest: even, the binary form a
// peer sends (after the length word); odd, the text form, which lets the
// fuzzer reach the readers' branches faster. The set goes to every reader:
// the server's reader of the client's CA message, the client's reader of
// the server's answer (asked for the CA and not), the server's reader of
// the CRL request, and both readers of a CRL answer; each CRL an answer
// carries is offered to sslca_put_crl. The key holder is that of
// fuzz/tls_pki.h (the fuzz root CA, a certified key under it), the clock of
// the CRL checks stands at the fixtures' time, and the CRL directory is
// emptied before each input.
//
// What it checks beyond clean memory use: a client that did not ask for
// the server's CA never gains a root CA; storing a CRL never fails on a
// writable directory; and a CRL file that ends up in the directory is one
// the root CA signed.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/pki_fixtures.h"
#include "fuzz/tls_pki.h"
#include "pki/crl/crl.h"
#include "pki/crl/ktca_crl.h"
#include "platform/containers/cache.h"
#include "platform/set/ktset.h"
#include "securechannel/methods/auth_conn.h"
#include "securechannel/methods/auth_sslca.h"
#include "securechannel/methods/auth_sslca_internal.h"

namespace {

using zaric_fuzz::Check;

time_t FixedNow() {
  return zaric_fuzz::kFixedNow;
}

struct State {
  std::string dir;      // the run's scratch directory
  std::string crl_dir;  // the CRL directory, emptied per input
  vix_sslca_data *data = nullptr;
  ktRootCA *root = nullptr;  // the key holder's root CA (no reference)
};

void EmptyDir(const std::string &dir) {
  if (DIR *listing = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(listing)) {
      if (entry->d_name[0] != '.') {
        unlink((dir + "/" + entry->d_name).c_str());
      }
    }
    closedir(listing);
  }
}

int CountFiles(const std::string &dir) {
  int n = 0;
  if (DIR *listing = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(listing)) {
      n += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(listing);
  }
  return n;
}

void RemoveDir();

State &Setup() {
  static State *state = [] {
    zaric_fuzz::Quiet();
    zaric::cache_set_clock(FixedNow);
    auto *s = new State;
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    s->dir = std::string(base != nullptr ? base : "/tmp") + "/sslca_messages.XXXXXX";
    Check(mkdtemp(s->dir.data()) != nullptr, "mkdtemp");
    std::string locks = s->dir + "/lock";
    Check(mkdir(locks.c_str(), 0700) == 0, "mkdir");
    setenv("ZARIC_LOCK_DIR", locks.c_str(), 1);
    s->crl_dir = s->dir + "/crl";
    Check(mkdir(s->crl_dir.c_str(), 0700) == 0, "mkdir");
    ktKeyHolder *holder = zaric_fuzz::TlsKeyHolder();
    std::unique_ptr<ktPKObjects_iterator> it(holder->RootCAs());
    Check(it != nullptr && it->Current() != nullptr, "no root CA");
    s->root = static_cast<ktRootCA *>(it->Current());
    // Suite 0: the symmetric sslca method, no session cache.
    s->data = sslcaInit_Ex(0, holder, s->crl_dir.c_str(), 18000, 0);
    Check(s->data != nullptr, "sslcaInit_Ex");
    atexit(RemoveDir);
    return s;
  }();
  return *state;
}

void RemoveDir() {
  State &s = Setup();
  EmptyDir(s.crl_dir);
  rmdir(s.crl_dir.c_str());
  EmptyDir(s.dir + "/lock");
  rmdir((s.dir + "/lock").c_str());
  rmdir(s.dir.c_str());
}

int RootCount(ktKeyHolder *holder) {
  int n = 0;
  std::unique_ptr<ktPKObjects_iterator> it(holder->RootCAs());
  for (; it != nullptr && it->Current() != nullptr; it->Next()) {
    ++n;
  }
  return n;
}

// A client's key holder for one input: the server's CA it may be given
// must not stay for the next.
ktKeyHolder *ClientHolder(State &s) {
  ktKeyHolder *holder = ktKeyHolder_NewSW();
  Check(holder != nullptr && holder->AddRootCA(s.root) == 0, "client key holder");
  return holder;
}

void Readers(State &s, KtSet *msg) {
  ktKeyHolder *server = zaric_fuzz::TlsKeyHolder();
  KtSet *reply = nullptr;
  ktCertifiedKey *key = nullptr;
  if (sslca_read_ca_request(server, msg, &reply, &key) == 0) {
    Check(reply != nullptr, "an accepted CA message without an answer");
  }
  ktobj_free(reply);
  ktFreePKobj(key);

  for (bool asked : {false, true}) {
    ktKeyHolder *client = ClientHolder(s);
    int rc = sslca_read_ca_answer(client, msg, asked);
    Check(asked || RootCount(client) == 1, "a root CA gained without asking");
    Check(rc != 0 || RootCount(client) <= 2, "more than the one CA of the answer");
    ktFreePKobj(client);
  }

  SslcaCrlRequest request;
  bool has_entry = false;
  sslca_read_crl_request(msg, &request, &has_entry);

  for (const char *name : {"server_crl_answer", "client_crl_answer"}) {
    std::vector<std::vector<uint8_t>> crls;
    SslcaCrlRequest peer_request;
    bool has_request = false;
    if (sslca_read_crl_answer(msg, name, &crls, &peer_request, &has_request) != 0) {
      continue;
    }
    for (const std::vector<uint8_t> &der : crls) {
      if (der.empty()) {
        continue;
      }
      Check(sslca_put_crl(s.data, server, der.data(), static_cast<int>(der.size())) == 0,
            "a CRL could not be stored in a writable directory");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  State &s = Setup();
  if (size < 1 || size > SSLCA_MAX_MESSAGE) {
    return 0;
  }
  EmptyDir(s.crl_dir);
  KtSet *msg = nullptr;
  if ((data[0] & 1) == 0) {
    msg = vixauth_decode_set(data + 1, static_cast<int>(size - 1));
  } else {
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    msg = ktset_read_string(text.c_str());
  }
  if (msg == nullptr) {
    return 0;
  }
  Readers(s, msg);
  ktobj_free(msg);

  if (CountFiles(s.crl_dir) > 0) {
    ktCert *ca_cert = s.root->GetCert();
    ktCRL *stored = nullptr;
    Check(ktca_read_crl(&stored, s.crl_dir.c_str(), ca_cert->Subject()) == 0,
          "a CRL file of another issuer was written");
    Check(stored->Verify(ca_cert->PubKey()) == 0, "a CRL the root CA did not sign was stored");
    ktFreePKobj(stored);
  }
  return 0;
}
