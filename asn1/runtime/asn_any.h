// The ANY registry with ktAsnAny and ktAsnRawAny, and the DER SET OF
// collector ktAsnBufSet.
//
// The registry maps an object identifier (or an INTEGER) to a prototype, so
// that an ANY whose defining identifier is known decodes into an object of
// the right class, and into a raw copy of its encoding otherwise. It is filled
// by the ASN.1 modules' explicit initialisation (asn1/modules), which runs
// zaric::AsnAnyRegistryInit first; the run time itself never calls module
// code, so until then SelectByOid finds nothing. The tables are filled before
// other threads start and only read afterwards.
#ifndef ZARIC_ASN1_RUNTIME_ASN_ANY_H
#define ZARIC_ASN1_RUNTIME_ASN_ANY_H

#include <cstdint>

#include "asn1/runtime/asn_type.h"

// ktAsnAnyEntry: one registry entry. Destroying it deletes the prototype.
struct ktAsnAnyEntry {
  ktAsnAnyEntry() noexcept = default;
  ~ktAsnAnyEntry();
  ktAsnAnyEntry(const ktAsnAnyEntry &) = delete;
  ktAsnAnyEntry &operator=(const ktAsnAnyEntry &) = delete;

  int anyId = 0;                   // given by the registering module, not interpreted
  ktAsnOid oid;                    // key of the OID table (own copy)
  ktAsnInt intKey;                 // key of the INTEGER table (own copy)
  ktAsnType *prototype = nullptr;  // owned; values under the key decode into its Clone
};

// ktAsnAny: an ANY (DEFINED BY) value: the selected entry (not owned) and the
// held value (owned, or NULL).
class ktAsnAny : public ktAsnType {
 public:
  ktAsnAny() noexcept = default;
  ktAsnAny(const ktAsnAny &other) noexcept;
  ktAsnAny &operator=(const ktAsnAny &other) noexcept;
  ~ktAsnAny() override;

  // InstallAnyByOid registers |prototype| (ownership passes) under a copy of
  // |key|. The first registration of a key wins: a later one logs "duplicate
  // OID" and deletes the prototype it was given.
  static void InstallAnyByOid(const ktAsnOid &key, int anyId, ktAsnType *prototype) noexcept;
  // InstallAnyByInt is the same for the INTEGER table, keyed by GetValue.
  static void InstallAnyByInt(const ktAsnInt &key, int anyId, ktAsnType *prototype) noexcept;

  // SelectByOid selects the entry of |oid|, or none (NULL) when it has none
  // or nothing is registered yet. It allocates nothing.
  void SelectByOid(const ktAsnOid &oid) noexcept;

  const ktAsnAnyEntry *Entry() const noexcept { return entry_; }
  ktAsnType *Value() const noexcept { return value_; }
  // SetValue deletes the held value and holds |value| (ownership passes).
  void SetValue(ktAsnType *value) noexcept;

  const char *TypeName() const noexcept override;
  // IsA: itself for "ktAsnAny", else the held value's IsA (NULL without one).
  ktAsnType *IsA(const char *name) noexcept override;
  // Clone: NULL (an ANY is never a registry prototype). Copy: a new ANY with
  // the same entry and a Copy of the value.
  ktAsnType *Clone() const noexcept override;
  ktAsnType *Copy() const noexcept override;
  // BDec decodes the whole element into a Clone of the selected entry's
  // prototype, or into a ktAsnRawAny without an entry: 1, or -1.
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;
  // BEnc is the held value's BEnc; -1 without a value.
  int BEnc(ktAsnWriteBuf &b) noexcept override;
  int Herror(int level) const noexcept override;
  int Print(FILE *f, int level) const noexcept override;

 private:
  const ktAsnAnyEntry *entry_ = nullptr;
  ktAsnType *value_ = nullptr;
};

// ktAsnRawAny: one complete element kept as its octets (identifier, length
// and content), captured without interpretation and written back unchanged.
class ktAsnRawAny : public ktAsnType {
 public:
  ktAsnRawAny() noexcept = default;
  ktAsnRawAny(const ktAsnRawAny &other) noexcept;
  ktAsnRawAny &operator=(const ktAsnRawAny &other) noexcept;
  ~ktAsnRawAny() override;

  // Set keeps a copy of |length| octets in place of the old ones; NULL or a
  // length of 0 or less leaves none.
  void Set(const void *octets, int length) noexcept;
  const uint8_t *Octets() const noexcept { return octets_; }
  int Length() const noexcept { return length_; }

  const char *TypeName() const noexcept override;
  ktAsnType *Clone() const noexcept override;
  ktAsnType *Copy() const noexcept override;
  // BDec captures the element at the cursor, following nested indefinite
  // lengths: 1, or -1.
  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;
  // BEnc writes the octets as they are; -1 without octets.
  int BEnc(ktAsnWriteBuf &b) noexcept override;
  int Herror(int level) const noexcept override;
  int Print(FILE *f, int level) const noexcept override;

 private:
  uint8_t *octets_ = nullptr;
  int length_ = 0;
};

// ktAsnBufSet: the DER SET OF collector. A SET OF encoder writes each
// element's complete encoding into Scratch(), then calls AddElement; Encoded
// writes the collected encodings into the real buffer in ascending octet
// order (the shorter first on a common prefix).
//
// The scratch starts in the collector itself and grows as needed up to the
// scratch size, and the elements stay in it side by side, so a small SET OF
// allocates nothing and a large one a few times at most.
class ktAsnBufSet {
 public:
  // ktAsnBufSet is made for |capacity| elements and at most |scratchSize|
  // octets of encodings; the scratch buffer is reset with its DER-sort flag 1.
  ktAsnBufSet(int capacity, int scratchSize) noexcept;
  ~ktAsnBufSet();
  ktAsnBufSet(const ktAsnBufSet &) = delete;
  ktAsnBufSet &operator=(const ktAsnBufSet &) = delete;

  // Scratch: the buffer each element is encoded into.
  ktAsnWriteBuf &Scratch() noexcept { return scratch_; }
  // AddElement takes what was written into the scratch since the last call
  // as the next item. A scratch that overflowed, or more than |capacity|
  // elements, set the error flag. The DER-sort flag is set to 1 again, so
  // SET OF values nested in the next element are sorted too.
  void AddElement() noexcept;
  // Encoded writes the sorted items into |b|: their total length, or -1 (with
  // nothing written) when the error flag is set or a write fails.
  int Encoded(ktAsnWriteBuf &b) noexcept;

 private:
  struct Item {
    int end;     // distance of the item's end from the end of the scratch
    int length;  // octets
  };

  int capacity_;
  int filled_ = 0;
  int error_ = 0;
  Item *items_;
  Item inlineItems_[8];
  int mark_ = 0;  // scratch octets taken by the items so far
  ktAsnWriteBuf scratch_;
  uint8_t inline_[256];
};

namespace zaric {

// AsnAnyRegistryInit creates the two registry tables (once; later calls do
// nothing) and arranges their destruction, with every entry, at process
// exit. The ASN.1 modules' initialisation calls it before registering.
void AsnAnyRegistryInit() noexcept;

// AsnAnyForEachEntry calls |visit| with each registry entry and |user|, those
// of the INTEGER table first, then those of the OID table, each table in no
// set order. Nothing may register while it runs. It calls back only before it
// returns, and returns the number of entries visited (0 before the tables
// exist), or -1 when memory for walking a table runs out (some entries may
// have been visited by then). It serves checks of what the modules
// registered; decoding selects entries with ktAsnAny::SelectByOid alone.
int AsnAnyForEachEntry(void (*visit)(const ktAsnAnyEntry &entry, void *user), void *user) noexcept;

}  // namespace zaric

#endif  // ZARIC_ASN1_RUNTIME_ASN_ANY_H
