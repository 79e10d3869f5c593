#include "tools/oxa_sender/oxa_demo.h"

namespace oxa_test {

void WriteContext(OxaWriter &w) {
  w.Field(kPeerMsg, kString, "msg");
  w.Field(kPeerCnt, kInt, "cnt");
  w.Field(kPeerFormatField, kObj, "_gff_log_format");
  w.Field(kPeerSev, kInt, "sev");
  w.Format(kPeerFmt, "fmt", {kPeerMsg, kPeerSev});
}

void WriteRecord(OxaWriter &w, std::string_view msg, int32_t cnt) {
  w.Record(2).Item(kPeerMsg).Str(msg).Item(kPeerCnt).U32(static_cast<uint32_t>(cnt));
}

void WriteFormattedRecord(OxaWriter &w, std::string_view msg) {
  w.Record(2).Item(kPeerFormatField).Varint(kPeerFmt).Item(kPeerMsg).Str(msg);
}

std::string RecordLine(std::string_view msg, int32_t cnt) {
  return "msg=" + std::string(msg) + " cnt=" + std::to_string(cnt) + " ";
}

std::string FormattedLine(std::string_view msg) {
  return "format=fmt  msg=" + std::string(msg) + " sev=???";
}

}  // namespace oxa_test
