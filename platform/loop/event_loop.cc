// The event loop: timers in a heap keyed by due time, socket handlers in a
// table keyed by (socket, kind), and the pass that waits, dispatches the read,
// write and exception kinds in that order and runs the due timers.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/base/herror.h"
#include "platform/loop/event.h"
#include "platform/loop/event_internal.h"

using zaric::EventKind;

namespace {

constexpr int kHandlerBuckets = 256;

std::atomic<zaric::EventClockFunc> g_clock{nullptr};
std::atomic<void *> g_clock_ctx{nullptr};
std::atomic<ktd_env *> g_default_env{nullptr};

// A handler key packs the socket number into the low 30 bits and the kind
// above them: one word, so the table keeps no key records. Socket numbers stay
// far below 2^30 (the kernel's default ceiling is 2^20 open files).
constexpr unsigned kKeyKindShift = 30;
constexpr uint32_t kKeySockMask = (1u << kKeyKindShift) - 1;

inline void *HandlerKey(int sock, EventKind kind) {
  uintptr_t key =
      (static_cast<uint32_t>(sock) & kKeySockMask) | (static_cast<uint32_t>(kind) << kKeyKindShift);
  return zaric::hash_word(key);
}

// --- timers ---------------------------------------------------------------

unsigned int TimerHash(const void *key, void *) {
  const auto *t = static_cast<const T_event_timer *>(key);
  uint64_t h = static_cast<uint64_t>((reinterpret_cast<uintptr_t>(t->arg) >> 2) ^
                                     reinterpret_cast<uintptr_t>(t->func));
  // The table takes the low bits of the hash, and a busy client keeps a
  // hundred thousand timers of one callback whose arguments are heap records
  // a few dozen bytes apart: every bit of the key must reach the low bits,
  // or the records pile into a few buckets and each schedule and cancel
  // walks a long chain. A 64-bit finaliser mixes them all.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<unsigned int>(h);
}

int TimerCmp(const void *stored, const void *key, void *) {
  const auto *a = static_cast<const T_event_timer *>(stored);
  const auto *b = static_cast<const T_event_timer *>(key);
  return a->func == b->func && a->arg == b->arg ? 0 : 1;
}

void TimerFree(void *timer) {
  free(timer);
}

// --- handler records ------------------------------------------------------

void ChainFree(T_event_chain *entry) {
  while (entry != nullptr) {
    T_event_chain *next = entry->next;
    free(entry);
    entry = next;
  }
}

void RecFree(void *word) {
  auto *rec = static_cast<T_event_rec *>(word);
  ChainFree(rec->chain);
  free(rec);
}

T_event_rec *RecFind(ktd_env *env, int sock, EventKind kind) {
  if (sock < 0) {
    return nullptr;
  }
  return static_cast<T_event_rec *>(hash_lookup(env->handlers, HandlerKey(sock, kind)));
}

// slot returns the per-socket record, growing the table; NULL when it cannot.
T_event_slot *Slot(ktd_env *env, int sock) {
  auto index = static_cast<size_t>(sock);
  if (index >= env->slots.size()) {
    try {
      env->slots.resize(index + index / 2 + 64);
    } catch (const std::bad_alloc &) {
      zaric::error(0, 0, "T_event: no memory for socket %d", sock);
      return nullptr;
    }
  }
  return &env->slots[index];
}

void NoteChange(ktd_env *env, int sock, T_event_slot *s) {
  if (s->dirty) {
    return;
  }
  try {
    env->changed.push_back(sock);
    s->dirty = 1;
  } catch (const std::bad_alloc &) {
    // Give the kernel the change now instead of with the pass's batch.
    s->held = zaric::poller_change(&env->poller, sock, s->held, s->want, s->emptied != 0);
    s->emptied = 0;
  }
}

// watch puts (socket, kind) into the watched set or takes it out, keeping the
// live count. The kernel hears of it before the next wait.
void Watch(ktd_env *env, T_event_rec *rec, bool on) {
  T_event_slot *s = Slot(env, rec->sock);
  if (s == nullptr) {
    return;
  }
  uint8_t bit = zaric::event_bit(rec->kind);
  if (on) {
    if (s->want & bit) {
      return;
    }
    s->want |= bit;
    ++env->live;
    if (rec->kind == EventKind::kWrite && rec->may_try && env->phase == kPhaseRead) {
      try {
        env->tried.push_back(rec->sock);
      } catch (const std::bad_alloc &) {
        // The kernel will report it instead.
      }
    }
  } else {
    if (!(s->want & bit)) {
      return;
    }
    s->want &= static_cast<uint8_t>(~bit);
    --env->live;
    if (s->want == 0) {
      s->emptied = 1;
    }
  }
  NoteChange(env, rec->sock, s);
}

void FlushChanges(ktd_env *env) {
  for (int sock : env->changed) {
    T_event_slot &s = env->slots[static_cast<size_t>(sock)];
    s.held = zaric::poller_change(&env->poller, sock, s.held, s.want, s.emptied != 0);
    s.emptied = 0;
    s.dirty = 0;
  }
  env->changed.clear();
}

void DoSet(ktd_env *env, int sock, T_event_sock_func handler, void *arg, EventKind kind,
           bool may_try) {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr || sock < 0) {
    return;
  }
  T_event_rec *rec = RecFind(env, sock, kind);
  if (rec == nullptr) {
    rec = static_cast<T_event_rec *>(calloc(1, sizeof(T_event_rec)));
    if (rec == nullptr) {
      HERROR_DEBUG(0, "T_event_do_set: calloc(1,%d)", static_cast<int>(sizeof(T_event_rec)));
      return;
    }
    if (hash_insert(env->handlers, HandlerKey(sock, kind), rec) == 0) {
      free(rec);
      HERROR_DEBUG(0, "T_event_do_set: hash_insert()");
      return;
    }
    rec->sock = sock;
    rec->kind = kind;
    rec->env = env;
    rec->born = env->pass;
    rec->may_try = 1;
  }
  if (rec->removed) {
    // The re-created mark stays for good: from now on a dispatch runs only
    // the newest handler of the kind, which the loop's users have always
    // seen after setting a deleted kind again.
    ChainFree(rec->chain);
    rec->chain = nullptr;
    rec->removed = 0;
    rec->recreated = 1;
    rec->born = env->pass;
    rec->may_try = 1;
  }
  auto *entry = static_cast<T_event_chain *>(calloc(1, sizeof(T_event_chain)));
  if (entry == nullptr) {
    HERROR_DEBUG(0, "T_event_do_set: calloc(1,%d)", static_cast<int>(sizeof(T_event_chain)));
    return;
  }
  rec->suspended = 0;
  entry->func = handler;
  entry->arg = arg;
  entry->next = rec->chain;
  rec->chain = entry;
  rec->may_try = rec->may_try && may_try;
  Watch(env, rec, true);
}

void DoDel(ktd_env *env, int sock, EventKind kind) {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return;
  }
  T_event_rec *rec = RecFind(env, sock, kind);
  if (rec == nullptr || rec->removed) {
    return;
  }
  rec->removed = 1;
  Watch(env, rec, false);
}

void DoSuspend(ktd_env *env, int sock, EventKind kind) {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return;
  }
  T_event_rec *rec = RecFind(env, sock, kind);
  if (rec == nullptr || rec->removed || rec->suspended) {
    return;
  }
  rec->suspended = 1;
  Watch(env, rec, false);
}

void DoResume(ktd_env *env, int sock, EventKind kind) {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return;
  }
  T_event_rec *rec = RecFind(env, sock, kind);
  if (rec == nullptr || rec->removed || !rec->suspended) {
    return;
  }
  rec->suspended = 0;
  Watch(env, rec, true);
}

// dispatch runs the handlers of (socket, kind) for readiness found by this
// pass's wait. The record is looked up now: an earlier callback of the pass
// may have deleted, suspended or re-registered it, or closed the socket and
// opened another under its number.
void Dispatch(ktd_env *env, int sock, EventKind kind) {
  void *key = HandlerKey(sock, kind);
  auto *rec = static_cast<T_event_rec *>(hash_lookup(env->handlers, key));
  if (rec == nullptr) {
    return;
  }
  // A removed record is freed here, between callbacks, and not when it is
  // deleted: a handler that deletes its own kind is still being walked then.
  if (rec->removed) {
    hash_delete(env->handlers, key);
    return;
  }
  // A record made during this pass did not exist when the wait ran: the
  // readiness found belongs to the socket that had the number then.
  if (rec->suspended || rec->born == env->pass) {
    return;
  }
  // A handler may add handlers in front (not walked now), or delete,
  // suspend or re-register the kind, which ends the walk before the next
  // link is used. Only re-registering frees links, and never the record.
  T_event_chain *entry = rec->chain;
  while (entry != nullptr) {
    T_event_chain *next = entry->next;
    entry->func(sock, entry->arg);
    if (rec->removed || rec->suspended || rec->recreated) {
      break;
    }
    entry = next;
  }
}

// The write kinds turned on during the read phase are tried once in the write
// phase, unless the kernel already reported them.
void DispatchTried(ktd_env *env) {
  auto stamp = static_cast<uint32_t>(env->pass);
  for (size_t i = 0; i < env->tried.size(); ++i) {
    int sock = env->tried[i];
    T_event_slot &s = env->slots[static_cast<size_t>(sock)];
    if (s.write_pass == stamp || !(s.want & zaric::kEventWrite)) {
      continue;
    }
    s.write_pass = stamp;
    T_event_rec *rec = RecFind(env, sock, EventKind::kWrite);
    if (rec != nullptr && rec->may_try) {
      Dispatch(env, sock, EventKind::kWrite);
    }
  }
  env->tried.clear();
}

double MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) * 0.000001;
}

// WaitTimeout turns the delay to the next timer into the wait's limit in
// whole milliseconds (-1: no timer, no limit).
int WaitTimeout(double delay) {
  if (delay <= 0.0) {
    return -1;
  }
  if (delay >= static_cast<double>(INT_MAX)) {
    return INT_MAX;
  }
  return static_cast<int>(delay);
}

// PeekDelay looks at the earliest timer without running it.
double PeekDelay(ktd_env *env) {
  double due;
  if (heap_top(env->timers, &due) == nullptr) {
    return 0.0;
  }
  double d = due - zaric::T_event_now();
  // 0.0 means that no timer is pending, so a pending one never reads as 0.
  return d > 0 ? d + 0.000001 : 0.000001;
}

void RunPassHook(ktd_env *env) {
  if (env->pass_hook != nullptr) {
    env->pass_hook(env->pass_hook_arg);
  }
}

// RunPass waits at most |timeout_ms|, dispatches what is ready and runs the
// due timers. 0, or -1 when the wait fails.
int RunPass(ktd_env *env, int timeout_ms) {
  FlushChanges(env);
  ++env->pass;
  int n = zaric::poller_wait(&env->poller, timeout_ms, env->ready);
  if (n < 0) {
    if (errno != EINTR) {
      zaric::error(0, -1, "T_event_NT_mainloop: wait failed");
      return -1;
    }
    n = 0;
  }
  env->phase = kPhaseRead;
  for (int i = 0; i < n; ++i) {
    if (env->ready[i].kinds & zaric::kEventRead) {
      Dispatch(env, env->ready[i].fd, EventKind::kRead);
    }
  }
  RunPassHook(env);
  env->phase = kPhaseWrite;
  auto stamp = static_cast<uint32_t>(env->pass);
  for (int i = 0; i < n; ++i) {
    if (env->ready[i].kinds & zaric::kEventWrite) {
      int sock = env->ready[i].fd;
      env->slots[static_cast<size_t>(sock)].write_pass = stamp;
      Dispatch(env, sock, EventKind::kWrite);
    }
  }
  DispatchTried(env);
  env->phase = kPhaseExcept;
  for (int i = 0; i < n; ++i) {
    if (env->ready[i].kinds & zaric::kEventExcept) {
      Dispatch(env, env->ready[i].fd, EventKind::kException);
    }
  }
  env->phase = kPhaseTimers;
  env->next_delay = T_event_run_timers(env);
  env->phase = kPhaseIdle;
  RunPassHook(env);
  return 0;
}

bool HasWork(const ktd_env *env) {
  return env->live > 0 || heap_count(env->timers) > 0;
}

void do_ktd_env_destroy(ktd_env *env) {
  HERROR_DEBUG(0, "do_ktd_env_destroy:  really destroy 0x%" PRIxPTR, zaric::ptr_value(env));
  zaric::trigger_env_release(env);
  delete env;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

ktd_env *ktd_env_init() noexcept {
  auto *env = new (std::nothrow) ktd_env();
  if (env == nullptr) {
    zaric::error(0, -1, "ktd_env_init: calloc failed");
    return nullptr;
  }
  env->alloced = 1;
  if (T_env_new(env) != 0) {
    // Whatever T_env_new made goes with the record.
    zaric::poller_close(&env->poller);
    hash_destroy(env->handlers);
    heap_destroy(env->timers);
    delete env;
    return nullptr;
  }
  return env;
}

int T_env_new(ktd_env *env) noexcept {
  if (env == nullptr) {
    return -1;
  }
  env->timers = heap_create(TimerHash, TimerCmp, TimerFree);
  if (env->timers == nullptr) {
    HERROR_DEBUG(0, "T_env_new: heap_create failed");
    return -1;
  }
  // The tag and line are the ones QV_HASH_DEBUG's registry has always listed
  // for this table.
  env->handlers =
      hash_create(kHandlerBuckets, nullptr, nullptr, RecFree, nullptr, nullptr, "events", 763);
  if (env->handlers == nullptr) {
    heap_destroy(env->timers);
    env->timers = nullptr;
    HERROR_DEBUG(0, "T_env_new: hash_create failed");
    return -1;
  }
  hash_set_free_on_delete(env->handlers);
  // The handler table grows with the number of sockets: a loop with ten
  // thousand connections keeps thirty thousand records, and every dispatch
  // and suspend looks one up.
  hash_set_resize_mode(env->handlers, &zaric::kHashGrowOnly);
  if (!zaric::poller_open(&env->poller)) {
    return -1;
  }
  env->ref_cnt.store(1);
  env->abort.store(0);
  return 0;
}

void T_env_destroy(ktd_env *env) noexcept {
  if (env == nullptr) {
    return;
  }
  HERROR_DEBUG(0, "T_env_destroy: env 0x%" PRIxPTR " ,  ref_cnt %d ", zaric::ptr_value(env),
               env->ref_cnt.load());
  if (env->ref_cnt.fetch_sub(1) - 1 != 0) {
    return;
  }
  zaric::poller_close(&env->poller);
  heap_destroy(env->timers);
  env->timers = nullptr;
  hash_destroy(env->handlers);
  env->handlers = nullptr;
}

void ktd_env_destroy(ktd_env *env) noexcept {
  if (env == nullptr) {
    return;
  }
  HERROR_DEBUG(0, "ktd_env_destroy: env 0x%" PRIxPTR " (alloced = %d)", zaric::ptr_value(env),
               env->alloced);
  T_env_destroy(env);
  if (env->alloced == 1 && env->ref_cnt.load() <= 0) {
    // The default's slot lets go of the record before it is freed, so that a
    // later NULL environment makes a new default instead of using this one.
    ktd_env *self = env;
    g_default_env.compare_exchange_strong(self, nullptr);
    do_ktd_env_destroy(env);
  }
}

ktd_env *zaric::ktd_env_resolve(ktd_env *env) noexcept {
  if (env != nullptr) {
    return env;
  }
  env = g_default_env.load(std::memory_order_acquire);
  if (env != nullptr) {
    return env;
  }
  // Under the process-wide lock rather than once per process: a default that
  // was destroyed is made again by the next NULL call.
  if (kt_global_lock() != 0) {
    return nullptr;
  }
  env = g_default_env.load(std::memory_order_acquire);
  if (env == nullptr) {
    env = ktd_env_init();
    g_default_env.store(env, std::memory_order_release);
  }
  kt_global_unlock();
  return env;
}

ktd_env *zaric::ktd_env_hold_default() noexcept {
  ktd_env *env = ktd_env_resolve(nullptr);
  if (env != nullptr) {
    env->ref_cnt.fetch_add(1);
  }
  return env;
}

ktd_env *zaric::ktd_env_default() noexcept {
  return ktd_env_resolve(nullptr);
}

// ---------------------------------------------------------------------------
// Timers

void T_event_schedule(ktd_env *env, int ms, T_event_timer_func callback, void *arg) noexcept {
  T_event_do_sched(env, zaric::T_event_now() + ms, callback, arg);
}

void T_event_schedule_default(int ms, T_event_timer_func callback, void *arg) noexcept {
  T_event_schedule(nullptr, ms, callback, arg);
}

void T_event_do_sched(ktd_env *env, double due, T_event_timer_func callback, void *arg) noexcept {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return;
  }
  auto *timer = static_cast<T_event_timer *>(calloc(1, sizeof(T_event_timer)));
  if (timer == nullptr) {
    HERROR_DEBUG(0, "T_event_do_sched: calloc()");
    return;
  }
  timer->func = callback;
  timer->arg = arg;
  timer->seq = env->timer_seq++;
  if (heap_insert(env->timers, due, timer) != 0) {
    free(timer);
    HERROR_DEBUG(0, "T_event_do_sched: heap_insert()");
  }
}

void T_event_deschedule(ktd_env *env, T_event_timer_func callback, void *arg) noexcept {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return;
  }
  T_event_timer key = {callback, arg, 0};
  heap_remove(env->timers, &key);
}

void T_event_deschedule_default(T_event_timer_func callback, void *arg) noexcept {
  T_event_deschedule(nullptr, callback, arg);
}

void T_event_reschedule(ktd_env *env, int ms, T_event_timer_func callback, void *arg) noexcept {
  T_event_deschedule(env, callback, arg);
  T_event_schedule(env, ms, callback, arg);
}

double T_event_run_timers(ktd_env *env) noexcept {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return -1.0;
  }
  double now = zaric::T_event_now();
  // A timer that a callback of this run schedules, even one already due,
  // waits for the next run: a callback that re-arms itself with 0 ms cannot
  // hold the loop here.
  uint64_t first_new = env->timer_seq;
  for (;;) {
    double due;
    auto *timer = static_cast<T_event_timer *>(heap_top(env->timers, &due));
    if (timer == nullptr) {
      return 0.0;
    }
    if (due > now) {
      double d = due - zaric::T_event_now();
      return d > 0 ? d + 0.000001 : 0.000001;
    }
    if (timer->seq >= first_new) {
      return 0.000001;
    }
    heap_pop(env->timers, nullptr);
    timer->func(timer->arg);
    free(timer);
  }
}

// ---------------------------------------------------------------------------
// Socket handlers

void T_event_do_set(ktd_env *env, int sock, T_event_sock_func handler, void *arg,
                    int kind) noexcept {
  if (kind < static_cast<int>(EventKind::kRead) || kind > static_cast<int>(EventKind::kException)) {
    return;
  }
  DoSet(env, sock, handler, arg, static_cast<EventKind>(kind), false);
}

void T_event_set_read(ktd_env *env, int sock, T_event_sock_func handler, void *arg) noexcept {
  DoSet(env, sock, handler, arg, EventKind::kRead, false);
}

void T_event_set_write(ktd_env *env, int sock, T_event_sock_func handler, void *arg) noexcept {
  DoSet(env, sock, handler, arg, EventKind::kWrite, false);
}

void T_event_set_except(ktd_env *env, int sock, T_event_sock_func handler, void *arg) noexcept {
  DoSet(env, sock, handler, arg, EventKind::kException, false);
}

void zaric::T_event_set_write_tryable(ktd_env *env, int sock, T_event_sock_func handler,
                                      void *arg) noexcept {
  DoSet(env, sock, handler, arg, EventKind::kWrite, true);
}

void T_event_del_read(ktd_env *env, int sock) noexcept {
  DoDel(env, sock, EventKind::kRead);
}
void T_event_del_write(ktd_env *env, int sock) noexcept {
  DoDel(env, sock, EventKind::kWrite);
}
void T_event_del_except(ktd_env *env, int sock) noexcept {
  DoDel(env, sock, EventKind::kException);
}
void T_event_suspend_read(ktd_env *env, int sock) noexcept {
  DoSuspend(env, sock, EventKind::kRead);
}
void T_event_suspend_write(ktd_env *env, int sock) noexcept {
  DoSuspend(env, sock, EventKind::kWrite);
}
void T_event_suspend_except(ktd_env *env, int sock) noexcept {
  DoSuspend(env, sock, EventKind::kException);
}
void T_event_resume_read(ktd_env *env, int sock) noexcept {
  DoResume(env, sock, EventKind::kRead);
}
void T_event_resume_write(ktd_env *env, int sock) noexcept {
  DoResume(env, sock, EventKind::kWrite);
}
void T_event_resume_except(ktd_env *env, int sock) noexcept {
  DoResume(env, sock, EventKind::kException);
}

// ---------------------------------------------------------------------------
// The loop

int T_event_mainloop(ktd_env *env) noexcept {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return -1;
  }
  // The running loop holds a reference: a callback may drop the owner's,
  // and the record then goes when the loop has finished with it.
  env->ref_cnt.fetch_add(1);
  env->loop_tid.store(MtThreadId());
  env->abort.store(0);
  env->next_delay = T_event_run_timers(env);
  int rc = 0;
  while (env->abort.load() == 0) {
    if (!HasWork(env)) {
      HERROR_DEBUG(0, "T_event_NT_mainloop: no events to handle. Exiting ... ");
      break;
    }
    if (RunPass(env, WaitTimeout(env->next_delay)) != 0) {
      rc = -1;
      break;
    }
  }
  T_event_abort(env);
  env->loop_tid.store(0);
  ktd_env_destroy(env);
  return rc;
}

void T_event_abort(ktd_env *env) noexcept {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return;
  }
  env->abort.store(1);
  T_event_wake_worker(env);
}

void T_event_wake_worker(ktd_env *env) noexcept {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return;
  }
  if (env->poller.wakefd >= 0) {
    zaric::poller_wake(&env->poller);
  }
}

void zaric::T_event_set_clock(EventClockFunc now_ms, void *ctx) noexcept {
  // The context goes first: a reader that sees the new function sees its
  // context too.
  g_clock_ctx.store(ctx, std::memory_order_relaxed);
  g_clock.store(now_ms, std::memory_order_release);
}

double zaric::T_event_now() noexcept {
  EventClockFunc fn = g_clock.load(std::memory_order_acquire);
  if (fn != nullptr) {
    return fn(g_clock_ctx.load(std::memory_order_relaxed));
  }
  return MonotonicMs();
}

int zaric::T_event_run_once(ktd_env *env, int max_wait_ms) noexcept {
  env = ktd_env_resolve(env);
  if (env == nullptr) {
    return -1;
  }
  env->ref_cnt.fetch_add(1);
  int prev_tid = env->loop_tid.exchange(MtThreadId());
  int timeout = WaitTimeout(PeekDelay(env));
  if (max_wait_ms >= 0 && (timeout < 0 || timeout > max_wait_ms)) {
    timeout = max_wait_ms;
  }
  int rc = RunPass(env, timeout);
  if (rc == 0) {
    rc = HasWork(env) ? 1 : 0;
  }
  env->loop_tid.store(prev_tid);
  ktd_env_destroy(env);
  return rc;
}

void zaric::T_event_set_pass_hook(ktd_env *env, EventPassHook hook, void *arg) noexcept {
  env = ktd_env_resolve(env);
  if (env == nullptr) {
    return;
  }
  env->pass_hook = hook;
  env->pass_hook_arg = hook != nullptr ? arg : nullptr;
}

bool zaric::T_event_is_loop_thread(const ktd_env *env) noexcept {
  if (env == nullptr) {
    return true;
  }
  int tid = env->loop_tid.load();
  return tid == 0 || tid == MtThreadId();
}
