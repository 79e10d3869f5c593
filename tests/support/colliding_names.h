// Test support: names that hash_str_hash cannot tell apart, as a hostile
// peer would make them.
#ifndef ZARIC_TESTS_SUPPORT_COLLIDING_NAMES_H
#define ZARIC_TESTS_SUPPORT_COLLIDING_NAMES_H

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/containers/hash.h"

namespace zaric_test {

// CollidingNames returns 2^|bits| distinct names of 2 * |bits| letters with
// one hash_str_hash. The hash is a running state over the characters, so a
// name is built from |bits| two-letter blocks, each a choice between two
// blocks that lead from the state before them to one state after them;
// such a pair exists among letters for every state (where the first letter
// flips only the state's low bit, the next state moves by 32 up or down,
// which a change of case in the second letter takes back).
inline std::vector<std::string> CollidingNames(int bits) {
  std::string prefix;
  std::vector<std::pair<std::string, std::string>> blocks;
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int b = 0; b < bits; ++b) {
    std::unordered_map<unsigned int, std::string> seen;
    std::pair<std::string, std::string> pair;
    for (char x : letters) {
      for (char y : letters) {
        std::string block = {x, y};
        auto [it, added] = seen.emplace(hash_str_hash((prefix + block).c_str()), block);
        if (!added && pair.first.empty()) {
          pair = {it->second, block};
        }
      }
    }
    if (pair.first.empty()) {
      return {};  // the reasoning above failed: the caller's check says so
    }
    blocks.push_back(pair);
    prefix += pair.first;
  }
  std::vector<std::string> names;
  for (unsigned long i = 0; i < (1ul << bits); ++i) {
    std::string name;
    for (int b = 0; b < bits; ++b) {
      name += ((i >> b) & 1) != 0 ? blocks[b].second : blocks[b].first;
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace zaric_test

#endif  // ZARIC_TESTS_SUPPORT_COLLIDING_NAMES_H
