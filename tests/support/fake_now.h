// A seconds clock that moves only when a test moves it, for the clock seams
// that take a plain function: ktrand_set_clock and cache_set_clock. (The
// event loop's clock takes a context: tests/support/manual_clock.h.)
#ifndef ZARIC_TESTS_SUPPORT_FAKE_NOW_H
#define ZARIC_TESTS_SUPPORT_FAKE_NOW_H

#include <atomic>
#include <ctime>

namespace zaric_test {

// FakeNow returns g_fake_now. The seams take no context, so the time is one
// per process: a test sets g_fake_now before it installs FakeNow, and may
// move it from any thread.
inline std::atomic<time_t> g_fake_now{0};
inline time_t FakeNow() {
  return g_fake_now.load();
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_FAKE_NOW_H
