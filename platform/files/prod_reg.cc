// Reads of the product's registry values.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files/prod_dir.h"
#include "platform/files/registry.h"

namespace {

constexpr const char kKt1Path[] = "SOFTWARE\\Quorvex\\KT1";
// Values read here are directory and version names; a larger one is not a
// product value (the registry's own limit on a value is about 1 MB).
constexpr size_t kMaxRead = 1024 * 1024;

// ReadValue reads a whole value with its type. A text comes back without
// its terminating NUL, a DWORD as its decimal number.
bool ReadValue(KtRegKey *key, const char *name, int *type, std::string *out) {
  size_t size = 0;
  if (kt_reg_query_value(key, name, type, nullptr, &size) != KT_REG_OK || size > kMaxRead) {
    return false;
  }
  // A writer may replace the value between the two reads; one more try
  // covers a value that grew meanwhile.
  for (int attempt = 0; attempt < 2; ++attempt) {
    out->assign(size, '\0');
    int rc = kt_reg_query_value(key, name, type, out->data(), &size);
    if (rc == KT_REG_MORE_DATA && size <= kMaxRead) {
      continue;
    }
    if (rc != KT_REG_OK) {
      return false;
    }
    out->resize(size);
    if (*type == KT_REG_DWORD) {
      uint32_t v = 0;
      if (out->size() != sizeof(v)) {
        return false;
      }
      memcpy(&v, out->data(), sizeof(v));
      *out = std::to_string(v);
    } else if (*type == KT_REG_SZ && !out->empty() && out->back() == '\0') {
      out->pop_back();
    }
    return true;
  }
  return false;
}

bool ReadProduct(const char *key_path, const char *name, int use_version, int *type,
                 std::string *out) {
  zaric::RegKeyHolder k;
  if (name == nullptr ||
      kt_reg_open_product_key(key_path, &k.key, KT_REG_KEY_READ, nullptr, use_version) != 0) {
    return false;
  }
  return ReadValue(k.key, name, type, out);
}

}  // namespace

const char *QVPROD_GetRegKt1Path() {
  return kKt1Path;
}

namespace {

int OpenProductKey(const char *key_path, KtRegKey **out, char *version_name, int use_version) {
  if (version_name != nullptr) {
    version_name[0] = '\0';
  }
  if (key_path == nullptr || out == nullptr) {
    return -1;
  }
  zaric::RegKeyHolder key;
  if (kt_reg_open_key(key_path, 0, &key.key) != KT_REG_OK) {
    return -1;
  }
  if (use_version == 0) {
    *out = key.key;
    key.key = nullptr;
    return 0;
  }
  std::string version;
  const char *forced = getenv("OVER_WRITE_CURRENT_VER");
  if (forced != nullptr) {
    version = forced;
  } else {
    int type = KT_REG_NONE;
    if (!ReadValue(key.key, "CurrentVersion", &type, &version) || type != KT_REG_SZ) {
      return -1;
    }
  }
  if (version.size() >= KT_REG_VERSION_NAME_SIZE) {
    return -1;
  }
  // The store refuses names that would leave the key ("", ".", "..", '/').
  KtRegKey *sub = nullptr;
  int rc = kt_reg_open_subkey(key.key, version.c_str(), 0, &sub);
  if (rc == KT_REG_NOT_FOUND) {
    rc = kt_reg_open_subkey(key.key, version.c_str(), 1, &sub);
  }
  if (rc != KT_REG_OK) {
    return -1;
  }
  if (version_name != nullptr) {
    memcpy(version_name, version.c_str(), version.size() + 1);
  }
  *out = sub;
  return 0;
}

}  // namespace

int kt_reg_open_product_key(const char *key_path, KtRegKey **out, int access, char *version_name,
                            int use_version) {
  (void)access;  // the store's files carry their own rights
  try {
    return OpenProductKey(key_path, out, version_name, use_version);
  } catch (...) {
    return -1;
  }
}

int kt_reg_read_product_value(const char *key_path, const char *name, int *type, void *buffer,
                              size_t *size, int use_version) {
  zaric::RegKeyHolder k;
  if (name == nullptr || size == nullptr ||
      kt_reg_open_product_key(key_path, &k.key, KT_REG_KEY_READ, nullptr, use_version) != 0) {
    return -1;
  }
  return kt_reg_query_value(k.key, name, type, buffer, size) == KT_REG_OK ? 0 : -1;
}

const char *kt_reg_get_product_string(const char *key_path, const char *name, int use_version) {
  static char buffer[4096];
  int type = KT_REG_NONE;
  std::string value;
  // A DWORD comes back as its decimal text: the callers read the result as
  // a text, and a number in place of the pointer would be dereferenced.
  //
  // A value too long for the buffer is refused, not cut: the value read is
  // the product directory, and a cut one would name another directory.
  try {
    if (!ReadProduct(key_path, name, use_version, &type, &value) ||
        value.size() >= sizeof(buffer)) {
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
  memcpy(buffer, value.data(), value.size());
  buffer[value.size()] = '\0';
  return buffer;
}

const char *kt_reg_read(const char *key_path, const char *name) {
  static char buffer[2048];
  int type = KT_REG_NONE;
  std::string value;
  try {
    if (!ReadProduct(key_path, name, 0, &type, &value)) {
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
  size_t n = value.size() < sizeof(buffer) - 1 ? value.size() : sizeof(buffer) - 1;
  memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return buffer;
}
