#include "sdk/zaric_events.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>

#include "platform/base/herror.h"
#include "platform/base/mt.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"
#include "platform/loop/trigger.h"
#include "sdk/internal.h"

namespace {

// A registration. The first three fields are its key in the handler table.
struct EventRecord {
  int id;
  void *arg;
  ZaricEventHandler handler;
  ZaricEnv *env;
  EventRecord *next_removed;  // in the context's list of removed records
};

constexpr int kHandlerBuckets = 1024;

// The data of the deletor's "no handler left" raise.
void *const kUnraiseDelHandler = reinterpret_cast<void *>(static_cast<intptr_t>(-1));

// The process-wide event identifier counter, changed under the global lock.
int g_event_id_counter = 0;

std::atomic<int> g_records_live{0};

}  // namespace

// The named-event context of an environment.
//
// Each context has a deletor event of its own, subscribed with the context as
// argument. With one deletor identifier shared by every environment and a
// NULL argument, two environments on one event environment would share one
// subscription: the first to lose its last handler would unsubscribe the
// deletor of the other, whose removed records would then never be freed.
struct ZaricEventsCtx {
  HashTable *handlers;     // EventRecord * -> EventRecord *, keyed by (id, arg, handler)
  QVX_mutex *table_mutex;  // guards handlers and removed
  QVX_mutex *reg_mutex;    // serialises registrations, removals and activation
  int activated;           // the deletor is subscribed
  int deletor_id;          // this context's deletor event, -1 until first activated
  EventRecord *removed;    // unsubscribed records waiting for the deletor
};

namespace {

unsigned int RecordHash(const void *key, void *) {
  const auto *rec = static_cast<const EventRecord *>(key);
  uint64_t h = static_cast<uint32_t>(rec->id);
  h = h * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(rec->arg);
  h = h * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(rec->handler);
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<unsigned int>(h >> 32);
}

// The key is compared field by field: between the identifier and the
// argument lie padding bytes of no value.
int RecordCmp(const void *stored, const void *key, void *) {
  const auto *a = static_cast<const EventRecord *>(stored);
  const auto *b = static_cast<const EventRecord *>(key);
  return (a->id == b->id && a->arg == b->arg && a->handler == b->handler) ? 0 : 1;
}

EventRecord *RecordNew(ZaricEnv *env, int id, ZaricEventHandler handler, void *arg) {
  auto *rec = static_cast<EventRecord *>(calloc(1, sizeof(EventRecord)));
  if (rec != nullptr) {
    rec->id = id;
    rec->arg = arg;
    rec->handler = handler;
    rec->env = env;
    g_records_live.fetch_add(1, std::memory_order_relaxed);
  }
  return rec;
}

void RecordFree(EventRecord *rec) {
  if (rec != nullptr) {
    g_records_live.fetch_sub(1, std::memory_order_relaxed);
    free(rec);
  }
}

// DispatchEvent is the trigger handler of every record. It reads the record
// before the call and never after: once the handler has run, the record may
// be gone.
int DispatchEvent(ktd_env *, int id, void *data, void *arg) {
  const auto *rec = static_cast<const EventRecord *>(arg);
  ZaricEventHandler handler = rec->handler;
  ZaricEnv *env = rec->env;
  void *handler_arg = rec->arg;
  handler(env, id, data, handler_arg);
  return 0;
}

void CtxFree(ZaricEventsCtx *ctx) {
  hash_destroy(ctx->handlers);
  MtMutexDestroy(ctx->table_mutex);
  MtMutexDestroy(ctx->reg_mutex);
  free(ctx);
}

// GetCtx returns |env|'s context, creating it when |create| is set. Creation
// runs under the process-wide lock; a failure leaves the environment without
// a context.
ZaricEventsCtx *GetCtx(ZaricEnv *env, bool create) {
  if (kt_global_lock() != 0) {
    return nullptr;
  }
  ZaricEventsCtx *ctx = env->events_ctx;
  if (ctx == nullptr && create) {
    ctx = static_cast<ZaricEventsCtx *>(calloc(1, sizeof(ZaricEventsCtx)));
    if (ctx != nullptr) {
      ctx->deletor_id = -1;
      ctx->handlers = hash_create(kHandlerBuckets, RecordHash, RecordCmp, nullptr, nullptr, nullptr,
                                  __FILE__, __LINE__);
      ctx->table_mutex = MtMutexCreate(nullptr);
      ctx->reg_mutex = MtMutexCreate(nullptr);
      if (ctx->handlers == nullptr || ctx->table_mutex == nullptr || ctx->reg_mutex == nullptr) {
        CtxFree(ctx);
        ctx = nullptr;
      }
    }
    env->events_ctx = ctx;
  }
  kt_global_unlock();
  return ctx;
}

// activate subscribes the context's deletor unless it is active. Called with
// the registration mutex held.
bool Activate(ZaricEnv *env, ZaricEventsCtx *ctx) {
  if (ctx->activated) {
    return true;
  }
  if (ctx->deletor_id < 0) {
    ctx->deletor_id = zaric_new_event_id();
  }
  if (T_event_trigger_subscribe(env->t_env, ctx->deletor_id, trigger_ctx_deletor, ctx) != 0) {
    return false;
  }
  ctx->activated = 1;
  return true;
}

// TakeRemoved empties the list of removed records and returns it.
EventRecord *TakeRemoved(ZaricEventsCtx *ctx) {
  MtMutexLock(ctx->table_mutex);
  EventRecord *list = ctx->removed;
  ctx->removed = nullptr;
  MtMutexUnLock(ctx->table_mutex);
  return list;
}

void FreeList(EventRecord *list) {
  while (list != nullptr) {
    EventRecord *next = list->next_removed;
    RecordFree(list);
    list = next;
  }
}

}  // namespace

int zaric_new_event_id() noexcept {
  kt_global_lock();
  int id = ++g_event_id_counter;
  kt_global_unlock();
  return id;
}

int zaric_set_event_handler(ZaricEnv *env, int id, ZaricEventHandler handler, void *arg) noexcept {
  if (env == nullptr) {
    HERROR_DEBUG(0, "zaric_set_event_handler: env is NULL");
    return -1;
  }
  ZaricEventsCtx *ctx = GetCtx(env, true);
  if (ctx == nullptr) {
    HERROR_DEBUG(0, "%s: failed to initialize events hash", "zaric_set_event");
    return -1;
  }
  MtMutexLock(ctx->reg_mutex);
  if (!Activate(env, ctx)) {
    MtMutexUnLock(ctx->reg_mutex);
    HERROR_DEBUG(0, "%s: failed to initialize events hash", "zaric_set_event");
    return -1;
  }
  MtMutexLock(ctx->table_mutex);
  EventRecord probe{id, arg, handler, env, nullptr};
  auto *rec = static_cast<EventRecord *>(hash_lookup(ctx->handlers, &probe));
  bool created = false;
  if (rec == nullptr) {
    rec = RecordNew(env, id, handler, arg);
    if (rec == nullptr || hash_insert(ctx->handlers, rec, rec) == 0) {
      RecordFree(rec);
      MtMutexUnLock(ctx->table_mutex);
      MtMutexUnLock(ctx->reg_mutex);
      return -1;
    }
    created = true;
  }
  MtMutexUnLock(ctx->table_mutex);
  int rc = T_event_trigger_subscribe(env->t_env, id, DispatchEvent, rec);
  if (rc != 0 && created) {
    // Never subscribed, so nothing can be delivering to it.
    MtMutexLock(ctx->table_mutex);
    hash_delete(ctx->handlers, rec);
    MtMutexUnLock(ctx->table_mutex);
    RecordFree(rec);
  }
  MtMutexUnLock(ctx->reg_mutex);
  return rc;
}

int zaric_del_event_handler(ZaricEnv *env, int id, ZaricEventHandler handler, void *arg) noexcept {
  if (env == nullptr) {
    HERROR_DEBUG(0, "zaric_del_event_handler: env is NULL");
    return -1;
  }
  ZaricEventsCtx *ctx = GetCtx(env, false);
  if (ctx != nullptr) {
    MtMutexLock(ctx->reg_mutex);
  }
  if (ctx == nullptr || !ctx->activated) {
    if (ctx != nullptr) {
      MtMutexUnLock(ctx->reg_mutex);
    }
    HERROR_DEBUG(0, "%s : event ctx is not activated \n", "zaric_del_event");
    return -1;
  }
  MtMutexLock(ctx->table_mutex);
  EventRecord probe{id, arg, handler, env, nullptr};
  auto *rec = static_cast<EventRecord *>(hash_delete(ctx->handlers, &probe));
  int remaining = hash_count(ctx->handlers);
  MtMutexUnLock(ctx->table_mutex);
  if (rec == nullptr) {
    MtMutexUnLock(ctx->reg_mutex);
    return -1;
  }
  // Unsubscribed first: only then may the deletor free the record. A
  // delivery already picked for it runs on the loop's thread, before the
  // deletor can.
  int rc = T_event_trigger_unsubscribe(env->t_env, id, DispatchEvent, rec);
  MtMutexLock(ctx->table_mutex);
  rec->next_removed = ctx->removed;
  ctx->removed = rec;
  MtMutexUnLock(ctx->table_mutex);
  T_event_trigger_post(env->t_env, ctx->deletor_id, rec);
  if (remaining == 0) {
    T_event_trigger_post(env->t_env, ctx->deletor_id, kUnraiseDelHandler);
    ctx->activated = 0;
  }
  MtMutexUnLock(ctx->reg_mutex);
  return rc;
}

int trigger_ctx_deletor(ktd_env *t_env, int id, void *data, void *arg) {
  auto *ctx = static_cast<ZaricEventsCtx *>(arg);
  if (data == kUnraiseDelHandler) {
    HERROR_DEBUG(0,
                 "trigger_ctx_deletor: received UNRAISE_DEL_HANDLER handler event (env = "
                 "0x%" PRIxPTR ")",
                 zaric::ptr_value(t_env));
    // A registration since the removal of the last handler has activated
    // the context again: the deletor stays.
    MtMutexLock(ctx->reg_mutex);
    if (!ctx->activated) {
      T_event_trigger_unsubscribe(t_env, id, trigger_ctx_deletor, ctx);
    }
    MtMutexUnLock(ctx->reg_mutex);
  }
  // Every record on the list is unsubscribed, and no handler runs while the
  // loop's thread is here: all of them can go. Freeing the whole list also
  // catches records whose own deletor raise was dropped because the deletor
  // subscribed again after it.
  FreeList(TakeRemoved(ctx));
  return 0;
}

void destroy_events_ctx(ZaricEnv *env) noexcept {
  if (env == nullptr) {
    HERROR_DEBUG(0, "destroy_events_ctx: env is NULL");
    return;
  }
  ZaricEventsCtx *ctx = GetCtx(env, false);
  if (ctx == nullptr) {
    return;
  }
  MtMutexLock(ctx->reg_mutex);
  EventRecord *registered = nullptr;
  MtMutexLock(ctx->table_mutex);
  if (HashIter *it = hash_iter_create(ctx->handlers); it != nullptr) {
    for (void *v = hash_iter_next(it); v != nullptr; v = hash_iter_next(it)) {
      auto *rec = static_cast<EventRecord *>(v);
      rec->next_removed = registered;
      registered = rec;
    }
    free(it);
  }
  MtMutexUnLock(ctx->table_mutex);
  // Records left registered would stay subscribed on an event environment
  // that may outlive this one (ZARIC_EVENT_ENV): a later raise would hand
  // their handlers a freed environment. Unsubscribe them and the deletor.
  for (EventRecord *rec = registered; rec != nullptr; rec = rec->next_removed) {
    T_event_trigger_unsubscribe(env->t_env, rec->id, DispatchEvent, rec);
  }
  if (ctx->deletor_id >= 0) {
    T_event_trigger_unsubscribe(env->t_env, ctx->deletor_id, trigger_ctx_deletor, ctx);
  }
  MtMutexUnLock(ctx->reg_mutex);
  FreeList(registered);
  FreeList(TakeRemoved(ctx));
  kt_global_lock();
  env->events_ctx = nullptr;
  kt_global_unlock();
  CtxFree(ctx);
}

int zaric::event_records_live() noexcept {
  return g_records_live.load(std::memory_order_relaxed);
}
