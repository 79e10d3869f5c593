// Entropy collection: the operating system's generator for a thread's
// generator, and the full poll of the system's sources for the stored seed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "crypto/ktrand.h"
#include "crypto/ktrand_internal.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/keyed_hash.h"
#include "platform/base/kt_util.h"

namespace {

constexpr int kPollBufferSize = 1024;
constexpr int kOsSampleSize = 512;
constexpr uint32_t kOsEstimatePerByte = 500;
// At most this many heap mappings count, as the first 50 entries of a heap.
constexpr int kHeapEntries = 50;
// Caps on what one source file may contribute; the kernel's tables are far
// smaller, and a cap keeps a strange /proc from stalling the poll.
constexpr size_t kStatFileCap = 4096;
constexpr size_t kTableFileCap = 65536;
constexpr size_t kMapsFileCap = 1 << 20;

std::atomic<bool (*)(uint8_t *, size_t)> g_os_random{nullptr};

// A source that fails once stays off for the rest of the process.
std::atomic<bool> g_tsc_on{true};
std::atomic<bool> g_monotonic_on{true};

bool OsRandom(uint8_t *out, size_t len) {
  bool (*fill)(uint8_t *, size_t) = g_os_random.load(std::memory_order_acquire);
  return fill != nullptr ? fill(out, len) : zaric::kernel_random(out, len);
}

// The lines keep the layout of the source description the debug output has
// always shown (name, implementation, version); the kernel has no provider
// version, so its release stands in.
void DescribeOsSource() {
  if (!HERROR_DEBUG_ON()) {
    return;
  }
  herror_func(0, 0, "Kernel random source:");
  herror_func(0, 0, "=====================");
  herror_func(0, 0, "%s", "");
  herror_func(0, 0, "Name:           %s", "getrandom");
  herror_func(0, 0, "Implementation: %s", "Software");
  struct utsname names;
  unsigned major = 0;
  unsigned minor = 0;
  if (uname(&names) != 0 || sscanf(names.release, "%u.%u", &major, &minor) != 2) {
    return;
  }
  herror_func(0, 0, "Version:        %u.%u", major, minor);
}

// The poll's accumulation buffer and its position, private to one poll.
struct Poll {
  uint8_t buffer[kPollBufferSize] = {};
  int position = 0;

  void add(const void *data, size_t len) {
    ktrand_accumulate(data, static_cast<int>(std::min<size_t>(len, INT_MAX)), buffer,
                      kPollBufferSize, &position);
  }
};

// ReadFile reads at most |cap| bytes of the file at |path|. False when it
// cannot be opened or read.
bool ReadFile(const char *path, size_t cap, std::string *out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  out->clear();
  char chunk[4096];
  bool ok = true;
  while (out->size() < cap) {
    ssize_t n = read(fd, chunk, std::min(sizeof(chunk), cap - out->size()));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ok = false;
      break;
    }
    if (n == 0) {
      break;
    }
    out->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

void AddFile(Poll *poll, const char *path, size_t cap) {
  std::string bytes;
  if (ReadFile(path, cap, &bytes) && !bytes.empty()) {
    poll->add(bytes.data(), bytes.size());
  }
}

bool AllDigits(const char *name) {
  if (*name == '\0') {
    return false;
  }
  for (const char *p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
  }
  return true;
}

// ForEachNumbered calls |fn| with the name of every numbered entry of the
// directory |dir|.
template <typename Fn>
void ForEachNumbered(const std::string &dir, Fn fn) {
  DIR *listing = opendir(dir.c_str());
  if (listing == nullptr) {
    return;
  }
  while (struct dirent *entry = readdir(listing)) {
    if (AllDigits(entry->d_name)) {
      fn(std::string(entry->d_name));
    }
  }
  closedir(listing);
}

// The pathname field of a line of /proc/self/maps: what follows the fifth
// space-separated field, without leading blanks; empty for an anonymous
// mapping.
std::string_view MapsPath(std::string_view line) {
  size_t pos = 0;
  for (int field = 0; field < 5; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string_view::npos) {
      return {};
    }
    while (pos < line.size() && line[pos] == ' ') {
      ++pos;
    }
  }
  return line.substr(pos);
}

// The address-space map stands in for the heaps and the modules: the first
// 50 anonymous mappings (the heap and the stacks among them), then every
// mapping of a file.
void AddMaps(Poll *poll, bool modules) {
  std::string maps;
  if (!ReadFile("/proc/self/maps", kMapsFileCap, &maps)) {
    return;
  }
  zaric::Cursor in(maps.data(), maps.size());
  std::string_view line;
  int heaps = 0;
  while (in.get_line(&line)) {
    std::string_view path = MapsPath(line);
    bool file_backed = !path.empty() && path[0] == '/';
    if (modules && file_backed) {
      poll->add(line.data(), line.size());
    } else if (!modules && !file_backed && heaps < kHeapEntries) {
      poll->add(line.data(), line.size());
      ++heaps;
    }
  }
}

void AddProcesses(Poll *poll) {
  ForEachNumbered("/proc", [&](const std::string &pid) {
    AddFile(poll, ("/proc/" + pid + "/stat").c_str(), kStatFileCap);
  });
}

void AddThreads(Poll *poll) {
  ForEachNumbered("/proc", [&](const std::string &pid) {
    std::string task = "/proc/" + pid + "/task";
    ForEachNumbered(task, [&](const std::string &tid) {
      AddFile(poll, (task + "/" + tid + "/stat").c_str(), kStatFileCap);
    });
  });
}

// The timer source, into a buffer of its own with the poll's position.
int AddTimers(int *position) {
  uint8_t timers[kPollBufferSize] = {};
  if (g_tsc_on.load(std::memory_order_relaxed)) {
    // The low 32 bits only: the high ones change too slowly to add anything.
    uint32_t tsc = static_cast<uint32_t>(__rdtsc());
    ktrand_accumulate(&tsc, sizeof(tsc), timers, kPollBufferSize, position);
  }
  if (g_monotonic_on.load(std::memory_order_relaxed)) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
      uint64_t ns =
          static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
      ktrand_accumulate(&ns, sizeof(ns), timers, kPollBufferSize, position);
    } else {
      g_monotonic_on.store(false, std::memory_order_relaxed);
    }
  }
  if (!g_tsc_on.load(std::memory_order_relaxed) &&
      !g_monotonic_on.load(std::memory_order_relaxed)) {
    struct timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    uint32_t ticks = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                           static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    ktrand_accumulate(&ticks, sizeof(ticks), timers, kPollBufferSize, position);
  }
  int rc = ktrand_write_seed(timers, kPollBufferSize, 0);
  kt_bzero(timers, sizeof(timers));
  return rc;
}

}  // namespace

namespace zaric {

void ktrand_set_os_random(bool (*fill)(uint8_t *out, size_t len)) {
  g_os_random.store(fill, std::memory_order_release);
}

}  // namespace zaric

void ktrand_accumulate(const void *data, int len, unsigned char *buffer, int size,
                       int *position) noexcept {
  if (data == nullptr || len <= 0 || buffer == nullptr || size <= 0 || position == nullptr) {
    return;
  }
  ktrand_stir(buffer, size);
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (int i = 0; i < len; ++i) {
    int pos = *position < 0 ? 0 : *position;
    buffer[pos % size] ^= bytes[i];
    // The position counts the bytes taken, up to INT_MAX.
    *position = pos < INT_MAX ? pos + 1 : pos;
  }
}

int ktrand_add_timers() noexcept {
  int position = 0;
  return AddTimers(&position);
}

int ktrand_capi_random(unsigned char *out, int len) noexcept {
  if (out == nullptr || len <= 0) {
    return 0;
  }
  DescribeOsSource();
  return OsRandom(out, static_cast<size_t>(len)) ? len : 0;
}

int rand_add_Win() noexcept {
  uint8_t sample[kOsSampleSize];
  ktyarrow_ctx *ctx = zaric::ktrand_thread_ctx();
  bool ok = ctx != nullptr && ktrand_capi_random(sample, sizeof(sample)) != 0 &&
            ktyarrow_add_sample(ctx, KTYARROW_SRC_OS, sample, sizeof(sample),
                                kOsSampleSize * kOsEstimatePerByte) == 0;
  kt_bzero(sample, sizeof(sample));
  if (!ok) {
    HERROR_DEBUG(0, "%s: seed is too short.", "rand_add_Win");
    return 0;
  }
  return 1;
}

void rand_collect_entropy(int exit_on_failure) noexcept {
  static const char kFn[] = "rand_collect_entropy";
  int ok = rand_add_Win();
  if (ok == 0 && ktrand_file_mode() != 0) {
    ok = qvprng_RAND_poll();
    HERROR_DEBUG(0, "%s: qvprng_RAND_poll returned %d", kFn, ok);
  }
  if (ok == 0) {
    HERROR_DEBUG(0, "%s: Failed to collect entropy from all sources.", kFn);
    if (exit_on_failure == 1 && ktrand_file_mode() == 0) {
      // Fail closed: a generator set up without fresh entropy or a usable
      // stored seed must not hand out keys. _exit, not exit: the draw may
      // come from any thread, inside OpenSSL, and exit's handlers would tear
      // down what the other threads still use. stdio is flushed first, as
      // _exit drops what is buffered.
      fflush(nullptr);
      _exit(1);
    }
  }
  zaric::KtrandThread *state = zaric::ktrand_thread();
  if (state != nullptr) {
    state->entropy_time_pending = 1;
    state->last_collection = zaric::ktrand_now();
  }
}

int qvprng_RAND_poll() noexcept {
  Poll poll;

  AddFile(&poll, "/proc/net/dev", kTableFileCap);
  AddFile(&poll, "/proc/net/snmp", kTableFileCap);

  // Two draws of the kernel's generator, as the two providers of old.
  bool os_ok = false;
  uint8_t sample[kOsSampleSize];
  for (int i = 0; i < 2; ++i) {
    if (OsRandom(sample, sizeof(sample))) {
      poll.add(sample, sizeof(sample));
      HERROR_DEBUG(0, "randomness from getrandom\n");
      os_ok = true;
    }
  }
  kt_bzero(sample, sizeof(sample));

  AddTimers(&poll.position);

  // Zeroed first: the structure's padding goes into the buffer too.
  struct sysinfo info;
  memset(&info, 0, sizeof(info));
  if (sysinfo(&info) == 0) {
    poll.add(&info, sizeof(info));
  }
  uint32_t pid = static_cast<uint32_t>(getpid());
  poll.add(&pid, sizeof(pid));

  AddMaps(&poll, false);
  AddProcesses(&poll);
  AddThreads(&poll);
  AddMaps(&poll, true);

  // What was gathered is stored even when the kernel's generator failed:
  // the other sources still add to the stored seed. The position counts every
  // byte taken, so a poll that wrapped stores the whole buffer.
  int count = std::min(poll.position, kPollBufferSize);
  ktrand_write_seed(poll.buffer, count, 0);
  kt_bzero(poll.buffer, sizeof(poll.buffer));
  poll.position = 0;

  if (!os_ok) {
    // The text names the provider of old; it is kept byte for byte, as the
    // debug output has always shown it.
    HERROR_DEBUG(0, "Failed to generate CAPI random data.");
    return 0;
  }
  if (ktrand_file_mode() != 0) {
    if (qvprng_zaric_set_initialized() == 0) {
      HERROR_DEBUG(0, "Could not set qvprng zaric file to the initialized state.");
      return 0;
    }
  } else if (ktrand_reg_set_initialized() == 0) {
    HERROR_DEBUG(0, "Could not set qvprng to the initialized state.");
    return 0;
  }
  HERROR_DEBUG(0, "Exiting qvprng_RAND_poll - wrote %d random bytes\n", count);
  return 1;
}
