// Trees for the set library's tests: a seeded generator and a node-for-node
// comparison of a tree with the one a form gave back.
#ifndef ZARIC_TESTS_PLATFORM_SET_KTSET_TREE_H
#define ZARIC_TESTS_PLATFORM_SET_KTSET_TREE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/base/herror.h"
#include "platform/set/ktset.h"

namespace ktset_test {

struct TreeOptions {
  int max_depth = 6;
  int max_attrs = 6;
  bool hidden_attrs = true;    // attributes named "_..."
  bool control_bytes = false;  // names holding 0x01..0x03 (binary form)
  int distinct_leaves = 0;     // extra leaves with distinct hex names
};

// random_tree builds a tree from |seed|: names from a small vocabulary (so
// that distinct nodes share names, with different contents), names that need
// quoting, empty names, shared nodes and, as asked, hidden attributes and
// control bytes. The result has the count 0.
inline KtSet *random_tree(uint32_t seed, const TreeOptions &opt) {
  std::mt19937 rng(seed);
  std::vector<std::string> names = {"a",         "b", "key",   "srv 1", "x(y)", "k:v",    "#c",
                                    "t\xc3\xa9", "",  "dot.n", "at@x!", "p)q",  "tab\tx", "nl\nx"};
  if (opt.control_bytes) {
    names.insert(names.end(), {std::string("a\x01"), std::string("\x03"), std::string("\x01\x02"),
                               std::string("\x02x"), std::string("e\x03\x0a")});
  }
  std::vector<std::string> attrs = {"name", "port", "", "x", "val", "k y"};
  if (opt.hidden_attrs) {
    attrs.push_back("_secret");
  }
  auto pick = [&](const std::vector<std::string> &v) { return v[rng() % v.size()]; };
  std::vector<KtSet *> pool;  // finished subtrees, for sharing

  std::function<KtSet *(int)> make = [&](int depth) -> KtSet * {
    uint32_t r = rng() % 100;
    if (!pool.empty() && r < 15) {
      return pool[rng() % pool.size()];
    }
    if (depth >= opt.max_depth || r < 45) {
      std::string leaf = r < 30 ? pick(names) : std::to_string(rng() % 1000);
      KtSet *node = ktobj_new(leaf.c_str());
      pool.push_back(node);
      return node;
    }
    KtSet *node = ktobj_new(pick(names).c_str());
    int n = 1 + static_cast<int>(rng() % opt.max_attrs);
    for (int i = 0; i < n; ++i) {
      node->add(KtAtom(pick(attrs).c_str()), make(depth + 1));
    }
    pool.push_back(node);
    return node;
  };
  KtSet *root = ktobj_new("root");
  int n = 2 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    root->add(KtAtom(pick(attrs).c_str()), make(1));
  }
  for (int i = 0; i < opt.distinct_leaves; ++i) {
    char hex[40];
    snprintf(hex, sizeof(hex), "%08x%08x", static_cast<unsigned>(rng()), static_cast<unsigned>(i));
    root->add(KtAtom("h"), ktobj_new(hex));
  }
  return root;
}

// same_tree compares |orig| with |back| node for node: names, attributes in
// order (the original's "_" attributes left out) and values. A node of
// |back| that occurs twice must stand for one node of |orig| both times: a
// reference bound to the wrong definition shows up here.
class TreeMatcher {
 public:
  bool match(const KtSet *orig, const KtSet *back, std::string *why) {
    auto seen = mapped_.find(back);
    if (seen != mapped_.end()) {
      if (seen->second != orig) {
        *why = "node <" + std::string(back->name().text()) + "> stands for two nodes";
        return false;
      }
      return true;
    }
    mapped_[back] = orig;
    if (std::string(orig->name().text()) != back->name().text()) {
      *why = "name <" + std::string(orig->name().text()) + "> came back as <" +
             back->name().text() + ">";
      return false;
    }
    std::vector<const KtSetAttr *> a;
    for (const KtSetAttr *attr = orig->first_attr(); attr != nullptr; attr = attr->next) {
      if (attr->name.text()[0] != '_') {
        a.push_back(attr);
      }
    }
    std::vector<const KtSetAttr *> b;
    for (const KtSetAttr *attr = back->first_attr(); attr != nullptr; attr = attr->next) {
      b.push_back(attr);
    }
    if (a.size() != b.size()) {
      *why = "node <" + std::string(orig->name().text()) + "> has " + std::to_string(a.size()) +
             " attributes, came back with " + std::to_string(b.size());
      return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::string(a[i]->name.text()) != b[i]->name.text()) {
        *why = "attribute <" + std::string(a[i]->name.text()) + "> came back as <" +
               b[i]->name.text() + ">";
        return false;
      }
      if (!match(a[i]->value, b[i]->value, why)) {
        return false;
      }
    }
    return true;
  }

 private:
  std::map<const KtSet *, const KtSet *> mapped_;
};

inline std::string text_of(KtSet *node) {
  const char *text = ktset_to_string(nullptr, 0, node);
  return text != nullptr ? std::string(text) : std::string("<null>");
}

// ErrorCapture collects the error lines printed while it lives.
class ErrorCapture {
 public:
  ErrorCapture() { error_set_output_func(&ErrorCapture::collect, this); }
  ~ErrorCapture() { error_set_output_func(nullptr, nullptr); }
  ErrorCapture(const ErrorCapture &) = delete;
  ErrorCapture &operator=(const ErrorCapture &) = delete;
  const std::string &text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  static int collect(const char *line, void *data) {
    static_cast<ErrorCapture *>(data)->text_ += line;
    return 0;
  }
  std::string text_;
};

}  // namespace ktset_test

#endif  // ZARIC_TESTS_PLATFORM_SET_KTSET_TREE_H
