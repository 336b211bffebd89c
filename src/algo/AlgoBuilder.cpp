/*
 * Keeps one process-wide table from algorithm names to builders, written by registration and read
 * by lookups, and trial-parses segments for the builders' open-file counts.
 */
#include "algo/AlgoBuilder.h"

#include <getopt.h>

#include <exception>
#include <vector>

namespace {

// Never destroyed: builders register from static constructors in any unit,
// and the process may end with quick_exit.
AlgoRegistry& registry() {
  // Built on first call, so it exists whichever static constructor registers first.
  static auto* map = new AlgoRegistry;
  return *map;
}

}  // namespace

namespace algo_detail {

bool parsesQuietly(OptionTable* table, int argc, char** argv) {
  std::vector<char*> words(argv, argv + argc);
  words.push_back(nullptr);
  const int wasOn = opterr;
  opterr = 0;
  bool parsed = true;
  try {
    table->check(argc > 0 ? argv[0] : "", argc, words.data());
  } catch (const std::exception&) {
    parsed = false;
  }
  // Reached after a caught parse error too, so the process-wide getopt flag regains its earlier
  // value.
  opterr = wasOn;
  return parsed;
}

}  // namespace algo_detail

bool AlgoBuilder::listed() const { return tag_.empty() || tag_[0] != '_'; }

void registerAlgoBuilder(const std::string& name, AlgoBuilder* builder) { registry()[name] = builder; }

AlgoBuilder* findAlgoBuilder(const std::string& name) {
  // Unlike operator[], find adds no null entry for an unknown name.
  const AlgoRegistry& map = registry();
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

const AlgoRegistry& algoRegistry() { return registry(); }
