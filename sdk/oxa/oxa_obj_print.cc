// Printing context objects, and values resolved through resolving
// information.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "platform/base/herror.h"
#include "sdk/oxa/oxa_context.h"
#include "sdk/oxa/oxa_internal.h"
#include "sdk/oxa/oxa_text.h"

namespace {

const char *OrNull(const char *s) {
  return s != nullptr ? s : "(null)";
}

// PutField writes a field as "name(type)".
void PutField(zaric::OxaText *out, const OxaField *f) {
  if (f == nullptr) {
    out->put("(null)");
    return;
  }
  out->put(OrNull(f->name));
  out->put("(");
  out->put_with(
      [f](char *tail, size_t room) { return oxa_val_type_name(f->val_type, tail, room); });
  out->put(")");
}

void PutValue(zaric::OxaText *out, int type, const OxaValue &v) {
  out->put_with([&](char *tail, size_t room) {
    return oxa_val_to_string(type, v.value, v.extra, tail, room);
  });
}

// The largest text a bit-set information makes of a mask. Each nesting level
// of bit sets adds at least "{}", so nesting deeper than half of it can only
// fail: the walk stops there rather than recurse down a long chain.
constexpr size_t kBitSetTextMax = 2048;
constexpr int kMaxBitSetDepth = kBitSetTextMax / 2;

// A resolution walks at most this many nodes. The chains cannot loop (a node
// only names nodes that existed before it), so this only bounds the work.
// A walk stopped here gives the value it had reached: a chain too deep.
constexpr int64_t kMaxSteps = 100000;

// The nodes all the walks of one value visit together, a mask's bits and
// their nested bit sets included. Without it a mask multiplies the bound of
// one walk by its set bits, and a batch of such records kept the loop busy
// for seconds. A walk that finds the budget spent stops as one that hit
// kMaxSteps does. A value resolved in one walk (no mask under a bit set)
// never runs short: a walk visits at most kMaxSteps nodes.
constexpr int64_t kVisitBudget = kMaxSteps;

// What is left of one value's visits, shared by its walks.
struct Visits {
  int64_t left;
};

// The process's resolving work (zaric::oxa_resolve_work), added to once per
// value and once per table lookup.
std::atomic<int64_t> g_visits_made{0};
std::atomic<int64_t> g_entries_looked_at{0};

// Nodes that hand every value to their default unchanged: kind 0, a
// function node without a function, and a table without entries. Bit sets
// act on masks, and a node of unknown kind writes a debug line at each
// visit, so neither is one.
bool PassesThrough(const OxaResInfo *node) {
  switch (node->kind) {
    case OXA_RES_NONE:
      return true;
    case OXA_RES_FUNCTION:
      return node->func == nullptr;
    case OXA_RES_TABLE:
    case OXA_RES_TABLE2:
      return node->n_entries == 0;
    default:
      return false;
  }
}

bool RunNoted(const OxaResInfo *node, const OxaContext *context) {
  return node->pass_hops > 0 && node->pass_stamp == context->pass_stamp;
}

// PassRun gives, for a pass-through node, the first node after its run of
// pass-through nodes (or NULL) and the run's length. Walking a run leaves
// the value as it was, so a walk may jump it and count its length as steps:
// the result is the same, also where kMaxSteps falls inside the run. The
// answer is noted in each node of the run, until the context's stamp
// changes, so a long run costs its length once per context rather than once
// per walk. Runs end at a node of another context, whose changes this
// context's stamp does not follow.
void PassRun(OxaResInfo *node, OxaResInfo **out_end, int64_t *out_hops) {
  OxaContext *context = node->context;
  if (context == nullptr) {
    *out_end = node->def;
    *out_hops = 1;
    return;
  }
  if (RunNoted(node, context)) {
    *out_end = node->pass_end;
    *out_hops = node->pass_hops;
    return;
  }
  // Iterative, twice over the run: runs are up to a context long, too long
  // for recursion. The first pass finds the end, or a node noted before.
  int64_t count = 0;
  OxaResInfo *n = node;
  while (n != nullptr && n->context == context && PassesThrough(n) && !RunNoted(n, context)) {
    ++count;
    n = n->def;
  }
  OxaResInfo *end = n;
  int64_t hops = count;
  if (n != nullptr && n->context == context && PassesThrough(n)) {
    end = n->pass_end;
    hops += n->pass_hops;
  }
  *out_end = end;
  *out_hops = hops;
  // A run is no longer than the context's object count, an int32_t.
  for (n = node; count > 0; --count, --hops, n = n->def) {
    n->pass_end = end;
    n->pass_hops = static_cast<int32_t>(hops);
    n->pass_stamp = context->pass_stamp;
  }
}

}  // namespace

int oxa_obj_to_string(const OxaObj *obj, char *text, size_t size) noexcept {
  zaric::OxaText out(text, size);
  if (obj == nullptr) {
    out.put("(null)");
    return out.result();
  }
  switch (obj->type) {
    case OXA_OBJ_FIELD:
      out.put("FF      : ");
      PutField(&out, static_cast<const OxaField *>(obj));
      break;
    case OXA_OBJ_FORMAT: {
      const auto *fmt = static_cast<const OxaFormat *>(obj);
      out.put("FORMAT  : ");
      out.put(OrNull(fmt->name));
      out.put(" = ");
      for (int32_t i = 0; i < fmt->n_fields; ++i) {
        if (i > 0) {
          out.put(",");
        }
        PutField(&out, fmt->fields[i]);
      }
      break;
    }
    case OXA_OBJ_RESINFO: {
      const auto *info = static_cast<const OxaResInfo *>(obj);
      out.put("ResInfo : ");
      out.put(OrNull(info->name));
      out.printf(" res_type=%d", info->kind);
      if (info->kind == OXA_RES_BITSET || info->kind == OXA_RES_TABLE ||
          info->kind == OXA_RES_TABLE2) {
        out.printf(" entries=%d", info->n_entries);
      } else if (info->kind == OXA_RES_FUNCTION) {
        out.printf(" func=%p", reinterpret_cast<void *>(info->func));
      }
      out.put(" next=");
      out.put(info->next != nullptr ? OrNull(info->next->name) : "(null)");
      out.put(" default=");
      out.put(info->def != nullptr ? OrNull(info->def->name) : "(null)");
      break;
    }
    case OXA_OBJ_RESENTRY: {
      const auto *e = static_cast<const OxaResEntry *>(obj);
      out.put("ResEntry: ");
      out.put(e->info != nullptr ? OrNull(e->info->name) : "(null)");
      out.put(" ( ");
      PutValue(&out, e->key_type, e->key);
      out.put(" -> ");
      PutValue(&out, e->result_type, e->result);
      out.put(" )");
      break;
    }
    case OXA_OBJ_UID:
      out.put("Oxa UID : ");
      out.put(OrNull(static_cast<const OxaUid *>(obj)->text));
      break;
    default:
      out.printf("unknown OBJ-TYPE %d", obj->type);
      break;
  }
  return out.result();
}

namespace {

int Resolve(int type, const OxaValue *value, OxaResInfo *info, const OxaLog *record, int depth,
            Visits *visits, int *out_type, OxaValue *out);

// BitsetText prints a mask as "{r0,r1,...}": each set bit's index value
// resolved through |node| and printed. -2 when it exceeds 2048 bytes.
int BitsetText(const OxaMask *mask, OxaResInfo *node, const OxaLog *record, int depth,
               Visits *visits, char *text, size_t size) {
  if (depth >= kMaxBitSetDepth) {
    return -2;
  }
  zaric::OxaText out(text, size);
  out.put("{");
  bool first = true;
  for (uint32_t i = 0; mask != nullptr && i < mask->bit_count; ++i) {
    if (((mask->bytes[i / 8] >> (i % 8)) & 1) == 0) {
      continue;
    }
    if (!first) {
      out.put(",");
    }
    first = false;
    OxaValue bit{static_cast<intptr_t>(i), 0};
    int type = 0;
    OxaValue resolved{};
    int rc = Resolve(OXA_VAL_INDEX, &bit, node, record, depth + 1, visits, &type, &resolved);
    if (rc != 0) {
      return rc;
    }
    PutValue(&out, type, resolved);
    oxa_val_destroy(type, resolved.value, resolved.extra);
    if (out.failed()) {
      return -2;
    }
  }
  out.put("}");
  return out.result();
}

// Resolve walks the chain from |info|, spending one of |visits| per node
// visited (a run of pass-through nodes is one visit).
int Resolve(int type, const OxaValue *value, OxaResInfo *info, const OxaLog *record, int depth,
            Visits *visits, int *out_type, OxaValue *out) {
  *out = OxaValue{};
  *out_type = 0;
  int cur_type = type;
  OxaValue cur = *value;  // borrowed, unless |owned| says otherwise
  bool owned = false;
  auto take = [&](int new_type, const OxaValue &v) {
    if (owned) {
      oxa_val_destroy(cur_type, cur.value, cur.extra);
    }
    cur_type = new_type;
    cur = v;
  };

  OxaResInfo *node = info;
  int64_t steps = 0;
  while (node != nullptr && steps < kMaxSteps && visits->left > 0) {
    --visits->left;
    if (PassesThrough(node)) {
      int64_t hops = 0;
      PassRun(node, &node, &hops);
      steps += hops;
      continue;
    }
    ++steps;
    if (node->kind == OXA_RES_BITSET && cur_type == OXA_VAL_MASK) {
      // On the heap: bit sets nest, and each level would hold 2 KiB of stack.
      std::unique_ptr<char[]> buf(new (std::nothrow) char[kBitSetTextMax]);
      int rc = buf == nullptr ? -1
                              : BitsetText(reinterpret_cast<const OxaMask *>(cur.value), node,
                                           record, depth, visits, buf.get(), kBitSetTextMax);
      if (rc < 0) {
        take(0, OxaValue{});
        return rc;
      }
      OxaValue text{};
      if (oxa_val_set(OXA_VAL_STRING, &text, static_cast<const char *>(buf.get())) != 0) {
        take(0, OxaValue{});
        return -1;
      }
      take(OXA_VAL_STRING, text);
      owned = true;
      break;
    }
    switch (node->kind) {
      case OXA_RES_BITSET:
      case OXA_RES_TABLE:
      case OXA_RES_TABLE2: {
        const OxaResEntry *e = zaric::oxa_find_entry(node, cur_type, cur);
        if (e != nullptr) {
          take(e->result_type, e->result);
          owned = false;  // the entry keeps its result
          node = node->next;
        } else {
          node = node->def;
        }
        break;
      }
      case OXA_RES_FUNCTION: {
        int new_type = 0;
        OxaValue v{};
        if (node->func != nullptr && node->func(node, cur_type, &cur, record, &new_type, &v) == 0) {
          take(new_type, v);
          owned = true;
          node = node->next;
        } else {
          node = node->def;
        }
        break;
      }
      case OXA_RES_NONE:
        node = node->def;
        break;
      default:
        HERROR_DEBUG(0, "oxa_val_with_info_to_string:Unknown res_type=%d", node->kind);
        node = node->def;
        break;
    }
  }
  if (owned) {
    *out_type = cur_type;
    *out = cur;
    return 0;
  }
  int rc = oxa_val_dup(cur_type, cur.value, cur.extra, out);
  if (rc != 0) {
    *out = OxaValue{};
    return -1;
  }
  *out_type = cur_type;
  return 0;
}

// ResolveWithin resolves one value with its kVisitBudget visits, or fewer
// when |visits_left| (shared with other values; NULL for none) holds fewer,
// and takes the visits made from |*visits_left|.
int ResolveWithin(int64_t *visits_left, int type, const OxaValue *value, OxaResInfo *info,
                  const OxaLog *record, int *out_type, OxaValue *out) {
  Visits visits{kVisitBudget};
  if (visits_left != nullptr) {
    visits.left = std::min(visits.left, std::max<int64_t>(*visits_left, 0));
  }
  int64_t given = visits.left;
  int rc = Resolve(type, value, info, record, 0, &visits, out_type, out);
  if (visits_left != nullptr) {
    *visits_left -= given - visits.left;
  }
  g_visits_made.fetch_add(given - visits.left, std::memory_order_relaxed);
  return rc;
}

}  // namespace

zaric::OxaResolveWork zaric::oxa_resolve_work() noexcept {
  return {g_visits_made.load(std::memory_order_relaxed),
          g_entries_looked_at.load(std::memory_order_relaxed)};
}

void zaric::oxa_count_entries(int64_t n) noexcept {
  g_entries_looked_at.fetch_add(n, std::memory_order_relaxed);
}

int oxa_val_with_info_to_string(int type, const OxaValue *value, OxaResInfo *info,
                                const OxaLog *record, int *out_type, OxaValue *out) noexcept {
  if (value == nullptr || out_type == nullptr || out == nullptr) {
    return -1;
  }
  *out_type = 0;
  return ResolveWithin(nullptr, type, value, info, record, out_type, out);
}

int oxa_valinfo_to_string(int type, intptr_t value, intptr_t extra, OxaResInfo *info,
                          const OxaLog *record, char *text, size_t size) noexcept {
  return zaric::oxa_valinfo_to_string_within(nullptr, type, value, extra, info, record, text, size);
}

int zaric::oxa_valinfo_to_string_within(int64_t *visits_left, int type, intptr_t value,
                                        intptr_t extra, OxaResInfo *info, const OxaLog *record,
                                        char *text, size_t size) noexcept {
  if (info == nullptr) {
    return oxa_val_to_string(type, value, extra, text, size);
  }
  OxaValue v{value, extra};
  int resolved_type = 0;
  OxaValue resolved{};
  int rc = ResolveWithin(visits_left, type, &v, info, record, &resolved_type, &resolved);
  if (rc != 0) {
    if (text != nullptr && size > 0) {
      text[0] = '\0';
    }
    return rc;
  }
  rc = oxa_val_to_string(resolved_type, resolved.value, resolved.extra, text, size);
  oxa_val_destroy(resolved_type, resolved.value, resolved.extra);
  return rc;
}
