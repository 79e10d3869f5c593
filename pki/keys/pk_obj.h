// The PKI object model: reference-counted implementations behind one-pointer
// handles, and the growable list of handles that key holders keep.
//
// Every certificate, key, CRL, root CA, certified key and key holder is a
// handle (a class derived from ktPKobj, created with new) over an
// implementation (a class derived from ktPKobj_imp). The handle and its
// implementation live and die together: the release that brings the count
// to 0 deletes both. Counts are plain ints: an object and the lists holding
// it are used by one thread at a time, and nothing here locks.
//
// Ownership words used throughout pki/: a constructor's handle carries its
// creator's reference; a function that returns a handle from a container
// does not give the caller one (take one with ktPKobj_Ref to keep it).
#ifndef ZARIC_PKI_KEYS_PK_OBJ_H
#define ZARIC_PKI_KEYS_PK_OBJ_H

// ktPKobj_imp: the implementation base. A new object starts at a count of 1,
// its creator's reference.
class ktPKobj_imp {
 public:
  ktPKobj_imp() noexcept = default;
  ktPKobj_imp(const ktPKobj_imp &) = delete;
  ktPKobj_imp &operator=(const ktPKobj_imp &) = delete;
  // The destructor reports "ktPKobj_imp::~ktPKobj_imp: non zero refcount" to
  // the debug output when it finds a count other than 0 or 1 (an object
  // deleted while others still hold it), and is deleted anyway.
  virtual ~ktPKobj_imp();

  int refcount = 1;
};

// ktPKobj: the handle. It holds the implementation pointer and nothing else
// of its own; concrete handles (ktPubKey, ktCert, ...) add operations that
// forward to their implementation, never fields.
class ktPKobj {
 public:
  explicit ktPKobj(ktPKobj_imp *imp) noexcept : imp_(imp) {}
  ktPKobj(const ktPKobj &) = delete;
  ktPKobj &operator=(const ktPKobj &) = delete;
  // Deleting a handle does not touch its implementation: ktFreePKobj and
  // DeleteImp do that. The destructor is virtual only so that deleting a
  // concrete handle through ktPKobj* is well defined.
  virtual ~ktPKobj() = default;

  // Imp returns the implementation, NULL after DeleteImp.
  ktPKobj_imp *Imp() const noexcept { return imp_; }

 protected:
  ktPKobj_imp *imp_;

  friend void DeleteImp(ktPKobj *handle) noexcept;
};

// AddRef takes one more reference on the handle's object. NULL (or a handle
// without implementation) is ignored. ktPKobj_Ref is the same.
void AddRef(ktPKobj *handle) noexcept;
void ktPKobj_Ref(ktPKobj *handle) noexcept;

// ktFreePKobj drops one reference. When the count reaches 0 the
// implementation is deleted through its virtual destructor and the handle is
// deleted too; |handle| must not be used again by this holder. A count that
// goes below 0 is reported ("ktFreePKobj: negative reference count %d") and
// the object deleted as at 0. NULL is ignored. Always returns 0.
// ktPKobj_Free is the same.
int ktFreePKobj(ktPKobj *handle) noexcept;
int ktPKobj_Free(ktPKobj *handle) noexcept;

// DeleteImp deletes the implementation whatever its count and leaves the
// handle without one (Imp() NULL); the caller still deletes the handle. For
// owners that never shared the object and for failed constructions. NULL is
// ignored.
void DeleteImp(ktPKobj *handle) noexcept;

// ktPKObjects: a list of handles in an array of slots. The occupied slots
// always form a packed prefix; the array grows by 5 slots at a time. The list
// holds one reference on every handle it holds and releases them all when it
// is destroyed.
class ktPKObjects {
 public:
  ktPKObjects() noexcept = default;
  ktPKObjects(const ktPKObjects &) = delete;
  ktPKObjects &operator=(const ktPKObjects &) = delete;
  virtual ~ktPKObjects();

  // Add puts |h| in the first empty slot (growing the array by 5 when all are
  // full) and takes a reference on it: 0. A handle already in the list is
  // added again. NULL gives -1.
  virtual int Add(ktPKobj *h) noexcept;
  // Remove releases the first slot holding |h| and moves the last occupied
  // slot into the hole, so the order of the remaining entries changes: 0.
  // NULL, an empty list or a handle not in the list give -1.
  virtual int Remove(ktPKobj *h) noexcept;
  // Get returns the handle in slot |i| (no reference given), NULL when i is
  // negative, not below SlotCount() or the slot is empty.
  virtual ktPKobj *Get(int i) const noexcept;

  // SlotCount is the size of the array, not the number of entries.
  int SlotCount() const noexcept { return slotCount_; }

 private:
  ktPKobj **slots_ = nullptr;
  int slotCount_ = 0;
};

// ktPKObjects_iterator walks a list's packed prefix. It holds no references:
// while Current() gives a handle, use it and call Next(). Removing the
// current entry moves the last one into its slot, so a walk that removes
// restarts or walks another list.
class ktPKObjects_iterator {
 public:
  explicit ktPKObjects_iterator(const ktPKObjects *list) noexcept : list_(list) {}
  ~ktPKObjects_iterator() = default;

  // Current: the handle at the iterator's slot, NULL at the end.
  ktPKobj *Current() const noexcept;
  // Next moves to the next occupied slot, or past the end of the array.
  void Next() noexcept;

 private:
  const ktPKObjects *list_;
  int index_ = 0;
};

// ktOCSP_iterator_imp: the same walk behind virtual operations (slot 0 the
// destructor, 1 Current, 2 Next), for the OCSP client's lists.
class ktOCSP_iterator_imp {
 public:
  explicit ktOCSP_iterator_imp(const ktPKObjects *list) noexcept : list_(list) {}
  virtual ~ktOCSP_iterator_imp() = default;
  virtual ktPKobj *Current() const noexcept;
  virtual void Next() noexcept;

 private:
  const ktPKObjects *list_;
  int index_ = 0;
};

// ktOCSP_iterator: the handle of an ktOCSP_iterator_imp, which it owns and
// deletes through the virtual destructor.
class ktOCSP_iterator {
 public:
  explicit ktOCSP_iterator(const ktPKObjects *list) noexcept;
  ktOCSP_iterator(const ktOCSP_iterator &) = delete;
  ktOCSP_iterator &operator=(const ktOCSP_iterator &) = delete;
  ~ktOCSP_iterator();

  // Current is NULL at the end and when the implementation could not be
  // allocated.
  ktPKobj *Current() const noexcept;
  void Next() noexcept;

 private:
  ktOCSP_iterator_imp *imp_;
};

#endif  // ZARIC_PKI_KEYS_PK_OBJ_H
