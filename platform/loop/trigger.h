// Triggers: named events of an event environment (platform/event.h). Any
// thread may raise (post) a trigger; the handlers subscribed to it run on the
// loop's thread.
//
// A post is queued under the environment's trigger mutex and the trigger's
// 4-byte identifier is written to a pipe whose read end the loop watches. Its
// read handler takes one identifier per readiness and delivers the queued
// raises: each subscriber gets each raise posted after it subscribed, once,
// in posting order, with no lock held while it runs. Posting again with the
// same data before delivery leaves one raise, moved to the end of the queue.
//
// The first subscription of an environment creates the trigger context (a
// table of triggers and the pipe, whose read handler keeps the loop running)
// and registers that handler, so it belongs on the loop's thread or before the
// loop runs. A delivery pass that finds a trigger without raises and
// subscribers drops it, and with the last trigger the context goes: the pipe
// is closed and the loop may return.
#ifndef ZARIC_PLATFORM_LOOP_TRIGGER_H
#define ZARIC_PLATFORM_LOOP_TRIGGER_H

struct ktd_env;

// A trigger handler, called on the loop's thread as handler(environment,
// identifier, raise data, subscription argument). Its result is ignored.
typedef int (*T_event_trigger_func)(ktd_env *env, int id, void *data, void *arg);

// T_event_trigger_subscribe subscribes (handler, argument) to trigger |id|.
// Subscribing a pair again restarts its delivery: it receives only raises
// posted from now on. 0; -1 when the context or a record cannot be made; -2
// when the loop cannot be signalled.
int T_event_trigger_subscribe(ktd_env *env, int id, T_event_trigger_func handler,
                              void *arg) noexcept;

// T_event_trigger_unsubscribe removes the first subscription of (handler,
// argument) to |id|. 0; -1 when there is no context, trigger or such
// subscription; -2 when the loop cannot be signalled. Safe from any thread,
// but only on the loop's thread does no call of the pair follow: handlers run
// without the trigger mutex, so a delivery already under way there may still
// make one call after an unsubscribe from another thread has returned.
int T_event_trigger_unsubscribe(ktd_env *env, int id, T_event_trigger_func handler,
                                void *arg) noexcept;

// T_event_trigger_post raises |id| with |data| for delivery on the loop's
// thread. 0; -1 when the environment has no trigger context, the trigger does
// not exist or has no subscriber, or memory runs out; -2 when the loop cannot
// be signalled (nothing is queued then). Safe from any thread.
int T_event_trigger_post(ktd_env *env, int id, void *data) noexcept;

// T_event_trigger_set_socket creates the pipe on first use (64 KiB, both ends
// non-blocking), registers its read handler and counts a user. 0 or -1.
// Called with the trigger mutex held.
int T_event_trigger_set_socket(ktd_env *env) noexcept;

// T_event_trigger_release_socket drops a user of the pipe; the last one
// removes the read handler and closes both ends.
void T_event_trigger_release_socket(ktd_env *env) noexcept;

// T_event_trigger_signal_mainloop writes the 4 bytes of |id| (host order) to
// the pipe. 0, or -1 when the pipe is absent or the write is short. Called
// with the trigger mutex held.
int T_event_trigger_signal_mainloop(ktd_env *env, int id) noexcept;

// T_event_trigger_read is the pipe's read handler (argument: the
// environment): it reads one identifier and delivers it. Returns 0.
int T_event_trigger_read(int sock, void *env);

// T_event_trigger_deliver delivers the raises of |id| queued before the call
// to their subscribers, on the loop's thread.
void T_event_trigger_deliver(ktd_env *env, int id) noexcept;

// T_event_trigger_ctx_destroy removes the trigger context when it holds no
// trigger: -1 when it still does, else 0. Called with the trigger mutex held.
int T_event_trigger_ctx_destroy(ktd_env *env) noexcept;

#endif  // ZARIC_PLATFORM_LOOP_TRIGGER_H
