// qvString and qvBinBuf.
#include "asn1/buf/qv_buf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/herror.h"
#include "platform/containers/kt_stream.h"

namespace {

// Flushes and rewinds first, so every byte written through |f| so far reads back from the start.
std::string FileText(FILE *f) {
  fflush(f);
  rewind(f);
  std::string out;
  int c;
  while ((c = fgetc(f)) != EOF) {
    out += static_cast<char>(c);
  }
  return out;
}

// A NULL pointer, a zero length and an empty text each leave no storage. Yet a copy of such a
// string, and an append onto one, both end up with a zero-length text that is not NULL.
TEST(QvString, EmptyForms) {
  qvString fromNull(static_cast<const char *>(nullptr));
  EXPECT_EQ(fromNull.c_str(), nullptr);
  EXPECT_EQ(fromNull.Length(), 0);
  qvString fromEmpty("", 0);
  EXPECT_EQ(fromEmpty.c_str(), nullptr);
  qvString fromEmptyText("");
  EXPECT_EQ(fromEmptyText.c_str(), nullptr);
  qvString sum = fromNull;  // a copy of an empty string holds a one-byte text
  ASSERT_NE(sum.c_str(), nullptr);
  EXPECT_STREQ(sum.c_str(), "");
  qvString a;
  qvString b;
  a.Append(b);
  ASSERT_NE(a.c_str(), nullptr);
  EXPECT_EQ(a.Length(), 0);
}

TEST(QvString, CopiesSetsAndAppends) {
  qvString s("hello world");
  EXPECT_EQ(s.Length(), 11);
  s.Set(s.c_str() + 6, 5);  // a source inside the own storage
  EXPECT_STREQ(s.c_str(), "world");
  s.Set("abc");
  qvString t(s);
  s.Set("x");
  EXPECT_STREQ(t.c_str(), "abc");
  // Self-assignment and appending a string to itself must keep the text intact: the append doubles
  // abcx to abcxabcx.
  t = t;
  EXPECT_STREQ(t.c_str(), "abc");
  t += s;
  EXPECT_STREQ(t.c_str(), "abcx");
  t.Append(t);
  EXPECT_STREQ(t.c_str(), "abcxabcx");
  qvString u = s + qvString("yz");
  EXPECT_STREQ(u.c_str(), "xyz");
  EXPECT_EQ(u.Length(), 3);
  // Length counts the embedded NUL, and a terminator follows the third byte.
  qvString bytes("a\0b", 3);
  EXPECT_EQ(bytes.Length(), 3);
  EXPECT_EQ(bytes.c_str()[3], '\0');
  u = bytes;
  EXPECT_EQ(memcmp(u.c_str(), "a\0b", 4), 0);
  u.Set(static_cast<const char *>(nullptr));
  EXPECT_EQ(u.c_str(), nullptr);
}

TEST(QvBinBuf, AssignReusesOrReplaces) {
  qvBinBuf buf("0123456789", 10);
  uint8_t *storage = buf.Data();
  buf.Assign("abcd", 4);  // shorter: same storage
  EXPECT_EQ(buf.Data(), storage);
  EXPECT_EQ(buf.Length(), 4);
  EXPECT_EQ(memcmp(buf.Data(), "abcd", 4), 0);
  buf.Assign(buf.Data() + 1, 3);  // overlapping move
  EXPECT_EQ(memcmp(buf.Data(), "bcd", 3), 0);
  // Longer than the length but inside the old storage: copied before the
  // old storage goes.
  buf.Assign(storage + 1, 8);
  // Traced: after the shorter assign the storage holds abcd456789, and the overlapping move makes
  // it bcdd456789, so the eight bytes from storage+1 are cdd45678.
  EXPECT_EQ(buf.Length(), 8);
  EXPECT_EQ(memcmp(buf.Data(), "cdd45678", 8), 0);
  // A NULL source drops the storage whatever length is passed.
  buf.Assign(nullptr, 5);
  EXPECT_EQ(buf.Data(), nullptr);
  EXPECT_EQ(buf.IsEmpty(), 1);
  qvBinBuf copy(qvBinBuf("xy", 2));
  EXPECT_EQ(copy.Length(), 2);
}

TEST(QvBinBuf, ResizeWipeEqual) {
  qvBinBuf buf(4);
  uint8_t *storage = buf.Data();
  // Shrinking keeps the storage; growing to 16 gives storage of that length, and Wipe then zeroes
  // the bytes but keeps the length.
  buf.Resize(2);
  EXPECT_EQ(buf.Data(), storage);
  EXPECT_EQ(buf.Length(), 2);
  buf.Resize(16);
  EXPECT_EQ(buf.Length(), 16);
  ASSERT_NE(buf.Data(), nullptr);
  memset(buf.Data(), 0x5A, 16);
  buf.Wipe();
  EXPECT_EQ(buf.Length(), 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(buf.Data()[i], 0);
  }
  struct Row {
    const char *name;
    qvBinBuf a;
    qvBinBuf b;
    int equal;
  } rows[] = {
      {"both without storage", qvBinBuf(), qvBinBuf(), 1},
      {"none / one byte", qvBinBuf(), qvBinBuf("x", 1), 0},
      {"one byte / none", qvBinBuf("x", 1), qvBinBuf(), 0},
      {"same", qvBinBuf("xyz", 3), qvBinBuf("xyz", 3), 1},
      {"differ", qvBinBuf("xyz", 3), qvBinBuf("xyw", 3), 0},
      {"prefix", qvBinBuf("xy", 2), qvBinBuf("xyz", 3), 0},
  };
  // Equal needs the same length and bytes: missing storage equals only another missing one, and a
  // prefix is not equal.
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a.Equal(row.b), row.equal);
  }
  EXPECT_EQ(qvBinBuf().IsEmpty(), 1);
  EXPECT_EQ(qvBinBuf("a", 1).IsEmpty(), 0);
}

TEST(QvBinBuf, PrintAndStream) {
  uint8_t bytes[17];
  for (int i = 0; i < 17; ++i) {
    bytes[i] = static_cast<uint8_t>(i);
  }
  qvBinBuf buf(bytes, 17);
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  // Print writes 16 bytes per line, each as two hex digits and a blank, behind as many tabs as the
  // indent and none for a negative one; a buffer without storage prints Empty.
  buf.Print(f, 1);
  qvBinBuf().Print(f, 2);
  buf.Print(f, -4);
  EXPECT_EQ(FileText(f),
            "\t00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n\t10 \n"
            "\t\tEmpty\n"
            "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 \n");
  fclose(f);

  KtStream stream;
  // PrintToStream puts an indented key line before the bytes. A buffer without storage gives its
  // key and an empty line, a NULL key leaves the header out, and a NULL stream adds nothing.
  buf.PrintToStream(&stream, "key", 1);
  qvBinBuf().PrintToStream(&stream, "none", 0);
  qvBinBuf("\xab", 1).PrintToStream(&stream, nullptr, 0);
  buf.PrintToStream(nullptr, "ignored", 0);
  EXPECT_EQ(std::string(stream.data()),
            "\tkey:\n\t00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n\t10 \n"
            "none:\n\n"
            "ab \n");
}

// Output sink for herror: appends each line to the std::string behind |out|.
int Take(const char *line, void *out) {
  *static_cast<std::string *>(out) += line;
  return 0;
}

TEST(QvBinBuf, HerrorOnlyWhenDebugIsOn) {
  std::string text;
  herror_set_output_func(&Take, &text);
  // Herror writes only while the global dodebugprt is set. The flag and the sink are restored
  // before the checks, so a failing expectation leaves neither changed.
  int saved = dodebugprt;
  dodebugprt = 0;
  qvBinBuf("\x01\x02", 2).Herror("quiet");
  EXPECT_EQ(text, "");
  dodebugprt = 1;
  qvBinBuf("\x01\x02", 2).Herror("key");
  qvBinBuf().Herror(nullptr);
  dodebugprt = saved;
  herror_set_output_func(nullptr, nullptr);
  EXPECT_NE(text.find("key:"), std::string::npos);
  EXPECT_NE(text.find("01 02"), std::string::npos);
  EXPECT_NE(text.find("qvBinBuf Empty"), std::string::npos);
}

}  // namespace
