// oxa_server, run for real on a loopback port, against a client whose
// resolving information makes every value, or every bit of a mask, walk a
// 100,000-node chain: the records print as the bounds on resolving say, a
// second client connected alongside is served, and the work the server did
// for the batch, as its debug line counts it, stays within what the batch's
// records may cost. The work is counted, not timed: a loaded machine slows
// the server down but does not make it visit more nodes.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/subprocess.h"
#include "tools/oxa_sender/oxa_client.h"
#include "tools/oxa_sender/oxa_wire.h"

namespace {

using oxa_test::InDg;
using oxa_test::OutDg;
using oxa_test::OxaClient;
using oxa_test::OxaWriter;

// The chain: nodes of kind 0 (pass the value to the default), each naming
// the one before it as its default, so a value walks all of them. It is
// as long as one resolution may walk.
constexpr uint32_t kChainNodes = 100000;
constexpr uint32_t kFieldPeer = 1;
constexpr uint32_t kFirstNodePeer = 2;
constexpr uint32_t kLastNodePeer = kFirstNodePeer + kChainNodes - 1;
// The bit set without entries: each set bit goes to its default, the chain.
constexpr uint32_t kBitSetPeer = kLastNodePeer + 1;
constexpr int kKindNone = 0;
constexpr int kKindBitSet = 1;
constexpr int kKindTable = 3;
// Objects per context datagram: well inside the 64 KiB payload.
constexpr uint32_t kNodesPerDatagram = 2500;
// Tables with their entry take about 40 bytes each.
constexpr uint32_t kTablesPerDatagram = 1200;
// The key of every entry of the table chain: no record sends it.
constexpr uint32_t kNeverSent = 0xFFFFFFFF;

// The batch: 90 records of one 540-bit mask each, about 7 KB. Each record
// clears two bits of its own, so that every text stays within the 2048
// bytes a bit-set text may take.
constexpr int kRecords = 90;
constexpr uint32_t kMaskBits = 540;

// The bounds on counted work, each several times what the server does and
// far below what the fault it was written for made it do.
constexpr int64_t kVisitsPerSetBit = 10;
constexpr int64_t kVisitsPerSmallRecord = 10000;
constexpr int64_t kEntriesPerLookup = 16;

const char *kStartFailed = "zaric_start_server for oxa_server failed.";
// The debug line the server writes after each batch it handled.
const char *kBatchWork = "oxa_server_demultiplex_datagram: batch of ";
const char *kOtherRecordLine = "\nlog 1/2: msg=hello cnt=42 \n";

bool IsClear(int record, uint32_t bit) {
  auto r = static_cast<uint32_t>(record);
  return bit == r % kMaskBits || bit == (r * 7 + 100) % kMaskBits;
}

// ExpectedText is what a record prints: "m={...} " with the index of each
// set bit, unchanged by the chain.
std::string ExpectedText(int record) {
  std::string text = "m={";
  bool first = true;
  for (uint32_t bit = 0; bit < kMaskBits; ++bit) {
    if (IsClear(record, bit)) {
      continue;
    }
    if (!first) {
      text += ",";
    }
    first = false;
    text += std::to_string(bit);
  }
  return text + "} ";
}

class OxaServerResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = zaric_test::TempDir();
    std::ofstream(dir + "/oxa.conf").close();
    // Another port when the chosen one was taken in between.
    for (int attempt = 0; attempt < 10 && !started_; ++attempt) {
      port_ = zaric_test::FreeLoopbackPort();
      server_ = std::make_unique<zaric_test::Subprocess>();
      std::vector<std::string> argv = {
          OXA_SERVER_BINARY, "-v", "oxa_server", "port", std::to_string(port_), "-v",
          "oxa_server",      "ip", "127.0.0.1"};
      // The debug output carries what each batch cost.
      ASSERT_TRUE(server_->Start(argv, {"ZARICDIR=" + dir, "ZARIC_DEBUG_LEVEL=1"}));
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!started_ && std::chrono::steady_clock::now() < deadline) {
        if (server_->WaitForOutput(kStartFailed, 20)) {
          server_->Stop(SIGKILL);
          break;
        }
        OxaClient probe;
        started_ = probe.Connect(port_);
      }
    }
    ASSERT_TRUE(started_);
  }

  // The server must have lived through the test: SIGTERM ends it with
  // status 0, not a crash or a sanitizer report.
  void TearDown() override {
    if (started_) {
      zaric_test::RunResult r = server_->Stop(SIGTERM);
      EXPECT_EQ(r.term_signal, 0) << r.err;
      EXPECT_EQ(r.exit_status, 0) << r.err;
    }
  }

  void Connect(OxaClient *client) {
    ASSERT_TRUE(client->Connect(port_)) << client->error();
    ASSERT_TRUE(client->CreateSession(1)) << client->error();
    InDg in;
    ASSERT_TRUE(client->Receive(&in)) << client->error();
    ASSERT_EQ(in.type, oxa_test::kEstablished);
  }

  // Echo waits until the server has handled everything |client| sent.
  void Echo(OxaClient *client, int timeout_ms) {
    ASSERT_TRUE(client->SendPayload(oxa_test::kEchoRequest, {})) << client->error();
    InDg in;
    ASSERT_TRUE(client->ReceiveType(oxa_test::kEchoReply, &in, timeout_ms)) << client->error();
  }

  // SendChain sends the mask field "m", the chain and the bit set on top;
  // with |tables|, the int field "n" and a chain of tables, each with one
  // entry whose key no record sends, the last on top.
  void SendChain(OxaClient *client, bool tables = false) {
    uint32_t per_datagram = tables ? kTablesPerDatagram : kNodesPerDatagram;
    uint32_t top = tables ? kLastNodePeer : kBitSetPeer;
    uint32_t peer = kFirstNodePeer;
    bool first = true;
    while (peer <= top) {
      OutDg dg(oxa_test::kContext);
      OxaWriter w(dg.dg());
      if (first) {
        w.Field(kFieldPeer, tables ? oxa_test::kInt : oxa_test::kMask, tables ? "n" : "m");
        first = false;
      }
      for (uint32_t n = 0; n < per_datagram && peer <= kLastNodePeer; ++n, ++peer) {
        uint32_t def = peer == kFirstNodePeer ? 0 : peer - 1;
        w.ResInfo(peer, tables ? kKindTable : kKindNone, "c" + std::to_string(peer), 0, def);
        if (tables) {
          w.ResEntry(peer).Typed(oxa_test::kInt).U32(kNeverSent);
          w.Typed(oxa_test::kString).Str("no");
        }
      }
      if (peer == kBitSetPeer && peer == top) {
        w.ResInfo(kBitSetPeer, kKindBitSet, "bits", 0, kLastNodePeer);
        ++peer;
      }
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(client->Send(dg)) << client->error();
    }
  }

  // ConnectOther connects the well-behaved client, session 2, with its
  // fields "msg" and "cnt".
  void ConnectOther(OxaClient *other) {
    ASSERT_NO_FATAL_FAILURE(Connect(other));
    ASSERT_TRUE(other->SendPayload(
        oxa_test::kContext, oxa_test::Bytes("01 08 07 04 6D 73 67 00 01 09 02 04 63 6E 74 00")))
        << other->error();
    ASSERT_NO_FATAL_FAILURE(Echo(other, 10000));
  }

  // ExpectOtherServed sends the well-behaved client's record a moment after
  // a batch was sent at |sent|, so that the batch is on its way first, and
  // expects it served. How long it waited depends on the machine's load and
  // is only recorded: what the batch cost is counted by BatchWork, and
  // bench/oxa_hostile_bench measures the wait against a reference.
  void ExpectOtherServed(OxaClient *other, std::chrono::steady_clock::time_point sent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(other->SendPayload(
        oxa_test::kLog, oxa_test::Bytes("02 08 00 06 68 65 6C 6C 6F 00 09 00 00 00 00 2A")))
        << other->error();
    ASSERT_NO_FATAL_FAILURE(Echo(other, 120000));
    auto waited = std::chrono::steady_clock::now() - sent;
    RecordProperty(
        "other_client_wait_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  }

  // What the server's debug lines say the batches it handled cost, summed:
  // node visits of the resolving walks and table entries looked at.
  struct Work {
    int batches = 0;
    int64_t records = 0;
    int64_t visits = 0;
    int64_t entries = 0;
  };

  // BatchWork waits until the server has written the line of a batch of
  // |records| records and sums every batch line written by then.
  Work BatchWork(int records) {
    Work work;
    const std::string needle = kBatchWork + std::to_string(records) + " records: ";
    EXPECT_TRUE(server_->WaitForOutput(needle, 120000)) << server_->Err().substr(0, 4000);
    const std::string err = server_->Err();
    for (size_t at = err.find(kBatchWork); at != std::string::npos;
         at = err.find(kBatchWork, at + 1)) {
      long long count = 0;
      long long visits = 0;
      long long entries = 0;
      if (sscanf(err.c_str() + at + strlen(kBatchWork), "%lld records: %lld visits, %lld entries",
                 &count, &visits, &entries) == 3) {
        ++work.batches;
        work.records += count;
        work.visits += visits;
        work.entries += entries;
      }
    }
    return work;
  }

  // SendMaskBatch sends one batch of |records| records, each a mask of
  // kMaskBits bits through |top|, all set but the two IsClear names.
  void SendMaskBatch(OxaClient *client, int records, uint32_t top) {
    OutDg batch(oxa_test::kBatch);
    OxaWriter w(batch.dg());
    w.U16(static_cast<uint16_t>(records));
    for (int r = 0; r < records; ++r) {
      std::vector<uint8_t> bytes((kMaskBits + 7) / 8);
      for (uint32_t bit = 0; bit < kMaskBits; ++bit) {
        if (!IsClear(r, bit)) {
          bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
      }
      w.Record(1).Item(kFieldPeer, top).Varint(kMaskBits).Buf(bytes);
    }
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(client->Send(batch)) << client->error();
  }

  // MaskBatchLines is what SendMaskBatch's batch prints when no bit finds an
  // entry.
  static std::string MaskBatchLines(int records) {
    std::string lines;
    for (int r = 0; r < records; ++r) {
      lines += "log " + std::to_string(r + 1) + "/1: " + ExpectedText(r) + "\n";
    }
    return lines;
  }

  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<zaric_test::Subprocess> server_;
};

TEST_F(OxaServerResolve, DeepChainBatchPrintsAsBeforeAndDoesNotStallOthers) {
  OxaClient attacker;
  ASSERT_NO_FATAL_FAILURE(Connect(&attacker));
  ASSERT_NO_FATAL_FAILURE(SendChain(&attacker));
  ASSERT_NO_FATAL_FAILURE(Echo(&attacker, 60000));

  OxaClient other;
  ASSERT_NO_FATAL_FAILURE(ConnectOther(&other));

  ASSERT_NO_FATAL_FAILURE(SendMaskBatch(&attacker, kRecords, kBitSetPeer));
  auto sent = std::chrono::steady_clock::now();

  // 10 s and more for these 90 records, when every bit walked the chain.
  ASSERT_NO_FATAL_FAILURE(ExpectOtherServed(&other, sent));

  ASSERT_NO_FATAL_FAILURE(Echo(&attacker, 120000));
  // Each set bit crosses the chain as one run, a visit or two; walked node
  // by node, every bit cost up to 100,000 visits, and with the walks of a
  // record bounded by its size but not crossing runs, some 260 per bit.
  Work work = BatchWork(kRecords);
  RecordProperty("visits", std::to_string(work.visits));
  EXPECT_EQ(work.batches, 1);
  EXPECT_LE(work.visits, int64_t{kRecords} * (kMaskBits - 2) * kVisitsPerSetBit);
  // One handler call prints the batch: its lines stand together.
  std::string out = server_->Out();
  EXPECT_NE(out.find(MaskBatchLines(kRecords)), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find(kOtherRecordLine), std::string::npos) << out.substr(0, 4000);
}

// A full batch of the smallest records, 9 bytes each with one int value of
// its own (so that no note of a node and a value could help), through a
// chain of 100,000 tables whose entries never match: each record's walk is
// bounded by the record's size, so the datagram costs a few thousand visits
// per record where it cost 100,000 (4e8 in all, seconds of a loop that
// served nobody else). No entry matches, so each value prints as sent,
// wherever its walk stopped.
TEST_F(OxaServerResolve, TableChainBatchCostsWhatItsRecordsWeigh) {
  OxaClient attacker;
  ASSERT_NO_FATAL_FAILURE(Connect(&attacker));
  ASSERT_NO_FATAL_FAILURE(SendChain(&attacker, true));
  ASSERT_NO_FATAL_FAILURE(Echo(&attacker, 60000));

  OxaClient other;
  ASSERT_NO_FATAL_FAILURE(ConnectOther(&other));

  constexpr int kBatchRecords = 4096;
  OutDg batch(oxa_test::kBatch);
  OxaWriter w(batch.dg());
  w.U16(kBatchRecords);
  for (int r = 0; r < kBatchRecords; ++r) {
    w.Record(1).Item(kFieldPeer, kLastNodePeer).U32(static_cast<uint32_t>(r) * 3 + 5);
  }
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(attacker.Send(batch)) << attacker.error();
  auto sent = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(ExpectOtherServed(&other, sent));

  ASSERT_NO_FATAL_FAILURE(Echo(&attacker, 120000));
  // A record of 9 bytes may visit 4,096 + 256 * 9 = 6,400 nodes; walked
  // without a record's bound, each visited all 100,000 tables (4.5 to 5.5 s
  // of the server's CPU for the batch, release build).
  Work work = BatchWork(kBatchRecords);
  RecordProperty("visits", std::to_string(work.visits));
  EXPECT_EQ(work.batches, 1);
  EXPECT_LE(work.visits, int64_t{kBatchRecords} * kVisitsPerSmallRecord);
  std::string batch_lines;
  for (int r = 0; r < kBatchRecords; ++r) {
    batch_lines += "log " + std::to_string(r + 1) + "/1: n=" + std::to_string(r * 3 + 5) + " \n";
  }
  std::string out = server_->Out();
  EXPECT_NE(out.find(batch_lines), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find(kOtherRecordLine), std::string::npos) << out.substr(0, 4000);
}

// A bit set with 50,000 entries, none for a bit any record sets: every bit
// looks its index up among them. 300 records of 540-bit masks (22 KB) make
// 162,000 lookups: scanned entry by entry, 8e9 key comparisons.
TEST_F(OxaServerResolve, BitSetOverALargeTableCostsLittlePerBit) {
  constexpr uint32_t kTablePeer = 2;
  constexpr uint32_t kEntries = 50000;
  constexpr uint32_t kEntriesPerDatagram = 4000;  // about 10 bytes each
  constexpr int kBatchRecords = 300;
  OxaClient attacker;
  ASSERT_NO_FATAL_FAILURE(Connect(&attacker));
  for (uint32_t i = 0; i < kEntries;) {
    OutDg dg(oxa_test::kContext);
    OxaWriter w(dg.dg());
    if (i == 0) {
      w.Field(kFieldPeer, oxa_test::kMask, "m");
      w.ResInfo(kTablePeer, kKindBitSet, "big", 0, 0);
    }
    for (uint32_t n = 0; n < kEntriesPerDatagram && i < kEntries; ++n, ++i) {
      w.ResEntry(kTablePeer).Typed(oxa_test::kIndex).Varint(kMaskBits + i);
      w.Typed(oxa_test::kString).Str("no");
    }
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(attacker.Send(dg)) << attacker.error();
  }
  ASSERT_NO_FATAL_FAILURE(Echo(&attacker, 60000));

  ASSERT_NO_FATAL_FAILURE(SendMaskBatch(&attacker, kBatchRecords, kTablePeer));
  ASSERT_NO_FATAL_FAILURE(Echo(&attacker, 120000));
  // Each set bit is one lookup. Through the index it looks at a slot or
  // two, once the table's entries are in it; scanned, each looked at all
  // 50,000 entries (18.7 s of the server's CPU, release build).
  Work work = BatchWork(kBatchRecords);
  RecordProperty("entries", std::to_string(work.entries));
  EXPECT_EQ(work.batches, 1);
  const int64_t lookups = int64_t{kBatchRecords} * (kMaskBits - 2);
  EXPECT_LE(work.entries, kEntries + lookups * kEntriesPerLookup);
  std::string out = server_->Out();
  EXPECT_NE(out.find(MaskBatchLines(kBatchRecords)), std::string::npos) << out.substr(0, 4000);
}

}  // namespace
