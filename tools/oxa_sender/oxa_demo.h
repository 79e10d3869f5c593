// Test tool: the context and records that the demo, the tests and the
// benchmark send.
//
// The context announces field "msg" (string) as peer index 8, "cnt" (int) as
// 9, "_gff_log_format" (oxa-obj; it merges onto the server's own predefined
// field) as 10, "sev" (int) as 12 and the format "fmt" with the fields 8 and
// 12 as 11. A plain record carries msg and cnt; a formatted record carries
// the format and msg, so that sev prints as "???".
#ifndef ZARIC_TOOLS_OXA_SENDER_OXA_DEMO_H
#define ZARIC_TOOLS_OXA_SENDER_OXA_DEMO_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/oxa_sender/oxa_wire.h"

namespace oxa_test {

enum : uint32_t { kPeerMsg = 8, kPeerCnt = 9, kPeerFormatField = 10, kPeerFmt = 11, kPeerSev = 12 };

// WriteContext writes the whole context (an 0xA02 payload).
void WriteContext(OxaWriter &w);

// WriteRecord writes a record of msg and cnt: 02 08 00 <msg> 09 00 <cnt>.
void WriteRecord(OxaWriter &w, std::string_view msg, int32_t cnt);

// WriteFormattedRecord writes 02 0A 00 0B 08 00 <msg>.
void WriteFormattedRecord(OxaWriter &w, std::string_view msg);

// RecordLine is what the server prints for WriteRecord's record.
std::string RecordLine(std::string_view msg, int32_t cnt);

// FormattedLine is what the server prints for WriteFormattedRecord's.
std::string FormattedLine(std::string_view msg);

// The sender's datagrams for one session, in the order it sends them: the
// context, the records "hello", "again" and "third" (cnt 42 to 44), a batch
// of "batch-1" and "batch-2", a record with the format, the echo request
// and the version request.
struct SenderDatagrams {
  std::vector<std::unique_ptr<OutDg>> in_order;
  const OutDg *echo = nullptr;  // the echo request among them ("ping")
};
SenderDatagrams MakeSenderDatagrams(uint32_t session_id);

// What the sender prints once it has sent them.
inline constexpr char kSenderSentLine[] =
    "sender: sent the context, 3 records, a batch of 2 records and a record with format fmt";

}  // namespace oxa_test

#endif  // ZARIC_TOOLS_OXA_SENDER_OXA_DEMO_H
