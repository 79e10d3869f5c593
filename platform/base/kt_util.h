// Small wrappers: time, pseudo-random numbers, byte fill and copy, and the
// operating-system version class.
#ifndef ZARIC_PLATFORM_BASE_KT_UTIL_H
#define ZARIC_PLATFORM_BASE_KT_UTIL_H

#include <cstddef>
#include <cstdint>
#include <ctime>

struct kt_timeval {
  long tv_sec;
  long tv_usec;
};

// kt_gettimeofday fills |out| with the current time at millisecond
// resolution (tv_usec is a multiple of 1000). 0, or -1 for NULL.
int kt_gettimeofday(kt_timeval *out);

// kt_srandom seeds the run time's pseudo-random generator; kt_random32
// returns a non-negative 30-bit word built from 15 bits of each of two draws.
void kt_srandom(unsigned int seed);
long kt_random32();

// kt_ctime returns the time as "Wed Jan 02 02:03:55 1980" (24 characters, day
// zero-padded, no line end) in a per-thread buffer, or NULL for a time before
// 1970 or one that cannot be converted.
const char *kt_ctime(const time_t *t);
// kt_localtime and kt_gmtime return broken-down local and UTC time in
// per-thread buffers, or NULL.
struct tm *kt_localtime(const time_t *t);
struct tm *kt_gmtime(const time_t *t);

// kt_bzero zeroes a buffer in a way the optimiser cannot drop: it wipes keys
// and passwords before they are freed.
void kt_bzero(void *buffer, size_t length);
// kt_bcopy copies |length| bytes; the areas may overlap.
void kt_bcopy(const void *source, void *destination, size_t length);

// The operating-system version record, filled by kt_windows_version.
struct kt_os_version_info {
  int code;
  int major;
  int minor;
  int build;
  int sp_major;
  int sp_minor;
  char text[128];
};

// kt_windows_version returns the version class code; fills |out| when it is
// not NULL. The system reports itself as the NT family, 5.2 (code 0x4000),
// never in the 0x7C mask of the old consumer family.
int kt_windows_version(kt_os_version_info *out);

#endif  // ZARIC_PLATFORM_BASE_KT_UTIL_H
