#ifndef DRIVER_ALGO_PAIRHMM_CPUFEATURES_H
#define DRIVER_ALGO_PAIRHMM_CPUFEATURES_H

// The processor features that choose a pair-HMM engine: CPUID leaf 0 (highest
// basic leaf), CPUID leaf 1 ECX and, when the operating system uses XSAVE,
// the XCR0 register read with XGETBV.

#include <cstdint>

struct CpuFeatures {
  uint32_t maxBasicLeaf = 0;
  uint32_t leaf1Ecx = 0;
  uint64_t xcr0 = 0;  // 0 when leaf 1 does not report OSXSAVE
};

constexpr uint32_t kCpuidSse41 = 1u << 19;
constexpr uint32_t kCpuidOsxsave = 1u << 27;
constexpr uint32_t kCpuidAvx = 1u << 28;
constexpr uint64_t kXcr0SseAvxState = 0x6;  // bits 1 (SSE) and 2 (AVX)

bool hasSse41(const CpuFeatures& f);
// AVX instructions and their register state enabled by the operating system.
bool hasAvx(const CpuFeatures& f);

// The features of the processor, or of the probe installed for tests.
CpuFeatures cpuFeatures();

// Replaces the processor probe (tests only); null restores the real one.
// Returns the previous probe. Not synchronised: install before engines are
// made on other threads.
using CpuProbe = CpuFeatures (*)();
CpuProbe setCpuProbe(CpuProbe probe);

#endif
