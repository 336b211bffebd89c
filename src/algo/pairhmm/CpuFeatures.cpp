/*
 * Answers whether the processor, and for AVX the operating system too, can run SSE4.1 or AVX code,
 * from a snapshot that cpuFeatures() takes afresh on each call through the installed probe or the
 * real one.
 */
#include "algo/pairhmm/CpuFeatures.h"

#include <cpuid.h>

#include <atomic>

namespace {

// XGETBV without needing -mxsave for this unit; only run when OSXSAVE is set.
uint64_t readXcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t(edx) << 32) | eax;
}

CpuFeatures realProbe() {
  CpuFeatures f;
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return f;
  f.maxBasicLeaf = eax;
  if (f.maxBasicLeaf < 1) return f;
  __cpuid(1, eax, ebx, ecx, edx);
  f.leaf1Ecx = ecx;
  if (ecx & kCpuidOsxsave) f.xcr0 = readXcr0();
  return f;
}

std::atomic<CpuProbe> gProbe{nullptr};

}  // namespace

bool hasSse41(const CpuFeatures& f) { return f.maxBasicLeaf >= 1 && (f.leaf1Ecx & kCpuidSse41) != 0; }

bool hasAvx(const CpuFeatures& f) {
  // The AVX bit alone is not enough: the system must also have enabled both register states, so an
  // xcr0 of 0x2 fails against the mask 0x6.
  return f.maxBasicLeaf >= 1 && (f.leaf1Ecx & kCpuidOsxsave) != 0 &&
         (f.xcr0 & kXcr0SseAvxState) == kXcr0SseAvxState && (f.leaf1Ecx & kCpuidAvx) != 0;
}

CpuFeatures cpuFeatures() {
  const CpuProbe probe = gProbe.load(std::memory_order_acquire);
  return probe != nullptr ? probe() : realProbe();
}

CpuProbe setCpuProbe(CpuProbe probe) { return gProbe.exchange(probe, std::memory_order_acq_rel); }
