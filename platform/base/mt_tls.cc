// Thread-local keys, per-thread blocks, thread exit lists and thread
// identifiers.
//
// The thread-exit key is the only pthread key with a destructor: it runs the
// thread's exit list when the thread ends, and every key's value destructor
// goes through that list, so no callback runs twice.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/base/mt.h"

namespace {

// Guards the creation of thread-local keys.
constinit QVX_mutex g_thread_services{0, 0, 0, nullptr, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};

struct ExitEntry {
  void (*fn)(void *);
  void *arg;
};

constexpr size_t kExitListStep = 100;

struct ExitList {
  ExitEntry *entries;
  size_t capacity;
  size_t count;
  bool running;  // the runner walks the entries by index: no compaction now
};

void RunExitList(void *value);

pthread_key_t g_exit_key;
bool g_exit_key_ok = false;
pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;

void MakeExitKey() {
  g_exit_key_ok = pthread_key_create(&g_exit_key, RunExitList) == 0;
}

ExitList *GetExitList(bool create) {
  pthread_once(&g_exit_key_once, MakeExitKey);
  if (!g_exit_key_ok) {
    return nullptr;
  }
  auto *list = static_cast<ExitList *>(pthread_getspecific(g_exit_key));
  if (list != nullptr || !create) {
    return list;
  }
  list = static_cast<ExitList *>(calloc(1, sizeof(ExitList)));
  if (list == nullptr) {
    return nullptr;
  }
  list->entries = static_cast<ExitEntry *>(calloc(kExitListStep, sizeof(ExitEntry)));
  if (list->entries == nullptr || pthread_setspecific(g_exit_key, list) != 0) {
    free(list->entries);
    free(list);
    return nullptr;
  }
  list->capacity = kExitListStep;
  return list;
}

// Squeezes out cleared entries, keeping the order: a thread that keeps
// replacing a thread-local value adds and clears one entry each time, and the
// list would otherwise grow for as long as the thread lives.
void Compact(ExitList *list) {
  size_t kept = 0;
  for (size_t i = 0; i < list->count; ++i) {
    if (list->entries[i].fn != nullptr) {
      list->entries[kept++] = list->entries[i];
    }
  }
  for (size_t i = kept; i < list->count; ++i) {
    list->entries[i] = ExitEntry{nullptr, nullptr};
  }
  list->count = kept;
}

// Runs the entries from the last added to the first. Callbacks may add or
// clear entries meanwhile (the array may move), so the walk goes by index and
// entries added during a round run in a further round.
void RunExitList(void *value) {
  auto *list = static_cast<ExitList *>(value);
  // pthread cleared the key before calling us; callbacks that add entries
  // must find this list rather than start a new one.
  pthread_setspecific(g_exit_key, list);
  list->running = true;
  size_t done = 0;
  while (list->count > done) {
    size_t end = list->count;
    for (size_t i = end; i-- > done;) {
      ExitEntry entry = list->entries[i];
      list->entries[i] = ExitEntry{nullptr, nullptr};
      // An entry naming the runner itself is skipped: a nested run would
      // clear the list key and free a list in the middle of this walk.
      if (entry.fn == nullptr || entry.fn == RunExitList) {
        continue;
      }
      entry.fn(entry.arg);
    }
    done = end;
  }
  pthread_setspecific(g_exit_key, nullptr);
  free(list->entries);
  free(list);
}

thread_local int t_thread_id = 0;
pthread_once_t g_fork_hook_once = PTHREAD_ONCE_INIT;

// A forked child's thread inherits the cached identifier of the thread that
// forked; it must ask again.
void ForgetThreadId() {
  t_thread_id = 0;
}

}  // namespace

int MtThreadId() {
  int id = t_thread_id;
  if (id == 0) {
    pthread_once(&g_fork_hook_once, [] { pthread_atfork(nullptr, nullptr, ForgetThreadId); });
    id = static_cast<int>(gettid());
    t_thread_id = id;
  }
  return id;
}

MtTlsKey *MtTlsKeyCreate(void (*destructor)(void *)) {
  auto *key = new (std::nothrow) MtTlsKey{destructor, 0};
  if (key == nullptr) {
    return nullptr;
  }
  MtMutexLock(&g_thread_services);
  int rc = pthread_key_create(&key->index, nullptr);
  MtMutexUnLock(&g_thread_services);
  if (rc != 0) {
    delete key;
    return nullptr;
  }
  return key;
}

int MtTlsGetValue(MtTlsKey *key, void **out) {
  if (key == nullptr || out == nullptr) {
    return -1;
  }
  *out = pthread_getspecific(key->index);
  return 0;
}

int MtTlsSetValue(MtTlsKey *key, void *value) {
  if (key == nullptr) {
    return -1;
  }
  void *old = pthread_getspecific(key->index);
  if (key->destructor != nullptr && old != value) {
    // Add first, so that a failure leaves everything as it was. A NULL
    // value has nothing to destroy.
    if (value != nullptr && MtThreadAtExit(key->destructor, value) != 0) {
      return -1;
    }
    if (old != nullptr) {
      MtThreadAtExitRemove(key->destructor, old);
    }
  }
  return pthread_setspecific(key->index, value) == 0 ? 0 : -1;
}

void *MtTlsGetData(MtTlsKey **cell, size_t size, const void *initial) {
  if (cell == nullptr) {
    return nullptr;
  }
  MtTlsKey *key = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
  if (key == nullptr) {
    MtMutexLock(&g_thread_services);
    key = __atomic_load_n(cell, __ATOMIC_RELAXED);
    if (key == nullptr) {
      key = MtTlsKeyCreate(free_block);
      if (key != nullptr) {
        __atomic_store_n(cell, key, __ATOMIC_RELEASE);
      }
    }
    MtMutexUnLock(&g_thread_services);
    if (key == nullptr) {
      return nullptr;
    }
  }
  void *block = pthread_getspecific(key->index);
  if (block != nullptr) {
    return block;
  }
  block = calloc(1, size != 0 ? size : 1);
  if (block == nullptr) {
    return nullptr;
  }
  if (initial != nullptr && size != 0) {
    memcpy(block, initial, size);
  }
  if (MtTlsSetValue(key, block) != 0) {
    free(block);
    return nullptr;
  }
  return block;
}

int MtThreadAtExit(void (*fn)(void *), void *arg) {
  if (fn == nullptr) {
    return -1;
  }
  ExitList *list = GetExitList(true);
  if (list == nullptr) {
    return -1;
  }
  for (size_t i = 0; i < list->count; ++i) {
    if (list->entries[i].fn == fn && list->entries[i].arg == arg) {
      return 0;
    }
  }
  if (list->count == list->capacity && !list->running) {
    Compact(list);
  }
  if (list->count == list->capacity) {
    size_t capacity = list->capacity + kExitListStep;
    auto *entries = static_cast<ExitEntry *>(realloc(list->entries, capacity * sizeof(ExitEntry)));
    if (entries == nullptr) {
      return -1;
    }
    for (size_t i = list->capacity; i < capacity; ++i) {
      entries[i] = ExitEntry{nullptr, nullptr};
    }
    list->entries = entries;
    list->capacity = capacity;
  }
  list->entries[list->count++] = ExitEntry{fn, arg};
  return 0;
}

void MtThreadAtExitRemove(void (*fn)(void *), void *arg) {
  ExitList *list = GetExitList(false);
  if (list == nullptr) {
    return;
  }
  for (size_t i = 0; i < list->count; ++i) {
    if (list->entries[i].fn == fn && list->entries[i].arg == arg) {
      list->entries[i] = ExitEntry{nullptr, nullptr};
    }
  }
}

void free_block(void *block) {
  free(block);
}
