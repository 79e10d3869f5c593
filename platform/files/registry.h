// The registry store: the machine-wide key/value tree under which the product
// and the random generator keep their settings and state.
//
// The store is a directory tree rooted at $ZARIC_REGISTRY_DIR (default
// /var/lib/zaric/registry). A key path "SOFTWARE\Quorvex\KT1" is the directory
// SOFTWARE/Quorvex/KT1 under the root; a value is one file in its key's
// directory whose suffix keeps its type: NAME.sz holds the text, NAME.dword a
// decimal number, NAME.bin raw bytes. Writes go to a temporary file in the
// same directory that is renamed over the value, so a reader never sees a torn
// or empty value, whatever other writers do.
//
// Key and value name components must not be empty, "." or "..", nor hold '/'
// or NUL: such names would leave the store.
#ifndef ZARIC_PLATFORM_FILES_REGISTRY_H
#define ZARIC_PLATFORM_FILES_REGISTRY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Value types, numbered as the registry values they stand for.
enum : int {
  KT_REG_NONE = 0,
  KT_REG_SZ = 1,
  KT_REG_BINARY = 3,
  KT_REG_DWORD = 4,
};

// Results of the store's operations.
enum : int {
  KT_REG_OK = 0,
  KT_REG_NOT_FOUND = 2,      // no such key or value
  KT_REG_ACCESS_DENIED = 5,  // the key exists but cannot be opened
  KT_REG_INVALID = 87,       // a bad name, type or argument
  KT_REG_MORE_DATA = 234,    // the buffer is too small; the size says what is needed
  KT_REG_IO_ERROR = 1117,    // a read, write or rename failed
};

// An open key: the directory of a key path.
struct KtRegKey;

// kt_reg_root returns the store's root directory ($ZARIC_REGISTRY_DIR or the
// default). The text is valid until the environment variable changes.
const char *kt_reg_root();

// kt_reg_open_key opens the key |path| ('\'-separated, relative to the root;
// "" is the root itself), or creates it with its parents when |create| is set.
// KT_REG_OK with |*out| set, KT_REG_NOT_FOUND, KT_REG_ACCESS_DENIED or
// KT_REG_INVALID. The caller closes |*out| with kt_reg_close.
int kt_reg_open_key(const char *path, int create, KtRegKey **out);

// kt_reg_open_subkey opens (or creates) |name| below |parent|, which may be a
// '\'-separated path too.
int kt_reg_open_subkey(KtRegKey *parent, const char *name, int create, KtRegKey **out);

// kt_reg_query_value reads the value |name| of |key|. |*type| receives its
// type. With |data| NULL only the size is reported. Otherwise |*size| is the
// buffer's size on entry and the value's size on return: a text comes back
// with its terminating NUL (counted in the size), a DWORD as 4 bytes in host
// order. KT_REG_MORE_DATA when the buffer is too small (nothing is copied).
int kt_reg_query_value(KtRegKey *key, const char *name, int *type, void *data, size_t *size);

// kt_reg_set_value writes the value |name| of |key| atomically: a text of
// |size| bytes (a trailing NUL is not stored), a DWORD of 4 bytes, or raw
// bytes. A value of the same name and another type is removed. |mode| is the
// file mode: 0644 for ordinary values, 0600 for values that must stay private.
int kt_reg_set_value(KtRegKey *key, const char *name, int type, const void *data, size_t size,
                     mode_t mode);

// kt_reg_delete_value removes the value |name| (of any type) from |key|.
// KT_REG_OK, or KT_REG_NOT_FOUND when there was none.
int kt_reg_delete_value(KtRegKey *key, const char *name);

// kt_reg_flush makes the key's values durable (fsync).
int kt_reg_flush(KtRegKey *key);

// kt_reg_close closes |key|; NULL is fine.
void kt_reg_close(KtRegKey *key);

// kt_reg_key_path returns the directory of an open key (for messages).
const char *kt_reg_key_path(const KtRegKey *key);

namespace zaric {

// RegKeyHolder closes the key it holds on every path out. kt_reg_open_key
// fills it through &holder.key.
struct RegKeyHolder {
  KtRegKey *key = nullptr;
  RegKeyHolder() = default;
  RegKeyHolder(const RegKeyHolder &) = delete;
  RegKeyHolder &operator=(const RegKeyHolder &) = delete;
  ~RegKeyHolder() { kt_reg_close(key); }
};

}  // namespace zaric

#endif  // ZARIC_PLATFORM_FILES_REGISTRY_H
