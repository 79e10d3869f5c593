// Named events of an SDK environment.
//
// An application registers handlers for event identifiers on its
// environment; any thread raises an event with T_event_trigger_post on the
// environment's event environment (env->t_env) with the identifier and a
// data value, and the handlers then run on the event loop's thread as
// handler(environment, identifier, data, argument). Raises with distinct data
// reach a handler in raising order; a raise with the same data as one still
// queued replaces it (platform/trigger.h).
//
// Registration and removal may come from any thread, with one exception: the
// registration that activates an environment's event context (its first,
// and the first after its last handler was removed) subscribes the context's
// private deletor event and may create the event environment's trigger pipe,
// so it belongs on the loop's thread or before the loop runs.
//
// A removed handler's record is freed on the loop's thread by the deletor
// event, after the raises queued before the removal: a handler that is
// running while another thread removes it keeps its record until it returns.
// While handlers are registered the trigger pipe keeps the loop running; once
// the last is removed and its deletor event delivered, the loop may return.
#ifndef ZARIC_SDK_ZARIC_EVENTS_H
#define ZARIC_SDK_ZARIC_EVENTS_H

#include "sdk/zaric_env.h"

// A named-event handler; its result is ignored.
typedef int (*ZaricEventHandler)(ZaricEnv *env, int id, void *data, void *arg);

// zaric_new_event_id returns the next event identifier of the process (the
// first is 1). Safe from any thread.
int zaric_new_event_id() noexcept;

// zaric_set_event_handler registers (|id|, |handler|, |arg|) on |env|; the
// same triple registered twice has one record. Returns the trigger
// subscription's result: 0, or -1 (NULL environment, the context cannot be
// made or activated, memory runs out) or -2 (the loop cannot be signalled).
int zaric_set_event_handler(ZaricEnv *env, int id, ZaricEventHandler handler, void *arg) noexcept;

// zaric_del_event_handler removes the registration of (|id|, |handler|,
// |arg|): from now on the handler is not called for it. Returns the trigger
// unsubscription's result (0), or -1 when |env| is NULL, its context is not
// active or the triple is not registered (nothing changes then).
int zaric_del_event_handler(ZaricEnv *env, int id, ZaricEventHandler handler, void *arg) noexcept;

// destroy_events_ctx frees |env|'s event context. Handlers still registered
// are unsubscribed and freed with it, so that a shared event environment
// never calls them afterwards. zaric_env_destroy calls it, on the loop's
// thread or while no loop runs.
void destroy_events_ctx(ZaricEnv *env) noexcept;

// trigger_ctx_deletor is the handler of a context's private deletor event
// (argument: the context): it frees the removed records, and on the data -1
// unsubscribes itself when no handler was registered since. Returns 0.
int trigger_ctx_deletor(ktd_env *t_env, int id, void *data, void *arg);

#endif  // ZARIC_SDK_ZARIC_EVENTS_H
