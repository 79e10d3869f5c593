// HashTable against std::unordered_map: the same keys and query order, tables
// created with room for N (ours sized N, never resizing; the reference
// reserved to N, never rehashing), N = 1,024 and 65,536.
//
// Word keys are packed like the event loop's handler keys (socket | kind <<
// 30); string keys of 16 characters go through hash_str_hash/hash_str_cmp
// against std::unordered_map<std::string, void *>. Measured: lookups that hit,
// lookups that miss, and a delete followed by a re-insert of the same key.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "platform/containers/hash.h"
#include "platform/loop/event.h"

namespace {

constexpr int kRounds = 7;
// Every measurement performs at least this many operations, so that one
// timing covers far more than the clock's resolution.
constexpr size_t kMinOps = 1 << 20;

using zaric::hash_word;

// Runs ours and the reference alternately and reports the best time of each.
void Compare(const std::string &name, double target, size_t ops, const std::function<void()> &ours,
             const std::function<void()> &ref) {
  double best_ours = 1e300;
  double best_ref = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    best_ours = std::min(best_ours, zaric_bench::best_ns_per_op(ours, static_cast<double>(ops), 1));
    best_ref = std::min(best_ref, zaric_bench::best_ns_per_op(ref, static_cast<double>(ops), 1));
  }
  zaric_bench::report(name, best_ours, best_ref, target);
}

// Keeps the socket's low 30 bits and puts the kind in bit 30 and up; for example, socket 9 with a
// kind of value 1 gives 9 | (1 << 30) = 1073741833. Sockets that differ only above bit 29 map to
// the same key.
uintptr_t HandlerKey(uintptr_t socket, zaric::EventKind kind) {
  return (socket & 0x3FFFFFFF) | (static_cast<uintptr_t>(kind) << 30);
}

void WordSuite(size_t n) {
  // Seeding with n makes the shuffles the same on every run for a given size, and both sides read
  // the same vectors.
  std::mt19937 rng(static_cast<uint32_t>(n));
  // Read and write handlers of n / 2 sockets; the misses are the exception
  // handlers of the same sockets and handlers of sockets not registered.
  std::vector<uintptr_t> keys;
  std::vector<uintptr_t> missing;
  // Each socket adds two keys and two misses, so both vectors reach exactly n entries for even n.
  // Registered sockets run from 8 to 8 + n/2 - 1, so s + n is never registered and those keys
  // always miss.
  for (uintptr_t s = 8; keys.size() < n; ++s) {
    keys.push_back(HandlerKey(s, zaric::EventKind::kRead));
    keys.push_back(HandlerKey(s, zaric::EventKind::kWrite));
    missing.push_back(HandlerKey(s, zaric::EventKind::kException));
    missing.push_back(HandlerKey(s + n, zaric::EventKind::kRead));
  }
  // Queries walk a shuffled copy, not insertion order, so lookups do not touch the table's slots
  // in the order they were filled.
  std::vector<uintptr_t> order = keys;
  std::shuffle(order.begin(), order.end(), rng);
  std::shuffle(missing.begin(), missing.end(), rng);

  HashTable *table =
      hash_create_plain(static_cast<int>(n), nullptr, nullptr, nullptr, __FILE__, __LINE__);
  std::unordered_map<uintptr_t, void *> ref;
  ref.reserve(n);
  // Each key maps to itself in both tables, so the hit loops on both sides add up the same values.
  for (uintptr_t k : keys) {
    hash_insert(table, hash_word(k), hash_word(k));
    ref.emplace(k, hash_word(k));
  }
  // Repeats the key set until kMinOps is reached: N = 1,024 gives 1,024 passes and N = 65,536
  // gives 16, which is 1,048,576 operations either way.
  const size_t passes = std::max<size_t>(1, kMinOps / n);
  const size_t ops = passes * n;
  const std::string tag = "N=" + std::to_string(n);

  Compare(
      "word keys, lookup hit, " + tag, 1.0, ops,
      [&] {
        // The results are summed and the sum goes to DoNotOptimize, so the compiler cannot drop
        // the lookups as unused.
        uintptr_t sum = 0;
        for (size_t p = 0; p < passes; ++p) {
          for (uintptr_t k : order) {
            sum += reinterpret_cast<uintptr_t>(hash_lookup(table, hash_word(k)));
          }
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        uintptr_t sum = 0;
        for (size_t p = 0; p < passes; ++p) {
          for (uintptr_t k : order) {
            auto it = ref.find(k);
            sum += reinterpret_cast<uintptr_t>(it != ref.end() ? it->second : nullptr);
          }
        }
        benchmark::DoNotOptimize(sum);
      });
  Compare(
      "word keys, lookup miss, " + tag, 1.0, ops,
      [&] {
        uintptr_t sum = 0;
        for (size_t p = 0; p < passes; ++p) {
          for (uintptr_t k : missing) {
            sum += reinterpret_cast<uintptr_t>(hash_lookup(table, hash_word(k)));
          }
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        uintptr_t sum = 0;
        for (size_t p = 0; p < passes; ++p) {
          for (uintptr_t k : missing) {
            auto it = ref.find(k);
            sum += reinterpret_cast<uintptr_t>(it != ref.end() ? it->second : nullptr);
          }
        }
        benchmark::DoNotOptimize(sum);
      });
  Compare(
      "word keys, delete + re-insert, " + tag, 1.0, ops,
      [&] {
        for (size_t p = 0; p < passes; ++p) {
          for (uintptr_t k : order) {
            // Each key is put back straight after it is deleted, so the table holds n entries
            // between pairs, and every pass and round starts from the same key set.
            hash_delete(table, hash_word(k));
            hash_insert(table, hash_word(k), hash_word(k));
          }
        }
      },
      [&] {
        for (size_t p = 0; p < passes; ++p) {
          for (uintptr_t k : order) {
            ref.erase(k);
            ref.emplace(k, hash_word(k));
          }
        }
      });
  // The lambdas capture table by reference, so it is destroyed only after the last Compare has
  // returned.
  hash_destroy(table);
}

void StringSuite(size_t n) {
  // The + 1 gives the string texts a different random sequence from the word suite of the same n.
  std::mt19937 rng(static_cast<uint32_t>(n) + 1);
  auto random_text = [&] {
    std::string s(16, ' ');
    for (char &c : s) {
      c = static_cast<char>('a' + rng() % 26);
    }
    return s;
  };
  // The table's keys point to |stored|; queries come from separate copies,
  // so every compare reads two texts.
  std::vector<std::string> stored;
  std::vector<std::string> missing;
  for (size_t i = 0; i < n; ++i) {
    stored.push_back(random_text());
    missing.push_back(random_text());
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = i;
  }
  std::shuffle(order.begin(), order.end(), rng);
  // queries[j] is a separate copy of stored[order[j]], so a lookup compares two texts at different
  // addresses, as the comment above says.
  std::vector<std::string> queries;
  for (size_t i : order) {
    queries.push_back(stored[i]);
  }

  // The table hashes and compares the text, and its keys are the pointers stored[i].data(). So
  // stored must stay alive and unchanged until hash_destroy, and it is never modified after this
  // point.
  HashTable *table = hash_create_plain(static_cast<int>(n), hash_str_hash, hash_str_cmp, nullptr,
                                       __FILE__, __LINE__);
  std::unordered_map<std::string, void *> ref;
  ref.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    hash_insert(table, stored[i].data(), hash_word(i + 100));
    ref.emplace(stored[i], hash_word(i + 100));
  }
  const size_t passes = std::max<size_t>(1, kMinOps / n);
  const size_t ops = passes * n;
  const std::string tag = "N=" + std::to_string(n);

  Compare(
      "string keys, lookup hit, " + tag, 2.0, ops,
      [&] {
        uintptr_t sum = 0;
        for (size_t p = 0; p < passes; ++p) {
          for (const std::string &q : queries) {
            sum += reinterpret_cast<uintptr_t>(hash_lookup(table, q.c_str()));
          }
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        uintptr_t sum = 0;
        for (size_t p = 0; p < passes; ++p) {
          for (const std::string &q : queries) {
            auto it = ref.find(q);
            sum += reinterpret_cast<uintptr_t>(it != ref.end() ? it->second : nullptr);
          }
        }
        benchmark::DoNotOptimize(sum);
      });
  Compare(
      "string keys, lookup miss, " + tag, 2.0, ops,
      [&] {
        uintptr_t sum = 0;
        for (size_t p = 0; p < passes; ++p) {
          for (const std::string &q : missing) {
            sum += reinterpret_cast<uintptr_t>(hash_lookup(table, q.c_str()));
          }
        }
        benchmark::DoNotOptimize(sum);
      },
      [&] {
        uintptr_t sum = 0;
        for (size_t p = 0; p < passes; ++p) {
          for (const std::string &q : missing) {
            auto it = ref.find(q);
            sum += reinterpret_cast<uintptr_t>(it != ref.end() ? it->second : nullptr);
          }
        }
        benchmark::DoNotOptimize(sum);
      });
  Compare(
      "string keys, delete + re-insert, " + tag, 2.0, ops,
      [&] {
        for (size_t p = 0; p < passes; ++p) {
          for (size_t j = 0; j < n; ++j) {
            // The delete finds the entry through the copy in queries, but the re-insert passes
            // stored[order[j]].data(). The table's keys therefore keep pointing into stored, never
            // into queries, whose strings are not kept alive as keys. After the first pass the
            // value becomes hash_word(j) in place of i + 100.
            hash_delete(table, queries[j].c_str());
            hash_insert(table, stored[order[j]].data(), hash_word(j));
          }
        }
      },
      [&] {
        for (size_t p = 0; p < passes; ++p) {
          for (size_t j = 0; j < n; ++j) {
            // The reference owns copies of its keys, so it can erase and emplace directly from
            // queries.
            ref.erase(queries[j]);
            ref.emplace(queries[j], hash_word(j));
          }
        }
      });
  hash_destroy(table);
}

}  // namespace

void zaric_bench::hash_suite() {
  header("HashTable vs std::unordered_map (per operation)");
  // Word suites run first, then string suites, each at 1,024 and at 65,536 entries, so every
  // operation count is 2^20.
  for (size_t n : {size_t{1024}, size_t{65536}}) {
    WordSuite(n);
  }
  for (size_t n : {size_t{1024}, size_t{65536}}) {
    StringSuite(n);
  }
}
