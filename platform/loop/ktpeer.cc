// The peer record that the secure channel fills during its handshake.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/base/herror.h"
#include "platform/loop/ktasync.h"
#include "platform/net/getsym.h"
#include "platform/net/sk.h"

namespace {

// Builds and fills a peer record that ends in a variable-length address array. KtPeer_create makes
// an empty record, KtPeer_set_ips reallocates it to fit the addresses, and the getters read it
// back. KtPeer_get_name caches a host name looked up from the first address.
constexpr size_t kVixNameMax = 256;
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;  // KtPeer_get_ip's -1

// Size of a record with |count| trailing addresses: for example, 3 addresses take offsetof(KtPeer,
// addrs) + 12 bytes.
size_t PeerSize(int count) {
  return offsetof(KtPeer, addrs) + static_cast<size_t>(count) * sizeof(uint32_t);
}

// CopyText copies at most |max| characters of |text| and a NUL into |out|.
void CopyText(char *out, const char *text, size_t max) {
  // strnlen bounds the scan, so text longer than |max| is cut at |max| characters; |out| needs max
  // + 1 bytes.
  size_t len = strnlen(text, max);
  memcpy(out, text, len);
  out[len] = '\0';
}

}  // namespace

KtPeer *KtPeer_create() noexcept {
  static_assert(KTPEER_NEW == 0, "a zero-filled record is new");
  auto *peer = static_cast<KtPeer *>(calloc(1, PeerSize(0)));
  if (peer == nullptr) {
    HERROR_DEBUG(0, "KtPeer_create: Out of memory.");
  }
  return peer;
}

KtPeer *KtPeer_set_ips(KtPeer *peer, const uint32_t *addrs, int count) noexcept {
  if (peer == nullptr || count < 0 || (addrs == nullptr && count > 0)) {
    return nullptr;
  }
  // realloc may move the record. On failure NULL is returned and the old record stays intact and
  // remains the caller's.
  auto *grown = static_cast<KtPeer *>(realloc(peer, PeerSize(count)));
  if (grown == nullptr) {
    HERROR_DEBUG(0, "KtPeer_set_ips: Out of memory. Too many peers ? %d", count);
    return nullptr;
  }
  peer = grown;
  if (count > 0) {
    memcpy(peer->addrs, addrs, static_cast<size_t>(count) * sizeof(uint32_t));
  }
  peer->n_addrs = count;
  if (dodebugprt) {
    herror_func(0, 0, "peers addresses are");
    for (int i = 0; i < count; ++i) {
      char text[16];
      herror_func(0, 0, "%s", kt_inet_ntoa(text, peer->addrs[i]));
    }
  }
  // Only a new record advances; a record whose state is already past KTPEER_NEW keeps it when its
  // addresses are replaced.
  if (peer->state == KTPEER_NEW) {
    peer->state = KTPEER_ADDRS_SET;
  }
  return peer;
}

uint32_t KtPeer_get_ip(const KtPeer *peer, int i) noexcept {
  if (peer == nullptr || i < 0 || i >= peer->n_addrs) {
    return kNoAddress;
  }
  return peer->addrs[i];
}

int KtPeer_ip_count(const KtPeer *peer) noexcept {
  return peer != nullptr ? peer->n_addrs : -1;
}

const char *KtPeer_get_name(KtPeer *peer) noexcept {
  if (peer == nullptr) {
    return ktvip_get_name();
  }
  // The name is looked up once and cached in host_name; a record with no addresses gets nothing
  // cached.
  if (peer->host_name[0] == '\0' && peer->n_addrs > 0) {
    // The "hosts" table answers an address with the resolver's reverse
    // answer, without a forward confirmation.
    const char *name = getname(static_cast<int>(peer->addrs[0]), "hosts", nullptr);
    if (name != nullptr) {
      CopyText(peer->host_name, name, sizeof peer->host_name - 1);
    } else {
      kt_inet_ntoa(peer->host_name, peer->addrs[0]);
    }
  }
  return peer->host_name;
}

int KtPeer_set_vix_name(KtPeer *peer, const char *text) noexcept {
  // strnlen stops at 257 characters, enough to tell that a name is too long without scanning all
  // of it; such a name is refused rather than cut.
  if (peer == nullptr || text == nullptr || strnlen(text, kVixNameMax + 1) > kVixNameMax) {
    return -1;
  }
  CopyText(peer->vix_name, text, kVixNameMax);
  peer->state = KTPEER_VIX_NAME_SET;
  return 0;
}

const char *KtPeer_get_vix_name(const KtPeer *peer) noexcept {
  return peer != nullptr ? peer->vix_name : nullptr;
}

int KtPeer_set_kta1_name(KtPeer *peer, const char *text) noexcept {
  // Success is 1 and failure 0 here, unlike KtPeer_set_vix_name's 0 and -1; a long name is cut to
  // fit without error.
  if (peer == nullptr || text == nullptr) {
    return 0;
  }
  CopyText(peer->kta1_name, text, sizeof peer->kta1_name - 1);
  return 1;
}

char *KtPeer_get_kta1_name(KtPeer *peer) noexcept {
  return peer != nullptr ? peer->kta1_name : nullptr;
}
