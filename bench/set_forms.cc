// set_forms: whole-tree reads and writes of both set forms against RapidJSON
// on the same tree written as JSON, measured in the same run.
//
// The tree comes from a fixed seed: about 10 MB of text form, nodes up to 8
// deep, attribute names from a vocabulary of about 200 words, leaves mixing
// small integers, words and 32-digit hex strings (most of them distinct), and
// some shared subtrees. In JSON a node is an array [name, attribute, value,
// ...] and a leaf is a string; a shared subtree is written out each time.
//
// Each direction prints MB/s of its own form's bytes and the time for the
// whole tree; the summary prints ratio = RapidJSON time / ours (target: at
// least 0.5 in each direction).
//
//   build-release/bench/set_forms [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/set/ktset.h"

namespace {

// Compared in the summary against RapidJSON time / ours for each direction.
constexpr double kTargetRatio = 0.5;
// 10u << 20 = 10,485,760 bytes of text form, the size TheCorpus grows the tree to.
constexpr size_t kTextTarget = 10u << 20;

// Built once by TheCorpus; text, bin and json are all produced from tree.
struct Corpus {
  KtSet *tree = nullptr;
  std::string text;                // our text form
  std::vector<unsigned char> bin;  // our binary form
  std::string json;                // the same tree as JSON
  // Parsed from json once, so BM_JsonWrite times serialization only, not parsing.
  rapidjson::Document doc;         // parsed JSON, for the writer
  size_t nodes = 0;
};

// Each word is 2 or 3 of the 18 syllables; the loop runs until count distinct words are found, so
// count must stay below the combinations available.
std::vector<std::string> MakeWords(std::mt19937 *rng, int count) {
  static const char *syllables[] = {"ka", "ro",  "mi", "tes", "lu", "van", "po",  "re",  "sin",
                                    "da", "gor", "el", "fi",  "mo", "nu",  "zar", "qui", "bex"};
  std::vector<std::string> words;
  std::map<std::string, bool> seen;
  while (static_cast<int>(words.size()) < count) {
    std::string w;
    int n = 2 + static_cast<int>((*rng)() % 2);
    for (int i = 0; i < n; ++i) {
      w += syllables[(*rng)() % (sizeof(syllables) / sizeof(syllables[0]))];
    }
    // operator[] inserts false on a first lookup, which marks the word as new.
    if (!seen[w]) {
      seen[w] = true;
      words.push_back(w);
    }
  }
  return words;
}

class TreeMaker {
 public:
  // Attributes are drawn first, then names, so a seed always fixes the same vocabularies and tree.
  explicit TreeMaker(uint32_t seed) : rng_(seed) {
    attrs_ = MakeWords(&rng_, 200);
    names_ = MakeWords(&rng_, 60);
  }

  // With r in 0..999: once the pool holds anything, r < 25 reuses a pooled node; otherwise a leaf
  // comes when r < 300 + 80 * depth, e.g. 38% at depth 1 and 70% at depth 5, and always at depth
  // 8.
  KtSet *subtree(int depth) {
    uint32_t r = rng_() % 1000;
    if (!pool_.empty() && r < 25) {
      // The same pointer then hangs under several parents, and nodes_ does not count it again.
      return pool_[rng_() % pool_.size()];  // a shared subtree
    }
    if (depth >= 8 || r < static_cast<uint32_t>(300 + depth * 80)) {
      return leaf();
    }
    KtSet *node = ktobj_new(names_[rng_() % names_.size()].c_str());
    // 1 to 8 attributes, drawn with repeats, so a node may carry one name twice.
    int n = 1 + static_cast<int>(rng_() % 8);
    for (int i = 0; i < n; ++i) {
      node->add(KtAtom(attrs_[rng_() % attrs_.size()].c_str()), subtree(depth + 1));
    }
    ++nodes_;
    // Only nodes at depth 3 or deeper are pooled; past 2000 entries a random one is replaced.
    if (depth >= 3) {
      if (pool_.size() < 2000) {
        pool_.push_back(node);
      } else {
        pool_[rng_() % pool_.size()] = node;
      }
    }
    return node;
  }

  size_t nodes() const { return nodes_; }

 private:
  // Leaves: 40% an integer 0..999, 30% a vocabulary word, 30% 32 hex digits, which with the NUL
  // fit text[40].
  KtSet *leaf() {
    ++nodes_;
    uint32_t kind = rng_() % 10;
    char text[40];
    if (kind < 4) {
      snprintf(text, sizeof(text), "%u", static_cast<unsigned>(rng_() % 1000));
    } else if (kind < 7) {
      snprintf(text, sizeof(text), "%s", attrs_[rng_() % attrs_.size()].c_str());
    } else {
      snprintf(text, sizeof(text), "%08x%08x%08x%08x", static_cast<unsigned>(rng_()),
               static_cast<unsigned>(rng_()), static_cast<unsigned>(rng_()),
               static_cast<unsigned>(rng_()));
    }
    return ktobj_new(text);
  }

  std::mt19937 rng_;
  std::vector<std::string> attrs_;
  std::vector<std::string> names_;
  std::vector<KtSet *> pool_;
  size_t nodes_ = 0;
};

// A node with no attributes is written as a bare string of its name, so leaves and empty nodes
// look alike; a shared subtree is written out again at each parent.
void ToJson(const KtSet *node, rapidjson::Writer<rapidjson::StringBuffer> *w) {
  if (node->count() == 0) {
    w->String(node->name().text(), static_cast<rapidjson::SizeType>(node->name().length()));
    return;
  }
  w->StartArray();
  w->String(node->name().text(), static_cast<rapidjson::SizeType>(node->name().length()));
  for (const KtSetAttr *attr = node->first_attr(); attr != nullptr; attr = attr->next) {
    w->String(attr->name.text(), static_cast<rapidjson::SizeType>(attr->name.length()));
    ToJson(attr->value, w);
  }
  w->EndArray();
}

// The lambda runs once, on the first call; the Corpus is never deleted.
Corpus &TheCorpus() {
  static Corpus *c = [] {
    auto *c = new Corpus;
    TreeMaker maker(20240611);
    c->tree = ktobj_new("config");
    for (;;) {
      // 200 parts are added per round, then the whole tree is written out to test its size.
      for (int i = 0; i < 200; ++i) {
        c->tree->add(KtAtom("part"), maker.subtree(1));
      }
      const char *text = ktset_to_string(nullptr, 0, c->tree);
      if (text == nullptr) {
        fprintf(stderr, "set_forms: the tree cannot be written\n");
        exit(1);
      }
      if (strlen(text) >= kTextTarget) {
        c->text = text;
        break;
      }
    }
    c->nodes = maker.nodes();
    int len = 0;
    // The encoded bytes are copied into c->bin and the returned buffer released with free.
    unsigned char *bin = EncodeKtSet(c->tree, &len);
    if (bin == nullptr) {
      fprintf(stderr, "set_forms: the tree cannot be encoded\n");
      exit(1);
    }
    c->bin.assign(bin, bin + len);
    free(bin);
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    ToJson(c->tree, &w);
    c->json.assign(sb.GetString(), sb.GetSize());
    // The parse is not checked here; BM_JsonParse checks its own parses.
    c->doc.Parse(c->json.c_str());
    printf("tree: %zu nodes; text %.2f MB, binary %.2f MB, JSON %.2f MB\n", c->nodes,
           c->text.size() / 1e6, c->bin.size() / 1e6, c->json.size() / 1e6);
    return c;
  }();
  return *c;
}

// Iterations times the size of the side's own form, from which the library derives MB/s.
void SetBytes(benchmark::State &state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The check and ktobj_free run with timing paused, so only the read is measured; break ends the
// loop after SkipWithError.
void BM_TextRead(benchmark::State &state) {
  Corpus &c = TheCorpus();
  for (auto _ : state) {
    KtSet *tree = ktset_read_string(c.text.c_str());
    state.PauseTiming();
    if (tree == nullptr) {
      state.SkipWithError("read failed");
      break;
    }
    ktobj_free(tree);
    state.ResumeTiming();
  }
  SetBytes(state, c.text.size());
}

void BM_JsonParse(benchmark::State &state) {
  Corpus &c = TheCorpus();
  for (auto _ : state) {
    // A fresh Document each iteration starts every parse from empty; its deletion happens with
    // timing paused.
    auto *doc = new rapidjson::Document;
    doc->Parse(c.json.c_str());
    state.PauseTiming();
    if (doc->HasParseError()) {
      state.SkipWithError("parse failed");
    }
    delete doc;
    state.ResumeTiming();
  }
  SetBytes(state, c.json.size());
}

void BM_TextWrite(benchmark::State &state) {
  Corpus &c = TheCorpus();
  for (auto _ : state) {
    const char *text = ktset_to_string(nullptr, 0, c.tree);
    benchmark::DoNotOptimize(text);
  }
  SetBytes(state, c.text.size());
}

void BM_JsonWrite(benchmark::State &state) {
  Corpus &c = TheCorpus();
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    // The same StringBuffer is cleared and reused, so each pass writes the whole tree from the
    // start.
    sb.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    c.doc.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  SetBytes(state, c.json.size());
}

void BM_BinaryEncode(benchmark::State &state) {
  Corpus &c = TheCorpus();
  for (auto _ : state) {
    int len = 0;
    // The free is inside the timed loop, so the encode figure includes releasing its buffer.
    unsigned char *bin = EncodeKtSet(c.tree, &len);
    benchmark::DoNotOptimize(bin);
    free(bin);
  }
  SetBytes(state, c.bin.size());
}

void BM_BinaryDecode(benchmark::State &state) {
  Corpus &c = TheCorpus();
  for (auto _ : state) {
    KtSet *tree = DecodeKtSet(c.bin.data(), static_cast<int>(c.bin.size()));
    state.PauseTiming();
    if (tree == nullptr) {
      state.SkipWithError("decode failed");
      break;
    }
    ktobj_free(tree);
    state.ResumeTiming();
  }
  SetBytes(state, c.bin.size());
}

// Wall-clock time in milliseconds; the summary's figures are in this unit.
BENCHMARK(BM_TextRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinaryEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinaryDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the adjusted real time of each plain iteration run that had no error, keyed by function
  // name, then prints as the console reporter does.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ms_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 means no figure, for a benchmark that was filtered out or failed.
  double ms(const std::string &name) const {
    auto it = ms_.find(name);
    return it != ms_.end() ? it->second : 0;
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Building the corpus before any benchmark keeps its cost and its printout out of every timing.
  TheCorpus();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Row {
    const char *what;
    const char *ours;
    const char *ref;
  };
  // Both binary directions are set against the same RapidJSON figures as the text ones.
  const Row rows[] = {
      {"text read vs DOM parse", "BM_TextRead", "BM_JsonParse"},
      {"text write vs Writer", "BM_TextWrite", "BM_JsonWrite"},
      {"binary decode vs DOM parse", "BM_BinaryDecode", "BM_JsonParse"},
      {"binary encode vs Writer", "BM_BinaryEncode", "BM_JsonWrite"},
  };
  printf("\n%-28s %10s %10s %8s\n", "direction (whole tree)", "ours ms", "ref ms", "ratio");
  bool all_met = true;
  for (const Row &row : rows) {
    double ours = reporter.ms(row.ours);
    double ref = reporter.ms(row.ref);
    // A row is left out when either side has no figure.
    if (ours <= 0 || ref <= 0) {
      continue;
    }
    double ratio = ref / ours;
    bool met = ratio >= kTargetRatio;
    all_met = all_met && met;
    printf("%-28s %10.2f %10.2f %8.3f  target >= %.1f %s\n", row.what, ours, ref, ratio,
           kTargetRatio, met ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  (void)all_met;
  return 0;
}
