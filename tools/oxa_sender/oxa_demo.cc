/*
 * Builds one demo session's datagrams. WriteContext declares the peer indices, and WriteRecord and
 * WriteFormattedRecord encode records that refer to them. MakeSenderDatagrams queues these in send
 * order with the context first, so every record's indices are already declared. RecordLine and
 * FormattedLine give the lines expected back.
 */
#include "tools/oxa_sender/oxa_demo.h"

#include <memory>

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
  // The line ends with a space after the count.
  return "msg=" + std::string(msg) + " cnt=" + std::to_string(cnt) + " ";
}

std::string FormattedLine(std::string_view msg) {
  return "format=fmt  msg=" + std::string(msg) + " sev=???";
}

SenderDatagrams MakeSenderDatagrams(uint32_t session_id) {
  SenderDatagrams out;
  // Each OutDg lives on the heap, so the returned reference, and out.echo, stay valid as the
  // vector grows.
  auto add = [&](int type) -> OutDg & {
    out.in_order.push_back(std::make_unique<OutDg>(type, session_id));
    return *out.in_order.back();
  };
  OxaWriter ctx(add(kContext).dg());
  WriteContext(ctx);
  const char *msgs[] = {"hello", "again", "third"};
  for (int i = 0; i < 3; ++i) {
    OxaWriter w(add(kLog).dg());
    WriteRecord(w, msgs[i], 42 + i);
  }
  OxaWriter b(add(kBatch).dg());
  // The batch starts with its record count, 2, ahead of the records.
  b.U16(2);
  WriteRecord(b, "batch-1", 1);
  WriteRecord(b, "batch-2", 2);
  OxaWriter f(add(kLog).dg());
  WriteFormattedRecord(f, "hi");
  OutDg &echo = add(kEchoRequest);
  OxaWriter e(echo.dg());
  e.Raw(Bytes("70 69 6e 67"));  // "ping"
  out.echo = &echo;
  add(kVersionRequest);
  return out;
}

}  // namespace oxa_test
