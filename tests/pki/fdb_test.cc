#include "pki/crl/fdb.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/crl/fdb_internal.h"
#include "platform/base/herror.h"
#include "tests/support/subprocess.h"

namespace {

std::vector<std::string> Listing(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  return names;
}

unsigned Mode(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : ~0u;
}

std::string ReadRecord(FileDB *db, const char *key) {
  unsigned char *buf = nullptr;
  int n = db->Read(key, &buf);
  if (n < 0) {
    EXPECT_EQ(buf, nullptr);
    return "<none>";
  }
  std::string out(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
  free(buf);
  return out;
}

struct VariantRow {
  const char *name;
  std::function<FileDB *(const char *, const char *)> make;
};

const VariantRow kVariants[] = {
    {"no locking", [](const char *n, const char *v) { return new FileDB(n, v); }},
    {"write locking", [](const char *n, const char *v) { return new FileDB_WriteSafe(n, v); }},
    {"full locking", [](const char *n, const char *v) { return new FileDB_Safe(n, v); }},
};

// Every variant stores, replaces, reads and removes records in "<name>_<v>",
// mode 0700, with records of mode 0600 and no temporary file left behind.
TEST(FileDBTest, VariantsRoundTripRecords) {
  for (const VariantRow &row : kVariants) {
    SCOPED_TRACE(row.name);
    std::string name = zaric_test::TempDir() + "/db";
    std::unique_ptr<FileDB> db(row.make(name.c_str(), "7"));
    std::string dir = name + "_7";
    ASSERT_STREQ(db->Path(), dir.c_str());
    EXPECT_EQ(Mode(dir), 0700u);

    EXPECT_EQ(ReadRecord(db.get(), "k1"), "<none>");
    EXPECT_EQ(db->Store("k1", "first record", 12), 0);
    EXPECT_EQ(db->Store("k2", "other", 5), 0);
    EXPECT_EQ(db->Store("k1", "second", 6), 0);
    EXPECT_EQ(ReadRecord(db.get(), "k1"), "second");
    EXPECT_EQ(ReadRecord(db.get(), "k2"), "other");
    EXPECT_EQ(Mode(dir + "/rec_k1"), 0600u);

    EXPECT_EQ(db->Remove("k2"), 0);
    EXPECT_EQ(db->Remove("k2"), -1);
    EXPECT_EQ(ReadRecord(db.get(), "k2"), "<none>");
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"rec_k1"});

    // A second handle on the same database sees the same records.
    std::unique_ptr<FileDB> again(row.make(name.c_str(), "7"));
    EXPECT_EQ(ReadRecord(again.get(), "k1"), "second");
  }
}

// An empty record file reads as length 0; a record that is not a regular
// file is not read.
TEST(FileDBTest, ReadsEmptyRecordsAndRefusesOtherFiles) {
  std::string name = zaric_test::TempDir() + "/db";
  FileDB db(name.c_str(), "1");
  FILE *f = fopen((name + "_1/rec_empty").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(ReadRecord(&db, "empty"), "");
  ASSERT_EQ(mkdir((name + "_1/rec_dir").c_str(), 0700), 0);
  EXPECT_EQ(ReadRecord(&db, "dir"), "<none>");
  // A FIFO or a link planted under a record's name is refused, without the
  // open waiting for a writer that never comes.
  ASSERT_EQ(mkfifo((name + "_1/rec_fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadRecord(&db, "fifo"), "<none>");
  ASSERT_EQ(symlink("rec_empty", (name + "_1/rec_link").c_str()), 0);
  EXPECT_EQ(ReadRecord(&db, "link"), "<none>");
}

// An existing directory is taken only when it is ours and closed to others.
TEST(FileDBTest, OpenDirectoriesAreRefused) {
  struct Row {
    const char *name;
    mode_t mode;
    int want;
  } rows[] = {{"private", 0700, 0}, {"group-writable", 0770, -1}, {"world-writable", 0777, -1}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string name = zaric_test::TempDir() + "/db";
    ASSERT_EQ(mkdir((name + "_1").c_str(), 0700), 0);
    ASSERT_EQ(chmod((name + "_1").c_str(), row.mode), 0);
    fdb_t *fdb = fdb_new(name.c_str(), "1");
    ASSERT_NE(fdb, nullptr);
    EXPECT_EQ(fdb_create_dir(fdb), row.want);
    fdb_close(fdb);
  }
}

// Bad arguments and a failed store change nothing.
TEST(FileDBTest, RefusedStoresLeaveTheRecord) {
  std::string name = zaric_test::TempDir() + "/db";
  FileDB db(name.c_str(), "1");
  ASSERT_EQ(db.Store("k", "kept", 4), 0);
  struct Row {
    const char *name;
    const char *key;
    const void *data;
    int length;
  } rows[] = {
      {"NULL key", nullptr, "x", 1},
      {"NULL data", "k", nullptr, 1},
      {"length 0", "k", "x", 0},
      {"negative length", "k", "x", -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(db.Store(row.key, row.data, row.length), -1);
  }
  // A directory in the record's place makes the rename fail.
  ASSERT_EQ(mkdir((name + "_1/rec_busy").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((name + "_1/rec_busy/x").c_str(), 0700), 0);
  EXPECT_EQ(db.Store("busy", "y", 1), -1);
  EXPECT_EQ(ReadRecord(&db, "k"), "kept");
  std::vector<std::string> left = Listing(name + "_1");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"rec_busy", "rec_k"}));
}

// A database whose directory cannot be made fails every operation.
TEST(FileDBTest, WithoutDirectoryEverythingFails) {
  std::string name = zaric_test::TempDir() + "/missing/db";
  FileDB_Safe db(name.c_str(), "1");
  EXPECT_EQ(db.Path(), nullptr);
  EXPECT_EQ(db.Locker(), nullptr);
  EXPECT_EQ(db.Store("k", "x", 1), -1);
  EXPECT_EQ(ReadRecord(&db, "k"), "<none>");
  EXPECT_EQ(db.Remove("k"), -1);
  EXPECT_EQ(fdb_new(nullptr, "1"), nullptr);
  EXPECT_EQ(fdb_new("x", nullptr), nullptr);
}

// The mutex name is the directory path with '/' and '\' turned into '_'; the
// directory keeps them. The mutex is recursive.
TEST(FileDBTest, LockerNameAndRecursion) {
  std::string dir = zaric_test::TempDir();
  std::string name = dir + "/a\\b";
  FileDB_WriteSafe db(name.c_str(), "1");
  ASSERT_NE(db.Locker(), nullptr);
  std::string expected = name + "_1";
  for (char &c : expected) {
    if (c == '/' || c == '\\') {
      c = '_';
    }
  }
  EXPECT_STREQ(db.Locker()->Name(), expected.c_str());
  EXPECT_EQ(Mode(name + "_1"), 0700u);

  FileDB_Locker *locker = db.Locker();
  EXPECT_EQ(locker->Unlock(), -1);  // no mutex yet
  ASSERT_EQ(locker->Lock(), 0);
  // A store under the held lock takes it again.
  EXPECT_EQ(db.Store("k", "x", 1), 0);
  EXPECT_EQ(locker->Unlock(), 0);
}

// The temporary file is created new, mode 0600, and handed over open.
TEST(FileDBTest, TemporaryFilesAreFreshAndPrivate) {
  std::string name = zaric_test::TempDir() + "/db";
  fdb_t *fdb = fdb_new(name.c_str(), "1");
  ASSERT_EQ(fdb_create_dir(fdb), 0);
  EXPECT_EQ(fdb_create_dir(fdb), 0);  // an existing directory is fine
  char *a = nullptr;
  char *b = nullptr;
  FILE *fa = fdb_open_tmp(fdb, &a);
  FILE *fb = fdb_open_tmp(fdb, &b);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(strncmp(a, (name + "_1/tmp").c_str(), name.size() + 6), 0);
  EXPECT_EQ(strlen(a), name.size() + 12);
  EXPECT_EQ(Mode(a), 0600u);
  fclose(fa);
  fclose(fb);
  free(a);
  free(b);
  fdb_close(fdb);
}

// TopicCapture turns the "fdb" topic on down to sub-level 2 and collects
// its lines while it lives.
class TopicCapture {
 public:
  TopicCapture() {
    herror_set_topic("fdb", 2);
    herror_set_output_func(&TopicCapture::Take, this);
  }
  ~TopicCapture() {
    herror_set_output_func(nullptr, nullptr);
    herror_set_topic_level("fdb", 0, 0);
  }
  const std::string &text() const { return text_; }

 private:
  static int Take(const char *line, void *self) {
    static_cast<TopicCapture *>(self)->text_ += line;
    return 0;
  }
  std::string text_;
};

int g_fills = 0;

// Every draw gives the same bytes, so every name is "tmpaaaaaa".
bool ConstantFill(unsigned char *out, size_t len) {
  ++g_fills;
  memset(out, 0, len);
  return true;
}

bool FailingFill(unsigned char *, size_t) {
  ++g_fills;
  return false;
}

// FillScope installs a random fill for its life.
class FillScope {
 public:
  explicit FillScope(zaric::FdbRandomFill fill) : saved_(zaric::fdb_set_random_fill(fill)) {
    g_fills = 0;
  }
  ~FillScope() { zaric::fdb_set_random_fill(saved_); }

 private:
  zaric::FdbRandomFill saved_;
};

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A temporary name taken five times over gives up (each try logged), and so
// does a name without randomness; the store then fails and keeps the record.
TEST(FileDBTest, TemporaryNamesTakenOrUnmadeFailTheStore) {
  std::string name = zaric_test::TempDir() + "/db";
  FileDB db(name.c_str(), "1");
  ASSERT_EQ(db.Store("k", "kept", 4), 0);
  std::string planted = name + "_1/tmpaaaaaa";
  FILE *f = fopen(planted.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  struct Row {
    const char *name;
    zaric::FdbRandomFill fill;
    int fills;
    const char *line;  // logged once per fill
  } rows[] = {
      {"every name taken", ConstantFill, 5, "fdb_open_tmp: open("},
      {"no randomness", FailingFill, 1, "fdb_open_tmp: mktemp("},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    FillScope fill(row.fill);
    TopicCapture capture;
    fdb_t *fdb = fdb_new(name.c_str(), "1");
    char *path = reinterpret_cast<char *>(1);
    EXPECT_EQ(fdb_open_tmp(fdb, &path), nullptr);
    EXPECT_EQ(path, nullptr);
    fdb_close(fdb);
    EXPECT_EQ(g_fills, row.fills);
    EXPECT_EQ(Count(capture.text(), row.line), static_cast<size_t>(row.fills)) << capture.text();

    EXPECT_EQ(db.Store("k", "new", 3), -1);
    EXPECT_NE(capture.text().find("fdb_store: fdb_open_tmp failed"), std::string::npos)
        << capture.text();
    EXPECT_EQ(ReadRecord(&db, "k"), "kept");
  }
  std::vector<std::string> left = Listing(name + "_1");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"rec_k", "tmpaaaaaa"}));
}

}  // namespace
