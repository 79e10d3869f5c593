// The internal CA's CRL numbers, CRL file names, CRL file reads and writes,
// and the internal-CA password.
#include "pki/crl/ktca_crl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "crypto/digest.h"
#include "crypto/pcode.h"
#include "pki/crl/crl.h"
#include "pki/names/dn.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/mt.h"
#include "platform/base/owners.h"
#include "platform/files/kt_file.h"
#include "platform/files/registry.h"

namespace {

constexpr char kCrlPrefix[] = "ICA_CRL";
constexpr size_t kCrlPrefixLen = sizeof(kCrlPrefix) - 1;
// A CRL number has one to five digits.
constexpr size_t kMaxNumberDigits = 5;
// The common name of a CRL's DN is read into this many bytes.
constexpr int kCnSize = 20;
constexpr int kMd5Id = 1;
constexpr int kSha1Id = 2;
constexpr int kSha1Len = 20;
constexpr size_t kPasswordLen = 8;

// The registry values of the password derivation, in the key that also holds
// "FIPS_140". Every program of the machine reads the same two values, so all
// derive the same password for a DN.
constexpr char kVixKey[] = "SOFTWARE\\Quorvex\\VIX";
constexpr char kSuffixValue[] = "ktca_pw_suffix";
constexpr char kKeyValue[] = "ktca_pw_key";
constexpr size_t kSuffixLen = 9;
// The defaults, used while a value is not written. They are no secret: the
// password only has to be the same in every program. A site that wants its
// own writes both values (mode 0600) before any key material is made.
constexpr char kDefaultSuffix[kSuffixLen + 1] = "#ICA-pw.9";
constexpr char kDefaultKey[PCODE_KEY_LEN + 1] = "Qv7!kA";

std::once_flag g_crl_mutex_once;
QVX_mutex *g_crl_mutex = nullptr;

// The mutex is made once; it is never destroyed, since a thread may still
// hold it while the process ends, and the lock file's descriptor closes with
// the process anyway.
QVX_mutex *CrlMutex() {
  std::call_once(g_crl_mutex_once, [] { g_crl_mutex = MtMutexCreate("ktca_crl_mutex"); });
  return g_crl_mutex;
}

// CrlFileLock holds "ktca_crl_mutex" for its life; held() is false after a
// debug line when the mutex cannot be made or taken.
class CrlFileLock {
 public:
  explicit CrlFileLock(const char *fn) : mutex_(CrlMutex()) {
    if (mutex_ == nullptr) {
      HERROR_DEBUG(0, "%s: failed to create mutex", fn);
      return;
    }
    if (MtMutexLock(mutex_) != 0) {
      HERROR_DEBUG(0, "%s: failed to lock mutex", fn);
      mutex_ = nullptr;
    }
  }
  ~CrlFileLock() {
    if (mutex_ != nullptr) {
      MtMutexUnLock(mutex_);
    }
  }
  CrlFileLock(const CrlFileLock &) = delete;
  CrlFileLock &operator=(const CrlFileLock &) = delete;
  bool held() const { return mutex_ != nullptr; }

 private:
  QVX_mutex *mutex_;
};

// FdCloser closes a descriptor on every path out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  FdCloser(const FdCloser &) = delete;
  FdCloser &operator=(const FdCloser &) = delete;
  int get() const { return fd_; }
  // Close closes now and reports whether close succeeded.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// ParseNumber turns the digits after "ICA_CRL" into a CRL number: "0" is 0,
// anything else must be digits of a positive value. Only digits count, so
// "1a" or " 1" is no number.
bool ParseNumber(std::string_view digits, int *number) {
  if (digits.empty() || digits.size() > kMaxNumberDigits || !AllDigits(digits)) {
    return false;
  }
  if (digits == "0") {
    *number = 0;
    return true;
  }
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
  }
  if (value <= 0) {
    return false;
  }
  *number = value;
  return true;
}

// CrlNumberOf reads the CRL number of |name|, which is already known to be
// longer than "ICA_CRL" (URI) or at least as long (DN). |shown| is the text
// the messages quote. 0 with the number, or -1 after a debug line.
int CrlNumberOf(const char *fn, std::string_view name, const char *shown, int *number) {
  std::string_view digits = name.substr(kCrlPrefixLen);
  if (digits.size() > kMaxNumberDigits) {
    HERROR_DEBUG(0, "%s: number space is too large in \"%s\"", fn, shown);
    return -1;
  }
  if (name.substr(0, kCrlPrefixLen) != kCrlPrefix) {
    HERROR_DEBUG(0, "%s: illegal string \"%s\"", fn, shown);
    return -1;
  }
  if (!ParseNumber(digits, number)) {
    HERROR_DEBUG(0, "%s: illegal crl_number in \"%s\"", fn, shown);
    return -1;
  }
  return 0;
}

// AppendNamePart appends |value| with every character other than a letter,
// digit, '_' or '-' made '_', then '_': the value becomes one safe part of a
// file name.
void AppendNamePart(std::string *name, const char *value) {
  for (const char *p = value; *p != '\0'; ++p) {
    const char c = *p;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    name->push_back(keep ? c : '_');
  }
  name->push_back('_');
}

// RegistryText reads the text value |name| of exactly |len| characters into
// |out| (len + 1 bytes). A missing key or value gives |fallback|. False after
// a debug line when the value exists but cannot be read or has another
// length or type: another password than the one the value asks for would
// lock the internal CA's key material away.
bool RegistryText(const char *name, const char *fallback, size_t len, char *out) {
  zaric::RegKeyHolder key;
  int rc = kt_reg_open_key(kVixKey, 0, &key.key);
  if (rc == KT_REG_OK) {
    int type = KT_REG_NONE;
    size_t size = len + 1;
    rc = kt_reg_query_value(key.key, name, &type, out, &size);
    if (rc == KT_REG_OK) {
      if (type != KT_REG_SZ || size != len + 1 || strlen(out) != len) {
        kt_bzero(out, len + 1);
        HERROR_DEBUG(0, "get_my_ktca_password: registry value %s must be text of %zu characters",
                     name, len);
        return false;
      }
      return true;
    }
  }
  if (rc != KT_REG_NOT_FOUND) {
    HERROR_DEBUG(0, "get_my_ktca_password: failed to read registry value %s", name);
    return false;
  }
  memcpy(out, fallback, len + 1);
  return true;
}

// WipedText: a std::string that is wiped before it goes.
struct WipedText {
  std::string text;
  ~WipedText() { kt_bzero(text.data(), text.size()); }
};

}  // namespace

int ktca_URI_to_crl_number(const char *uri, int *number) noexcept {
  static const char kFn[] = "ktca_URI_to_crl_number";
  if (uri == nullptr || number == nullptr) {
    return -1;
  }
  const char *dot = strrchr(uri, '.');
  if (dot == nullptr) {
    HERROR_DEBUG(0, "%s: no dot at \"%s\"", kFn, uri);
    return -1;
  }
  const char *slash = strrchr(uri, '/');
  if (slash == nullptr) {
    HERROR_DEBUG(0, "%s: no slash in \"%s\"", kFn, uri);
    return -1;
  }
  if (slash > dot) {
    HERROR_DEBUG(0, "%s: slash must be before dot in \"%s\"", kFn, uri);
    return -1;
  }
  std::string_view segment(slash + 1, static_cast<size_t>(dot - slash - 1));
  if (segment.size() <= kCrlPrefixLen) {
    HERROR_DEBUG(0, "%s: \"%s\" lacks \"%s\" or number", kFn, uri, kCrlPrefix);
    return -1;
  }
  return CrlNumberOf(kFn, segment, uri, number);
}

int ktca_DN_to_crl_number(const char *dn, int *number) noexcept {
  static const char kFn[] = "ktca_DN_to_crl_number";
  if (dn == nullptr) {
    HERROR_DEBUG(0, "%s: No DN provided", kFn);
    return -1;
  }
  if (number == nullptr) {
    return -1;
  }
  char cn[kCnSize + 1] = {};
  if (ktDN_CN_from_string(dn, cn, kCnSize) != 0) {
    HERROR_DEBUG(0, "%s: Couldn't get CRL file name from %s", kFn, dn);
    return -1;
  }
  std::string_view name(cn);
  if (name.size() < kCrlPrefixLen) {
    HERROR_DEBUG(0, "%s: CRL filename lacks number", kFn);
    return -1;
  }
  return CrlNumberOf(kFn, name, cn, number);
}

int ktca_internal_crl_path(qvString *out) noexcept {
  if (out == nullptr) {
    return -1;
  }
  const char *path = ktfilepath("conf", "ICA.crl");
  if (path == nullptr) {
    return -1;
  }
  out->Set(path);
  return out->c_str() != nullptr ? 0 : -1;
}

char *ktca_create_file_name(const char *dir, const ktDN *ca_dn) noexcept {
  if (dir == nullptr || ca_dn == nullptr) {
    HERROR_DEBUG(0, "ktca_create_file_name: no path or dn");
    return nullptr;
  }
  try {
    // "." and ".." become absolute with a '/' appended; any other relative
    // directory would be taken below the product directory, which a CA's
    // CRL directory never is.
    std::string path = dir;
    if (kt_is_abs_path(path.c_str()) == 0) {
      path += '/';
      if (kt_is_abs_path(path.c_str()) == 0) {
        HERROR_DEBUG(0, "ktca_create_file_name: illegal path");
        return nullptr;
      }
    }
    const char *text = ca_dn->GetString();
    if (text == nullptr) {
      HERROR_DEBUG(0, "ktca_create_file_name: no dn name");
      return nullptr;
    }
    uint8_t digest[16];
    if (qv_md_hashbuf(text, strlen(text), digest, sizeof(digest), kMd5Id) != 16) {
      HERROR_DEBUG(0, "ktca_create_file_name: failed to create hash");
      return nullptr;
    }
    std::string name = "ICA_";
    // GetOU and GetO fill at most the buffer; a longer value counts as
    // absent, as a value that cannot be shown does.
    char value[256];
    if (ca_dn->GetOU(value, sizeof(value)) == 0) {
      AppendNamePart(&name, value);
    } else {
      HERROR_DEBUG(0, "ktca_create_file_name: dn without organizationUnitName");
    }
    if (ca_dn->GetO(value, sizeof(value)) == 0) {
      AppendNamePart(&name, value);
    } else {
      HERROR_DEBUG(0, "ktca_create_file_name: dn without organizationName");
    }
    char hex[7];
    snprintf(hex, sizeof(hex), "%02x%02x%02x", digest[0], digest[1], digest[2]);
    name += hex;
    name += ".crl";
    if (path.back() != '/') {
      path += '/';
    }
    path += name;
    if (path.size() >= KT_PATH_SIZE) {
      HERROR_DEBUG(0, "ktca_create_file_name: illegal path");
      return nullptr;
    }
    return strdup(path.c_str());
  } catch (...) {
    return nullptr;
  }
}

int ktca_read_crl_file(ktCRL **out, const char *path) noexcept {
  static const char kFn[] = "ktca_read_crl_file";
  if (out == nullptr || path == nullptr) {
    HERROR_DEBUG(0, "%s: no crl or file name", kFn);
    return -1;
  }
  qvBinBuf bytes;
  {
    CrlFileLock lock(kFn);
    if (!lock.held()) {
      return -1;
    }
    // O_NONBLOCK: a FIFO under the file's name cannot hold the machine-wide
    // lock by blocking the open.
    FdCloser fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
      HERROR_DEBUG(errno, "%s: failed to open file", kFn);
      return -1;
    }
    // The size comes from the open file, so a rename over the name between
    // two calls cannot pair one file's size with another's bytes.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || st.st_size <= 0 || st.st_size > INT_MAX) {
      HERROR_DEBUG(0, "%s: failed to rewind file", kFn);
      return -1;
    }
    const int size = static_cast<int>(st.st_size);
    bytes.Resize(size);
    if (bytes.Length() != size) {
      HERROR_DEBUG(0, "%s: failed to read file", kFn);
      return -1;
    }
    int got = 0;
    while (got < size) {
      ssize_t n = read(fd.get(), bytes.Data() + got, static_cast<size_t>(size - got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      got += static_cast<int>(n);
    }
    if (got != size) {
      HERROR_DEBUG(0, "%s: failed to read file", kFn);
      return -1;
    }
  }
  auto *crl = new (std::nothrow) ktCRL(bytes.Data(), bytes.Length());
  if (crl == nullptr || crl->IsOK() == 0) {
    HERROR_DEBUG(0, "%s: failed to create crl", kFn);
    ktFreePKobj(crl);
    return -1;
  }
  *out = crl;
  return 0;
}

int ktca_read_crl(ktCRL **out, const char *dir, const ktDN *ca_dn) noexcept {
  if (out == nullptr || dir == nullptr || ca_dn == nullptr) {
    HERROR_DEBUG(0, "ktca_read_crl_file: no crl, path or ca_dn");
    return -1;
  }
  zaric::UniqueFree<char> path(ktca_create_file_name(dir, ca_dn));
  if (path == nullptr) {
    HERROR_DEBUG(0, "ktca_read_crl: no filename");
    return -1;
  }
  return ktca_read_crl_file(out, path.get());
}

int ktca_write_crl_file(const ktCRL *crl, const char *path) noexcept {
  static const char kFn[] = "ktca_write_crl_file";
  if (crl == nullptr || path == nullptr) {
    HERROR_DEBUG(0, "%s: no crl or file name", kFn);
    return -1;
  }
  CrlFileLock lock(kFn);
  if (!lock.held()) {
    return -1;
  }
  const uint8_t *der = crl->BufData();
  const int der_len = crl->BufLen();
  if (der == nullptr || der_len <= 0) {
    HERROR_DEBUG(0, "%s: no crl buf", kFn);
    return -1;
  }
  // Rewriting the file in place would lose the previous CRL to a failed or
  // interrupted write, and a reader of another process could see a torn
  // one. The new CRL goes to a file beside the target, which replaces the
  // target in one rename once it is whole on disk.
  std::string tmp;
  try {
    tmp = std::string(path) + ".XXXXXX";
  } catch (...) {
    return -1;
  }
  FdCloser fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    HERROR_DEBUG(errno, "%s: failed to open file", kFn);
    return -1;
  }
  // A CRL is public: readable by all, as the file was when written in place.
  bool ok = fchmod(fd.get(), 0644) == 0;
  if (!ok) {
    HERROR_DEBUG(errno, "%s: failed to open file", kFn);
  } else if (!zaric::write_all(fd.get(), der, static_cast<size_t>(der_len)) ||
             fsync(fd.get()) != 0) {
    HERROR_DEBUG(errno, "%s: writing file failed", kFn);
    ok = false;
  }
  if (!fd.Close() && ok) {
    HERROR_DEBUG(errno, "%s: writing file failed", kFn);
    ok = false;
  }
  if (ok && rename(tmp.c_str(), path) != 0) {
    HERROR_DEBUG(errno, "%s: failed to rename file", kFn);
    ok = false;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int ktca_write_crl(const ktCRL *crl, const char *dir) noexcept {
  if (crl == nullptr || dir == nullptr) {
    HERROR_DEBUG(0, "ktca_write_crl: no crl or path");
    return -1;
  }
  // A CRL that did not decode has no issuer, so no file name either.
  zaric::UniqueFree<char> path(ktca_create_file_name(dir, crl->Issuer()));
  if (path == nullptr) {
    HERROR_DEBUG(0, "ktca_write_crl: no filename");
    return -1;
  }
  return ktca_write_crl_file(crl, path.get());
}

int get_my_ktca_password(const qvString &dn, qvString *out) noexcept {
  static const char kFn[] = "get_my_ktca_password";
  if (out == nullptr) {
    return -1;
  }
  if (dn.c_str() == nullptr || dn.Length() == 0) {
    HERROR_DEBUG(0, "%s: error: name is empty", kFn);
    return -1;
  }
  ktDN parsed(dn.c_str());
  const char *text = parsed.GetString();
  if (text == nullptr || *text == '\0') {
    HERROR_DEBUG(0, "%s: error in name", kFn);
    return -1;
  }
  char suffix[kSuffixLen + 1] = {};
  unsigned char key[PCODE_KEY_LEN + 1] = {};
  uint8_t digest[kSha1Len] = {};
  char hex[2 * kSha1Len + 1] = {};
  int rc = -1;
  try {
    WipedText input;
    if (RegistryText(kSuffixValue, kDefaultSuffix, kSuffixLen, suffix) &&
        RegistryText(kKeyValue, kDefaultKey, PCODE_KEY_LEN, reinterpret_cast<char *>(key))) {
      input.text.reserve(strlen(text) + kSuffixLen);
      input.text.append(text);
      input.text.append(suffix, kSuffixLen);
      if (qv_md_hashbuf(input.text.data(), input.text.size(), digest, sizeof(digest), kSha1Id) !=
          kSha1Len) {
        HERROR_DEBUG(0, "%s: error digesting", kFn);
      } else {
        pcode_transform(key, digest, sizeof(digest), 1);
        for (int i = 0; i < kSha1Len; ++i) {
          snprintf(hex + 2 * i, 3, "%02X", digest[i]);
        }
        out->Set(hex, static_cast<int>(kPasswordLen));
        rc = out->Length() == static_cast<int>(kPasswordLen) ? 0 : -1;
      }
    }
  } catch (...) {
    HERROR_DEBUG(0, "%s: failed to allocate memory", kFn);
  }
  kt_bzero(suffix, sizeof(suffix));
  kt_bzero(key, sizeof(key));
  kt_bzero(digest, sizeof(digest));
  kt_bzero(hex, sizeof(hex));
  return rc;
}
