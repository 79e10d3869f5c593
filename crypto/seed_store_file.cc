// File mode of the seed store: the set file "zar_prng" in the SDK directory.
//
//   (:initialized 1 :entropy 5f3a...c1 :entropy_time 0x6553F100)
//
// "initialized" is a decimal integer, "entropy" the stored seed as two hex
// digits per byte, last byte first, and "entropy_time" the time of the last
// stored collection as "0x" and hex digits. Older writers wrote the time as
// "0x0x" and hex digits; both forms are read.
//
// The file holds secret material: it is written with mode 0600, always as a
// new file renamed over the old one, so that a reader, another process or a
// crash sees the old file or the new one, never a part of either.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crypto/ktrand.h"
#include "crypto/seed_store_internal.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/owners.h"
#include "platform/files/kt_file.h"
#include "platform/set/ktset.h"

namespace {

constexpr char kInitialized[] = "initialized";
constexpr char kEntropy[] = "entropy";
constexpr char kEntropyTime[] = "entropy_time";

// The seed file path, set once by qvprng_zaric_initialize. Kept for the
// life of the process: threads may draw while static destructors run.
std::mutex &PathMutex() {
  static auto *mutex = new std::mutex;
  return *mutex;
}
std::string &PathStorage() {
  static auto *path = new std::string;
  return *path;
}
std::atomic<bool> g_file_mode{false};

// Owns a node that was never stored in a parent.
using SetPtr = zaric::UniqueWith<KtSet, ktobj_free>;

enum class ReadStatus { kOk, kNoFile, kUnreadable, kUnparsable };

// ReadSetFile reads the node of the seed file. Anything but a regular
// file is unreadable: a FIFO or a device in its place would block or feed
// the reader without end while it holds the seed mutex, which every process
// of the machine waits for.
ReadStatus ReadSetFile(const std::string &path, SetPtr *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return errno == ENOENT ? ReadStatus::kNoFile : ReadStatus::kUnreadable;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ReadStatus::kUnreadable;
  }
  FILE *file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return ReadStatus::kUnreadable;
  }
  // The reader's messages name the seed file; the name is cleared again so
  // that the thread's next read of another file does not carry it.
  ktset_set_filename(path.c_str());
  KtSet *node = ktset_read_file(file);
  ktset_set_filename(nullptr);
  fclose(file);
  if (node == nullptr) {
    return ReadStatus::kUnparsable;
  }
  out->reset(node);
  return ReadStatus::kOk;
}

bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

enum class WriteStatus { kOk, kCannotCreate, kWriteFailed };

// WriteSetFile replaces the file at |path| with the text of |node|: a new
// file of mode 0600 beside it, written, synced and renamed over it.
WriteStatus WriteSetFile(const std::string &path, KtSet *node) {
  const char *text = ktset_to_string(nullptr, 0, node);
  if (text == nullptr) {
    return WriteStatus::kWriteFailed;
  }
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return WriteStatus::kCannotCreate;
  }
  bool ok = fchmod(fd, 0600) == 0 && zaric::write_all(fd, text, strlen(text)) &&
            zaric::write_all(fd, "\n", 1) && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    // The failing call's errno is restored after the unlink, for the
    // caller's message.
    unlink(temp.c_str());
    errno = saved;
    return WriteStatus::kWriteFailed;
  }
  return WriteStatus::kOk;
}

// ParseTime reads "0x" and hex digits, or the "0x0x" form of older writers.
// False for anything else.
bool ParseTime(std::string_view text, time_t *out) {
  for (int prefixes = 0;
       prefixes < 2 && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
       ++prefixes) {
    text.remove_prefix(2);
  }
  // More than 16 digits would shift the first ones out of 64 bits.
  if (text.empty() || text.size() > 16) {
    return false;
  }
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  *out = static_cast<time_t>(value);
  return true;
}

// UpdateFile reads the seed file, lets |change| alter the node and writes
// it back; the messages name |fn|, |open_message| the one for a file that
// cannot be opened. The file is created first when it is missing and
// |create| is set. 1, or 0 after a message.
template <typename Change>
int UpdateFile(const char *fn, const char *open_message, bool create, Change change) {
  std::string path;
  if (!zaric::seed_file_path(&path)) {
    HERROR_DEBUG(0, "%s: there is no zaric file", fn);
    return 0;
  }
  if (create && !FileExists(path) && file_open_and_init(path.c_str()) == 0) {
    HERROR_DEBUG(-1, "%s: Failed to create file", fn);
    return 0;
  }
  SetPtr node;
  switch (ReadSetFile(path, &node)) {
    case ReadStatus::kOk:
      break;
    case ReadStatus::kNoFile:
    case ReadStatus::kUnreadable:
      HERROR_DEBUG(-1, open_message, fn);
      return 0;
    case ReadStatus::kUnparsable:
      HERROR_DEBUG(0, "%s: could not get set out of file", fn);
      return 0;
  }
  change(node.get());
  switch (WriteSetFile(path, node.get())) {
    case WriteStatus::kOk:
      return 1;
    case WriteStatus::kCannotCreate:
      // The double blank is part of the message's text, kept byte for byte.
      HERROR_DEBUG(-1, "%s:  reopen of file failed", fn);
      return 0;
    case WriteStatus::kWriteFailed:
      HERROR_DEBUG(-1, "%s: failed to write to file", fn);
      return 0;
  }
  return 0;
}

// ReadNode reads the seed file's node for the readers; the messages name
// |fn|. False after a message.
bool ReadNode(const char *fn, SetPtr *node) {
  std::string path;
  if (!zaric::seed_file_path(&path)) {
    HERROR_DEBUG(0, "%s: no file", fn);
    return false;
  }
  switch (ReadSetFile(path, node)) {
    case ReadStatus::kOk:
      return true;
    case ReadStatus::kNoFile:
    case ReadStatus::kUnreadable:
      HERROR_DEBUG(0, "%s: no file", fn);
      return false;
    case ReadStatus::kUnparsable:
      HERROR_DEBUG(0, "%s: could not get set out of file", fn);
      return false;
  }
  return false;
}

}  // namespace

namespace zaric {

bool seed_file_path(std::string *out) {
  if (!g_file_mode.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard<std::mutex> guard(PathMutex());
  if (PathStorage().empty()) {
    return false;
  }
  *out = PathStorage();
  return true;
}

void seed_set_file_path(const char *path) {
  std::lock_guard<std::mutex> guard(PathMutex());
  PathStorage() = path != nullptr ? path : "";
  g_file_mode.store(path != nullptr, std::memory_order_release);
}

}  // namespace zaric

int ktrand_file_mode() noexcept {
  return g_file_mode.load(std::memory_order_acquire) ? 1 : 0;
}

int file_open_and_init(const char *path) noexcept {
  static const char kFn[] = "file_open_and_init";
  if (path == nullptr) {
    HERROR_DEBUG(0, "%s: bad input", kFn);
    return 0;
  }
  SetPtr node(ktobj_new(nullptr));
  if (node == nullptr) {
    HERROR_DEBUG(0, "%s: could not create new object", kFn);
    return 0;
  }
  ktobj_put_int(node.get(), kInitialized, 0);
  switch (WriteSetFile(path, node.get())) {
    case WriteStatus::kOk:
      return 1;
    case WriteStatus::kCannotCreate:
      HERROR_DEBUG(-1, "%s: failed to create file", kFn);
      return 0;
    case WriteStatus::kWriteFailed:
      // Nothing was created: the new file replaces the path only once it is
      // whole.
      HERROR_DEBUG(-1, "%s: failed writing to file", kFn);
      return 0;
  }
  return 0;
}

int ktprng_zaric_read_seed(unsigned char *out, int size) noexcept {
  static const char kFn[] = "ktprng_zaric_read_seed";
  SetPtr node;
  if (!ReadNode(kFn, &node)) {
    return -1;
  }
  int got = ktobj_get_buf(node.get(), kEntropy, out, std::min(size, zaric::kSeedMax));
  if (got < 0) {
    HERROR_DEBUG(0, "%s: file exists but seed not initialized", kFn);
    return -2;
  }
  return got;
}

int ktprng_zaric_write_seed(const unsigned char *material, int count) noexcept {
  int ok = UpdateFile("ktprng_zaric_write_seed", "%s: failed to open file", true, [&](KtSet *node) {
    ktobj_put_buf(node, kEntropy, material, count);
    ktobj_put_int(node, kInitialized, 1);
  });
  return ok != 0 ? count : -1;
}

int ktprng_set_entropy_collection_time_zaric() noexcept {
  static const char kFn[] = "ktprng_set_entropy_collection_time_zaric";
  time_t now = zaric::ktrand_now();
  if (HERROR_DEBUG_ON()) {
    const char *text = kt_ctime(&now);
    herror_func(0, 0, "%s: entering time is %s (%ld)", kFn, text != nullptr ? text : "",
                static_cast<long>(now));
  }
  std::string path;
  if (!zaric::seed_file_path(&path)) {
    return 0;
  }
  if (!FileExists(path)) {
    HERROR_DEBUG(0, "%s: File does not exist", kFn);
    return 0;
  }
  return UpdateFile(kFn, "%s: file does not exist", false, [&](KtSet *node) {
    // The pointer form the file has always used: "0x" and at least eight
    // upper-case hex digits, which every reader of the file parses.
    char text[32];
    snprintf(text, sizeof(text), "0x%08llX", static_cast<unsigned long long>(now));
    ktobj_put(node, kEntropyTime, text);
  });
}

time_t ktprng_get_entropy_collection_time_zaric() noexcept {
  static const char kFn[] = "ktprng_get_entropy_collection_time_zaric";
  SetPtr node;
  if (!ReadNode(kFn, &node)) {
    return 0;
  }
  time_t value = 0;
  if (!ParseTime(ktobj_get(node.get(), kEntropyTime), &value)) {
    value = 0;
  }
  HERROR_DEBUG(0, "%s: value read is %ld", kFn, static_cast<long>(value));
  // A time in the future (a clock set back) reads as none: kept, it would
  // put off the hourly collection until the clock caught up.
  if (value > zaric::ktrand_now()) {
    return 0;
  }
  return value;
}

// The misspelt name is the SDK's own, and the messages carry it as it is.
int zaric_file_is_intialized() noexcept {
  static const char kFn[] = "zaric_file_is_intialized";
  SetPtr node;
  if (!ReadNode(kFn, &node)) {
    return 0;
  }
  int value = 0;
  if (ktobj_get_int(node.get(), kInitialized, &value) == 0) {
    HERROR_DEBUG(0, "%s: failed to get value of 'initialized'", kFn);
    return 0;
  }
  if (value != 0) {
    HERROR_DEBUG(0, "%s: seed is initialized", kFn);
    return 1;
  }
  HERROR_DEBUG(0, "%s: seed is not initialized", kFn);
  return 0;
}

int zaric_file_set_initialized() noexcept {
  static const char kFn[] = "zaric_file_set_initialized";
  std::string path;
  if (!zaric::seed_file_path(&path)) {
    HERROR_DEBUG(0, "%s: there is no zaric file", kFn);
    return 0;
  }
  if (!FileExists(path)) {
    HERROR_DEBUG(0, "%s: File does not exist.", kFn);
    return 1;
  }
  return UpdateFile(kFn, "%s: failed to open file", false,
                    [](KtSet *node) { ktobj_put_int(node, kInitialized, 1); });
}
