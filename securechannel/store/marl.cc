// The marl file database (marl.h).
//
// Pages are read and written whole with pread and pwrite at 64-bit offsets,
// and every operation writes what it changed before it returns, so no page
// is held across operations or handles.
#include "securechannel/store/marl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_util.h"
#include "platform/base/mt.h"
#include "platform/files/kt_file.h"

namespace {

constexpr int64_t kRecordOffset = 0x3000;
constexpr size_t kPageSize = 256;
constexpr uint32_t kBuckets = 4096;
constexpr uint32_t kPageMask = 0x7FFFFF;
constexpr uint32_t kFirstPageMark = 0x800000;
constexpr uint32_t kGrowPages = 32;
constexpr size_t kFirstText = 243;  // text bytes of a first page
constexpr size_t kNextText = 253;   // text bytes of a continuation page
constexpr size_t kFirstTextAt = 13;
constexpr size_t kNextTextAt = 3;
constexpr off_t kMinFileSize = 0x5000;  // bucket table and 32 pages
constexpr size_t kBackupBlock = 16384;
constexpr uint32_t kSyncsPerBackup = 4;

using Page = std::array<uint8_t, kPageSize>;

// The header page's fields.
struct Header {
  uint32_t free_head;
  uint32_t in_use;
  uint32_t free_count;
  uint32_t allocated;
  uint32_t sync_count;
  uint32_t magic;
  uint8_t id[6];
  uint32_t write_count;
};

// A record's first page, parsed.
struct FirstPage {
  uint32_t next_page;
  uint32_t next_record;
  uint32_t key_len;
  uint32_t data_len;
  uint8_t type;
};

// The results handed back: the last key and data read.
std::vector<uint8_t> g_key_buffer;
std::vector<uint8_t> g_data_buffer;
marl_datum g_datum;

int64_t PageOffset(uint32_t page) {
  return kRecordOffset + static_cast<int64_t>(kPageSize) * page;
}

void Put24(uint8_t *at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 16);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v);
}

void IoError() {
  zaric::error(0, -1, "io error in marl");
}

// AllAt moves |len| bytes at |offset| with |io| (pread or pwrite), going on
// after short transfers and EINTR. False after "io error in marl" when a
// transfer fails or the file ends first.
template <typename Buffer, typename Io>
bool AllAt(int fd, int64_t offset, Buffer *p, size_t len, Io io) {
  while (len > 0) {
    ssize_t n = io(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      IoError();
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool ReadAt(int fd, int64_t offset, void *out, size_t len) {
  return AllAt(fd, offset, static_cast<uint8_t *>(out), len, pread);
}

bool WriteAt(int fd, int64_t offset, const void *data, size_t len) {
  return AllAt(fd, offset, static_cast<const uint8_t *>(data), len, pwrite);
}

bool ReadPage(const marl_db *db, uint32_t page, Page *out) {
  return ReadAt(db->fd, PageOffset(page), out->data(), out->size());
}

bool WritePage(const marl_db *db, uint32_t page, const Page &bytes) {
  return WriteAt(db->fd, PageOffset(page), bytes.data(), bytes.size());
}

bool ParseHeader(const Page &page, Header *out) {
  zaric::Cursor in(page.data(), page.size());
  return in.get_u24(&out->free_head) && in.get_u24(&out->in_use) && in.get_u24(&out->free_count) &&
         in.get_u24(&out->allocated) && in.get_u24(&out->sync_count) && in.get_u24(&out->magic) &&
         in.copy_bytes(out->id, sizeof(out->id)) && in.get_u32(&out->write_count);
}

Page EncodeHeader(const Header &h) {
  Page page{};
  Put24(&page[0], h.free_head);
  Put24(&page[3], h.in_use);
  Put24(&page[6], h.free_count);
  Put24(&page[9], h.allocated);
  Put24(&page[12], h.sync_count);
  Put24(&page[15], h.magic);
  memcpy(&page[18], h.id, sizeof(h.id));
  page[24] = static_cast<uint8_t>(h.write_count >> 24);
  Put24(&page[25], h.write_count & 0xFFFFFF);
  return page;
}

// ReadHeader reads the header and refuses counts that another writer (or a
// damaged disk) made inconsistent since the open checked them.
bool ReadHeader(const marl_db *db, Header *out) {
  Page page;
  if (!ReadPage(db, 0, &page) || !ParseHeader(page, out)) {
    return false;
  }
  return out->magic == MARL_MAGIC && out->in_use >= 1 && out->in_use <= out->allocated &&
         out->allocated <= kPageMask + 1 && (out->free_head & kPageMask) < out->in_use;
}

bool WriteHeader(const marl_db *db, const Header &h) {
  return WritePage(db, 0, EncodeHeader(h));
}

// ValidPage says whether the index |index| names a used page other than the
// header; none (0) is not valid either.
bool ValidPage(const Header &h, uint32_t index) {
  uint32_t page = index & kPageMask;
  return page != 0 && page < h.in_use;
}

bool ParseFirst(const Page &page, FirstPage *out) {
  zaric::Cursor in(page.data(), page.size());
  return in.get_u24(&out->next_page) && in.get_u24(&out->next_record) &&
         in.get_u24(&out->key_len) && in.get_u24(&out->data_len) && in.get_u8(&out->type);
}

uint32_t NextOf(const Page &page) {
  zaric::Cursor in(page.data(), page.size());
  uint32_t next = 0;
  in.get_u24(&next);
  return next;
}

uint32_t KeyHash(const char *key, size_t len) {
  uint32_t h = 0;
  for (size_t i = 0; i < len; ++i) {
    // The hash adds each byte as a signed value: bytes above 0x7F lower it,
    // and files written by other builds depend on that.
    auto b = static_cast<int8_t>(key[i]);
    h = ((h << 5) ^ (h >> 3)) + static_cast<uint32_t>(static_cast<int32_t>(b));
  }
  return h & (kBuckets - 1);
}

bool ReadBucket(const marl_db *db, uint32_t bucket, uint32_t *out) {
  uint8_t raw[3];
  if (!ReadAt(db->fd, db->bucket_off + 3 * static_cast<int64_t>(bucket), raw, sizeof(raw))) {
    return false;
  }
  zaric::Cursor in(raw, sizeof(raw));
  return in.get_u24(out);
}

bool WriteBucket(const marl_db *db, uint32_t bucket, uint32_t index) {
  uint8_t raw[3];
  Put24(raw, index);
  return WriteAt(db->fd, db->bucket_off + 3 * static_cast<int64_t>(bucket), raw, sizeof(raw));
}

size_t PagesFor(size_t text_len) {
  if (text_len <= kFirstText) {
    return 1;
  }
  return 1 + (text_len - kFirstText + kNextText - 1) / kNextText;
}

// ReadChain walks the record whose first page is |first| and collects its
// pages, up to the chain's end (a chain may run on past its text), bounded by
// the pages in use. The first |text_len| bytes of text go to |text| when it is
// not NULL. With |key_only| the walk stops once the text is read. False when
// the chain is shorter than its text, loops, or names a page outside the file.
bool ReadChain(const marl_db *db, const Header &h, uint32_t first, const Page &first_page,
               size_t text_len, bool key_only, std::vector<uint32_t> *pages,
               std::vector<uint8_t> *text) {
  pages->assign(1, first);
  if (text != nullptr) {
    text->clear();
  }
  Page page = first_page;
  size_t at = kFirstTextAt;
  size_t room = kFirstText;
  size_t left = text_len;
  for (;;) {
    size_t n = left < room ? left : room;
    if (text != nullptr) {
      text->insert(text->end(), page.begin() + static_cast<ptrdiff_t>(at),
                   page.begin() + static_cast<ptrdiff_t>(at + n));
    }
    left -= n;
    uint32_t next = NextOf(page) & kPageMask;
    if (next == 0 || (key_only && left == 0)) {
      return left == 0;
    }
    // A chain never holds more pages than are in use: more means a loop.
    if (!ValidPage(h, next) || pages->size() >= h.in_use) {
      return false;
    }
    pages->push_back(next);
    if (!ReadPage(db, next, &page)) {
      return false;
    }
    at = kNextTextAt;
    room = kNextText;
  }
}

// A record found in a bucket, and the record before it (0 for the bucket).
struct Found {
  uint32_t page = 0;
  Page bytes{};
  FirstPage first{};
  uint32_t previous = 0;
};

// FindRecord walks the bucket of |key|. True when the walk finished: with
// |out->page| the record, or 0 and |out->previous| the chain's last record.
bool FindRecord(const marl_db *db, const Header &h, uint8_t type, const char *key, size_t key_len,
                Found *out) {
  uint32_t index;
  if (!ReadBucket(db, KeyHash(key, key_len), &index)) {
    return false;
  }
  std::vector<uint32_t> pages;
  std::vector<uint8_t> text;
  uint32_t steps = 0;
  out->previous = 0;
  while ((index & kPageMask) != 0) {
    if (!ValidPage(h, index) || ++steps > h.in_use) {
      return false;
    }
    uint32_t page = index & kPageMask;
    if (!ReadPage(db, page, &out->bytes) || !ParseFirst(out->bytes, &out->first)) {
      return false;
    }
    if (out->first.key_len == key_len && out->first.type == type) {
      if (!ReadChain(db, h, page, out->bytes, key_len, true, &pages, &text)) {
        return false;
      }
      if (key_len == 0 || memcmp(text.data(), key, key_len) == 0) {
        out->page = page;
        return true;
      }
    }
    out->previous = page;
    index = out->first.next_record;
  }
  out->page = 0;
  return true;
}

// Extend makes the file reach |offset|: the gap reads as zeros. Its blocks
// are reserved now, so a full disk fails the growth, before any page of a
// record is rewritten, rather than a page write later.
bool Extend(const marl_db *db, int64_t old_end, int64_t offset) {
  int rc =
      posix_fallocate(db->fd, static_cast<off_t>(old_end), static_cast<off_t>(offset - old_end));
  if (rc != 0) {
    errno = rc;
    zaric::error(0, -1, "marl : cannot extend file");
    return false;
  }
  return true;
}

// AllocatePage takes the free list's head, else the next page never used,
// growing the file by 32 pages when every allocated page is in use.
bool AllocatePage(const marl_db *db, Header *h, uint32_t *out) {
  uint32_t head = h->free_head & kPageMask;
  if (head != 0) {
    Page page;
    if (!ReadPage(db, head, &page)) {
      return false;
    }
    uint32_t next = NextOf(page) & kPageMask;
    if (next != 0 && !ValidPage(*h, next)) {
      return false;
    }
    h->free_head = next;
    h->free_count = (h->free_count - 1) & 0xFFFFFF;
    *out = head;
    return true;
  }
  if (h->in_use >= h->allocated) {
    if (h->allocated + kGrowPages > kPageMask + 1 ||
        !Extend(db, PageOffset(h->allocated), PageOffset(h->allocated + kGrowPages) + 1)) {
      return false;
    }
    h->allocated += kGrowPages;
  }
  *out = h->in_use++;
  return true;
}

// FreePages puts |pages| (a chain, in order) at the head of the free list:
// they are reused first, in chain order.
bool FreePages(const marl_db *db, Header *h, const std::vector<uint32_t> &pages) {
  if (pages.empty()) {
    return true;
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    Page page{};
    Put24(&page[0], i + 1 < pages.size() ? pages[i + 1] : (h->free_head & kPageMask));
    if (!WritePage(db, pages[i], page)) {
      return false;
    }
  }
  h->free_head = pages.front();
  return true;
}

// The handle's current file for the operation.
bool Current(marl_db *db, Header *h) {
  return marl_check(db) == 1 && ReadHeader(db, h);
}

bool ReadRecordText(const marl_db *db, const Header &h, uint32_t page, const Page &bytes,
                    const FirstPage &first, std::vector<uint8_t> *text) {
  std::vector<uint32_t> pages;
  return ReadChain(db, h, page, bytes, static_cast<size_t>(first.key_len) + first.data_len, false,
                   &pages, text);
}

// SetResults splits |text| into the key and data buffers.
marl_datum *SetResults(const std::vector<uint8_t> &text, size_t key_len) {
  g_key_buffer.assign(text.begin(), text.begin() + static_cast<ptrdiff_t>(key_len));
  g_key_buffer.push_back(0);
  g_data_buffer.assign(text.begin() + static_cast<ptrdiff_t>(key_len), text.end());
  g_datum.length = g_data_buffer.size();
  g_data_buffer.push_back(0);
  g_datum.data = g_data_buffer.data();
  return &g_datum;
}

bool MakeDataPath(const char *link, char *out) {
  return qvfile_version_name(link, out, 1) == 0;
}

std::string LinkName(const char *name) {
  return std::string(name) + ".MARL";
}

}  // namespace

struct marl_iter {
  marl_db *db;
  int type;
  uint32_t page;   // the next record to look at, 0 for none
  int bucket;      // -1 before the first bucket
  uint32_t steps;  // records walked in the current bucket
};

void marl_random_fill(uint8_t *buffer, size_t count) {
  static std::once_flag seeded;
  std::call_once(seeded, [] { kt_srandom(static_cast<unsigned>(time(nullptr))); });
  for (size_t i = 0; i < count; ++i) {
    buffer[i] = static_cast<uint8_t>(static_cast<unsigned long>(kt_random32()) % 256);
  }
}

int marl_check(marl_db *db) {
  if (db == nullptr) {
    zaric::error(0, 0, "marl: database not opened");
    return 0;
  }
  if (db->magic != MARL_MAGIC) {
    zaric::error(0, 0, "marl : bad magic number");
    return 0;
  }
  return 1;
}

namespace {

// OpenDataFile opens or creates the data file at |path|; |*created| says
// which. A file too short to hold the bucket table and the first pages is
// what a writer interrupted while creating it leaves: it is made again.
int OpenDataFile(const char *path, bool *created) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) {
      break;
    }
    fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      break;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      break;
    }
    if (st.st_size >= kMinFileSize) {
      *created = false;
      return fd;
    }
    close(fd);
    if (attempt == 1) {
      zaric::error(0, 0, "marl_open: database %s remove failed !", path);
      return -1;
    }
    zaric::error(0, 0, "marl_open: removing corrupted database %s size %d", path,
                 static_cast<int>(st.st_size));
    if (unlink(path) != 0 && errno != ENOENT) {
      zaric::error(0, 0, "marl_open: unlink failed errno %d", errno);
    }
  }
  zaric::error(0, -1, "marl_open : failed for %s", path);
  return -1;
}

// CheckExisting refuses a header that is not a database's or whose counts
// do not fit the file, naming the field that is wrong.
const char *CheckExisting(const marl_db *db, Header *h) {
  Page page;
  if (!ReadPage(db, 0, &page) || !ParseHeader(page, h)) {
    return "header";
  }
  if (h->magic != MARL_MAGIC) {
    return "magic number";
  }
  struct stat st;
  if (fstat(db->fd, &st) != 0) {
    return "size";
  }
  if (h->allocated < kGrowPages || h->allocated > kPageMask + 1 ||
      PageOffset(h->allocated) > static_cast<int64_t>(st.st_size)) {
    return "pages allocated";
  }
  if (h->in_use < 1 || h->in_use > h->allocated) {
    return "pages in use";
  }
  if ((h->free_head & kPageMask) >= h->in_use) {
    return "free list";
  }
  if (h->sync_count > kSyncsPerBackup) {
    return "sync counter";
  }
  return nullptr;
}

}  // namespace

marl_db *marl_open(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  auto *db = static_cast<marl_db *>(calloc(1, sizeof(marl_db)));
  if (db == nullptr) {
    return nullptr;
  }
  std::string link = LinkName(name);
  db->magic = MARL_MAGIC;
  db->link_name = strdup(link.c_str());
  db->fd = -1;
  db->bucket_off = 0;
  db->record_off = kRecordOffset;
  db->stamp = static_cast<int>(time(nullptr));
  char path[KT_PATH_SIZE];
  bool created = false;
  auto fail = [&]() -> marl_db * {
    if (db->fd >= 0) {
      close(db->fd);
      if (created) {
        unlink(path);
      }
    }
    free(db->link_name);
    free(db);
    return nullptr;
  };
  if (db->link_name == nullptr) {
    return fail();
  }
  if (!MakeDataPath(db->link_name, path)) {
    zaric::error(0, 0, "marl_open : failed for %s", db->link_name);
    return fail();
  }
  db->fd = OpenDataFile(path, &created);
  if (db->fd < 0) {
    return fail();
  }
  uint8_t zero = 0;
  if (!WriteAt(db->fd, PageOffset(0) + 252, &zero, 1)) {
    zaric::error(0, -1, "marl_open : failed for %s", path);
    return fail();
  }
  Header h{};
  if (created) {
    if (!WriteAt(db->fd, kMinFileSize, &zero, 1)) {
      zaric::error(0, -1, "marl_open: seek failed for '%s'", path);
      return fail();
    }
    h.in_use = 1;
    h.allocated = kGrowPages;
    h.magic = MARL_MAGIC;
    marl_random_fill(h.id, sizeof(h.id));
    if (!WriteHeader(db, h)) {
      zaric::error(0, -1, "marl_open : failed for %s", path);
      return fail();
    }
  } else if (const char *field = CheckExisting(db, &h)) {
    zaric::error(0, 0, "marl_open: database '%s' corrupted(%s)", name, field);
    return fail();
  }
  memcpy(db->id, h.id, sizeof(db->id));
  db->write_count = h.write_count;
  return db;
}

void marl_close(marl_db *db) {
  if (db == nullptr) {
    return;
  }
  if (db->magic != MARL_MAGIC) {
    zaric::error(0, 0, "marl_close : bad magic number");
    return;
  }
  close(db->fd);
  db->magic = 0;
  free(db->link_name);
  free(db);
}

marl_datum *marl_get(marl_db *db, int type, const char *key) {
  Header h;
  if (key == nullptr || !Current(db, &h)) {
    return nullptr;
  }
  size_t key_len = strlen(key);
  Found found;
  std::vector<uint8_t> text;
  if (!FindRecord(db, h, static_cast<uint8_t>(type), key, key_len, &found) || found.page == 0 ||
      !ReadRecordText(db, h, found.page, found.bytes, found.first, &text)) {
    return nullptr;
  }
  return SetResults(text, key_len);
}

int marl_put(marl_db *db, int type, const char *key, const void *data, size_t length) {
  Header h;
  if (key == nullptr || (data == nullptr && length > 0) || !Current(db, &h)) {
    return 0;
  }
  size_t key_len = strlen(key);
  if (key_len > MARL_MAX_LENGTH || length > MARL_MAX_LENGTH) {
    return 0;
  }
  Found found;
  if (!FindRecord(db, h, static_cast<uint8_t>(type), key, key_len, &found)) {
    return 0;
  }
  std::vector<uint32_t> pages;
  if (found.page != 0 && !ReadChain(db, h, found.page, found.bytes,
                                    static_cast<size_t>(found.first.key_len) + found.first.data_len,
                                    false, &pages, nullptr)) {
    return 0;
  }

  // Take every page first: when the file cannot grow, nothing of the old
  // record has been touched, and the pages taken go back to the free list.
  const size_t text_len = key_len + length;
  const size_t needed = PagesFor(text_len);
  const size_t had = pages.size();
  while (pages.size() < needed) {
    uint32_t page;
    if (!AllocatePage(db, &h, &page)) {
      // Taking a page changed only the header in memory (a page never
      // used, or the free list's head, whose page is untouched): dropping
      // it gives them all back. The file may stay longer than the header
      // says, which the next growth writes over.
      return 0;
    }
    // A free list that loops, or that runs into this record or the one it
    // is linked after, would make the record overwrite itself.
    if (std::find(pages.begin(), pages.end(), page) != pages.end() || page == found.previous) {
      return 0;
    }
    pages.push_back(page);
  }
  // The pages taken leave the free list on disk before any is written: a
  // write that fails later leaks them rather than leaving a page both free
  // and part of a record.
  if (pages.size() > had && !WriteHeader(db, h)) {
    return 0;
  }

  std::vector<uint8_t> text(text_len);
  if (key_len > 0) {
    memcpy(text.data(), key, key_len);
  }
  if (length > 0) {
    memcpy(text.data() + key_len, data, length);
  }
  size_t at = 0;
  for (size_t i = 0; i < needed; ++i) {
    Page page{};
    uint32_t next = i + 1 < needed ? pages[i + 1] : 0;
    size_t start = kNextTextAt;
    size_t room = kNextText;
    if (i == 0) {
      Put24(&page[0], next | kFirstPageMark);
      Put24(&page[3], found.page != 0 ? (found.first.next_record & kPageMask) : 0);
      Put24(&page[6], static_cast<uint32_t>(key_len));
      Put24(&page[9], static_cast<uint32_t>(length));
      page[12] = static_cast<uint8_t>(type);
      start = kFirstTextAt;
      room = kFirstText;
    } else {
      Put24(&page[0], next);
    }
    size_t n = text_len - at < room ? text_len - at : room;
    if (n > 0) {
      memcpy(&page[start], text.data() + at, n);
    }
    at += n;
    if (!WritePage(db, pages[i], page)) {
      return 0;
    }
  }
  std::vector<uint32_t> unused(pages.begin() + static_cast<ptrdiff_t>(needed), pages.end());
  if (!FreePages(db, &h, unused)) {
    return 0;
  }
  if (found.page == 0) {
    // The new record joins its bucket only once all its pages are written.
    bool linked;
    if (found.previous == 0) {
      linked = WriteBucket(db, KeyHash(key, key_len), pages[0]);
    } else {
      Page prev;
      linked = ReadPage(db, found.previous, &prev);
      if (linked) {
        Put24(&prev[3], pages[0]);
        linked = WritePage(db, found.previous, prev);
      }
    }
    if (!linked) {
      return 0;
    }
  }
  h.write_count += 1;
  if (!WriteHeader(db, h)) {
    return 0;
  }
  db->write_count = h.write_count;
  return 1;
}

marl_iter *marl_iter_new(marl_db *db, int type) {
  if (marl_check(db) != 1) {
    return nullptr;
  }
  auto *iter = static_cast<marl_iter *>(calloc(1, sizeof(marl_iter)));
  if (iter == nullptr) {
    return nullptr;
  }
  iter->db = db;
  iter->type = type;
  iter->page = 0;
  iter->bucket = -1;
  return iter;
}

const char *marl_iter_next(marl_iter *iter, marl_datum **out_data) {
  Header h;
  if (iter == nullptr || !Current(iter->db, &h)) {
    return nullptr;
  }
  marl_db *db = iter->db;
  for (;;) {
    while (iter->page == 0) {
      if (iter->bucket >= static_cast<int>(kBuckets) - 1) {
        return nullptr;
      }
      iter->bucket += 1;
      iter->steps = 0;
      uint32_t index;
      if (!ReadBucket(db, static_cast<uint32_t>(iter->bucket), &index)) {
        iter->bucket = kBuckets;
        return nullptr;
      }
      iter->page = index & kPageMask;
    }
    Page bytes;
    FirstPage first;
    if (!ValidPage(h, iter->page) || ++iter->steps > h.in_use ||
        !ReadPage(db, iter->page, &bytes) || !ParseFirst(bytes, &first)) {
      // A damaged chain ends the walk rather than looping or reading outside.
      iter->bucket = kBuckets;
      iter->page = 0;
      return nullptr;
    }
    uint32_t page = iter->page;
    iter->page = first.next_record & kPageMask;
    if (iter->type > 255 || (iter->type >= 0 && first.type != iter->type)) {
      continue;
    }
    std::vector<uint8_t> text;
    if (!ReadRecordText(db, h, page, bytes, first, &text)) {
      iter->bucket = kBuckets;
      iter->page = 0;
      return nullptr;
    }
    marl_datum *datum = SetResults(text, first.key_len);
    if (out_data != nullptr) {
      *out_data = datum;
    }
    return reinterpret_cast<const char *>(g_key_buffer.data());
  }
}

int marl_sync(marl_db *db) {
  Header h;
  if (!Current(db, &h)) {
    return 0;
  }
  int result = 1;
  if (h.sync_count >= kSyncsPerBackup) {
    h.sync_count = 0;
    if (!WriteHeader(db, h) || marl_backup(db, nullptr) != 1) {
      result = 0;
    }
  } else {
    h.sync_count += 1;
    if (!WriteHeader(db, h)) {
      result = 0;
    }
  }
  // The stamp wraps from -1 to 0: computed unsigned, as signed overflow is
  // not defined.
  db->stamp = static_cast<int>(static_cast<unsigned>(db->stamp) + 1u);
  return result;
}

int marl_backup(marl_db *db, const char *name) {
  Header h;
  if (!Current(db, &h)) {
    return 0;
  }
  std::string target;
  if (name == nullptr) {
    target = std::string(db->link_name) + "BKP";
  } else {
    char path[KT_PATH_SIZE];
    if (!MakeDataPath(LinkName(name).c_str(), path)) {
      return -1;
    }
    target = path;
  }
  // Truncated only after the copy: opening the database's own file with
  // O_TRUNC would empty it before it is read.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    zaric::error(0, -1, "marl: database backup open failed for %s", target.c_str());
    return 0;
  }
  struct stat own;
  struct stat copy;
  if (fstat(db->fd, &own) != 0 || fstat(fd, &copy) != 0 ||
      (own.st_dev == copy.st_dev && own.st_ino == copy.st_ino)) {
    zaric::error(0, 0, "marl: database backup open failed for %s", target.c_str());
    close(fd);
    return 0;
  }
  const int64_t total = PageOffset(h.allocated);
  std::vector<uint8_t> block(kBackupBlock);
  for (int64_t at = 0; at < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(total - at, kBackupBlock));
    if (!ReadAt(db->fd, at, block.data(), n) || !zaric::write_all(fd, block.data(), n)) {
      zaric::error(0, -1, "marl: database backup write failed for %s", target.c_str());
      close(fd);
      return 0;
    }
    at += static_cast<int64_t>(n);
  }
  // A longer file left there before keeps no tail.
  if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
    zaric::error(0, -1, "marl: database backup write failed for %s", target.c_str());
    close(fd);
    return 0;
  }
  if (close(fd) != 0) {
    zaric::error(0, -1, "marl: database backup write failed for %s", target.c_str());
    return 0;
  }
  return 1;
}

int marl_write_count(marl_db *db, uint32_t *out) {
  Header h;
  if (out == nullptr || !Current(db, &h)) {
    return 0;
  }
  *out = h.write_count;
  return 1;
}

int marl_stamp(marl_db *db) {
  if (marl_check(db) != 1) {
    return 0;
  }
  return db->stamp;
}

int marl_stamp_is(marl_db *db, int value) {
  return marl_check(db) == 1 && db->stamp == value ? 1 : 0;
}
