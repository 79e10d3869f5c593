// Small wrappers: time, pseudo-random numbers, byte fill and copy, and the
// operating-system version class.
#include "platform/base/kt_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The version this system reports: the NT family, 5.2.
constexpr int kVersionCode = 0x4000;

thread_local char t_ctime[64];
thread_local struct tm t_localtime;
thread_local struct tm t_gmtime;

}  // namespace

int kt_gettimeofday(kt_timeval *out) {
  if (out == nullptr) {
    return -1;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Cut to milliseconds: the clock behind this call has always had no finer
  // grain, and callers see tv_usec as a multiple of 1000.
  out->tv_sec = static_cast<long>(ts.tv_sec);
  out->tv_usec = (ts.tv_nsec / 1000000L) * 1000L;
  return 0;
}

void kt_srandom(unsigned int seed) {
  srand(seed);
}

long kt_random32() {
  // rand() gives 31 bits; the callers expect two 15-bit draws, the first in
  // the high half.
  long high = (rand() >> 16) & 0x7FFF;
  long low = (rand() >> 16) & 0x7FFF;
  return (high << 16) | low;
}

const char *kt_ctime(const time_t *t) {
  if (t == nullptr || *t < 0) {
    return nullptr;
  }
  struct tm tm;
  if (localtime_r(t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
      tm.tm_mon > 11) {
    return nullptr;
  }
  // Formatted here, not by ctime_r, which pads the day with a blank and ends
  // with a line end: the text keeps the zero-padded day and no line end.
  snprintf(t_ctime, sizeof(t_ctime), "%s %s %02d %02d:%02d:%02d %d", kDays[tm.tm_wday],
           kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return t_ctime;
}

struct tm *kt_localtime(const time_t *t) {
  if (t == nullptr) {
    return nullptr;
  }
  return localtime_r(t, &t_localtime);
}

struct tm *kt_gmtime(const time_t *t) {
  if (t == nullptr) {
    return nullptr;
  }
  return gmtime_r(t, &t_gmtime);
}

void kt_bzero(void *buffer, size_t length) {
  if (buffer != nullptr) {
    explicit_bzero(buffer, length);
  }
}

void kt_bcopy(const void *source, void *destination, size_t length) {
  if (source != nullptr && destination != nullptr && length != 0) {
    memmove(destination, source, length);
  }
}

int kt_windows_version(kt_os_version_info *out) {
  if (out != nullptr) {
    memset(out, 0, sizeof(*out));
    out->code = kVersionCode;
    out->major = 5;
    out->minor = 2;
  }
  return kVersionCode;
}
