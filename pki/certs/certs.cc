// Certificate chains and their CertificateSequence form.
#include "pki/certs/certs.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "asn1/cms/cms.h"
#include "asn1/runtime/asn_util.h"
#include "platform/base/herror.h"

namespace {

// Append grows a full array by this many slots.
constexpr int kGrowBy = 10;

// NewSlots returns |n| empty slots, NULL when memory runs out.
ktCert **NewSlots(int n) {
  // calloc zeroes the array, and an all-null array is what every other method reads as a row of
  // empty slots.
  return static_cast<ktCert **>(calloc(static_cast<size_t>(n), sizeof(ktCert *)));
}

}  // namespace

// slotCount_ takes |n| only once the array exists, so a failed allocation leaves a chain with no
// slots whose Capacity is 0, which ktCerts_FromBuf checks for.
ktCerts::ktCerts(int n) noexcept {
  if (n > 0) {
    slots_ = NewSlots(n);
    slotCount_ = slots_ != nullptr ? n : 0;
  }
}

// Delegating to ktCerts(other.Count()) sizes the copy to the occupied slots only: slots [A, empty,
// B] give a copy of 2 slots holding [A, B]. The next < slotCount_ bound stops the copy when that
// allocation failed and it has no slots.
ktCerts::ktCerts(const ktCerts &other) noexcept : ktCerts(other.Count()) {
  int next = 0;
  for (int i = 0; i < other.slotCount_ && next < slotCount_; ++i) {
    ktCert *cert = other.slots_[i];
    if (cert != nullptr) {
      AddRef(cert);
      slots_[next++] = cert;
    }
  }
}

// The held references are released before the array that records them is freed; freeing a null
// array does nothing.
ktCerts::~ktCerts() {
  Clear();
  free(static_cast<void *>(slots_));
}

int ktCerts::Set(int index, ktCert *cert) noexcept {
  if (slots_ == nullptr || index < 0 || index >= slotCount_) {
    return -1;
  }
  // Stored before the old occupant is released, so that a caller passing
  // its own reference on the certificate the slot already holds keeps it
  // alive.
  ktCert *old = slots_[index];
  slots_[index] = cert;
  ktFreePKobj(old);
  return 0;
}

void ktCerts::Append(ktCert *cert) noexcept {
  if (cert == nullptr) {
    return;
  }
  // The new certificate goes after the top, not into the first hole, so holes below the top stay
  // empty: slots [A, empty, B, empty] take it at index 3.
  int next = Top() + 1;
  // With no array slotCount_ is 0 and Top is -1, so next is 0 and a first array of kGrowBy slots
  // is made.
  if (next >= slotCount_) {
    ktCert **grown = NewSlots(slotCount_ + kGrowBy);
    if (grown == nullptr) {
      ktFreePKobj(cert);
      return;
    }
    // Pointers move into the larger array without new references; the chain's existing references
    // carry over.
    for (int i = 0; i < slotCount_; ++i) {
      grown[i] = slots_[i];
    }
    free(static_cast<void *>(slots_));
    slots_ = grown;
    slotCount_ += kGrowBy;
  }
  slots_[next] = cert;
}

ktCert *ktCerts::Get(int index) const noexcept {
  if (slots_ == nullptr || index < 0 || index >= slotCount_) {
    return nullptr;
  }
  return slots_[index];
}

int ktCerts::Count() const noexcept {
  int count = 0;
  // Holes are skipped, so [A, empty, B] counts 2 although Top is 2.
  for (int i = 0; i < slotCount_; ++i) {
    count += slots_[i] != nullptr ? 1 : 0;
  }
  return count;
}

int ktCerts::Top() const noexcept {
  for (int i = slotCount_ - 1; i >= 0; --i) {
    if (slots_[i] != nullptr) {
      return i;
    }
  }
  return -1;
}

void ktCerts::Remove(int index) noexcept {
  if (slots_ == nullptr || index < 0 || index >= slotCount_) {
    return;
  }
  ktFreePKobj(slots_[index]);
  slots_[index] = nullptr;
}

void ktCerts::Clear() noexcept {
  for (int i = 0; i < slotCount_; ++i) {
    // Each slot goes through Remove, which releases its certificate and nulls the slot.
    Remove(i);
  }
}

ktCert *ktCerts::FindBySubject(const ktDN *dn) const noexcept {
  if (dn == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < slotCount_; ++i) {
    ktCert *cert = slots_[i];
    // Certificates without a subject are passed over.
    if (cert != nullptr && cert->Subject() != nullptr && *cert->Subject() == *dn) {
      return cert;
    }
  }
  return nullptr;
}

void ktCerts::Herror(const char *title, int level) const noexcept {
  if (!dodebugprt) {
    return;
  }
  if (title != nullptr) {
    herror_func(0, 0, "%s: %d certificates", title, Count());
  } else {
    herror_func(0, 0, "%d certificates", Count());
  }
  for (int i = 0; i < slotCount_; ++i) {
    if (slots_[i] != nullptr) {
      slots_[i]->Herror(level);
    }
  }
}

void ktCerts_Free(ktCerts *chain) noexcept {
  delete chain;
}

int ktCerts_ToBuf(const ktCerts *chain, uint8_t *buf, int size) noexcept {
  if (chain == nullptr) {
    return -1;
  }
  ktASN_CertificateSequence seq;
  // Indices run from 0 up to Count and the loop stops at the first empty slot: with slots [A,
  // empty, B] Count is 2, but only A is written.
  int count = chain->Count();
  for (int i = 0; i < count; ++i) {
    const ktCert *cert = chain->Get(i);
    if (cert == nullptr) {
      break;
    }
    ktASN_Certificate *elmt = seq.Append();
    // Each certificate's stored bytes are parsed into a new sequence element; a failed append or
    // parse abandons the whole encoding.
    if (elmt == nullptr || ktASN_DecodeBuf(elmt, cert->BufData(), cert->BufLen()) != 0) {
      return -1;
    }
  }
  int length = 0;
  // length receives the encoded size, which is the function's result; a NULL |buf| only measures.
  if (BEncIntoMemory(&seq, buf, size, &length, 0) != 0) {
    return -1;
  }
  return length;
}

ktCerts *ktCerts_FromBuf(const uint8_t *buf, int length) noexcept {
  if (buf == nullptr || length <= 0) {
    return nullptr;
  }
  ktASN_CertificateSequence seq;
  if (ktASN_DecodeBuf(&seq, buf, length) != 0) {
    return nullptr;
  }
  // The chain gets one slot per decoded element, and the unique_ptr deletes it, with any
  // certificates already set, on each early return.
  std::unique_ptr<ktCerts> chain(new (std::nothrow) ktCerts(seq.count));
  // A capacity other than the element count means the slot array could not be allocated.
  if (chain == nullptr || (seq.count > 0 && chain->Capacity() != seq.count)) {
    return nullptr;
  }
  int index = 0;
  for (auto *node = seq.first; node != nullptr; node = node->next, ++index) {
    // A growing buffer, not a fixed work area: a chain that ktCerts_ToBuf
    // wrote must read back whatever the size of its certificates.
    qvBinBuf der;
    if (node->elmt == nullptr || BEncIntoGrowBuf(node->elmt, &der, 1) != 0) {
      return nullptr;
    }
    ktCert *cert = ktCert_FromDER(der.Data(), der.Length());
    if (cert == nullptr) {
      return nullptr;
    }
    // Set stores the certificate at the element's position and takes over the caller's reference
    // on it.
    chain->Set(index, cert);
  }
  // release hands the chain to the caller, who frees it with ktCerts_Free.
  return chain.release();
}
