// The size-limited rotating log file of the debug output.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/herror.h"

struct HerrorLogFile {
  FILE *file;  // NULL until the first write, or after a failed reopen
  char *path;
  size_t path_len;
  int files_kept;
  int size_limit;
  off_t size;  // bytes in the current file
  pthread_mutex_t lock;
};

namespace {

std::string Numbered(const HerrorLogFile *log, int n) {
  return std::string(log->path, log->path_len) + "." + std::to_string(n);
}

bool Exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

// Makes room for a fresh file: path.N-2 goes, path.k becomes path.k+1 and the
// path becomes path.0, so at most N files exist. Stops at the first failure
// rather than overwrite an older file with a newer one.
void ShiftFiles(const HerrorLogFile *log) {
  int n = log->files_kept;
  std::string oldest = Numbered(log, n - 2);
  if (Exists(oldest) && unlink(oldest.c_str()) != 0) {
    return;
  }
  for (int k = n - 3; k >= 0; --k) {
    std::string from = Numbered(log, k);
    if (Exists(from) && rename(from.c_str(), Numbered(log, k + 1).c_str()) != 0) {
      return;
    }
  }
  rename(log->path, Numbered(log, 0).c_str());
}

}  // namespace

HerrorLogFile *herror_logfile_create(const char *path, int files_kept, int size_limit) {
  if (path == nullptr) {
    return nullptr;
  }
  auto *log = new (std::nothrow) HerrorLogFile{};
  if (log == nullptr) {
    return nullptr;
  }
  log->path = strdup(path);
  if (log->path == nullptr || pthread_mutex_init(&log->lock, nullptr) != 0) {
    free(log->path);
    delete log;
    return nullptr;
  }
  log->path_len = strlen(path);
  log->files_kept = files_kept;
  log->size_limit = size_limit;
  return log;
}

void herror_logfile_write(HerrorLogFile *log, const char *text, size_t length) {
  if (log == nullptr || text == nullptr) {
    return;
  }
  pthread_mutex_lock(&log->lock);
  if (log->file == nullptr) {
    // Appended to, not emptied: a program started again continues the file
    // it left, and only a rotation starts a fresh one.
    log->file = fopen(log->path, "ae");
    if (log->file == nullptr) {
      pthread_mutex_unlock(&log->lock);
      return;
    }
    fseeko(log->file, 0, SEEK_END);
    off_t end = ftello(log->file);
    log->size = end > 0 ? end : 0;
  }
  if (log->size >= log->size_limit) {
    fclose(log->file);
    log->file = nullptr;
    log->size = 0;
    if (log->files_kept > 1) {
      ShiftFiles(log);
    }
    log->file = fopen(log->path, "we");
    if (log->file == nullptr) {
      pthread_mutex_unlock(&log->lock);
      return;
    }
  }
  size_t written = fwrite(text, 1, length, log->file);
  fflush(log->file);
  if (written > 0) {
    log->size += static_cast<off_t>(written);
  } else {
    off_t end = ftello(log->file);
    if (end >= 0) {
      log->size = end;
    }
  }
  pthread_mutex_unlock(&log->lock);
}

void herror_logfile_destroy(HerrorLogFile *log) {
  if (log == nullptr) {
    return;
  }
  if (log->file != nullptr) {
    fclose(log->file);
  }
  free(log->path);
  pthread_mutex_destroy(&log->lock);
  delete log;
}
