// Test support: the example payloads of the log-record protocol, as hex
// texts for oxa_test::Bytes, shared by the tests of the record server and
// of the sender's writer.
#ifndef ZARIC_TESTS_SUPPORT_OXA_PAYLOADS_H
#define ZARIC_TESTS_SUPPORT_OXA_PAYLOADS_H

namespace oxa_payloads {

// A context: "msg" (string) as peer 8, "cnt" (int) as 9.
inline constexpr const char *kMsgCnt = "01 08 07 04 6D 73 67 00 01 09 02 04 63 6E 74 00";
// A context: "_gff_log_format" (oxa-obj) as 10, "sev" (int) as 12, format
// "fmt" of 8 and 12 as 11.
inline constexpr const char *kFormat =
    "01 0A 0E 10 5F 67 66 66 5F 6C 6F 67 5F 66 6F 72 6D 61 74 00"
    "01 0C 02 04 73 65 76 00"
    "02 0B 02 04 66 6D 74 00 08 0C";
// A record: msg "hello", cnt 42.
inline constexpr const char *kHello = "02 08 00 06 68 65 6C 6C 6F 00 09 00 00 00 00 2A";

}  // namespace oxa_payloads

#endif  // ZARIC_TESTS_SUPPORT_OXA_PAYLOADS_H
