// The reactor: a registry of objects (RObject) under small numeric
// identifiers, with a queue of events (REvent) addressed to those identifiers
// that any thread may post to. SchedFuncObject wraps a function and its
// argument so that a call can be queued for the reactor's thread. A
// ReactorHost binds a reactor to an event environment: the host drains the
// queue on the environment's loop thread, woken through an eventfd that the
// queue writes on every push.
//
// Nothing in the system creates a reactor; these records are here for a
// component that wants one. The only process-wide holder is the slot
// {reactor host, queue holder}, which zaric::reactor_slot_init clears and
// which, at process exit, stops and frees the host it holds.
//
// Threads: register, deregister and post may be called from any thread (the
// reactor's tables are changed only under its mutex). Objects run on the
// thread that drains the queue; an object that may be running must be
// deregistered and destroyed on that thread only.
#ifndef ZARIC_PLATFORM_LOOP_REACTOR_H
#define ZARIC_PLATFORM_LOOP_REACTOR_H

#include <cstdint>

#include "platform/base/mt.h"
#include "platform/containers/hash.h"
#include "platform/containers/lst.h"

struct ktd_env;
struct Reactor;
class REvent;

// RObject: an object a reactor can address. Subclasses override what they
// need; the comments give the base behaviour.
class RObject {
 public:
  RObject() = default;
  RObject(const RObject &) = delete;
  RObject &operator=(const RObject &) = delete;
  virtual ~RObject();

  // run handles one event addressed to the object. -2 means the object is
  // done: the drain deregisters it and, when owned_by_reactor, deletes it.
  // Any other result keeps it registered. The base returns -2.
  virtual int run(const REvent &event);
  // accepts_events tells whether the drain passes events to run; the base
  // returns 1.
  virtual int accepts_events();
  // hash hashes the object for the reactor's object table: the table's byte
  // hash over the object's address (all 8 bytes).
  virtual unsigned int hash() const;
  // equals compares for the object table: the base compares identity.
  virtual bool equals(const RObject *other) const;
  // class_key identifies the object's class: the address of a static word of
  // the class. The reactor keeps the identifiers of each class in a list.
  virtual const void *class_key() const;
  // class_name returns "RObject".
  virtual const char *class_name() const;
  // owned_by_reactor tells whether the reactor deletes the object when the
  // drain retires it (run returned -2) or the reactor is destroyed while the
  // object is registered; the base returns true.
  virtual bool owned_by_reactor() const;

  // Set on registration.
  uint32_t id = 0;
  Reactor *reactor = nullptr;
};

// SchedFuncObject: a queued call of function(argument).
typedef void (*reactor_func_t)(void *arg);

class SchedFuncObject : public RObject {
 public:
  SchedFuncObject(reactor_func_t func, void *arg) : func_(func), arg_(arg) {}
  // run calls the function with the argument and returns -2.
  int run(const REvent &event) override;
  // hash covers the function and the argument; equals compares both.
  unsigned int hash() const override;
  bool equals(const RObject *other) const override;
  const void *class_key() const override;
  // class_name returns "SchedFuncObject".
  const char *class_name() const override;

 private:
  reactor_func_t func_;
  void *arg_;
};

// REvent: an event addressed to the object with identifier |id|.
class REvent {
 public:
  REvent(uint32_t id, intptr_t value) : id(id), value(value) {}
  virtual ~REvent();
  // apply runs before the addressed object's run; the base does nothing.
  virtual void apply();
  // is_valid tells whether the event is delivered; the base returns 1.
  virtual int is_valid();

  uint32_t id;
  intptr_t value;
};

// REventQueue: a list of events with a mutex, an event pair (event A is set
// while the queue may hold events) and an optional eventfd written on every
// push.
struct REventQueue {
  lst_list *events;  // REvent *, deleted with the list
  QVX_mutex *mutex;
  MtEventPair *event;
  int wake_fd;  // -1 when none
};

// ReactorHost: a reactor bound to an event environment.
struct ReactorHost;
typedef void (*reactor_stop_fn)(ReactorHost *host, void *stop_arg);

struct ReactorHost {
  Reactor *reactor;
  ktd_env *env;
  int owns_reactor;  // reactor_host_free destroys the reactor
  int owns_env;      // reactor_host_free destroys (drops) the environment
  reactor_stop_fn stop_cb;
  void *stop_arg;
  int wake_fd;  // the eventfd the host's read handler drains on
};

// QvApc: a queue shared by several users (threads); see qvapc.
class QvApc;

// The process-wide slot's queue holder.
struct QvApcHolder {
  QvApc *apc;
};

// reactor_schedule queues a call of func(arg) on the reactor's thread: it
// registers a SchedFuncObject and posts an event with value 0 to it. 1 on
// success, 0 on failure (nothing is left registered).
int reactor_schedule(Reactor *reactor, reactor_func_t func, void *arg) noexcept;

// reactor_host_stop stores |stop_cb| and |stop_arg|, raises the reactor's
// stop flag and queues an event for no object, so that the host wakes. The
// next drain on the loop thread ends the host's read handler and then calls
// stop_cb(host, stop_arg), once; the callback may free the host. Safe from
// any thread; the caller must not touch the host afterwards.
void reactor_host_stop(ReactorHost *host, reactor_stop_fn stop_cb, void *stop_arg) noexcept;

// reactor_host_free removes the host's read handler, destroys the reactor
// when owned, drops the environment when owned and frees the host. NULL is
// fine. On the loop thread, or when no loop runs.
void reactor_host_free(ReactorHost *host) noexcept;

// qvapc_holder_free destroys the QvApc the holder holds and frees the
// holder. NULL is fine.
void qvapc_holder_free(QvApcHolder *holder) noexcept;

namespace zaric {

// reactor_create returns a new reactor, or NULL. reactor_destroy deletes
// every registered object the reactor owns, the queued events and the
// reactor; NULL is fine.
Reactor *reactor_create() noexcept;
void reactor_destroy(Reactor *reactor) noexcept;

// reactor_register gives |object| the next free identifier (never 0) and
// records it: 0 on failure (nothing changed). reactor_deregister removes the
// object with |id| and returns it (the caller owns it again), or NULL.
uint32_t reactor_register(Reactor *reactor, RObject *object) noexcept;
RObject *reactor_deregister(Reactor *reactor, uint32_t id) noexcept;

// reactor_lookup returns the object with |id|, or NULL.
RObject *reactor_lookup(Reactor *reactor, uint32_t id) noexcept;

// reactor_post queues an event with |value| for the registered identifier
// |id|: 1 when queued, 0 otherwise.
int reactor_post(Reactor *reactor, uint32_t id, intptr_t value) noexcept;

// reactor_class_count returns how many registered objects have |class_key|.
int reactor_class_count(Reactor *reactor, const void *class_key) noexcept;

// reactor_run_queue delivers every event queued so far, in order, to its
// object on the calling thread, and returns the number delivered. Events for
// identifiers no longer registered are dropped.
int reactor_run_queue(Reactor *reactor) noexcept;

// reactor_queue returns the reactor's event queue.
REventQueue *reactor_queue(Reactor *reactor) noexcept;

// reactor_stopping tells whether the reactor's stop flag is raised.
bool reactor_stopping(Reactor *reactor) noexcept;

// Event queues. queue_create returns a new queue or NULL; queue_destroy
// deletes the queued events and the queue (NULL is fine). queue_push appends
// (or with |at_front| prepends) an event, which the queue then owns, sets
// event A and writes the wake fd: 1, or 0 when memory runs out (the event is
// deleted). queue_take moves every queued event, in order, into a new list
// returned to the caller (NULL when none) and resets event A. queue_clear
// deletes every queued event and resets the event pair.
REventQueue *queue_create() noexcept;
void queue_destroy(REventQueue *queue) noexcept;
int queue_push(REventQueue *queue, REvent *event, int at_front) noexcept;
lst_list *queue_take(REventQueue *queue) noexcept;
void queue_clear(REventQueue *queue) noexcept;

// reactor_host_create binds |reactor| to |env|: it opens the host's eventfd
// and registers its read handler, which drains the queue on the loop thread.
// NULL on failure (nothing is taken over). On the loop thread, or before the
// loop runs. While a host exists its read handler keeps the loop running.
ReactorHost *reactor_host_create(Reactor *reactor, ktd_env *env, int owns_reactor,
                                 int owns_env) noexcept;

// QvApc operations. qvapc_create returns a queue with one user; qvapc_share
// returns a further user's handle on the same queue. Destroying a handle
// (qvapc_destroy) clears the queue; while other users remain it queues, for
// them, one event with identifier 0 for each but the last and one with
// identifier 1, so each wakes and learns whether it was the last; the last
// user's handle frees the queue. Each handle counts as one live queue in the
// process-wide count (qvapc_live_count); when that drops to 0 its flag is set
// and its event A signalled.
QvApc *qvapc_create() noexcept;
QvApc *qvapc_share(QvApc *apc) noexcept;
void qvapc_destroy(QvApc *apc) noexcept;
REventQueue *qvapc_queue(QvApc *apc) noexcept;
int qvapc_users(QvApc *apc) noexcept;
int qvapc_live_count() noexcept;
// qvapc_all_gone_wait waits up to |timeout_ms| (-1: no limit) for the count
// to drop to 0: 0 when it did, 1 on timeout.
int qvapc_all_gone_wait(int timeout_ms) noexcept;

// The process-wide slot {host, queue holder}. reactor_slot_init clears it
// and registers the exit step (once). reactor_slot_set stores a host and a
// holder (either may be NULL). At exit, a held host is stopped and freed
// with the holder.
void reactor_slot_init() noexcept;
void reactor_slot_set(ReactorHost *host, QvApcHolder *holder) noexcept;

}  // namespace zaric

#endif  // ZARIC_PLATFORM_LOOP_REACTOR_H
