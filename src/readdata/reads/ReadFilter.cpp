/*
 * Resolves a filter specification to a configured filter through a process-wide table from name to
 * builder. Registration fills the table, createReadFilter splits the specification, looks the name
 * up and lets the builder parse the options, and the help listing goes through the same path. An
 * unknown name ends the process, so a null result means rejected options.
 */
#include "readdata/reads/ReadFilter.h"

#include <cstdio>
#include <cstdlib>

#include "base/ErrorFormat.h"

ReadFilter::~ReadFilter() = default;
// Unless overridden, accepts and ignores whatever option text it gets.
bool ReadFilter::parse(const char*) { return true; }
bool ReadFilter::needsIndelQuals(const ReadGroupInfo*) const { return false; }
void ReadFilter::usage() const {}

ReadFilterBuilder::~ReadFilterBuilder() = default;

// The table is created on first call, so static builders in other units can register before main
// in whatever order they are initialised.
std::map<std::string, ReadFilterBuilder*>& readFilterRegistry() {
  // Never destroyed: filters may be built until the process ends.
  static auto* registry = new std::map<std::string, ReadFilterBuilder*>();
  return *registry;
}

void registerReadFilterBuilder(const std::string& name, ReadFilterBuilder* builder) {
  readFilterRegistry()[name] = builder;
}

namespace {

// Splits at the first comma only: "A,x=1,y=2" gives "A" and "x=1,y=2". "A," has options, though
// empty, while "A" has none and reaches the builder as null.
void splitSpec(const std::string& spec, std::string* name, std::string* options, bool* hasOptions) {
  const size_t comma = spec.find(',');
  *hasOptions = comma != std::string::npos;
  *name = spec.substr(0, comma);
  *options = *hasOptions ? spec.substr(comma + 1) : std::string();
}

const ReadFilterBuilder* findBuilderOrExit(const std::string& name) {
  auto& registry = readFilterRegistry();
  auto it = registry.find(name);
  if (it == registry.end()) {
    fprintf(stderr, errorText("Unknown ReadFilter name %s\n"), name.c_str());
    exit(1);
  }
  return it->second;
}

}  // namespace

std::unique_ptr<ReadFilter> createReadFilter(const std::string& spec) {
  std::string name, options;
  bool hasOptions;
  splitSpec(spec, &name, &options, &hasOptions);
  const ReadFilterBuilder* builder = findBuilderOrExit(name);
  return builder->build(hasOptions ? options.c_str() : nullptr);
}

int listReadFilters(int argc, const char* const* argv) {
  if (argc <= 1) {
    fprintf(stderr, "\nAvailable read filters:\n");
    for (const auto& entry : readFilterRegistry())
      if (entry.second->listed()) fprintf(stderr, "  %s\n", entry.first.c_str());
    fprintf(stderr, "\nFor specific read filter help information, type\n");
    fprintf(stderr, "  driver --help read_filter read_filter_name\n");
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::unique_ptr<ReadFilter> f = createReadFilter(argv[i]);
    // A filter whose options were rejected has said why; there is no usage
    // to print for it, and the help ends with status 1.
    if (!f) {
      status = 1;
      continue;
    }
    f->usage();
  }
  return status;
}
