#include "platform/files/ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files/prod_dir.h"
#include "tests/support/subprocess.h"

namespace {

std::string g_temp;  // the product temp directory of this test process

// The temp directory is found once per process; every test shares it.
class TempEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string base = zaric_test::TempDir();
    setenv("ZARIC_REGISTRY_DIR", (base + "/registry").c_str(), 1);
    g_temp = base + "/tmp";
    mkdir(g_temp.c_str(), 0755);
    _set_qv_temp_dir(g_temp.c_str());
  }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new TempEnvironment);

bool WriteFile(const std::string &path, const std::string &bytes) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr) {
    return false;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  return fclose(fp) == 0 && ok;
}

// A one-byte message between a test and its children.
void Send(int fd, char c) {
  ASSERT_EQ(write(fd, &c, 1), 1);
}
char Receive(int fd) {
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : '?';
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
};

// OpenInChild forks a user of the segment "pair": it reports whether it was
// first ('1' or '0'), stores |mine| at slot |slot|, reports 'w', then waits
// for 'g', checks that the other slot holds |theirs| and exits with 0 when it
// did (1 otherwise). It never destroys its handle: the process just ends.
pid_t OpenInChild(Pipe *up, Pipe *down, int slot, int mine, int theirs, bool wait_first) {
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  IpcShmHandle *h = nullptr;
  auto *v = static_cast<volatile int *>(IpcShmOpen(&h, "pair", 4096, 2));
  if (v == nullptr) {
    _exit(2);
  }
  char first = IpcShmIsNew(h) ? '1' : '0';
  if (write(up->fd[1], &first, 1) != 1) {
    _exit(3);
  }
  if (!wait_first && v[1 - slot] != theirs) {
    _exit(1);
  }
  v[slot] = mine;
  char c = 'w';
  if (write(up->fd[1], &c, 1) != 1) {
    _exit(3);
  }
  if (wait_first) {
    if (read(down->fd[0], &c, 1) != 1 || c != 'g') {
      _exit(3);
    }
    _exit(v[1 - slot] == theirs ? 0 : 1);
  }
  _exit(0);
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(SharedMemory, TwoProcessesShareOneSegment) {
  Pipe up_a, down_a, up_b, down_b;
  pid_t a = OpenInChild(&up_a, &down_a, 0, 111, 222, true);
  EXPECT_EQ(Receive(up_a.fd[0]), '1');  // the first user
  EXPECT_EQ(Receive(up_a.fd[0]), 'w');
  pid_t b = OpenInChild(&up_b, &down_b, 1, 222, 111, false);
  EXPECT_EQ(Receive(up_b.fd[0]), '0');  // sees the first user's write
  EXPECT_EQ(Receive(up_b.fd[0]), 'w');
  EXPECT_EQ(ExitCode(b), 0);
  Send(down_a.fd[1], 'g');  // the first sees the second's write
  EXPECT_EQ(ExitCode(a), 0);

  // Both are gone without destroying: a new opener is first again and finds
  // the file at its size.
  IpcShmHandle *h = nullptr;
  auto *v = static_cast<int *>(IpcShmOpen(&h, "pair", 4096, 1));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(IpcShmIsNew(h), 1);
  EXPECT_EQ(v[0], 111);
  IpcShmDestroy(h);
  EXPECT_NE(access((g_temp + "/QVX_shmem_pair").c_str(), F_OK), 0);
}

TEST(SharedMemory, LastUserRemovesTheFile) {
  std::string path = g_temp + "/QVX_shmem_last";
  IpcShmHandle *first = nullptr;
  IpcShmHandle *second = nullptr;
  auto *p = static_cast<char *>(IpcShmOpen(&first, "last", 3000, 2));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(IpcShmIsNew(first), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3072);  // zeros are written 1024 bytes at a time
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(p[2999], 0);
  strcpy(p, "kept");

  // A second user asking for more keeps what the first wrote.
  auto *q = static_cast<char *>(IpcShmOpen(&second, "last", 5000, 2));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(IpcShmIsNew(second), 0);
  EXPECT_STREQ(q, "kept");
  EXPECT_EQ(q[4999], 0);

  IpcShmDestroy(first);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_STREQ(q, "kept");
  IpcShmDestroy(second);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  IpcShmDestroy(nullptr);
}

TEST(SharedMemory, RefusedOpens) {
  IpcShmHandle *h = nullptr;
  EXPECT_EQ(IpcShmOpen(&h, "m", 16, 3), nullptr);
  EXPECT_EQ(IpcShmOpen(&h, "m", 16, 0), nullptr);
  // A name cannot reach outside the temp directory.
  EXPECT_EQ(IpcShmOpen(&h, "x/../../escape", 16, 2), nullptr);
  EXPECT_EQ(IpcShmOpen(&h, std::string(300, 'n').c_str(), 16, 2), nullptr);
  EXPECT_EQ(IpcShmOpen(&h, nullptr, 16, 2), nullptr);
  EXPECT_EQ(IpcShmIsNew(nullptr), 0);
}

class MapFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zaric_test::TempDir(); }
  std::string dir_;
};

TEST_F(MapFile, ViewsWithinTheFile) {
  std::string path = dir_ + "/data";
  ASSERT_TRUE(WriteFile(path, std::string(100, 'a')));
  IpcMapHandle *h = nullptr;
  // More bytes than the file holds: NULL, where touching the view would have
  // raised SIGBUS.
  EXPECT_EQ(IpcMapFile(&h, "bin_map", path.c_str(), 5000, 1), nullptr);
  EXPECT_EQ(IpcMapFile(&h, "bin_map", path.c_str(), 101, 2), nullptr);

  auto *p = static_cast<char *>(IpcMapFile(&h, "bin_map", path.c_str(), 100, 1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[99], 'a');
  EXPECT_STREQ(h->name, "QVX_mmap::bin_map");
  // The same name over another file maps that file, not the first one.
  std::string other = dir_ + "/other";
  ASSERT_TRUE(WriteFile(other, std::string(10, 'b')));
  IpcMapHandle *h2 = nullptr;
  auto *q = static_cast<char *>(IpcMapFile(&h2, "bin_map", other.c_str(), 0, 3));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(h2->size, 10u);
  EXPECT_EQ(q[0], 'b');
  IpcUnMapFile(h2);
  IpcUnMapFile(h);

  // A read-write view writes through to the file.
  p = static_cast<char *>(IpcMapFile(&h, nullptr, path.c_str(), 0, 2));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(h->name, nullptr);
  p[0] = 'z';
  IpcUnMapFile(h);
  FILE *fp = fopen(path.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fgetc(fp), 'z');
  fclose(fp);
  IpcUnMapFile(nullptr);
}

TEST_F(MapFile, RefusedMappings) {
  std::string path = dir_ + "/data";
  ASSERT_TRUE(WriteFile(path, std::string(8192, 'a')));
  IpcMapHandle *h = nullptr;
  std::string missing = dir_ + "/missing";
  EXPECT_EQ(IpcMapFile(&h, "m", missing.c_str(), 10, 1), nullptr);
  EXPECT_EQ(IpcMapFile(&h, "m", missing.c_str(), 10, 3), nullptr);
  EXPECT_NE(access(missing.c_str(), F_OK), 0);  // read-only modes create nothing
  EXPECT_EQ(IpcMapFile(&h, "m", path.c_str(), 10, 4), nullptr);
  EXPECT_EQ(IpcMapFile(&h, std::string(250, 'n').c_str(), path.c_str(), 10, 1), nullptr);
  // An offset inside a page, and one at the end.
  EXPECT_EQ(IpcMapFileEx(&h, nullptr, path.c_str(), 10, 1, 100, nullptr), nullptr);
  long page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(IpcMapFileEx(&h, nullptr, path.c_str(), 0, 1, 8192, nullptr), nullptr);
  if (page == 4096) {
    auto *p = static_cast<char *>(IpcMapFileEx(&h, nullptr, path.c_str(), 0, 1, 4096, nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h->size, 4096u);
    IpcUnMapFile(h);
  }
}

}  // namespace
