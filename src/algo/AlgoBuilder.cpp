#include "algo/AlgoBuilder.h"

namespace {

// Never destroyed: builders register from static constructors in any unit,
// and the process may end with quick_exit.
AlgoRegistry& registry() {
  static auto* map = new AlgoRegistry;
  return *map;
}

}  // namespace

bool AlgoBuilder::listed() const { return tag_.empty() || tag_[0] != '_'; }

void registerAlgoBuilder(const std::string& name, AlgoBuilder* builder) { registry()[name] = builder; }

AlgoBuilder* findAlgoBuilder(const std::string& name) {
  const AlgoRegistry& map = registry();
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

const AlgoRegistry& algoRegistry() { return registry(); }
