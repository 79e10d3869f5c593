// The event loop's clock in tests: it moves only when a test moves it. (The
// seconds clocks that take a plain function: tests/support/fake_now.h.)
#ifndef ZARIC_TESTS_SUPPORT_MANUAL_CLOCK_H
#define ZARIC_TESTS_SUPPORT_MANUAL_CLOCK_H

#include "platform/loop/event.h"

namespace zaric_test {

// ManualClock replaces the event loop's clock while it lives; timers run
// when a test advances it. It reads |start_ms| until then.
class ManualClock {
 public:
  explicit ManualClock(double start_ms = 5000000.0) : now_(start_ms) {
    zaric::T_event_set_clock(&ManualClock::Now, this);
  }
  ~ManualClock() { zaric::T_event_set_clock(nullptr, nullptr); }
  ManualClock(const ManualClock &) = delete;
  ManualClock &operator=(const ManualClock &) = delete;

  void Advance(double ms) { now_ += ms; }
  double now() const { return now_; }

 private:
  static double Now(void *ctx) { return static_cast<ManualClock *>(ctx)->now_; }
  double now_;
};

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_MANUAL_CLOCK_H
