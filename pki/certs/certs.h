// Certificate chains: ktCerts, an array of certificate slots from the leaf
// (index 0) towards the root, and its DER form, a CertificateSequence, in
// which TLS session buffers store chains.
//
// The chain holds one reference on every certificate it stores; a slot may
// be empty. The "top" is the last occupied slot. No locks: a chain is used
// by one thread at a time.
#ifndef ZARIC_PKI_CERTS_CERTS_H
#define ZARIC_PKI_CERTS_CERTS_H

#include <cstdint>

#include "pki/certs/cert.h"

class ktCerts {
 public:
  // ktCerts makes |n| empty slots (no array for 0 or less).
  explicit ktCerts(int n = 0) noexcept;
  // The copy has as many slots as |other| has certificates, filled with
  // them in index order packed to the front, each referenced again.
  ktCerts(const ktCerts &other) noexcept;
  ktCerts &operator=(const ktCerts &) = delete;
  // ~ktCerts releases every certificate and frees the array.
  ~ktCerts();

  // Set releases the occupant of slot |index| and stores |cert| there,
  // taking over the caller's reference: 0. -1 (nothing taken) when there is
  // no array or the index lies outside it.
  int Set(int index, ktCert *cert) noexcept;
  // Append stores |cert| in the slot after the top (slot 0 when all are
  // empty), taking over the caller's reference. Without an array a 10-slot
  // one is made; a full array grows by 10 slots. NULL is ignored, and so is
  // a certificate when memory runs out (its reference is then released).
  void Append(ktCert *cert) noexcept;
  // Get returns the certificate in slot |index| (no reference given), NULL
  // for an empty slot or an index out of range.
  ktCert *Get(int index) const noexcept;
  // Count is the number of occupied slots; Top the index of the last one,
  // -1 when none; Capacity the number of slots.
  int Count() const noexcept;
  int Top() const noexcept;
  int Capacity() const noexcept { return slotCount_; }
  // Remove releases the certificate in slot |index| and empties the slot;
  // an index out of range does nothing.
  void Remove(int index) noexcept;
  // Clear empties every slot.
  void Clear() noexcept;
  // FindBySubject returns the first certificate, in index order, whose
  // subject equals |dn| (no reference given), or NULL.
  ktCert *FindBySubject(const ktDN *dn) const noexcept;
  // Herror writes "<title>: N certificates" ("N certificates" without a
  // title), then every certificate at |level|, to the debug output when
  // dodebugprt is set.
  void Herror(const char *title, int level) const noexcept;

 private:
  ktCert **slots_ = nullptr;
  int slotCount_ = 0;
};

// ktCerts_Free destroys and deletes a chain made with new; NULL is ignored.
void ktCerts_Free(ktCerts *chain) noexcept;

// ktCerts_ToBuf writes the chain's certificates, from index 0 up to the
// first empty slot, as a DER CertificateSequence into |buf| of |size| bytes
// and returns its length; a NULL |buf| only measures. -1 for a NULL chain, a
// certificate that does not decode, or a buffer too small.
int ktCerts_ToBuf(const ktCerts *chain, uint8_t *buf, int size) noexcept;

// ktCerts_FromBuf reads a CertificateSequence of exactly |length| bytes
// into a new chain (one slot per element, in order; the caller frees it with
// ktCerts_Free). Every element is re-encoded in DER (SET OF sorted) before
// it becomes a certificate, whatever its size. NULL for a NULL buffer, a
// length of 0 or less, bytes that do not decode, or an element that is not
// an OK certificate.
ktCerts *ktCerts_FromBuf(const uint8_t *buf, int length) noexcept;

#endif  // ZARIC_PKI_CERTS_CERTS_H
