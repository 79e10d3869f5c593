/*
 * Tests the hesk client's printing and logging routines by running each against a captured file
 * and comparing the exact text written. Tables of rows drive most tests, and each row is traced by
 * name so a failure shows which case broke. Requests and replies are built through the protocol's
 * create and add calls and freed by owning wrappers. The printers' log output goes to a second
 * capture, so it is compared apart from the main text. The fatal level of hesk_client_log ends the
 * process, so it is checked in a death test.
 */
#include "programs/hesk_client/hesk_print.h"
#include "platform/base/owners.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tests/protocols/hesk/hesk_test_util.h"
#include "tests/support/file_capture.h"

namespace {

using hesk_test::Make;
using hesk_test::ParseOid;
using hesk_test::Ptr;
using hesk_test::Value;

using Capture = zaric_test::FileCapture;

// Formats a pointer as bare lowercase hex, with no "0x", which is the form the request and reply
// log lines are expected to carry.
std::string Hex(const void *p) {
  char text[32];
  snprintf(text, sizeof text, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return text;
}

// The fixed heading hesk_value_print writes before the type name; each row's expected text is
// appended to it.
const char kHead[] = "\t\t Value: \n\t\t\tType = ";
// Three bytes with a NUL in the middle and no terminator, so only a print driven by the length can
// show all three.
const char kNulInside[] = {'a', '\0', 'b'};
// Each group prints as its two bytes in unpadded hex, run together: 0x20,0x01 gives "201",
// 0x00,0x0a gives "0a" and 0xff,0x01 gives "ff1".
const zaric_in6_addr kAddr6 = {
    {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0xff, 0x01}};

struct ValueRow {
  const char *name;
  // A factory rather than a stored value, so each run of the loop gets a fresh value that it owns
  // and frees.
  std::function<Value()> make;
  std::string expected;  // after the heading
};

const ValueRow kValueRows[] = {
    {"none", [] { return Value(zaric_value_create()); }, "ZARIC_VT_NONE \n"},
    {"ip 10.0.0.1",
     [] {
       uint32_t addr;
       memcpy(&addr, "\x0a\x00\x00\x01", 4);
       return Make(ZARIC_VT_IP, addr);
     },
     "ZARIC_VT_IP \n\t\t\tValue(int) = 167772161\n\t\t\tValue(inet_ntoa) = 10.0.0.1\n"},
    {"text", [] { return Make(ZARIC_VT_STRING, Ptr("abc")); },
     "ZARIC_VT_STRING \n\t\t\tValue = abc\n"},
    // glibc would print "(null)"; the client writes NULL itself.
    {"text missing",
     [] {
       // A string value with no text pointer: it is created empty and only its type is set.
       Value v(zaric_value_create());
       v->type = ZARIC_VT_STRING;
       return v;
     },
     "ZARIC_VT_STRING \n\t\t\tValue = NULL\n"},
    // A buffer is written by its length: the NUL and what follows it print.
    {"buffer with a NUL", [] { return Make(ZARIC_VT_BUFF, 3, Ptr(kNulInside)); },
     std::string("ZARIC_VT_BUFF \n\t\t\tValue = a\0b\n", 30)},
    {"empty buffer", [] { return Make(ZARIC_VT_BUFF, 0, Ptr("")); },
     "ZARIC_VT_BUFF \n\t\t\tValue = \n"},
    {"ui16 max", [] { return Make(ZARIC_VT_UI16BIT, 0xffff); },
     "ZARIC_VT_UI16BIT \n\t\t\tValue = 65535\n"},
    {"ui32 max", [] { return Make(ZARIC_VT_UI32BIT, 0xffffffff); },
     "ZARIC_VT_UI32BIT \n\t\t\tValue = 4294967295\n"},
    {"i16 -2", [] { return Make(ZARIC_VT_I16BIT, -2); }, "ZARIC_VT_I16BIT \n\t\t\tValue = -2\n"},
    {"i32 min", [] { return Make(ZARIC_VT_I32BIT, INT32_MIN); },
     "ZARIC_VT_I32BIT \n\t\t\tValue = -2147483648\n"},
    {"ui64 max", [] { return Make(ZARIC_VT_UI64BIT, 0xffffffff, 0xffffffff); },
     "ZARIC_VT_UI64BIT \n\t\t\tValue = 18446744073709551615\n"},
    {"i64 min", [] { return Make(ZARIC_VT_I64BIT, 0, 0x80000000); },
     "ZARIC_VT_I64BIT \n\t\t\tValue = -9223372036854775808\n"},
    // Each group is its two bytes in unpadded hex, one after the other.
    {"ipv6", [] { return Make(ZARIC_VT_IPV6, Ptr(&kAddr6)); },
     "ZARIC_VT_IPV6 \n\t\t\tValue = 201:db8:00:00:00:0a:00:ff1\n"},
    // A code of the signed 32-bit class without a name of its own.
    {"unnamed code 7", [] { return Make(7, 1); },
     "NO_SUCH_TYPE \n\t\t\tValue = UnKnown Value Type\n"},
};

TEST(HeskValuePrint, EachType) {
  for (const ValueRow &row : kValueRows) {
    SCOPED_TRACE(row.name);
    Value v = row.make();
    Capture out;
    zaric::hesk_value_print(out.file(), v.get());
    // The null pointer case follows the loop, because it has no row: the printer still writes the
    // heading and then prints "NULL" where the type name goes.
    EXPECT_EQ(out.Text(), kHead + row.expected);
  }
  Capture out;
  zaric::hesk_value_print(out.file(), nullptr);
  EXPECT_EQ(out.Text(), std::string(kHead) + "NULL \n");
}

// The two OIDs are added with 1.3.6.1.2 first, yet they are expected to print in ascending order.
// HeskScope_Set has no name in the printer and prints as "NULL".
TEST(HeskRequestPrint, OidsAscendingAndScopeNames) {
  const struct {
    int scope;
    const char *name;
  } kScopes[] = {
      {HeskScope_GetAll, "HeskScope_GetAll"},
      {HeskScope_GetOne, "HeskScope_GetOne"},
      {HeskScope_GetNext, "HeskScope_GetNext"},
      {HeskScope_Set, "NULL"},
  };
  for (const auto &s : kScopes) {
    SCOPED_TRACE(s.name);
    HeskRequest *raw = nullptr;
    ASSERT_EQ(hesk_request_create(&raw), 0);
    // The wrapper owns the request from here, so an ASSERT that returns early still destroys it.
    zaric::UniqueWith<HeskRequest, hesk_request_destroy> request(raw);
    ASSERT_EQ(hesk_request_add(raw, ParseOid("1.3.6.1.2").get()), 0);
    ASSERT_EQ(hesk_request_add(raw, ParseOid("1.3.6.1.1").get()), 0);
    ASSERT_EQ(hesk_request_set_scope(raw, s.scope), 0);

    Capture out, log;
    // The log capture gets only the line naming the request's address, checked apart from the
    // printed body.
    hesk_request_print(out.file(), log.file(), raw);
    EXPECT_EQ(log.Text(), "hesk_request_print: request (" + Hex(raw) + ")\n");
    EXPECT_EQ(out.Text(), std::string("Request Is:\n"
                                      "number of Oid's = 2\n"
                                      "scope = ") +
                              s.name +
                              "\n"
                              "\tOid:\n\t\t string = 1.3.6.1.1 ;\n\t\t Array = 1 3 6 1 1 \n"
                              "\tOid:\n\t\t string = 1.3.6.1.2 ;\n\t\t Array = 1 3 6 1 2 \n"
                              "=======================================\n");
  }
}

// With no request, the log shows address 0 and an iterator warning, while the body still prints a
// header with zero OIDs and a NULL scope.
TEST(HeskRequestPrint, NoRequestWarnsOfTheIterator) {
  Capture out, log;
  hesk_request_print(out.file(), log.file(), nullptr);
  EXPECT_EQ(log.Text(),
            "hesk_request_print: request (0)\n"
            "\nWarning : hesk_request_print: fail to create Request Iterator\n");
  EXPECT_EQ(out.Text(), "Request Is:\nnumber of Oid's = 0\nscope = NULL\n");
}

// Builds one result entry from an OID, a value and an error code, and inserts it into the reply's
// OID set, which orders entries with hesk_compare_elements.
void AddResult(HeskReply *reply, const char *oid, const zaric_value_t *value, int error) {
  OidRep *rep = nullptr;
  ASSERT_EQ(oid_reply_create_with_all(&rep, ParseOid(oid).get(), value, error), 0);
  ASSERT_EQ(hesk_insert(reply->oids, rep, 2, hesk_compare_elements), 0);
}

// Entries print in ascending OID order, each as its OID, its value block and an "Oid Error" line.
// Header codes without a name, such as error 7 and LastReply_DeliverNow, print as "NULL", and so
// does result error 9.
TEST(HeskReplyPrint, ResultsWithNamesAndUnknownCodes) {
  const struct {
    const char *name;
    int error, mark;
    const char *error_text, *mark_text;
  } kHeaders[] = {
      {"ok, last", HeskError_OK, LastReply_True, "HeskError_OK", "LastReply_True"},
      {"failed, more to come", HeskError_Fail, LastReply_False, "HeskError_Fail",
       "LastReply_False"},
      // The server may send a mark of 3 and any error word.
      {"unknown codes", 7, LastReply_DeliverNow, "NULL", "NULL"},
  };
  for (const auto &h : kHeaders) {
    SCOPED_TRACE(h.name);
    HeskReply *raw = nullptr;
    ASSERT_EQ(hesk_reply_create(&raw), 0);
    zaric::UniqueWith<HeskReply, hesk_reply_destroy> reply(raw);
    // The error and the last-reply mark are set directly on the reply; no create call takes them.
    raw->error = h.error;
    raw->last_reply = h.mark;
    AddResult(raw, "1.3.6.1.2", Make(ZARIC_VT_UI32BIT, 42).get(), OidErr_Ok);
    AddResult(raw, "1.3.6.1.1", Value(zaric_value_create()).get(), OidErr_NotFound);
    AddResult(raw, "1.3.6.1.3", Make(ZARIC_VT_STRING, Ptr("x")).get(), 9);

    Capture out, log;
    hesk_reply_print(out.file(), log.file(), raw);
    EXPECT_EQ(log.Text(), "hesk_reply_print: reply (" + Hex(raw) + ")\n");
    EXPECT_EQ(out.Text(), std::string("number of Oid's = 3\nReply Error = ") + h.error_text +
                              "\nlast reply mark = " + h.mark_text +
                              "\n"
                              "\tOid:\n\t\t String = 1.3.6.1.1 ;\n\t\t Array = 1 3 6 1 1 \n" +
                              kHead +
                              "ZARIC_VT_NONE \n"
                              "\t\t\tOid Error = OidErr_NotFound\n"
                              "\tOid:\n\t\t String = 1.3.6.1.2 ;\n\t\t Array = 1 3 6 1 2 \n" +
                              kHead +
                              "ZARIC_VT_UI32BIT \n\t\t\tValue = 42\n"
                              "\t\t\tOid Error = OidErr_Ok\n"
                              "\tOid:\n\t\t String = 1.3.6.1.3 ;\n\t\t Array = 1 3 6 1 3 \n" +
                              kHead +
                              "ZARIC_VT_STRING \n\t\t\tValue = x\n"
                              "\t\t\tOid Error = NULL\n");
  }
}

// Levels outside the three named ones, such as 3 and -1, write nothing. At fatal,
// hesk_client_log_to writes "exiting..." yet returns, so its text can be captured here.
TEST(HeskClientLog, Levels) {
  const struct {
    int level;
    const char *expected;
  } kRows[] = {
      {kHeskLogFatal, "\nFatal Error : x 1\nexiting...\n"},
      {kHeskLogWarning, "\nWarning : x 1\n"},
      {kHeskLogInfo, "x 1\n"},
      {3, ""},
      {-1, ""},
  };
  for (const auto &row : kRows) {
    SCOPED_TRACE(row.level);
    Capture log;
    zaric::hesk_client_log_to(log.file(), row.level, "x %d", 1);
    EXPECT_EQ(log.Text(), row.expected);
  }
}

// Only the exit code is checked; the empty pattern accepts any text on stderr.
TEST(HeskClientLogDeathTest, FatalExitsWithOne) {
  EXPECT_EXIT(hesk_client_log(kHeskLogFatal, "%s: zaric_init failed\n", "hesk_client"),
              testing::ExitedWithCode(1), "");
}

}  // namespace
