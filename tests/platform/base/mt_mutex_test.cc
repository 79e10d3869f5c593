#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mt.h"

namespace {

std::string LockDir() {
  const char *dir = getenv("ZARIC_LOCK_DIR");
  return dir != nullptr ? dir : "/run/lock/zaric";
}

// Runs |fn| on another thread and returns its result.
template <typename F>
int OnOtherThread(F fn) {
  int result = 0;
  std::thread([&] { result = fn(); }).join();
  return result;
}

struct Kind {
  const char *label;
  const char *name;  // NULL: anonymous
};
const Kind kKinds[] = {{"anonymous", nullptr}, {"named", "unit/recursive"}};

TEST(MtMutex, RecursiveMutexBelongsToOneThread) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    QVX_mutex *m = MtMutexCreateRecursive(kind.name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(MtMutexLock(m), 0);
    ASSERT_EQ(MtMutexLock(m), 0);
    EXPECT_EQ(m->count, 2);
    EXPECT_EQ(m->owner, MtThreadId());
    // Another thread may neither release it nor change its count.
    EXPECT_EQ(OnOtherThread([m] { return MtMutexUnLock(m); }), -1);
    EXPECT_EQ(m->count, 2);
    EXPECT_EQ(MtMutexUnLock(m), 0);
    EXPECT_EQ(m->owner, MtThreadId());
    EXPECT_EQ(MtMutexUnLock(m), 0);
    EXPECT_EQ(m->owner, 0);
    EXPECT_EQ(MtMutexUnLock(m), -1);
    // Free again: another thread takes it.
    EXPECT_EQ(OnOtherThread([m] { return MtMutexLock(m) + MtMutexUnLock(m); }), 0);
    MtMutexDestroy(m);
  }
}

TEST(MtMutex, PlainMutexRefusesUnlockByAnotherThread) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    QVX_mutex *m = MtMutexCreate(kind.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->recursive, 0);
    ASSERT_EQ(MtMutexLock(m), 0);
    EXPECT_EQ(OnOtherThread([m] { return MtMutexUnLock(m); }), -1);
    EXPECT_EQ(MtMutexUnLock(m), 0);
    MtMutexDestroy(m);
  }
  EXPECT_EQ(MtMutexLock(nullptr), -1);
  EXPECT_EQ(MtMutexUnLock(nullptr), -1);
  MtMutexDestroy(nullptr);
}

TEST(MtMutex, GlobalLockIsRecursive) {
  ASSERT_EQ(kt_global_lock(), 0);
  ASSERT_EQ(kt_global_lock(), 0);
  EXPECT_EQ(OnOtherThread([] { return kt_global_unlock(); }), -1);
  EXPECT_EQ(kt_global_unlock(), 0);
  EXPECT_EQ(kt_global_unlock(), 0);
  EXPECT_EQ(kt_global_unlock(), -1);
}

// Each thread adds 1 to a shared counter |rounds| times with a yield between
// the read and the write, which loses updates unless the lock serialises.
TEST(MtMutex, SerialisesThreads) {
  struct Case {
    const char *label;
    const char *name;
    int recursive;
  };
  const Case cases[] = {{"plain", nullptr, 0},
                        {"recursive", nullptr, 1},
                        {"named, one handle per thread", "unit/threads", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    QVX_mutex *shared = c.recursive ? MtMutexCreateRecursive(c.name) : MtMutexCreate(c.name);
    ASSERT_NE(shared, nullptr);
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        QVX_mutex *m = c.name != nullptr ? MtMutexCreate(c.name) : shared;
        for (int i = 0; i < 1000; ++i) {
          MtMutexLock(m);
          int seen = counter;
          if (i % 16 == 0) {
            std::this_thread::yield();
          }
          counter = seen + 1;
          MtMutexUnLock(m);
        }
        if (m != shared) {
          MtMutexDestroy(m);
        }
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(counter, 4000);
    MtMutexDestroy(shared);
  }
}

// Adds 1 to the number in |path| |rounds| times under the named mutex.
void CountInFile(const std::string &path, int rounds) {
  QVX_mutex *m = MtMutexCreate("unit/counter");
  if (m == nullptr) {
    _exit(2);
  }
  int fd = open(path.c_str(), O_RDWR);
  for (int i = 0; i < rounds; ++i) {
    if (MtMutexLock(m) != 0) {
      _exit(3);
    }
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    int value = n > 0 ? atoi(buf) : 0;
    std::string next = std::to_string(value + 1);
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) {
      _exit(4);
    }
    MtMutexUnLock(m);
  }
  _exit(0);
}

TEST(MtMutex, NamedMutexSerialisesProcesses) {
  std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/counter";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  pid_t children[2];
  for (pid_t &child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CountInFile(path, 1000);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  char buf[32] = {};
  ASSERT_GT(pread(fd, buf, sizeof(buf) - 1, 0), 0);
  EXPECT_STREQ(buf, "2000");
  close(fd);
  unlink(path.c_str());
}

// A named mutex opened before fork must still exclude between the parent
// and its child: flock belongs to the open file description they share. A
// recursive one that the parent holds at the fork must not leave the child
// a recursion count that keeps the lock after the child's last unlock.
TEST(MtMutex, NamedMutexOpenedBeforeForkExcludesTheChild) {
  struct Case {
    const char *label;
    QVX_mutex *(*create)(const char *);
    const char *name;
  };
  const Case kCases[] = {{"plain", MtMutexCreate, "unit/forked"},
                         {"recursive", MtMutexCreateRecursive, "unit/forked_recursive"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    QVX_mutex *m = c.create(c.name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(MtMutexLock(m), 0);
    std::string path = LockDir() + "/QVX_mutex::" + std::string(c.name).replace(4, 1, "_");
    int released[2];
    ASSERT_EQ(pipe(released), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(released[1]);
      if (MtMutexLock(m) != 0) {
        _exit(2);
      }
      // The parent writes before it unlocks: the byte must be there already.
      fcntl(released[0], F_SETFL, O_NONBLOCK);
      char byte;
      if (read(released[0], &byte, 1) != 1) {
        _exit(3);
      }
      if (MtMutexUnLock(m) != 0) {
        _exit(4);
      }
      // Unlocked once, as often as it was locked here: the lock file is free.
      int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (probe < 0 || flock(probe, LOCK_EX | LOCK_NB) != 0) {
        _exit(5);
      }
      _exit(0);
    }
    close(released[0]);
    usleep(200 * 1000);
    char byte = 'u';
    ASSERT_EQ(write(released[1], &byte, 1), 1);
    EXPECT_EQ(MtMutexUnLock(m), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(released[1]);
    // The parent's handle still works after the child is gone.
    EXPECT_EQ(MtMutexLock(m), 0);
    EXPECT_EQ(MtMutexUnLock(m), 0);
    MtMutexDestroy(m);
  }
}

TEST(MtMutex, KilledHolderReleasesTheNamedMutex) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    QVX_mutex *m = MtMutexCreate("unit/killed");
    if (m == nullptr || MtMutexLock(m) != 0) {
      _exit(2);
    }
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) {
      _exit(3);
    }
    for (;;) {
      pause();
    }
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  // The lock file is private to its creator and held by the child.
  std::string path = LockDir() + "/QVX_mutex::unit_killed";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(probe);

  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status));
  QVX_mutex *m = MtMutexCreate("unit/killed");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MtMutexLock(m), 0);
  EXPECT_EQ(MtMutexUnLock(m), 0);
  MtMutexDestroy(m);
}

TEST(MtMutex, LockFileNames) {
  // Names too long for one file name are cut and made distinct by a hash.
  std::string long_a = std::string(300, 'n') + "a";
  std::string long_b = std::string(300, 'n') + "b";
  QVX_mutex *a = MtMutexCreate(long_a.c_str());
  QVX_mutex *b = MtMutexCreate(long_b.c_str());
  QVX_mutex *a2 = MtMutexCreate(long_a.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a2, nullptr);
  std::vector<std::string> files;
  DIR *d = opendir(LockDir().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) {
    if (strncmp(e->d_name, "QVX_mutex::nnn", 14) == 0) {
      files.push_back(LockDir() + "/" + e->d_name);
    }
  }
  closedir(d);
  ASSERT_EQ(files.size(), 2u);
  // Holding a locks exactly one of the two files; a2 shares a's lock, so
  // the same thread takes it again at once.
  ASSERT_EQ(MtMutexLock(a), 0);
  int locked = 0;
  for (const std::string &file : files) {
    EXPECT_LE(file.size() - LockDir().size() - 1, 255u);
    int probe = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    locked += flock(probe, LOCK_EX | LOCK_NB) != 0;
    close(probe);
  }
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(MtMutexLock(a2), 0);
  EXPECT_EQ(MtMutexUnLock(a2), 0);
  EXPECT_EQ(MtMutexUnLock(a), 0);
  MtMutexDestroy(a);
  MtMutexDestroy(b);
  MtMutexDestroy(a2);

  // A symlink planted at the lock file's place is not followed.
  std::string target = LockDir() + "/target";
  std::string link = LockDir() + "/QVX_mutex::unit_planted";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(MtMutexCreate("unit/planted"), nullptr);
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0);
  unlink(link.c_str());
}

TEST(MtMutex, LockDirectoryIsCreatedShared) {
  std::string saved = LockDir();
  std::string dir = saved + "/sub";
  ASSERT_EQ(setenv("ZARIC_LOCK_DIR", dir.c_str(), 1), 0);
  QVX_mutex *m = MtMutexCreate("x");
  ASSERT_EQ(setenv("ZARIC_LOCK_DIR", saved.c_str(), 1), 0);
  ASSERT_NE(m, nullptr);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(stat((dir + "/QVX_mutex::x").c_str(), &st), 0);
  MtMutexDestroy(m);
}

}  // namespace
