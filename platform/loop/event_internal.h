// The record behind ktd_env and the kernel backend of the loop, shared by the
// loop (event_loop.cc), its epoll backend (event_epoll.cc) and the triggers
// (trigger.cc). Nothing outside these files includes it.
#ifndef ZARIC_PLATFORM_LOOP_EVENT_INTERNAL_H
#define ZARIC_PLATFORM_LOOP_EVENT_INTERNAL_H

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/base/mt.h"
#include "platform/containers/hash.h"
#include "platform/containers/heap.h"
#include "platform/loop/event.h"

namespace zaric {

// event_bit gives the bit of |kind| in an interest mask: 1 << its number.
constexpr uint8_t event_bit(EventKind kind) {
  return static_cast<uint8_t>(1u << static_cast<int>(kind));
}

// The kinds as bits of an interest mask.
constexpr uint8_t kEventRead = event_bit(EventKind::kRead);
constexpr uint8_t kEventWrite = event_bit(EventKind::kWrite);
constexpr uint8_t kEventExcept = event_bit(EventKind::kException);
static_assert(kEventRead == 1 && kEventWrite == 2 && kEventExcept == 4);

// Most readiness reports taken from one wait; more wait for the next pass.
constexpr int kEventBatch = 1024;

// One ready socket of a wait, its kinds already routed: error and hang-up
// conditions go to the socket's watched read and write kinds (which learn the
// cause from their own recv or send), or to its exception kind when it
// watches neither.
struct EventReady {
  int fd;
  uint8_t kinds;
};

// The kernel side of the loop: an epoll set and an eventfd that other threads
// write to interrupt the wait. Every epoll and eventfd call lives in
// event_epoll.cc behind these functions.
struct EventPoller {
  int epfd = -1;
  int wakefd = -1;
  epoll_event events[kEventBatch];
};

// poller_open creates the epoll set and the wake-up eventfd and watches the
// latter. false after an error line; what was made is left for poller_close.
bool poller_open(EventPoller *poller);
void poller_close(EventPoller *poller);

// poller_change gives the kernel |want| for |fd|, which it holds as |held|.
// |resync| says the socket number may have been closed and reused since the
// kernel was told (its interest went through empty), so an unchanged mask is
// given again. Returns the mask the kernel now holds.
uint8_t poller_change(EventPoller *poller, int fd, uint8_t held, uint8_t want, bool resync);

// poller_wait waits up to |timeout_ms| (-1: without limit) and fills |out|
// with at most kEventBatch ready sockets. The wake-up eventfd is drained here
// and not reported. Returns the count, or -1 with errno set (EINTR included).
int poller_wait(EventPoller *poller, int timeout_ms, EventReady *out);

// poller_wake makes a running or the next wait return. Safe from any thread.
void poller_wake(EventPoller *poller);

}  // namespace zaric

// One link of a handler chain: the callback is called as func(socket, arg).
struct T_event_chain {
  T_event_chain *next;
  T_event_sock_func func;
  void *arg;
};

// The handlers of one (socket, kind), found in the handler table by key.
struct T_event_rec {
  int sock;
  zaric::EventKind kind;
  int suspended;
  int removed;
  int recreated;  // set when a removed record was registered again; never cleared
  int may_try;    // every handler copes with a call before the kernel reports readiness
  uint64_t born;  // the pass in which the record was (re)created
  T_event_chain *chain;
  ktd_env *env;
};

// A pending one-shot timer; its identity is (func, arg).
struct T_event_timer {
  T_event_timer_func func;
  void *arg;
  uint64_t seq;  // scheduling order, so that a timer run skips what it scheduled
};

// What the loop keeps per socket number.
struct T_event_slot {
  uint8_t want;         // kinds active now
  uint8_t held;         // kinds the kernel watches
  uint8_t dirty;        // on the change list
  uint8_t emptied;      // |want| went to 0 since the kernel was told
  uint32_t write_pass;  // low bits of the last pass whose write phase ran it
};

enum T_event_phase : int {
  kPhaseIdle = 0,
  kPhaseRead,
  kPhaseWrite,
  kPhaseExcept,
  kPhaseTimers,
};

struct ktd_env {
  TimerHeap *timers = nullptr;
  HashTable *handlers = nullptr;  // key: (socket & 0x3FFFFFFF) | kind << 30
  int live = 0;                   // (socket, kind) pairs active now
  double next_delay = 0.0;        // 0: no timer pending
  std::atomic<int> ref_cnt{0};
  int alloced = 0;
  std::atomic<int> abort{0};
  std::atomic<int> loop_tid{0};  // thread of the running loop, 0 when none
  uint64_t pass = 0;             // passes begun
  uint64_t timer_seq = 0;
  int phase = kPhaseIdle;
  zaric::EventPassHook pass_hook = nullptr;  // T_event_set_pass_hook
  void *pass_hook_arg = nullptr;
  std::vector<T_event_slot> slots;  // by socket number
  std::vector<int> changed;         // sockets whose interest changed this pass
  std::vector<int> tried;           // write kinds turned on during the read phase
  zaric::EventReady ready[zaric::kEventBatch];
  zaric::EventPoller poller;

  // Triggers (trigger.cc). The mutex is made once, at the first subscription,
  // and destroyed only with the record, so that a poster on another thread
  // never locks a destroyed mutex; the table and the pipe change only under
  // it.
  int trigger_fd[2] = {-1, -1};  // read end, write end of a pipe
  int trigger_use = 0;
  HashTable *trigger_table = nullptr;
  std::atomic<QVX_mutex *> trigger_mutex{nullptr};
};

namespace zaric {
// ktd_env_resolve returns |env|, or the process-wide default environment for
// NULL (created on first use; NULL when that fails).
ktd_env *ktd_env_resolve(ktd_env *env) noexcept;
// trigger_env_release closes what the triggers hold; do_ktd_env_destroy calls
// it.
void trigger_env_release(ktd_env *env) noexcept;
}  // namespace zaric

#endif  // ZARIC_PLATFORM_LOOP_EVENT_INTERNAL_H
