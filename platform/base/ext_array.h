// ExtArray: a growable array of pointers whose element access grows it.
#ifndef ZARIC_PLATFORM_BASE_EXT_ARRAY_H
#define ZARIC_PLATFORM_BASE_EXT_ARRAY_H

struct ExtArray_imp;

class ExtArray {
 public:
  // A new array of |capacity| zeroed entries; -1 means 100.
  explicit ExtArray(int capacity = -1);
  ~ExtArray();
  ExtArray(const ExtArray &) = delete;
  ExtArray &operator=(const ExtArray &) = delete;

  // The address of entry |index|. An index not below the capacity first grows
  // the array to twice the index (at least index + 1), the new entries
  // zeroed. NULL for a negative index or when memory runs out.
  void **at(int index);
  void **operator[](int index) { return at(index); }

  int capacity() const;

 private:
  ExtArray_imp *imp_;
};

#endif  // ZARIC_PLATFORM_BASE_EXT_ARRAY_H
