#include "platform/loop/trigger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/base/herror.h"
#include "platform/base/mt.h"
#include "platform/loop/event.h"
#include "platform/loop/event_internal.h"

namespace {

struct TriggerRaise {
  void *data;
  uint64_t seq;
  TriggerRaise *next;
};

struct TriggerSub {
  T_event_trigger_func handler;
  void *arg;
  uint64_t sub_seq;  // when it subscribed
  uint64_t last;     // sequence number of the last raise delivered to it, 0 for none
  TriggerSub *next;
};

struct TriggerRec {
  TriggerRaise *first_raise;
  TriggerRaise *last_raise;
  TriggerSub *first_sub;
  TriggerSub *last_sub;
};

constexpr int kTriggerBuckets = 1021;
constexpr int kPipeSize = 65536;

// One sequence for every environment of the process, so that raises and
// subscriptions are ordered against each other.
std::atomic<uint64_t> g_trigger_seq{0};

uint64_t NextSeq() {
  return g_trigger_seq.fetch_add(1) + 1;
}

void TriggerRecFree(void *word) {
  auto *rec = static_cast<TriggerRec *>(word);
  for (TriggerRaise *r = rec->first_raise; r != nullptr;) {
    TriggerRaise *next = r->next;
    free(r);
    r = next;
  }
  for (TriggerSub *s = rec->first_sub; s != nullptr;) {
    TriggerSub *next = s->next;
    free(s);
    s = next;
  }
  free(rec);
}

// LockContext returns the environment's trigger mutex, locked, or NULL when
// there is none (the environment never had a subscription).
QVX_mutex *LockContext(ktd_env *env) {
  QVX_mutex *mutex = env->trigger_mutex.load(std::memory_order_acquire);
  if (mutex == nullptr || MtMutexLock(mutex) != 0) {
    return nullptr;
  }
  return mutex;
}

// FindTrigger returns the record of trigger |id|, or NULL when the
// environment has no trigger context or no such trigger. Called with the
// trigger mutex held.
TriggerRec *FindTrigger(const ktd_env *env, int id) {
  if (env->trigger_table == nullptr) {
    return nullptr;
  }
  return static_cast<TriggerRec *>(hash_lookup(env->trigger_table, zaric::hash_word(id)));
}

// EnsureMutex makes the trigger mutex once per environment, under the
// process-wide lock (lock order: the global lock, then the trigger mutex).
QVX_mutex *EnsureMutex(ktd_env *env) {
  QVX_mutex *mutex = env->trigger_mutex.load(std::memory_order_acquire);
  if (mutex != nullptr) {
    return mutex;
  }
  if (kt_global_lock() != 0) {
    return nullptr;
  }
  mutex = env->trigger_mutex.load(std::memory_order_acquire);
  if (mutex == nullptr) {
    mutex = MtMutexCreate(nullptr);
    env->trigger_mutex.store(mutex, std::memory_order_release);
  }
  kt_global_unlock();
  return mutex;
}

}  // namespace

int T_event_trigger_subscribe(ktd_env *env, int id, T_event_trigger_func handler,
                              void *arg) noexcept {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return -1;
  }
  QVX_mutex *mutex = EnsureMutex(env);
  if (mutex == nullptr || MtMutexLock(mutex) != 0) {
    return -1;
  }
  if (env->trigger_table == nullptr) {
    // Creating the context registers the pipe's read handler in the loop.
    assert(zaric::T_event_is_loop_thread(env));
    // The tag and line are the ones QV_HASH_DEBUG's registry has always
    // listed for this table.
    env->trigger_table = hash_create(kTriggerBuckets, nullptr, nullptr, TriggerRecFree, nullptr,
                                     nullptr, "event_trigger", 592);
    if (env->trigger_table != nullptr && T_event_trigger_set_socket(env) != 0) {
      hash_destroy(env->trigger_table);
      env->trigger_table = nullptr;
    }
    if (env->trigger_table == nullptr) {
      MtMutexUnLock(mutex);
      return -1;
    }
  }
  TriggerRec *rec = FindTrigger(env, id);
  if (rec == nullptr) {
    rec = static_cast<TriggerRec *>(calloc(1, sizeof(TriggerRec)));
    if (rec == nullptr || hash_insert(env->trigger_table, zaric::hash_word(id), rec) == 0) {
      free(rec);
      MtMutexUnLock(mutex);
      return -1;
    }
  }
  // The signal comes first: when it fails nothing is subscribed, and when a
  // later step fails, the delivery it brings drops the trigger record if that
  // stayed empty.
  if (T_event_trigger_signal_mainloop(env, id) != 0) {
    MtMutexUnLock(mutex);
    return -2;
  }
  bool found = false;
  for (TriggerSub *s = rec->first_sub; s != nullptr; s = s->next) {
    if (s->handler == handler && s->arg == arg) {
      s->sub_seq = NextSeq();
      s->last = 0;
      found = true;
    }
  }
  if (!found) {
    auto *sub = static_cast<TriggerSub *>(calloc(1, sizeof(TriggerSub)));
    if (sub == nullptr) {
      MtMutexUnLock(mutex);
      return -1;
    }
    sub->handler = handler;
    sub->arg = arg;
    sub->sub_seq = NextSeq();
    if (rec->last_sub != nullptr) {
      rec->last_sub->next = sub;
    } else {
      rec->first_sub = sub;
    }
    rec->last_sub = sub;
  }
  MtMutexUnLock(mutex);
  return 0;
}

int T_event_trigger_unsubscribe(ktd_env *env, int id, T_event_trigger_func handler,
                                void *arg) noexcept {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return -1;
  }
  QVX_mutex *mutex = LockContext(env);
  if (mutex == nullptr) {
    return -1;
  }
  TriggerRec *rec = FindTrigger(env, id);
  if (rec == nullptr) {
    MtMutexUnLock(mutex);
    return -1;
  }
  TriggerSub *prev = nullptr;
  TriggerSub *s = rec->first_sub;
  while (s != nullptr && !(s->handler == handler && s->arg == arg)) {
    prev = s;
    s = s->next;
  }
  if (s == nullptr) {
    MtMutexUnLock(mutex);
    return -1;
  }
  (prev != nullptr ? prev->next : rec->first_sub) = s->next;
  if (rec->last_sub == s) {
    rec->last_sub = prev;
  }
  free(s);
  // The signal lets a delivery pass drop the trigger once it is unused. It is
  // written before the mutex is let go: once it is, the loop's thread may
  // close the pipe.
  int rc = T_event_trigger_signal_mainloop(env, id) == 0 ? 0 : -2;
  MtMutexUnLock(mutex);
  return rc;
}

int T_event_trigger_post(ktd_env *env, int id, void *data) noexcept {
  env = zaric::ktd_env_resolve(env);
  if (env == nullptr) {
    return -1;
  }
  QVX_mutex *mutex = LockContext(env);
  if (mutex == nullptr) {
    return -1;
  }
  TriggerRec *rec = FindTrigger(env, id);
  if (rec == nullptr || rec->first_sub == nullptr) {
    MtMutexUnLock(mutex);
    return -1;
  }
  if (T_event_trigger_signal_mainloop(env, id) != 0) {
    MtMutexUnLock(mutex);
    return -2;
  }
  TriggerRaise *prev = nullptr;
  TriggerRaise *raise = rec->first_raise;
  while (raise != nullptr && raise->data != data) {
    prev = raise;
    raise = raise->next;
  }
  if (raise != nullptr) {
    (prev != nullptr ? prev->next : rec->first_raise) = raise->next;
    if (rec->last_raise == raise) {
      rec->last_raise = prev;
    }
  } else {
    raise = static_cast<TriggerRaise *>(calloc(1, sizeof(TriggerRaise)));
    if (raise == nullptr) {
      MtMutexUnLock(mutex);
      return -1;
    }
  }
  raise->data = data;
  raise->seq = NextSeq();
  raise->next = nullptr;
  if (rec->last_raise != nullptr) {
    rec->last_raise->next = raise;
  } else {
    rec->first_raise = raise;
  }
  rec->last_raise = raise;
  MtMutexUnLock(mutex);
  return 0;
}

int T_event_trigger_set_socket(ktd_env *env) noexcept {
  if (env->trigger_use == 0) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      zaric::error(0, -1, "T_event_trigger_set_socket : Failed to create pipe");
      return -1;
    }
    // A pipe of 64 KiB holds 16384 pending identifiers.
    if (fcntl(fds[1], F_SETPIPE_SZ, kPipeSize) < 0) {
      HERROR_DEBUG(-1, "T_event_trigger_set_socket: fcntl(F_SETPIPE_SZ) failed");
    }
    env->trigger_fd[0] = fds[0];
    env->trigger_fd[1] = fds[1];
    T_event_set_read(env, fds[0], T_event_trigger_read, env);
  }
  ++env->trigger_use;
  return 0;
}

void T_event_trigger_release_socket(ktd_env *env) noexcept {
  if (--env->trigger_use > 0) {
    return;
  }
  env->trigger_use = 0;
  if (env->trigger_fd[0] >= 0) {
    T_event_del_read(env, env->trigger_fd[0]);
    close(env->trigger_fd[0]);
  }
  if (env->trigger_fd[1] >= 0) {
    close(env->trigger_fd[1]);
  }
  env->trigger_fd[0] = -1;
  env->trigger_fd[1] = -1;
}

int T_event_trigger_signal_mainloop(ktd_env *env, int id) noexcept {
  if (env->trigger_fd[1] < 0) {
    HERROR_DEBUG(0, "T_event_trigger_signal_mainloop : socket is not ready");
    return -1;
  }
  // Writes below PIPE_BUF are atomic: an identifier is never torn, and a full
  // pipe refuses the whole write.
  ssize_t n;
  do {
    n = write(env->trigger_fd[1], &id, sizeof id);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof id)) {
    HERROR_DEBUG(-1, "T_event_trigger_signal_mainloop : write failed");
    return -1;
  }
  return 0;
}

int T_event_trigger_read(int sock, void *arg) {
  auto *env = static_cast<ktd_env *>(arg);
  QVX_mutex *mutex = LockContext(env);
  if (mutex == nullptr) {
    return 0;
  }
  int id = 0;
  ssize_t n;
  do {
    n = read(sock, &id, sizeof id);
  } while (n < 0 && errno == EINTR);
  MtMutexUnLock(mutex);
  if (n == static_cast<ssize_t>(sizeof id)) {
    T_event_trigger_deliver(env, id);
  }
  return 0;
}

void T_event_trigger_deliver(ktd_env *env, int id) noexcept {
  uint64_t start = NextSeq();
  QVX_mutex *mutex = LockContext(env);
  if (mutex == nullptr) {
    return;
  }
  // Each round looks the trigger up again and walks from the oldest raise:
  // the handler of the last round may have unsubscribed, posted or dropped
  // records.
  for (;;) {
    TriggerRec *rec = FindTrigger(env, id);
    if (rec == nullptr) {
      MtMutexUnLock(mutex);
      return;
    }
    TriggerSub *picked = nullptr;
    TriggerRaise *prev = nullptr;
    TriggerRaise *raise = rec->first_raise;
    while (raise != nullptr) {
      uint64_t d = raise->seq;
      if (d > start) {
        // Raised after this delivery began: it has a signal of its own.
        prev = raise;
        raise = raise->next;
        continue;
      }
      // A subscriber takes a raise posted after it subscribed that it has not
      // had yet (raises go out in order, so |last| marks its progress). One
      // that subscribed during this delivery waits for its own signal.
      for (TriggerSub *s = rec->first_sub; s != nullptr; s = s->next) {
        if (s->sub_seq <= start && s->sub_seq < d && s->last < d) {
          picked = s;
          break;
        }
      }
      if (picked != nullptr) {
        break;
      }
      // Every subscriber that may have it has had it.
      TriggerRaise *next = raise->next;
      (prev != nullptr ? prev->next : rec->first_raise) = next;
      if (rec->last_raise == raise) {
        rec->last_raise = prev;
      }
      free(raise);
      raise = next;
    }
    if (picked == nullptr) {
      if (rec->first_raise == nullptr && rec->first_sub == nullptr) {
        hash_delete(env->trigger_table, zaric::hash_word(id));
        TriggerRecFree(rec);
        T_event_trigger_ctx_destroy(env);
      }
      MtMutexUnLock(mutex);
      return;
    }
    picked->last = raise->seq;
    T_event_trigger_func handler = picked->handler;
    void *arg = picked->arg;
    void *data = raise->data;
    // The handler runs without the mutex: it may subscribe, unsubscribe or
    // post, and other threads keep posting.
    MtMutexUnLock(mutex);
    handler(env, id, data, arg);
    if (MtMutexLock(mutex) != 0) {
      return;
    }
  }
}

int T_event_trigger_ctx_destroy(ktd_env *env) noexcept {
  if (env->trigger_table == nullptr || hash_count(env->trigger_table) > 0) {
    return -1;
  }
  hash_destroy(env->trigger_table);
  env->trigger_table = nullptr;
  T_event_trigger_release_socket(env);
  return 0;
}

void zaric::trigger_env_release(ktd_env *env) noexcept {
  // The loop's handler table is gone by now: the pipe is only closed.
  hash_destroy(env->trigger_table);
  env->trigger_table = nullptr;
  if (env->trigger_fd[0] >= 0 && env->trigger_fd[1] >= 0) {
    close(env->trigger_fd[0]);
    close(env->trigger_fd[1]);
    env->trigger_fd[0] = -1;
    env->trigger_fd[1] = -1;
  }
  MtMutexDestroy(env->trigger_mutex.exchange(nullptr));
}
