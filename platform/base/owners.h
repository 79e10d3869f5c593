// Owners of what C functions hand out: a heap block given back with free(),
// a stream closed with fclose(), and any pointer that has a destroy function
// of its own. Each is a std::unique_ptr, so an error path lets go of
// everything it holds without a goto ladder, and .release() hands the object
// on once the call that takes it has succeeded.
#ifndef ZARIC_PLATFORM_BASE_OWNERS_H
#define ZARIC_PLATFORM_BASE_OWNERS_H

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zaric {

// DestroyWith is the deleter that calls |Destroy| on what it is given.
// std::unique_ptr never calls it with NULL.
template <auto Destroy>
struct DestroyWith {
  template <typename T>
  void operator()(T *p) const noexcept {
    Destroy(p);
  }
};

// UniqueWith owns a T that |Destroy| frees, as in
// zaric::UniqueWith<HashTable, hash_destroy>.
template <typename T, auto Destroy>
using UniqueWith = std::unique_ptr<T, DestroyWith<Destroy>>;

// FreeDeleter gives a block from malloc, calloc, realloc or strdup back.
struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};

// UniqueFree owns a T in a block that free() gives back.
template <typename T>
using UniqueFree = std::unique_ptr<T, FreeDeleter>;

// FileCloser closes a stream without looking at the result: a writer that
// must know whether its data reached the file calls fclose itself on what
// release() returns.
struct FileCloser {
  void operator()(FILE *f) const noexcept { std::fclose(f); }
};

// UniqueFile owns a stream from fopen, fdopen or tmpfile.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace zaric

#endif  // ZARIC_PLATFORM_BASE_OWNERS_H
