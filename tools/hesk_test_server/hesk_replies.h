// Test tool: the writers of replies (0x1701) and table replies (0x1702), in
// the formats protocols/hesk/hesk_protocol.h describes, with
// oid_serialize and zaric_value_serialize.
//
// Each writer builds its datagrams one at a time on a buffer of exactly the
// payload's size and hands each to a sink, which sends it (or, in tests,
// keeps a copy); the datagram lives only for the sink's call.
#ifndef ZARIC_TOOLS_HESK_TEST_SERVER_HESK_REPLIES_H
#define ZARIC_TOOLS_HESK_TEST_SERVER_HESK_REPLIES_H

#include <cstddef>
#include <functional>
#include <span>

#include "sdk/zaric_dg.h"
#include "tools/hesk_test_server/hesk_tree.h"

struct ZaricSession;

namespace hesk_tool {

// A sink returns 0, or -1 to stop the writer.
using DgSink = std::function<int(ZaricDatagram *dg)>;

// The payload limit of one table reply: beyond it the SDK would send the
// datagram as fragments.
inline constexpr size_t kTableDgLimit = 65536;

// ResultSize is the number of payload bytes |r| takes in a reply: its error
// word, its typed value and its OID.
size_t ResultSize(const Result &r);

// FittingResults is how many of |results|, taken in order, fit in
// |size_limit| payload bytes (0 or less: no limit, all of them).
size_t FittingResults(std::span<const Result> results, int size_limit);

// WriteReply writes one reply for request |id| of |session| (NULL in tests)
// carrying |results|, with error 0 and the last-reply |mark|. 0, or -1 when
// the datagram cannot be built or the sink refuses it.
int WriteReply(ZaricSession *session, int id, std::span<const Result> results, int mark,
               const DgSink &sink);

// WriteTable writes |tree|'s table for request |id| as table replies of
// whole rows, each payload at most kTableDgLimit bytes (a single row larger
// than that still goes, alone), marks 0 and then 1 on the last. Without
// |covered| it writes one empty table reply with error -1 and mark 1
// instead. 0, or -1 at the first datagram that fails.
int WriteTable(ZaricSession *session, int id, const Tree &tree, bool covered, const DgSink &sink);

}  // namespace hesk_tool

#endif  // ZARIC_TOOLS_HESK_TEST_SERVER_HESK_REPLIES_H
