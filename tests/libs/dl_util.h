// Loading a shared library of the build in a test.
#ifndef ZARIC_TESTS_LIBS_DL_UTIL_H
#define ZARIC_TESTS_LIBS_DL_UTIL_H

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

namespace libs_test {

// Library holds a dlopen handle (RTLD_NOW: a missing import fails the load,
// not a later call) and closes it when it goes.
class Library {
 public:
  explicit Library(const char *path) : handle_(dlopen(path, RTLD_NOW)) {
    const char *why = handle_ ? "" : dlerror();
    EXPECT_NE(handle_, nullptr) << path << ": " << why;
  }
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  void *handle() const { return handle_; }

  // Sym returns the export |name| as a |T| (a function or variable pointer
  // type), failing the test when it is missing.
  template <typename T>
  T Sym(const char *name) const {
    void *p = handle_ ? dlsym(handle_, name) : nullptr;
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<T>(p);
  }

 private:
  void *handle_;
};

}  // namespace libs_test

#endif  // ZARIC_TESTS_LIBS_DL_UTIL_H
