// The reactor's records and operations.
#include "platform/loop/reactor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/base/herror.h"
#include "platform/loop/event.h"

namespace {

// Keeps the reactor's registry and its event queues. reactor_register files each object three ways
// under the reactor's mutex: in an identifier table indexed by id mod capacity, in an object hash
// that refuses equal objects, and in a per-class list of ids. Posters push REvents onto a locked
// queue that also signals an event pair and writes the host's eventfd; HostRead on the loop thread
// then swaps the list out and runs each event's object, retiring those whose run returns -2. QvApc
// handles share one queue and count its users, and a process-wide live count lets waiters learn
// when every handle is gone.
constexpr uint32_t kInitialCapacity = 16;

// One registered object.
struct RegEntry {
  void *spare;
  RObject *object;
  lst_element *class_node;  // its identifier in the class list
  // The list in Reactor::classes that holds class_node, so deregistration can unlink the node
  // without looking the class up.
  lst_list *class_list;
};

// The identifier table: identifier i lives in slot i mod capacity.
struct IdTable {
  uint32_t capacity = 0;
  // Count of occupied slots; NextId grows the table once this reaches capacity.
  uint32_t used = 0;
  // The last identifier handed out; NextId scans forward from it, so identifiers keep rising and
  // repeat only after the 32-bit counter wraps.
  uint32_t last = 0;
  std::vector<RegEntry *> entries;
  std::vector<uint32_t> ids;  // 0 for a free slot
};

// Two objects, so two addresses: a class is keyed by the address of its
// word, never by the value.
const int kRObjectClass = 0;
const int kSchedFuncClass = 0;

// Delegates to the object's virtual hash, so the table's buckets follow each class's own notion of
// identity.
unsigned int ObjectHash(const void *key, void *user) {
  (void)user;
  return static_cast<const RObject *>(key)->hash();
}

// Returns 0 for a match, as the hash table expects; any other value means the objects differ.
int ObjectCmp(const void *stored, const void *key, void *user) {
  (void)user;
  return static_cast<const RObject *>(stored)->equals(static_cast<const RObject *>(key)) ? 0 : 1;
}

// Destructor for the queue lists: destroying a list deletes its events through their virtual
// destructor.
void DeleteEvent(void *event) {
  delete static_cast<REvent *>(event);
}

void DeleteIdList(void *list) {
  lst_destroy(static_cast<lst_list *>(list));
}

// Holds a QVX_mutex for one scope; it cannot be copied, so each lock is released exactly once.
class Lock {
 public:
  explicit Lock(QVX_mutex *m) : m_(m) { MtMutexLock(m_); }
  ~Lock() { MtMutexUnLock(m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  QVX_mutex *m_;
};

}  // namespace

struct Reactor {
  QVX_mutex *mutex;
  HashTable *objects;  // RObject * -> RegEntry *
  HashTable *classes;  // class key -> lst_list * of identifiers
  IdTable ids;
  REventQueue *queue;
  bool stop;
};

class QvApc {
 public:
  // One record per queue, shared by every handle that qvapc_share makes; users counts the handles
  // and is read and changed under mutex.
  struct Shared {
    QVX_mutex *mutex;
    int users;
    REventQueue *queue;
    QVX_mutex *mutex2;
  };
  Shared *shared;
};

// ---------------------------------------------------------------------------
// RObject, SchedFuncObject, REvent

RObject::~RObject() = default;
// The base retires an object after its first event, because the drain deregisters any object whose
// run returns -2.
int RObject::run(const REvent &event) {
  (void)event;
  return -2;
}
int RObject::accepts_events() {
  return 1;
}
// The key is the bytes of the object's address, which matches the identity test in equals.
unsigned int RObject::hash() const {
  const RObject *self = this;
  return hash_byte_hash(&self, zaric::hash_word(sizeof(self)));
}
bool RObject::equals(const RObject *other) const {
  return other == this;
}
const void *RObject::class_key() const {
  return &kRObjectClass;
}
const char *RObject::class_name() const {
  return "RObject";
}
bool RObject::owned_by_reactor() const {
  return true;
}

// Calls the function once and returns -2, so the drain deregisters the wrapper and, since
// owned_by_reactor is inherited as true, deletes it.
int SchedFuncObject::run(const REvent &event) {
  (void)event;
  func_(arg_);
  return -2;
}
// Equal func/arg pairs hash and compare alike, so scheduling the same pair again while the first
// wrapper is still registered is refused by reactor_register.
unsigned int SchedFuncObject::hash() const {
  struct {
    reactor_func_t func;
    void *arg;
  } key = {func_, arg_};
  return hash_byte_hash(&key, zaric::hash_word(sizeof(key)));
}
bool SchedFuncObject::equals(const RObject *other) const {
  // dynamic_cast makes an object of any other class unequal, even when its hash matches.
  const auto *o = dynamic_cast<const SchedFuncObject *>(other);
  return o != nullptr && o->func_ == func_ && o->arg_ == arg_;
}
const void *SchedFuncObject::class_key() const {
  return &kSchedFuncClass;
}
const char *SchedFuncObject::class_name() const {
  return "SchedFuncObject";
}

REvent::~REvent() = default;
void REvent::apply() {}
int REvent::is_valid() {
  return 1;
}

namespace zaric {

// ---------------------------------------------------------------------------
// Event queues

REventQueue *queue_create() noexcept {
  // wake_fd starts at -1, so pushes write nothing until a host installs its eventfd.
  auto *q = new (std::nothrow) REventQueue{nullptr, nullptr, nullptr, -1};
  if (q == nullptr) {
    return nullptr;
  }
  q->events = lst_create_destr(DeleteEvent);
  q->mutex = MtMutexCreate(nullptr);
  q->event = MtEventCreate();
  if (q->events == nullptr || q->mutex == nullptr || q->event == nullptr) {
    queue_destroy(q);
    return nullptr;
  }
  return q;
}

void queue_destroy(REventQueue *q) noexcept {
  if (q == nullptr) {
    return;
  }
  lst_destroy(q->events);
  MtMutexDestroy(q->mutex);
  MtEventDestroy(q->event);
  delete q;
}

int queue_push(REventQueue *q, REvent *event, int at_front) noexcept {
  Lock lock(q->mutex);
  // On insert failure the event is deleted here, so the caller never keeps ownership of an event
  // it passed in.
  if (lst_insert(q->events, event, at_front) == nullptr) {
    delete event;
    return 0;
  }
  // The event pair is signalled for threads that wait on it and the eventfd is written for a
  // polling loop. Both happen under the queue lock, which reactor_host_free also takes before it
  // closes the descriptor.
  MtEventSignal(q->event, 1);
  if (q->wake_fd >= 0) {
    uint64_t one = 1;
    // A full counter already wakes the reader; nothing is lost.
    while (::write(q->wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }
  return 1;
}

lst_list *queue_take(REventQueue *q) noexcept {
  // The replacement list is made before the lock is taken. If it cannot be made, NULL is returned
  // and the queue keeps its events.
  lst_list *fresh = lst_create_destr(DeleteEvent);
  if (fresh == nullptr) {
    return nullptr;
  }
  Lock lock(q->mutex);
  // Swapping the lists hands every queued event over in one step; an empty queue yields an empty
  // list.
  lst_list *taken = q->events;
  q->events = fresh;
  MtEventReset(q->event);
  return taken;
}

void queue_clear(REventQueue *q) noexcept {
  // Clears by taking the events and destroying the taken list; if the take fails, nothing is
  // cleared.
  lst_list *taken = queue_take(q);
  lst_destroy(taken);
}

// ---------------------------------------------------------------------------
// The reactor

Reactor *reactor_create() noexcept {
  // Reactor{} value-initialises every field: the pointers start NULL and stop starts false.
  auto *r = new (std::nothrow) Reactor{};
  if (r == nullptr) {
    return nullptr;
  }
  r->mutex = MtMutexCreate(nullptr);
  r->objects =
      hash_create(0, ObjectHash, ObjectCmp, nullptr, nullptr, nullptr, "reactor.cc", __LINE__);
  r->classes =
      hash_create(0, nullptr, nullptr, DeleteIdList, nullptr, nullptr, "reactor.cc", __LINE__);
  r->queue = queue_create();
  // The vector allocations may throw; capacity 0 marks that failure for the check below.
  try {
    r->ids.capacity = kInitialCapacity;
    r->ids.entries.assign(kInitialCapacity, nullptr);
    r->ids.ids.assign(kInitialCapacity, 0);
  } catch (const std::bad_alloc &) {
    r->ids.capacity = 0;
  }
  if (r->mutex == nullptr || r->objects == nullptr || r->classes == nullptr ||
      r->queue == nullptr || r->ids.capacity == 0) {
    reactor_destroy(r);
    return nullptr;
  }
  return r;
}

void reactor_destroy(Reactor *r) noexcept {
  if (r == nullptr) {
    return;
  }
  for (uint32_t slot = 0; slot < r->ids.capacity; ++slot) {
    RegEntry *e = r->ids.entries[slot];
    if (e == nullptr) {
      continue;
    }
    // Objects the reactor does not own stay alive; only their entries are freed.
    if (e->object->owned_by_reactor()) {
      delete e->object;
    }
    delete e;
  }
  if (r->objects != nullptr) {
    hash_destroy(r->objects);
  }
  if (r->classes != nullptr) {
    hash_destroy(r->classes);
  }
  // Events still queued are deleted along with the queue.
  queue_destroy(r->queue);
  MtMutexDestroy(r->mutex);
  delete r;
}

namespace {

// grow doubles the identifier table; every identifier moves to its slot
// modulo the new capacity (no two collide, since they did not before).
bool Grow(IdTable *t) {
  uint32_t cap = t->capacity * 2;
  // Doubling wraps to 0 past 2^31 slots, which is reported as a failure.
  if (cap < t->capacity) {
    return false;
  }
  std::vector<RegEntry *> entries(cap, nullptr);
  std::vector<uint32_t> ids(cap, 0);
  for (uint32_t slot = 0; slot < t->capacity; ++slot) {
    if (t->ids[slot] != 0) {
      // Example: id 21 sits in slot 5 of a 16-slot table and moves to slot 21 when the table grows
      // to 32.
      entries[t->ids[slot] % cap] = t->entries[slot];
      ids[t->ids[slot] % cap] = t->ids[slot];
    }
  }
  t->entries.swap(entries);
  t->ids.swap(ids);
  t->capacity = cap;
  return true;
}

// NextId returns the first free identifier after the last one given.
uint32_t NextId(IdTable *t) {
  // Growing first when the table is full leaves a free slot, and capacity + 1 consecutive tries
  // reach every slot, so the scan finds it.
  if (t->used == t->capacity && !Grow(t)) {
    return 0;
  }
  // Example: with capacity 16 and last 37, id 38 maps to slot 6; if id 22 still holds that slot,
  // 39 in slot 7 is tried next.
  uint32_t id = t->last;
  for (uint64_t tries = 0; tries <= t->capacity; ++tries) {
    ++id;
    // 0 is never given: it addresses no object (reactor_host_stop's wake-up
    // event uses it for that).
    if (id == 0) {
      ++id;
    }
    if (t->ids[id % t->capacity] == 0) {
      return id;
    }
  }
  return 0;
}

}  // namespace

uint32_t reactor_register(Reactor *r, RObject *object) noexcept try {
  if (r == nullptr || object == nullptr) {
    return 0;
  }
  Lock lock(r->mutex);
  // The unique_ptr owns the entry until it is stored in the table, so every early return below
  // frees it.
  auto entry = std::make_unique<RegEntry>(RegEntry{nullptr, object, nullptr, nullptr});
  uint32_t id = NextId(&r->ids);
  if (id == 0) {
    return 0;
  }
  // An object registered twice would leave its first entry unreachable: it
  // is refused.
  if (hash_lookup(r->objects, object) != nullptr ||
      hash_insert(r->objects, object, entry.get()) == 0) {
    return 0;
  }
  // Classes are keyed by the address that class_key returns; the first object of a class creates
  // that class's list.
  const void *key = object->class_key();
  auto *list = static_cast<lst_list *>(hash_lookup(r->classes, key));
  bool new_list = list == nullptr;
  if (new_list) {
    list = lst_create();
    if (list == nullptr || hash_insert(r->classes, const_cast<void *>(key), list) == 0) {
      lst_destroy(list);
      hash_delete(r->objects, object);
      return 0;
    }
  }
  // The list stores the identifier as a hash_word. On failure, a list created just now is removed
  // again, so no empty list is left behind.
  if (lst_append(list, zaric::hash_word(id)) == nullptr) {
    if (new_list) {
      lst_destroy(static_cast<lst_list *>(hash_delete(r->classes, key)));
    }
    hash_delete(r->objects, object);
    return 0;
  }
  // lst_last is the node just appended, which reactor_deregister later unlinks directly.
  entry->class_node = lst_last(list);
  entry->class_list = list;
  // NextId chose an id whose slot is free, so this store overwrites nothing.
  uint32_t slot = id % r->ids.capacity;
  r->ids.entries[slot] = entry.release();
  r->ids.ids[slot] = id;
  r->ids.used++;
  r->ids.last = id;
  object->id = id;
  object->reactor = r;
  return id;
} catch (const std::bad_alloc &) {
  return 0;
}

RObject *reactor_deregister(Reactor *r, uint32_t id) noexcept {
  if (r == nullptr || id == 0) {
    return nullptr;
  }
  Lock lock(r->mutex);
  uint32_t slot = id % r->ids.capacity;
  // A slot holding a different id means |id| is not registered: for example, asking for 21 while
  // slot 5 of a 16-slot table holds 37.
  if (r->ids.ids[slot] != id) {
    return nullptr;
  }
  RegEntry *e = r->ids.entries[slot];
  r->ids.entries[slot] = nullptr;
  r->ids.ids[slot] = 0;
  r->ids.used--;
  RObject *object = e->object;
  // The object is found through its own hash and equals; if they no longer match what was stored,
  // the error is logged and removal goes on.
  if (hash_delete(r->objects, object) == nullptr) {
    zaric::error(0, 0, "Reactor::deregister_object: failed to delete object 0x%p from hash. ",
                 static_cast<void *>(object));
    if (herror_topic_max_level.level >= 4) {
      // "fucntions" is kept as the line has always read.
      herror_topic("reactor", 1, 0,
                   "Reactor::deregister_object: There may be a bug in object's hash or compared "
                   "fucntions");
    }
  }
  // The class list stays in the classes table even when this leaves it empty.
  lst_remove_element(e->class_list, e->class_node);
  delete e;
  // The object is not deleted; the caller owns it again.
  return object;
}

RObject *reactor_lookup(Reactor *r, uint32_t id) noexcept {
  if (r == nullptr || id == 0) {
    return nullptr;
  }
  Lock lock(r->mutex);
  uint32_t slot = id % r->ids.capacity;
  // The pointer is returned after the lock drops, so the caller relies on the object not being
  // retired in the meantime.
  return r->ids.ids[slot] == id ? r->ids.entries[slot]->object : nullptr;
}

int reactor_post(Reactor *r, uint32_t id, intptr_t value) noexcept {
  // The id is checked when the event is posted too, so events for unknown ids are refused here
  // rather than dropped later.
  if (reactor_lookup(r, id) == nullptr) {
    return 0;
  }
  auto *event = new (std::nothrow) REvent(id, value);
  if (event == nullptr) {
    return 0;
  }
  // Appended at the back, so events reach their objects in the order they were posted.
  return queue_push(r->queue, event, 0);
}

int reactor_class_count(Reactor *r, const void *class_key) noexcept {
  if (r == nullptr) {
    return 0;
  }
  Lock lock(r->mutex);
  auto *list = static_cast<lst_list *>(hash_lookup(r->classes, class_key));
  int n = 0;
  // lst_next on the list gives its first node; a class key that is not in the table counts 0.
  for (lst_element *e = list != nullptr ? lst_next(list) : nullptr; e != nullptr; e = lst_next(e)) {
    ++n;
  }
  return n;
}

int reactor_run_queue(Reactor *r) noexcept {
  if (r == nullptr) {
    return 0;
  }
  // The events are taken out at once and delivered without the queue's lock:
  // an object may post while it runs, and what it posts waits for the next
  // drain. Each event's object is looked up again, since an earlier run may
  // have retired it.
  lst_list *taken = queue_take(r->queue);
  if (taken == nullptr) {
    return 0;
  }
  int delivered = 0;
  for (lst_element *e = lst_next(taken); e != nullptr; e = lst_next(e)) {
    auto *event = static_cast<REvent *>(e->value);
    // Identifier 0 never resolves, so the wake event from reactor_host_stop is dropped here.
    RObject *object = reactor_lookup(r, event->id);
    if (object == nullptr || !event->is_valid() || !object->accepts_events()) {
      continue;
    }
    // apply runs only for an event that will be delivered, right before run.
    event->apply();
    ++delivered;
    // A run that returns -2 retires the object. Later events in this batch for the same id then
    // find nothing in the lookup above and are dropped.
    if (object->run(*event) == -2) {
      RObject *gone = reactor_deregister(r, event->id);
      if (gone != nullptr && gone->owned_by_reactor()) {
        delete gone;
      }
    }
  }
  // Destroying the list deletes every taken event, whether delivered or dropped.
  lst_destroy(taken);
  return delivered;
}

REventQueue *reactor_queue(Reactor *r) noexcept {
  return r != nullptr ? r->queue : nullptr;
}

bool reactor_stopping(Reactor *r) noexcept {
  if (r == nullptr) {
    return false;
  }
  Lock lock(r->mutex);
  return r->stop;
}

}  // namespace zaric

int reactor_schedule(Reactor *r, reactor_func_t func, void *arg) noexcept {
  if (r == nullptr || func == nullptr) {
    return 0;
  }
  auto *object = new (std::nothrow) SchedFuncObject(func, arg);
  if (object == nullptr) {
    return 0;
  }
  uint32_t id = zaric::reactor_register(r, object);
  if (id == 0) {
    delete object;
    return 0;
  }
  if (zaric::reactor_post(r, id, 0) == 0) {
    // The deregistered wrapper comes back to this function, which deletes it because no drain
    // will.
    zaric::reactor_deregister(r, id);
    delete object;
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Hosts

namespace {

int HostRead(int fd, void *arg) {
  auto *host = static_cast<ReactorHost *>(arg);
  uint64_t count = 0;
  // Reading resets the eventfd counter, so many pushes between wake-ups cost one drain; a read
  // that finds nothing fails at once instead of blocking the loop.
  while (::read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  zaric::reactor_run_queue(host->reactor);
  if (zaric::reactor_stopping(host->reactor) && host->stop_cb != nullptr) {
    // Once: the handler goes first, so the loop may end.
    T_event_del_read(host->env, host->wake_fd);
    // stop_cb is cleared before the call because the callback may free the host; any later wake-up
    // finds it NULL.
    reactor_stop_fn cb = host->stop_cb;
    host->stop_cb = nullptr;
    cb(host, host->stop_arg);
  }
  return 0;
}

}  // namespace

namespace zaric {

ReactorHost *reactor_host_create(Reactor *reactor, ktd_env *env, int owns_reactor,
                                 int owns_env) noexcept {
  if (reactor == nullptr || env == nullptr) {
    return nullptr;
  }
  auto *host =
      new (std::nothrow) ReactorHost{reactor, env, owns_reactor, owns_env, nullptr, nullptr, -1};
  if (host == nullptr) {
    return nullptr;
  }
  // Non-blocking, so HostRead never stalls the loop; close-on-exec keeps the descriptor out of
  // child processes.
  host->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (host->wake_fd < 0) {
    zaric::error(0, -1, "reactor_host_create: eventfd()");
    delete host;
    return nullptr;
  }
  {
    // The descriptor is published under the queue's lock, the same lock queue_push holds while it
    // writes to it.
    Lock lock(reactor->queue->mutex);
    reactor->queue->wake_fd = host->wake_fd;
  }
  // From here on every push wakes the loop, which runs HostRead with the host as its argument.
  T_event_set_read(env, host->wake_fd, HostRead, host);
  return host;
}

}  // namespace zaric

void reactor_host_stop(ReactorHost *host, reactor_stop_fn stop_cb, void *stop_arg) noexcept {
  if (host == nullptr) {
    return;
  }
  // Everything happens under the reactor's mutex: the loop thread reads the
  // flag under it, so it cannot run the stop callback (which may free the
  // host and the reactor) before this thread is done with them.
  Lock lock(host->reactor->mutex);
  host->stop_cb = stop_cb;
  host->stop_arg = stop_arg;
  host->reactor->stop = true;
  // A call of nothing: an event for no object, which wakes the host and is
  // then dropped.
  auto *wake = new (std::nothrow) REvent(0, 0);
  if (wake != nullptr) {
    zaric::queue_push(host->reactor->queue, wake, 0);
  }
}

void reactor_host_free(ReactorHost *host) noexcept {
  if (host == nullptr) {
    return;
  }
  if (host->wake_fd >= 0) {
    T_event_del_read(host->env, host->wake_fd);
    // The queue forgets the descriptor under its lock before it is closed: a
    // push on another thread must not write to a closed, perhaps reused,
    // number.
    {
      Lock lock(host->reactor->queue->mutex);
      host->reactor->queue->wake_fd = -1;
    }
    ::close(host->wake_fd);
  }
  if (host->owns_reactor) {
    zaric::reactor_destroy(host->reactor);
  }
  if (host->owns_env) {
    ktd_env_destroy(host->env);
  }
  delete host;
}

// ---------------------------------------------------------------------------
// QvApc

namespace {

// The process-wide count of live QvApc handles.
struct ApcCount {
  std::mutex mu;
  int count = 0;
  // Set to 1 when the count reaches 0 and back to 0 on each increment, following the event's
  // state.
  int flag = 0;
  // Made on first use and never destroyed, so a waiter may keep its pointer after releasing the
  // lock.
  MtEventPair *event = nullptr;
};

ApcCount &GetApcCount() {
  static ApcCount *c = new ApcCount();  // never destroyed: handles may die at exit
  return *c;
}

void ApcCountAdd(int delta) {
  ApcCount &c = GetApcCount();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.event == nullptr) {
    c.event = MtEventCreate();
  }
  // Example: create (1), share (2), destroy (1), destroy (0); only the last step sets the flag and
  // signals, and the next create resets both.
  c.count += delta;
  if (delta > 0) {
    c.flag = 0;
    if (c.event != nullptr) {
      MtEventReset(c.event);
    }
  } else if (c.count == 0) {
    c.flag = 1;
    if (c.event != nullptr) {
      MtEventSignal(c.event, 1);
    }
  }
}

}  // namespace

namespace zaric {

QvApc *qvapc_create() noexcept {
  // users starts at 1 for the handle returned here.
  auto *shared = new (std::nothrow) QvApc::Shared{nullptr, 1, nullptr, nullptr};
  auto *apc = new (std::nothrow) QvApc{shared};
  if (shared == nullptr || apc == nullptr) {
    delete shared;
    delete apc;
    return nullptr;
  }
  shared->mutex = MtMutexCreate(nullptr);
  shared->mutex2 = MtMutexCreate(nullptr);
  shared->queue = queue_create();
  if (shared->mutex == nullptr || shared->mutex2 == nullptr || shared->queue == nullptr) {
    MtMutexDestroy(shared->mutex);
    MtMutexDestroy(shared->mutex2);
    queue_destroy(shared->queue);
    delete shared;
    delete apc;
    return nullptr;
  }
  // The handle is counted only once it is fully built, so a failed creation never touches the live
  // count.
  ApcCountAdd(1);
  return apc;
}

QvApc *qvapc_share(QvApc *apc) noexcept {
  if (apc == nullptr) {
    return nullptr;
  }
  auto *other = new (std::nothrow) QvApc{apc->shared};
  if (other == nullptr) {
    return nullptr;
  }
  {
    Lock lock(apc->shared->mutex);
    apc->shared->users++;
  }
  ApcCountAdd(1);
  return other;
}

void qvapc_destroy(QvApc *apc) noexcept {
  if (apc == nullptr) {
    return;
  }
  QvApc::Shared *s = apc->shared;
  bool last = false;
  {
    Lock lock(s->mutex);
    // Events still queued are dropped before the wake events go in, so the remaining users see
    // only those.
    queue_clear(s->queue);
    int others = s->users - 1;
    if (others > 0) {
      // Wake every remaining user; the last event tells its reader that it
      // is the last user.
      for (int i = 0; i < others; ++i) {
        // Example: with users at 3, others is 2, so events with ids 0 and then 1 are pushed and
        // users drops to 2.
        auto *wake = new (std::nothrow) REvent(i == others - 1 ? 1 : 0, 0);
        if (wake != nullptr) {
          queue_push(s->queue, wake, 0);
        }
      }
      s->users--;
    } else {
      last = true;
    }
  }
  // The shared record is freed outside the locked block because its own mutex is among the things
  // destroyed.
  if (last) {
    MtMutexDestroy(s->mutex);
    MtMutexDestroy(s->mutex2);
    queue_destroy(s->queue);
    delete s;
    if (herror_topic_max_level.level >= 4) {
      herror_topic("apc", 1, 0, "QvApc::~QvApc: performed cleanup");
    }
  }
  delete apc;
  // The count drops only after the handle is freed, so a waiter released at 0 finds every handle
  // already deleted.
  ApcCountAdd(-1);
}

REventQueue *qvapc_queue(QvApc *apc) noexcept {
  return apc != nullptr ? apc->shared->queue : nullptr;
}

int qvapc_users(QvApc *apc) noexcept {
  if (apc == nullptr) {
    return 0;
  }
  Lock lock(apc->shared->mutex);
  return apc->shared->users;
}

int qvapc_live_count() noexcept {
  ApcCount &c = GetApcCount();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.count;
}

int qvapc_all_gone_wait(int timeout_ms) noexcept {
  ApcCount &c = GetApcCount();
  MtEventPair *event = nullptr;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.count == 0) {
      return 0;
    }
    if (c.event == nullptr) {
      c.event = MtEventCreate();
    }
    event = c.event;
  }
  // Waits without the count's lock so that ApcCountAdd can signal; an event that could not be made
  // counts as a timeout.
  return event != nullptr && MtEventWait(event, 1, timeout_ms) == 0 ? 0 : 1;
}

}  // namespace zaric

void qvapc_holder_free(QvApcHolder *holder) noexcept {
  if (holder == nullptr) {
    return;
  }
  zaric::qvapc_destroy(holder->apc);
  delete holder;
}

// ---------------------------------------------------------------------------
// The process-wide slot

namespace {

// Guards both slot pointers; SlotAtExit, reactor_slot_init and reactor_slot_set touch them only
// under it.
std::mutex g_slot_mu;
ReactorHost *g_slot_host = nullptr;
QvApcHolder *g_slot_holder = nullptr;

// Matches reactor_stop_fn: frees the host first, then the holder passed in as stop_arg.
void FreeBoth(ReactorHost *host, void *holder) {
  reactor_host_free(host);
  qvapc_holder_free(static_cast<QvApcHolder *>(holder));
}

void SlotAtExit() {
  ReactorHost *host = nullptr;
  QvApcHolder *holder = nullptr;
  {
    // Both pointers are taken and cleared under the lock, so the pair is freed here at most once.
    std::lock_guard<std::mutex> lock(g_slot_mu);
    host = g_slot_host;
    holder = g_slot_holder;
    g_slot_host = nullptr;
    g_slot_holder = nullptr;
  }
  if (host == nullptr) {
    return;
  }
  // No loop runs any more to deliver the stop: free both here.
  reactor_host_stop(host, FreeBoth, holder);
  // Clearing stop_cb leaves the direct FreeBoth below as the only call of it.
  host->stop_cb = nullptr;
  FreeBoth(host, holder);
}

}  // namespace

namespace zaric {

void reactor_slot_init() noexcept {
  static std::once_flag once;
  // call_once registers the exit step at most once, however often init runs; the slot itself is
  // cleared on every call.
  std::call_once(once, [] { std::atexit(SlotAtExit); });
  std::lock_guard<std::mutex> lock(g_slot_mu);
  g_slot_host = nullptr;
  g_slot_holder = nullptr;
}

void reactor_slot_set(ReactorHost *host, QvApcHolder *holder) noexcept {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  // Replaces whatever was held; the previous pair is not freed here.
  g_slot_host = host;
  g_slot_holder = holder;
}

}  // namespace zaric
