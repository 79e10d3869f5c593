#include "tools/hesk_test_server/hesk_replies.h"

#include <climits>
#include <cstring>
#include <vector>

#include "protocols/hesk/hesk_protocol.h"

namespace hesk_tool {
namespace {

// The reply's header after the identifier: ignored word, count, error, mark.
constexpr size_t kReplyHeader = 5 * 4;
// The table's header: the identifier, ignored word, count, error, mark,
// further word, column count, and the column types' count word; then one
// word per column.
constexpr size_t kTableHeaderWords = 8;

// ValueSize is the payload bytes of |value| as zaric_value_serialize writes
// it: the type word and the datum.
size_t ValueSize(const zaric_value_t *value) {
  int datum = 0;
  switch (value->type) {
    case ZARIC_VT_NONE:
      break;
    case ZARIC_VT_IP:
    case ZARIC_VT_UI32BIT:
    case ZARIC_VT_I32BIT:
      datum = dg_sizeof("d");
      break;
    case ZARIC_VT_UI16BIT:
    case ZARIC_VT_I16BIT:
      datum = dg_sizeof("h");
      break;
    case ZARIC_VT_UI64BIT:
    case ZARIC_VT_I64BIT:
      datum = dg_sizeof("L");
      break;
    case ZARIC_VT_STRING:
      datum = dg_sizeof("s", value->datum.text);
      break;
    case ZARIC_VT_BUFF:
      datum = dg_sizeof("b", static_cast<int>(value->datum.buf.len));
      break;
    case ZARIC_VT_IPV6:
      datum = dg_sizeof("b", static_cast<int>(sizeof(zaric_in6_addr)));
      break;
    default: {
      // The tree holds only the types a result accepts; anything else is
      // measured by writing it.
      std::vector<uint8_t> scratch(64);
      ZaricDatagram dg;
      dg_init(&dg, nullptr, HESK_DG_REPLY, scratch.data(), static_cast<int>(scratch.size()));
      zaric_value_serialize(&dg, value);
      return static_cast<size_t>(dg.used);
    }
  }
  return static_cast<size_t>(dg_sizeof("d")) + static_cast<size_t>(datum);
}

// Payload is a writable datagram on a buffer of its own.
struct Payload {
  Payload(ZaricSession *session, int type, size_t size) : buf(size) {
    dg_init(&dg, session, type, buf.data(), static_cast<int>(size));
  }
  std::vector<uint8_t> buf;
  ZaricDatagram dg;
};

bool WriteResult(ZaricDatagram *dg, const Result &r) {
  // oid_serialize reads the components only.
  const Oid oid{const_cast<int32_t *>(r.oid.data()), static_cast<int>(r.oid.size())};
  return dg_printf(dg, "d", r.error) == 0 && zaric_value_serialize(dg, r.value) == 0 &&
         oid_serialize(dg, &oid) == 0;
}

size_t RowSize(const Tree &tree, int row) {
  size_t size = 0;
  for (int c = 1; c <= tree.columns(); ++c) {
    size += 4 + ValueSize(tree.Cell(row, c));
  }
  return size;
}

// WriteRows writes rows |first| to |last| - 1 as one table reply.
int WriteRows(ZaricSession *session, int id, const Tree &tree, int first, int last, size_t size,
              int error, int mark, const DgSink &sink) {
  std::vector<uint32_t> types(static_cast<size_t>(tree.columns()));
  for (int c = 1; c <= tree.columns(); ++c) {
    types[static_cast<size_t>(c - 1)] = static_cast<uint32_t>(tree.ColumnType(c));
  }
  Payload out(session, HESK_DG_TABLE_REPLY, size);
  int count = (last - first) * tree.columns();
  if (dg_printf(&out.dg, "dddddddD", id, 0, count, error, mark, 0, tree.columns(),
                static_cast<int>(types.size()), types.data()) != 0) {
    return -1;
  }
  for (int r = first; r < last; ++r) {
    for (int c = 1; c <= tree.columns(); ++c) {
      if (dg_printf(&out.dg, "d", OidErr_Ok) != 0 ||
          zaric_value_serialize(&out.dg, tree.Cell(r, c)) != 0) {
        return -1;
      }
    }
  }
  return sink(&out.dg);
}

}  // namespace

size_t ResultSize(const Result &r) {
  return 4 + ValueSize(r.value) +
         static_cast<size_t>(dg_sizeof("D", static_cast<int>(r.oid.size())));
}

size_t FittingResults(std::span<const Result> results, int size_limit) {
  if (size_limit <= 0) {
    return results.size();
  }
  size_t used = 0;
  size_t n = 0;
  for (const Result &r : results) {
    used += ResultSize(r);
    if (used > static_cast<size_t>(size_limit)) {
      break;
    }
    ++n;
  }
  return n;
}

int WriteReply(ZaricSession *session, int id, std::span<const Result> results, int mark,
               const DgSink &sink) {
  size_t size = kReplyHeader;
  for (const Result &r : results) {
    size += ResultSize(r);
  }
  if (size > INT32_MAX) {
    return -1;
  }
  Payload out(session, HESK_DG_REPLY, size);
  if (dg_printf(&out.dg, "ddddd", id, 0, static_cast<int>(results.size()), HeskError_OK, mark) !=
      0) {
    return -1;
  }
  for (const Result &r : results) {
    if (!WriteResult(&out.dg, r)) {
      return -1;
    }
  }
  return sink(&out.dg);
}

int WriteTable(ZaricSession *session, int id, const Tree &tree, bool covered, const DgSink &sink) {
  size_t header = 4 * (kTableHeaderWords + static_cast<size_t>(tree.columns()));
  if (!covered) {
    return WriteRows(session, id, tree, 1, 1, header, HeskError_Fail, LastReply_True, sink);
  }
  int first = 1;
  size_t size = header;
  for (int r = 1; r <= tree.rows(); ++r) {
    size_t row = RowSize(tree, r);
    // Whole rows only: each table reply is decoded on its own, its first
    // element in column 1.
    if (r > first && size + row > kTableDgLimit) {
      if (WriteRows(session, id, tree, first, r, size, HeskError_OK, LastReply_False, sink) != 0) {
        return -1;
      }
      first = r;
      size = header;
    }
    size += row;
  }
  return WriteRows(session, id, tree, first, tree.rows() + 1, size, HeskError_OK, LastReply_True,
                   sink);
}

}  // namespace hesk_tool
