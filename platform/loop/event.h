// The event environment ktd_env: the single-threaded event loop under the
// whole SDK. It keeps one-shot timers keyed by their due time and handlers for
// sockets by kind (read, write, exception), and runs every callback on the
// thread that runs T_event_mainloop.
//
// The loop thread waits itself, in one epoll wait that covers the registered
// sockets, the next timer's delay, the trigger pipe (platform/trigger.h) and
// an eventfd through which other threads wake it. Every operation below
// except T_event_abort and T_event_wake_worker belongs on the loop thread, or
// on any one thread before the loop runs.
//
// Each pass of the loop dispatches the sockets found ready for reading, then
// those ready for writing, then those with exceptional data, and then runs the
// timers that were due when the timer run began. Interest changes made by the
// callbacks are collected and given to the kernel once, before the next wait.
//
// Times are milliseconds of CLOCK_MONOTONIC, read through a seam that tests
// can replace (zaric::T_event_set_clock).
#ifndef ZARIC_PLATFORM_LOOP_EVENT_H
#define ZARIC_PLATFORM_LOOP_EVENT_H

struct ktd_env;

// A timer callback: called once with its argument when the timer is due. A
// timer is identified by (callback, argument): at most one of each pair is
// pending.
typedef void (*T_event_timer_func)(void *arg);

// A socket handler: called as handler(socket, argument) when the socket is
// ready for its kind. Its result is ignored.
typedef int (*T_event_sock_func)(int sock, void *arg);

// ---------------------------------------------------------------------------
// Lifecycle

// ktd_env_init returns a new environment with a reference count of 1, or NULL
// after an error line when memory or the epoll set cannot be had. Handlers and
// timers may be added before the loop runs.
ktd_env *ktd_env_init() noexcept;

// T_env_new prepares a zero-filled environment (timer heap, handler table,
// epoll set, wake-up eventfd): 0, or -1 after a debug line. ktd_env_init calls
// it; the record type is private to the loop, so other callers have none.
int T_env_new(ktd_env *env) noexcept;

// ktd_env_destroy drops one reference. The last one (a running loop holds its
// own) releases the loop's objects, the timer heap and the handler table, the
// trigger context, and frees the record. NULL does nothing.
void ktd_env_destroy(ktd_env *env) noexcept;

// T_env_destroy drops one reference without freeing the record; at 0 it
// releases what the record holds. ktd_env_destroy calls it.
void T_env_destroy(ktd_env *env) noexcept;

namespace zaric {
// ktd_env_hold_default returns the process-wide default environment, the one
// a NULL environment stands for in the calls below (T_event_schedule_default
// among them), creating it on first use under the process-wide lock. The
// caller receives one reference of its own and gives it back with
// ktd_env_destroy: while it holds it, the default is not freed whoever else
// drops a reference, and every caller and every NULL call meets the same
// record. NULL when the default cannot be created.
ktd_env *ktd_env_hold_default() noexcept;

// ktd_env_default returns that same process-wide default, the one a NULL
// environment stands for, creating it on first use; NULL when it cannot be
// created. It gives no reference: it is for telling the default apart from
// other environments and for driving it (T_event_run_once). The platform
// never frees the default of its own accord; only a caller that hands it to
// ktd_env_destroy can, after which the next NULL call or ktd_env_default
// makes a new one. A caller that must keep it alive across other code takes
// ktd_env_hold_default instead.
ktd_env *ktd_env_default() noexcept;
}  // namespace zaric

// ---------------------------------------------------------------------------
// Timers. |ms| is a signed count of milliseconds; a negative one makes the
// timer due at once. A NULL environment means the process-wide default
// environment, created on first use; when it cannot be created these calls
// do nothing.

// T_event_schedule makes callback(argument) due |ms| from now. A pending
// timer of the same (callback, argument) is replaced. The callback never runs
// before the next timer run of the loop, even with |ms| 0.
void T_event_schedule(ktd_env *env, int ms, T_event_timer_func callback, void *arg) noexcept;
void T_event_schedule_default(int ms, T_event_timer_func callback, void *arg) noexcept;

// T_event_do_sched inserts a timer with an absolute due time (milliseconds of
// the loop's clock, zaric::T_event_now).
void T_event_do_sched(ktd_env *env, double due, T_event_timer_func callback, void *arg) noexcept;

// T_event_deschedule removes the pending timer of (callback, argument), if
// any, so that it does not run; otherwise it changes nothing.
void T_event_deschedule(ktd_env *env, T_event_timer_func callback, void *arg) noexcept;
void T_event_deschedule_default(T_event_timer_func callback, void *arg) noexcept;

// T_event_reschedule is T_event_deschedule followed by T_event_schedule.
void T_event_reschedule(ktd_env *env, int ms, T_event_timer_func callback, void *arg) noexcept;

// T_event_run_timers runs every timer due now, in due order, except those
// scheduled by the run itself, and returns the delay to the next timer in
// milliseconds: 0.0 when none is left, at least 0.000001 otherwise; -1.0 when
// the default environment cannot be created.
double T_event_run_timers(ktd_env *env) noexcept;

// ---------------------------------------------------------------------------
// Socket handlers, by kind (zaric::EventKind). A socket may carry several
// handlers of one kind: each set adds one in front, and a ready socket runs
// them front to back until one of them deletes, suspends or re-sets the
// kind. A handler registered during a pass is not run for readiness found by
// that pass's wait (the socket number may belong to a socket closed since).

namespace zaric {
// The kinds of readiness a socket handler waits for. The value is the kind
// number that T_event_do_set takes.
enum class EventKind : int {
  kRead = 0,
  kWrite = 1,
  kException = 2,
};
}  // namespace zaric

// T_event_do_set adds |handler| for (socket, kind) and makes the kind active;
// |kind| is a zaric::EventKind value, and any other number does nothing.
// Setting a kind that was deleted drops its old handlers first. The
// T_event_set_* functions below name the kind instead.
void T_event_do_set(ktd_env *env, int sock, T_event_sock_func handler, void *arg,
                    int kind) noexcept;
void T_event_set_read(ktd_env *env, int sock, T_event_sock_func handler, void *arg) noexcept;
void T_event_set_write(ktd_env *env, int sock, T_event_sock_func handler, void *arg) noexcept;
void T_event_set_except(ktd_env *env, int sock, T_event_sock_func handler, void *arg) noexcept;

namespace zaric {
// T_event_set_write_tryable is T_event_set_write for a handler that copes
// with being called when the socket cannot take data yet (its send just
// reports would-block). A write kind turned on during a pass's read phase is
// then tried in the same pass's write phase without waiting for the kernel,
// which saves a change of the kernel's interest on each request and answer.
void T_event_set_write_tryable(ktd_env *env, int sock, T_event_sock_func handler,
                               void *arg) noexcept;
}  // namespace zaric

// T_event_del_* mark the kind's handlers removed and stop watching it. None
// of them runs after the call, also for readiness the current pass has
// already found. The record is kept for reuse when the kind is set again
// (or until the environment goes). Nothing happens when there is none.
void T_event_del_read(ktd_env *env, int sock) noexcept;
void T_event_del_write(ktd_env *env, int sock) noexcept;
void T_event_del_except(ktd_env *env, int sock) noexcept;

// T_event_suspend_* stop watching a kind and keep its handlers, none of which
// runs while suspended; T_event_resume_* watch it again. Each acts only when
// there are handlers and they are not already in that state.
void T_event_suspend_read(ktd_env *env, int sock) noexcept;
void T_event_suspend_write(ktd_env *env, int sock) noexcept;
void T_event_suspend_except(ktd_env *env, int sock) noexcept;
void T_event_resume_read(ktd_env *env, int sock) noexcept;
void T_event_resume_write(ktd_env *env, int sock) noexcept;
void T_event_resume_except(ktd_env *env, int sock) noexcept;

// ---------------------------------------------------------------------------
// The loop

// T_event_mainloop runs passes on the calling thread until no socket kind is
// watched (suspended ones do not count) and no timer is pending, or until
// T_event_abort. Returns 0, or -1 when the wait fails. The running loop holds
// a reference of its own, so a callback may drop the owner's reference.
int T_event_mainloop(ktd_env *env) noexcept;

// T_event_abort makes the running loop return after its current pass. Safe
// from any thread.
void T_event_abort(ktd_env *env) noexcept;

// T_event_wake_worker interrupts the loop's wait, so that the loop starts a new
// pass. Safe from any thread.
void T_event_wake_worker(ktd_env *env) noexcept;

namespace zaric {

// The loop's time source: returns milliseconds of a monotonic clock. NULL
// restores CLOCK_MONOTONIC. Process-wide; set it before loops run.
using EventClockFunc = double (*)(void *ctx);
void T_event_set_clock(EventClockFunc now_ms, void *ctx) noexcept;

// T_event_now returns the current time of the loop's clock in milliseconds.
double T_event_now() noexcept;

// T_event_run_once runs one pass of the loop: it waits at most |max_wait_ms|
// (0 polls; -1 lets the next timer decide, as T_event_mainloop does), then
// dispatches and runs the timers due. Returns 1 while sockets or timers remain,
// 0 when nothing is left, -1 when the wait fails. Not to be called from a
// callback of the same environment. Tests drive the loop with it after moving
// their clock.
int T_event_run_once(ktd_env *env, int max_wait_ms) noexcept;

// The pass hook: hook(argument) runs at two points of every pass, once the
// read handlers have run (before the write phase sends what they queued)
// and at the end, after the timers (before the loop waits again). It is for
// a program that buffers what its handlers produce and lets it out once per
// pass: out before the answers that follow it, and never held while the
// loop waits. One per environment; a NULL hook removes it.
using EventPassHook = void (*)(void *arg);
void T_event_set_pass_hook(ktd_env *env, EventPassHook hook, void *arg) noexcept;

// T_event_is_loop_thread returns true when the caller may change the
// environment: it is the thread of the running loop, or no loop runs.
bool T_event_is_loop_thread(const ktd_env *env) noexcept;

}  // namespace zaric

#endif  // ZARIC_PLATFORM_LOOP_EVENT_H
