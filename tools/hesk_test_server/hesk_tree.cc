#include "tools/hesk_test_server/hesk_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace hesk_tool {
namespace {

// A not-found result carries a value of type 0; one shared value serves
// every such result.
const zaric_value_t kNone{};

bool Less(std::span<const int32_t> a, std::span<const int32_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool HasPrefix(std::span<const int32_t> oid, std::span<const int32_t> prefix) {
  return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

std::vector<int32_t> Under(std::span<const int32_t> root, std::initializer_list<int32_t> tail) {
  std::vector<int32_t> oid(root.begin(), root.end());
  oid.insert(oid.end(), tail);
  return oid;
}

ValuePtr MakeValue(int type, intptr_t first, intptr_t second = 0) {
  ValuePtr v(zaric_value_create());
  if (v == nullptr || zaric_value_set(v.get(), type, first, second) != 0) {
    // The tree is fixed at start-up: a value that cannot be made is a
    // broken build of the tool, not a condition to serve around.
    fprintf(stderr, "hesk_test_server: cannot make a value of type %d\n", type);
    abort();
  }
  return v;
}

// ScalarValue is the value of the scalar of |type|: distinct, and each with
// something a printer can get wrong (sign, width, a NUL inside a buffer).
ValuePtr ScalarValue(int type) {
  static constexpr char kBuffer[] = {'a', 'b', '\0', 'c', 'd'};
  static constexpr zaric_in6_addr kIpv6 = {
      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};
  switch (type) {
    case ZARIC_VT_NONE:
      return ValuePtr(zaric_value_create());
    case ZARIC_VT_IP:
      // 10.0.0.1, its bytes in network order in memory.
      return MakeValue(type, static_cast<intptr_t>(0x0100000aU));
    case ZARIC_VT_STRING:
      return MakeValue(type, reinterpret_cast<intptr_t>("scalar"));
    case ZARIC_VT_BUFF:
      return MakeValue(type, sizeof kBuffer, reinterpret_cast<intptr_t>(kBuffer));
    case ZARIC_VT_UI16BIT:
      return MakeValue(type, 65535);
    case ZARIC_VT_I16BIT:
      return MakeValue(type, static_cast<intptr_t>(static_cast<uint16_t>(-1234)));
    case ZARIC_VT_UI32BIT:
      return MakeValue(type, static_cast<intptr_t>(4000000000U));
    case ZARIC_VT_I32BIT:
      return MakeValue(type, -123456);
    case ZARIC_VT_UI64BIT:
      // 10000000000 = 0x2540BE400: low word, high word.
      return MakeValue(type, static_cast<intptr_t>(0x540BE400U), 2);
    case ZARIC_VT_I64BIT:
      // -10000000000 = 0xFFFFFFFDABF41C00.
      return MakeValue(type, static_cast<intptr_t>(0xABF41C00U),
                       static_cast<intptr_t>(0xFFFFFFFDU));
    case ZARIC_VT_IPV6:
      return MakeValue(type, reinterpret_cast<intptr_t>(&kIpv6));
    default:
      fprintf(stderr, "hesk_test_server: no scalar for type %d\n", type);
      abort();
  }
}

}  // namespace

Tree::Tree(int rows, int columns, bool bench) : rows_(rows), columns_(columns) {
  leaves_.reserve(static_cast<size_t>(rows) * static_cast<size_t>(columns) + ZARIC_VT_MAX);
  char text[32];
  for (int c = 1; c <= columns; ++c) {
    for (int r = 1; r <= rows; ++r) {
      ValuePtr value;
      if (c == 1) {
        snprintf(text, sizeof text, bench ? "value-%06d" : "row-%d", r);
        value = MakeValue(ZARIC_VT_STRING, reinterpret_cast<intptr_t>(text));
      } else {
        value = MakeValue(ZARIC_VT_I32BIT, static_cast<intptr_t>(r) * 10 + (c - 2));
      }
      leaves_.push_back({Under(kTableRoot, {c, r}), std::move(value)});
    }
  }
  int k = 0;
  for (int type = 0; type <= ZARIC_VT_MAX; ++type) {
    if (zaric::oid_reply_accepts_type(type)) {
      leaves_.push_back({Under(kScalarRoot, {++k}), ScalarValue(type)});
    }
  }
}

const zaric_value_t *Tree::Cell(int row, int column) const {
  return leaves_[static_cast<size_t>(column - 1) * static_cast<size_t>(rows_) +
                 static_cast<size_t>(row - 1)]
      .value.get();
}

bool Tree::TableCovers(std::span<const int32_t> oid) {
  return HasPrefix(kTableRoot, oid);
}

void Tree::Answer(int scope, std::span<const int32_t> oid, const zaric_value_t *value,
                  std::vector<Result> *out) {
  auto not_found = [&] { out->push_back({oid, &kNone, OidErr_NotFound}); };
  auto lower =
      std::lower_bound(leaves_.begin(), leaves_.end(), oid,
                       [](const Leaf &l, std::span<const int32_t> o) { return Less(l.oid, o); });
  bool exact = lower != leaves_.end() && std::ranges::equal(lower->oid, oid);
  switch (scope) {
    case HeskScope_GetOne:
      if (exact) {
        out->push_back({lower->oid, lower->value.get(), OidErr_Ok});
      } else {
        not_found();
      }
      return;
    case HeskScope_GetNext: {
      auto next = exact ? std::next(lower) : lower;
      if (next != leaves_.end()) {
        out->push_back({next->oid, next->value.get(), OidErr_Ok});
      } else {
        not_found();
      }
      return;
    }
    case HeskScope_GetAll: {
      size_t before = out->size();
      for (auto it = lower; it != leaves_.end() && HasPrefix(it->oid, oid); ++it) {
        out->push_back({it->oid, it->value.get(), OidErr_Ok});
      }
      if (out->size() == before) {
        not_found();
      }
      return;
    }
    case HeskScope_Set:
      // A set changes a leaf's value, never its type: a reader of the tree
      // relies on the table's columns keeping their types.
      if (exact && value != nullptr && value->type == lower->value->type &&
          zaric_value_copy(lower->value.get(), value) == 0) {
        out->push_back({lower->oid, lower->value.get(), OidErr_Ok});
      } else {
        not_found();
      }
      return;
    default:
      return;
  }
}

}  // namespace hesk_tool
