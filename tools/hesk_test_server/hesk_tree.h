// Test tool: the tree of values the test OID-query server serves, and the
// results each scope gives.
//
// The tree holds leaves only, in ascending OID order (depth-first order):
//
//   TABLE_ROOT.<column>.<row>   1.3.6.1.4.1.5000.1.c.r, column 1..C, row 1..R
//     column 1: the text "row-<r>" (bench table: "value-%06d", 12 characters)
//     column c >= 2: the 32-bit signed r * 10 + (c - 2)
//   SCALAR_ROOT.<k>             1.3.6.1.4.1.5000.2.k, one leaf per value type
//                               a result accepts, in type-code order (kScalars)
//
// A Tree is used by one thread at a time; results point into it and live
// until the tree changes (a set) or goes.
#ifndef ZARIC_TOOLS_HESK_TEST_SERVER_HESK_TREE_H
#define ZARIC_TOOLS_HESK_TEST_SERVER_HESK_TREE_H

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/base/owners.h"
#include "protocols/hesk/hesk_objects.h"
#include "protocols/hesk/zaric_value.h"

namespace hesk_tool {

inline constexpr int32_t kTableRoot[] = {1, 3, 6, 1, 4, 1, 5000, 1};
inline constexpr int32_t kScalarRoot[] = {1, 3, 6, 1, 4, 1, 5000, 2};

using ValuePtr = zaric::UniqueWith<zaric_value_t, zaric_value_free>;

// One result of a request: an OID (a leaf's, or the asked one when nothing
// was found), its value and its error (OidErr_Ok or OidErr_NotFound).
struct Result {
  std::span<const int32_t> oid;
  const zaric_value_t *value;  // never NULL: a none value when not found
  int error;
};

struct Leaf {
  std::vector<int32_t> oid;
  ValuePtr value;
};

class Tree {
 public:
  // Tree builds the table of |rows| x |columns| (both at least 1) and the
  // scalars; |bench| selects the bench table's texts.
  Tree(int rows, int columns, bool bench);

  // Answer appends the results of |scope| (0 all, 1 one, 2 next, 4 set) for
  // |oid| to |out|. |value| is the value a set stores (NULL for the other
  // scopes): only an existing leaf of the same type takes it; anything else
  // gives a not-found result. Scope 0 on an OID with no leaf at or below it
  // gives one not-found result, as scope 1 does. Any other scope gives
  // nothing.
  void Answer(int scope, std::span<const int32_t> oid, const zaric_value_t *value,
              std::vector<Result> *out);

  // TableCovers tells whether a table request for |oid| asks for the table:
  // |oid| is TABLE_ROOT or one of its prefixes.
  static bool TableCovers(std::span<const int32_t> oid);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  // ColumnType is the value type of column |c| (from 1).
  int ColumnType(int c) const { return c == 1 ? ZARIC_VT_STRING : ZARIC_VT_I32BIT; }
  // Cell is the value at |row|, |column| (both from 1).
  const zaric_value_t *Cell(int row, int column) const;
  const std::vector<Leaf> &leaves() const { return leaves_; }

 private:
  int rows_;
  int columns_;
  std::vector<Leaf> leaves_;  // ascending
};

// OidSpan views |oid|'s components.
inline std::span<const int32_t> OidSpan(const Oid *oid) {
  if (oid == nullptr || oid->count <= 0) {
    return {};
  }
  return {oid->components, static_cast<size_t>(oid->count)};
}

}  // namespace hesk_tool

#endif  // ZARIC_TOOLS_HESK_TEST_SERVER_HESK_TREE_H
