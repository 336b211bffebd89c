/*
 * Maps engine names to engine objects and keeps one primary and fallback pair per thread. The name
 * comes from phmm if set, else from the processor features; initDefaultEngines turns it into the
 * pair and stores it in thread-local storage, where later calls find it and return at once. The
 * raw pointers handed out are valid only until the pair is replaced or the thread ends.
 */
#include "algo/pairhmm/EngineSelect.h"

#include <cstdlib>
#include <stdexcept>

#include "algo/pairhmm/ScalarEngines.h"
#include "algo/pairhmm/VectorEngines.h"

namespace {

// Must list the same names as makePairHMMEngine: a name found only here would pass the check and
// then yield a null engine.
const char* const kEngineNames[] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                    "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};

struct ThreadEngines {
  std::unique_ptr<PairHMM::Engine> primary;
  std::unique_ptr<PairHMM::Engine> fallback;
};

ThreadEngines& threadEngines() {
  thread_local ThreadEngines engines;
  return engines;
}

// The phmm value, or null when the variable is not set.
const char* engineSetting() { return std::getenv("phmm"); }

void requireKnownName(const std::string& name) {
  if (!isPairHMMEngineName(name)) {
    std::string list;
    for (const char* n : kEngineNames) list += std::string(list.empty() ? "" : ", ") + n;
    throw std::invalid_argument("PairHMM: unknown engine '" + name + "' in environment variable phmm (one of " +
                                list + ")");
  }
}

}  // namespace

bool isPairHMMEngineName(const std::string& name) {
  for (const char* n : kEngineNames) {
    if (name == n) return true;
  }
  return false;
}

std::unique_ptr<PairHMM::Engine> makePairHMMEngine(const std::string& name) {
  if (name == "drh") return std::make_unique<EngineRH<double>>();
  if (name == "frh") return std::make_unique<EngineRH<float>>();
  if (name == "dhr") return std::make_unique<EngineHR<double>>();
  if (name == "fhr") return std::make_unique<EngineHR<float>>();
  if (name == "drhsse") return std::make_unique<EngineRHSSE<double>>();
  if (name == "frhsse") return std::make_unique<EngineRHSSE<float>>();
  if (name == "dhrsse") return std::make_unique<EngineHRSSE<double>>();
  if (name == "fhrsse") return std::make_unique<EngineHRSSE<float>>();
  if (name == "drhavx") return std::make_unique<EngineRHAVX<double>>();
  if (name == "frhavx") return std::make_unique<EngineRHAVX<float>>();
  if (name == "dhravx") return std::make_unique<EngineHRAVX<double>>();
  if (name == "fhravx") return std::make_unique<EngineHRAVX<float>>();
  return nullptr;
}

const char* defaultPairHMMEngineName(const CpuFeatures& features) {
  if (hasAvx(features)) return "fhravx";
  if (hasSse41(features)) return "frhsse";
  return "frh";
}

void checkPairHMMEngineSetting() {
  const char* setting = engineSetting();
  if (setting == nullptr) return;
  requireKnownName(setting);
  // The returned engine is dropped at once, so the check leaves the thread's pair untouched.
  makePairHMMEngine(setting);  // throws when the processor cannot run it
}

void initDefaultEngines() {
  ThreadEngines& engines = threadEngines();
  if (engines.primary) return;
  const char* setting = engineSetting();
  std::string name;
  if (setting != nullptr) {
    name = setting;
    requireKnownName(name);
  } else {
    name = defaultPairHMMEngineName(cpuFeatures());
  }
  std::unique_ptr<PairHMM::Engine> primary = makePairHMMEngine(name);
  std::unique_ptr<PairHMM::Engine> fallback;
  // A known name is never empty, so name[0] exists. Only the precision letter changes: "fhravx"
  // gets "dhravx" as its fallback, while "drh" gets none.
  if (name[0] != 'd') fallback = makePairHMMEngine("d" + name.substr(1));
  // Stored only after both were made, so a throw above leaves no half-filled pair.
  engines.primary = std::move(primary);
  engines.fallback = std::move(fallback);
}

PairHMM::Engine* threadPrimaryEngine() { return threadEngines().primary.get(); }
PairHMM::Engine* threadFallbackEngine() { return threadEngines().fallback.get(); }

// A non-null primary makes later initDefaultEngines calls keep this pair; a null one makes the
// next call build the default pair.
void setThreadEngines(std::unique_ptr<PairHMM::Engine> primary, std::unique_ptr<PairHMM::Engine> fallback) {
  ThreadEngines& engines = threadEngines();
  engines.primary = std::move(primary);
  engines.fallback = std::move(fallback);
}
