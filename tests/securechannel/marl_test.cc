// The marl file database: its file layout against an independent writer,
// page reuse and growth, opening damaged files, the backup, stores that
// cannot grow the file, and damaged chains.
#include "securechannel/store/marl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/base/herror.h"
#include "platform/base/mt.h"
#include "tests/support/in_child.h"
#include "tests/support/subprocess.h"

namespace {

// Offset of the header page in the data file. Page n starts at kHeader + 256 * n, so page 1 is at
// 0x3100. A new file's 32 pages end at 0x5000, one byte short of its 0x5001 size.
constexpr int64_t kHeader = 0x3000;

// A missing or unreadable file yields an empty vector, because the stream fails and the iterator
// range is empty.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Returns -1 when stat fails, which lets the tests check that a file such as the backup does not
// exist yet.
int64_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Reads a big-endian 3-byte field: bytes 00 00 09 give 9. The header's fields sit 3 bytes apart at
// offsets 0, 3, 6, 9, 12 and 15.
uint32_t Get24(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t{b[at]} << 16) | (uint32_t{b[at + 1]} << 8) | b[at + 2];
}

// Writes the same 3-byte big-endian layout; the damage rows below use it to plant bad links and
// counts.
void Put24(std::vector<uint8_t> *b, size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v >> 16);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
  (*b)[at + 2] = static_cast<uint8_t>(v);
}

// Byte i is (i * 7 + seed) mod 256; seed 1 gives 1, 8, 15, and so on. Different seeds make records
// whose contents can be told apart.
std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<uint8_t>(i * 7 + seed);
  }
  return v;
}

std::string Text(const marl_datum *d) {
  return d == nullptr ? std::string("<none>")
                      : std::string(reinterpret_cast<const char *>(d->data), d->length);
}

std::string Text(const std::vector<uint8_t> &v) {
  return std::string(v.begin(), v.end());
}

// Collects the error lines printed meanwhile.
class ErrorCapture {
 public:
  // For the capture's lifetime, error lines go to Collect; the destructor sets the output function
  // back to none.
  ErrorCapture() { error_set_output_func(Collect, this); }
  ~ErrorCapture() { error_set_output_func(nullptr, nullptr); }
  // Copying is deleted because the registered callback data is this object's address.
  ErrorCapture(const ErrorCapture &) = delete;
  ErrorCapture &operator=(const ErrorCapture &) = delete;
  const std::string &text() const { return text_; }

 private:
  // Appends each line as it arrives and returns 0, so every line printed while the capture lives
  // ends up in text_.
  static int Collect(const char *line, void *self) {
    static_cast<ErrorCapture *>(self)->text_ += line;
    return 0;
  }
  std::string text_;
};

class MarlTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory; the database name has no suffix, and its data file
  // is that name plus ".MARL0".
  void SetUp() override {
    name_ = zaric_test::TempDir() + "/db";
    data_path_ = name_ + ".MARL0";
  }
  void TearDown() override { marl_close(db_); }

  // Closing first drops the earlier handle, so the reopened database reads the file as it now is
  // on disk. A refused open leaves db_ null.
  marl_db *Open() {
    marl_close(db_);
    db_ = marl_open(name_.c_str());
    return db_;
  }
  void Close() {
    marl_close(db_);
    db_ = nullptr;
  }
  // Reads the file afresh on every call, so header checks see what was written to disk rather than
  // the handle's memory.
  std::vector<uint8_t> Data() const { return ReadFile(data_path_); }
  // The tests read offset 0 as the free-list head, 3 as the pages in use, 9 as the pages
  // allocated, 12 as the syncs since the last backup and 15 as the magic.
  uint32_t HeaderField(size_t at) const { return Get24(Data(), static_cast<size_t>(kHeader) + at); }
  // True only when marl_put returns 1; any other return counts as failure.
  bool Put(int type, const std::string &key, const std::vector<uint8_t> &data) {
    return marl_put(db_, type, key.c_str(), data.data(), data.size()) == 1;
  }

  std::string name_;
  std::string data_path_;
  marl_db *db_ = nullptr;
};

TEST_F(MarlTest, LayoutMatchesIndependentWriter) {
  ASSERT_NE(Open(), nullptr);
  std::string key;
  // A 243-byte key cycling through a to z, together with 600 bytes of data, spreads one record
  // over several pages of the layout file.
  for (int i = 0; i < 243; ++i) {
    key += static_cast<char>('a' + i % 26);
  }
  std::vector<uint8_t> data(600);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>((i * 7) % 256);
  }
  ASSERT_TRUE(Put(7, key, data));
  ASSERT_TRUE(Put(3, "\xe9t\xe9", {'x'}));
  // Two stores give write_count 2.
  EXPECT_EQ(db_->write_count, 2u);
  Close();

  std::vector<uint8_t> got = Data();
  std::vector<uint8_t> want = ReadFile(ZARIC_SC_TEST_DATA "/marl_layout.bin");
  ASSERT_EQ(want.size(), 0x5001u);
  ASSERT_EQ(got.size(), want.size());
  // The identifier is random: take it from the file.
  std::copy(got.begin() + kHeader + 18, got.begin() + kHeader + 24, want.begin() + kHeader + 18);
  // Asserting per byte stops at the first mismatch and reports its offset in hex, instead of
  // flooding the log with every later difference.
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "first difference at offset 0x" << std::hex << i;
  }

  // Read back after reopening: the 243-byte key fills the first page and its
  // data starts on the second.
  ASSERT_NE(Open(), nullptr);
  marl_datum *d = marl_get(db_, 7, key.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d), Text(data));
  // The returned data is followed by a zero byte at data[length], beyond the stored length.
  EXPECT_EQ(d->data[d->length], 0);
  EXPECT_EQ(Text(marl_get(db_, 3, "\xe9t\xe9")), "x");
  // The same key under another type is a different record and is absent.
  EXPECT_EQ(marl_get(db_, 3, key.c_str()), nullptr);
}

TEST_F(MarlTest, TypesKeepRecordsApartAndIteratorsFilterThem) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(7, "peer", {'a'}));
  ASSERT_TRUE(Put(8, "peer", {'b'}));
  ASSERT_TRUE(Put(7, "other", {'c'}));
  ASSERT_TRUE(Put(7 + 256, "peer", {'d'}));  // only the low 8 bits count
  // 263 & 0xFF is 7, so the fourth store replaced the type-7 "peer" value 'a' with 'd'.
  EXPECT_EQ(Text(marl_get(db_, 7, "peer")), "d");
  EXPECT_EQ(Text(marl_get(db_, 8, "peer")), "b");

  struct Row {
    const char *name;
    int type;
    std::multiset<std::string> want;
  };
  // Type -1 lists every type. The iterator does not reduce 263 to its low 8 bits as marl_put does,
  // so that row matches nothing.
  const Row rows[] = {
      {"type 7", 7, {"peer=d", "other=c"}},
      {"all types", -1, {"peer=d", "peer=b", "other=c"}},
      {"above 255 matches none", 263, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    marl_iter *iter = marl_iter_new(db_, row.type);
    ASSERT_NE(iter, nullptr);
    std::multiset<std::string> got;
    marl_datum *d = nullptr;
    // marl_iter_next returns each key and fills d with that record's data; it returns null after
    // the last record.
    while (const char *key = marl_iter_next(iter, &d)) {
      got.insert(std::string(key) + "=" + Text(d));
    }
    free_block(iter);
    EXPECT_EQ(got, row.want);
  }
}

TEST_F(MarlTest, ShorterValueFreesPagesReusedBeforeGrowth) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(1, "long", Pattern(2000, 1)));  // 8 pages
  uint32_t in_use = HeaderField(3);
  // 9 is the header page plus the record's 8 pages.
  EXPECT_EQ(in_use, 9u);
  ASSERT_TRUE(Put(1, "long", Pattern(10, 2)));
  EXPECT_NE(HeaderField(0), 0u) << "no free list after shrinking";
  EXPECT_EQ(Text(marl_get(db_, 1, "long")), Text(Pattern(10, 2)));

  // Seven pages are free: a record of seven pages takes them all.
  ASSERT_TRUE(Put(1, "next", Pattern(1700, 3)));
  // The pages in use stay at 9 and the free-list head returns to 0, showing the seven freed pages
  // were reused instead of new ones being added.
  EXPECT_EQ(HeaderField(3), in_use);
  EXPECT_EQ(HeaderField(0), 0u);
  EXPECT_EQ(HeaderField(6), 0xFFFFFFu - 6);  // counted down once per page
  EXPECT_EQ(Text(marl_get(db_, 1, "next")), Text(Pattern(1700, 3)));
  EXPECT_EQ(Text(marl_get(db_, 1, "long")), Text(Pattern(10, 2)));
}

TEST_F(MarlTest, ThirtySecondPageGrowsTheFile) {
  ASSERT_NE(Open(), nullptr);
  for (int i = 1; i <= 31; ++i) {
    ASSERT_TRUE(Put(1, "k" + std::to_string(i), {'v'}));
  }
  // 31 one-page records plus the header fill all 32 pages of a new file, still 0x5001 bytes long.
  EXPECT_EQ(HeaderField(3), 32u);
  EXPECT_EQ(FileSize(data_path_), 0x5001);
  ASSERT_TRUE(Put(1, "k32", {'v'}));
  // The 32nd record doubles the allocation to 64 pages: 0x3000 + 256 * 64 + 1 = 0x7001 bytes.
  EXPECT_EQ(HeaderField(9), 64u);
  EXPECT_EQ(FileSize(data_path_), kHeader + 256 * 64 + 1);
  for (int i = 1; i <= 32; ++i) {
    EXPECT_EQ(Text(marl_get(db_, 1, ("k" + std::to_string(i)).c_str())), "v") << i;
  }
}

TEST_F(MarlTest, OpeningDamagedFiles) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(1, "kept", {'v'}));
  Close();
  const std::vector<uint8_t> good = Data();

  struct Row {
    const char *name;
    void (*damage)(std::vector<uint8_t> *);
    bool opens;
    bool kept;            // the record is still there
    const char *message;  // part of the error line
  };
  // The trailing byte is not needed, so 0x5000 bytes still open. A file of 0x4FFF bytes ends
  // inside page 31 and is removed and created again, losing "kept".
  const Row rows[] = {
      {"0x5000 bytes open", [](std::vector<uint8_t> *b) { b->resize(0x5000); }, true, true, ""},
      // A file cut short is what a writer interrupted while creating leaves.
      {"0x4FFF bytes are made again", [](std::vector<uint8_t> *b) { b->resize(0x4FFF); }, true,
       false, "marl_open: removing corrupted database"},
      {"bad magic", [](std::vector<uint8_t> *b) { (*b)[kHeader + 17] ^= 1; }, false, false,
       "corrupted(magic number)"},
      {"more pages in use than allocated",
       [](std::vector<uint8_t> *b) { Put24(b, kHeader + 3, 33); }, false, false,
       "corrupted(pages in use)"},
      {"allocated pages missing from the file",
       [](std::vector<uint8_t> *b) { Put24(b, kHeader + 9, 64); }, false, false,
       "corrupted(pages allocated)"},
      {"free list past the used pages", [](std::vector<uint8_t> *b) { Put24(b, kHeader, 20); },
       false, false, "corrupted(free list)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = good;
    row.damage(&bytes);
    WriteFile(data_path_, bytes);
    ErrorCapture errors;
    marl_db *db = Open();
    EXPECT_EQ(db != nullptr, row.opens);
    // find("") returns 0, so an empty message row passes whatever was printed.
    EXPECT_NE(errors.text().find(row.message), std::string::npos) << errors.text();
    if (db != nullptr) {
      EXPECT_EQ(marl_get(db, 1, "kept") != nullptr, row.kept);
      // Any database that opened, including one created again, carries the magic number.
      EXPECT_EQ(HeaderField(15), MARL_MAGIC);
    } else {
      // A refusal names the database in quotes and writes nothing to the file.
      EXPECT_NE(errors.text().find("'" + name_ + "'"), std::string::npos) << errors.text();
      EXPECT_EQ(Data(), bytes) << "a refused file is left alone";
    }
    Close();
  }
}

// Header field 12 counts syncs 1 to 4. The fifth sync resets it to 0, writes name_ + ".MARLBKP"
// and leaves the stamp 5 higher than before.
TEST_F(MarlTest, FifthSyncWritesTheBackup) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(1, "k", Pattern(300, 4)));
  const std::string backup = name_ + ".MARLBKP";
  const int stamp = marl_stamp(db_);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(marl_sync(db_), 1);
    EXPECT_EQ(HeaderField(12), static_cast<uint32_t>(i));
  }
  EXPECT_EQ(FileSize(backup), -1);
  ASSERT_EQ(marl_sync(db_), 1);
  EXPECT_EQ(HeaderField(12), 0u);
  EXPECT_EQ(marl_stamp_is(db_, stamp + 5), 1);
  std::vector<uint8_t> copy = ReadFile(backup);
  std::vector<uint8_t> data = Data();
  // The backup is 0x5000 bytes: the data file's contents without its trailing byte.
  ASSERT_EQ(copy.size(), 0x5000u);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), data.begin()));
  struct stat st;
  ASSERT_EQ(stat(backup.c_str(), &st), 0);
  // Both the backup and the data file are readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(data_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MarlTest, PutThatCannotGrowTheFileKeepsTheOldRecord) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(1, "victim", Pattern(100, 5)));
  // Fill the file up to its last pages: 2 used here, 26 more.
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(Put(2, "fill" + std::to_string(i), Pattern(400, 6)));
  }
  ASSERT_EQ(HeaderField(3), 28u);
  // The child runs the stores under the file-size limit, so the limit and the ignored SIGXFSZ
  // never reach the test process. With SIGXFSZ ignored, a write past the limit fails instead of
  // killing the child.
  zaric_test::InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    // A limit equal to the current size lets existing pages be rewritten but no page be added; 8
    // wanted minus 4 left means the store must grow the file.
    struct rlimit limit = {0x5001, 0x5001};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Eight pages wanted: four are left before the file must grow.
    EXPECT_EQ(marl_put(db_, 1, "victim", Pattern(2000, 7).data(), 2000), 0);
    EXPECT_EQ(Text(marl_get(db_, 1, "victim")), Text(Pattern(100, 5)));
    EXPECT_EQ(marl_put(db_, 1, "new", Pattern(2000, 7).data(), 2000), 0);
    EXPECT_EQ(marl_get(db_, 1, "new"), nullptr);
    // What fits still goes in.
    EXPECT_EQ(marl_put(db_, 1, "small", "s", 1), 1);
  });
  EXPECT_EQ(FileSize(data_path_), 0x5001);
  EXPECT_EQ(Text(marl_get(db_, 1, "victim")), Text(Pattern(100, 5)));
  // The parent finds "small", which the child stored, so marl_get reads the file rather than
  // anything the parent held before the child ran.
  EXPECT_EQ(Text(marl_get(db_, 1, "small")), "s");
}

TEST_F(MarlTest, FailedPageWriteLeavesNoPageBothFreeAndUsed) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(1, "a", {'v'}));               // page 1
  ASSERT_TRUE(Put(1, "big", Pattern(2000, 1)));  // pages 2 to 9
  for (int i = 0; i < 11; ++i) {                 // pages 10 to 20
    ASSERT_TRUE(Put(2, "f" + std::to_string(i), {'f'}));
  }
  ASSERT_TRUE(Put(1, "high", Pattern(2000, 2)));  // pages 21 to 28
  ASSERT_TRUE(Put(1, "high", {'h'}));             // frees 22 to 28
  ASSERT_TRUE(Put(1, "big", {'b'}));              // frees 3 to 9, listed first
  // The free list is 3 to 9 followed by 22 to 28, so a 9-page store takes pages 1, 3 to 9 and then
  // 22, which lies past the limit.
  ASSERT_EQ(HeaderField(0), 3u);
  zaric_test::InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    // Pages 1 and 3 to 9 can be written, page 22 cannot.
    const rlim_t below = static_cast<rlim_t>(kHeader + 256 * 22);
    struct rlimit limit = {below, below};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(marl_put(db_, 1, "a", Pattern(2200, 3).data(), 2200), 0);  // 9 pages
  });
  // What the failed store left must not change when other records take
  // free pages: none of its pages may still be on the free list.
  const std::string left = Text(marl_get(db_, 1, "a"));
  // Eight one-page records take pages from the free list; if any of "a"'s pages were still listed
  // there, "a" would change.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Put(3, "o" + std::to_string(i), Pattern(10, 4)));
  }
  EXPECT_EQ(Text(marl_get(db_, 1, "a")), left);
  EXPECT_EQ(Text(marl_get(db_, 1, "big")), "b");
  EXPECT_EQ(Text(marl_get(db_, 1, "high")), "h");
}

TEST_F(MarlTest, IoErrorFailsTheOperation) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(1, "cut", Pattern(600, 5)));  // pages 1 to 3
  // Cutting the file to the header page and page 1 removes pages 2 and 3 of the record's chain.
  ASSERT_EQ(truncate(data_path_.c_str(), kHeader + 256 * 2), 0);
  ErrorCapture errors;
  EXPECT_EQ(marl_get(db_, 1, "cut"), nullptr);
  EXPECT_NE(errors.text().find("io error in marl"), std::string::npos) << errors.text();
  marl_iter *iter = marl_iter_new(db_, -1);
  ASSERT_NE(iter, nullptr);
  // A record whose chain cannot be read is skipped, and with no other record the iterator ends at
  // once.
  EXPECT_EQ(marl_iter_next(iter, nullptr), nullptr);
  free_block(iter);
  // Replacing the record reads its chain, page 2 included.
  EXPECT_EQ(marl_put(db_, 1, "cut", "x", 1), 0);
}

TEST_F(MarlTest, BackupOverTheDatabaseItselfIsRefused) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(1, "k", Pattern(300, 6)));
  const std::vector<uint8_t> before = Data();
  {
    ErrorCapture errors;
    // Backing up to the database's own name would target the data file itself; the open is refused
    // and the data stays byte for byte.
    EXPECT_EQ(marl_backup(db_, name_.c_str()), 0);
    EXPECT_NE(errors.text().find("backup open failed"), std::string::npos) << errors.text();
  }
  EXPECT_EQ(Data(), before);
  EXPECT_EQ(Text(marl_get(db_, 1, "k")), Text(Pattern(300, 6)));

  // A longer file in the backup's place is cut to the copy.
  const std::string other = zaric_test::TempDir() + "/copy";
  // The backup name gets ".MARL0" appended, so writing 0x9000 bytes there puts a longer file in
  // the copy's place.
  WriteFile(other + ".MARL0", std::vector<uint8_t>(0x9000, 0xAA));
  ASSERT_EQ(marl_backup(db_, other.c_str()), 1);
  std::vector<uint8_t> copy = ReadFile(other + ".MARL0");
  ASSERT_EQ(copy.size(), 0x5000u);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), before.begin()));
}

TEST_F(MarlTest, DamagedChainsFailInsteadOfLooping) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(1, "chain", Pattern(600, 8)));  // pages 1 to 3
  Close();
  const std::vector<uint8_t> good = Data();
  // Page 1 starts right after the header page; the damage rows address fields relative to it.
  const size_t page1 = kHeader + 256;
  struct Row {
    const char *name;
    void (*damage)(std::vector<uint8_t> *, size_t page1);
    int type;  // the type looked for: another type walks the bucket on
  };
  const Row rows[] = {
      {"record links to itself", [](std::vector<uint8_t> *b, size_t p) { Put24(b, p + 3, 1); }, 2},
      {"page chain loops", [](std::vector<uint8_t> *b, size_t p) { Put24(b, p + 256, 1); }, 1},
      {"page past the used ones",
       [](std::vector<uint8_t> *b, size_t p) { Put24(b, p, 0x800000 | 30); }, 1},
      {"page index names the header",
       [](std::vector<uint8_t> *b, size_t p) { Put24(b, p + 256, 0x800000); }, 1},
      {"data length longer than its chain",
       [](std::vector<uint8_t> *b, size_t p) { Put24(b, p + 9, 5000); }, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = good;
    row.damage(&bytes, page1);
    WriteFile(data_path_, bytes);
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(marl_get(db_, row.type, "chain"), nullptr);
    marl_iter *iter = marl_iter_new(db_, row.type);
    ASSERT_NE(iter, nullptr);
    int records = 0;
    // The count stops at 10 so that an iterator which loops ends the test instead of hanging it.
    while (marl_iter_next(iter, nullptr) != nullptr && records < 10) {
      ++records;
    }
    free_block(iter);
    EXPECT_EQ(records, 0);
    // Replacing the record has to read its damaged chain, so the store fails too.
    EXPECT_EQ(marl_put(db_, row.type, "chain", "x", 1), 0);
    Close();
  }
}

TEST_F(MarlTest, LoopingFreeListIsNotWrittenThrough) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Put(1, "long", Pattern(2000, 1)));  // pages 1 to 8
  ASSERT_TRUE(Put(1, "long", Pattern(10, 2)));    // frees 2 to 8
  ASSERT_EQ(HeaderField(0), 2u);
  Close();
  std::vector<uint8_t> bytes = Data();
  // Page 8 is the last free page; linking it back to page 2 turns the free list into a loop.
  Put24(&bytes, kHeader + 256 * 8, 2);  // the last free page leads back to the first
  WriteFile(data_path_, bytes);
  ASSERT_NE(Open(), nullptr);
  // 2200 bytes need 9 pages; walking the looping list cannot supply them, so nothing is stored and
  // "long" keeps its value.
  EXPECT_EQ(marl_put(db_, 1, "big", Pattern(2200, 3).data(), 2200), 0);
  EXPECT_EQ(marl_get(db_, 1, "big"), nullptr);
  EXPECT_EQ(Text(marl_get(db_, 1, "long")), Text(Pattern(10, 2)));
}

TEST_F(MarlTest, RefusesWhatItCannotHold) {
  ASSERT_NE(Open(), nullptr);
  static const uint8_t byte = 0;
  // Only one byte lies behind &byte, so the oversized length has to be refused on its length
  // alone.
  EXPECT_EQ(marl_put(db_, 1, "k", &byte, MARL_MAX_LENGTH + 1), 0);
  EXPECT_EQ(marl_put(db_, 1, nullptr, &byte, 1), 0);
  ErrorCapture errors;
  EXPECT_EQ(marl_get(nullptr, 1, "k"), nullptr);
  EXPECT_NE(errors.text().find("marl: database not opened"), std::string::npos);
  // Zeroing the magic on a copy leaves db_ intact for TearDown to close.
  marl_db copy = *db_;
  copy.magic = 0;
  EXPECT_EQ(marl_check(&copy), 0);
  EXPECT_NE(errors.text().find("marl : bad magic number"), std::string::npos);
}

}  // namespace
