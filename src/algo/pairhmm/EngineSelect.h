#ifndef DRIVER_ALGO_PAIRHMM_ENGINESELECT_H
#define DRIVER_ALGO_PAIRHMM_ENGINESELECT_H

// Pair-HMM engines by name, and each thread's engine pair: a primary engine
// (normally single precision) and a double-precision fallback for values the
// primary cannot represent well.
//
// Names: precision 'd' or 'f', orientation "rh" (read-major) or "hr"
// (haplotype-major), optional instruction set "sse" (SSE4.1) or "avx":
// "drh", "frh", "dhr", "fhr", "drhsse", "frhsse", "dhrsse", "fhrsse",
// "drhavx", "frhavx", "dhravx", "fhravx".
//
// The environment variable phmm names the engine of every thread; without it
// the processor chooses ("fhravx", else "frhsse", else "frh").

#include <memory>
#include <string>

#include "algo/pairhmm/CpuFeatures.h"
#include "algo/pairhmm/PairHMMEngine.h"

// A new engine of that exact name, or null for any other name. A vectorised
// engine the processor cannot run throws std::runtime_error.
std::unique_ptr<PairHMM::Engine> makePairHMMEngine(const std::string& name);

bool isPairHMMEngineName(const std::string& name);

// The processor-based choice of the primary engine; a pure function of the
// features.
const char* defaultPairHMMEngineName(const CpuFeatures& features);

// Checks the phmm environment variable: an unset variable is fine; an unknown
// or empty name throws std::invalid_argument naming the value, an engine the
// processor cannot run throws std::runtime_error. Callers of the pair-HMM run
// it at construction, so a bad setting stops the run before any work.
void checkPairHMMEngineSetting();

// Fills the calling thread's engine pair when its primary engine is empty,
// from phmm or from the processor. Throws as checkPairHMMEngineSetting; the
// thread then has no primary engine.
void initDefaultEngines();

// The calling thread's engines; null when not made (the fallback also when
// the primary engine is itself double precision).
PairHMM::Engine* threadPrimaryEngine();
PairHMM::Engine* threadFallbackEngine();

// Replaces the calling thread's engine pair (tests and benchmarks).
void setThreadEngines(std::unique_ptr<PairHMM::Engine> primary, std::unique_ptr<PairHMM::Engine> fallback);

#endif
