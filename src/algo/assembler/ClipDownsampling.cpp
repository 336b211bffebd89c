#include "algo/assembler/ClipDownsampling.h"

#include <algorithm>
#include <limits>

uint32_t MinstdRandom::uniform(uint32_t bound) {
  const uint32_t range = bound + 1;
  const uint32_t scaling = 2147483645u / range;
  uint32_t r;
  do {
    r = next() - 1;
  } while (r >= range * scaling);
  return r / scaling;
}

void downsampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int32_t span,
                         int32_t depth) {
  out.clear();
  if (clips.empty()) return;
  Locus minStart = std::numeric_limits<Locus>::max();
  int32_t maxLen = 0;
  for (const ReadClip& c : clips) {
    minStart = std::min(minStart, c.read->start);
    maxLen = std::max(maxLen, c.read->len);
  }
  if (maxLen <= 0) return;
  // 64-bit arithmetic, clamped: a large depth never gives a negative size.
  const int64_t buckets = std::max<int64_t>(int64_t(span) + maxLen, 1);
  int64_t target = std::max<int64_t>(int64_t(depth), 0) * buckets / maxLen;
  if (target >= static_cast<int64_t>(clips.size())) {
    out = clips;
    return;
  }
  std::vector<std::vector<const ReadClip*>> bucket(static_cast<size_t>(buckets));
  for (const ReadClip& c : clips) {
    const int64_t at = std::min<int64_t>(int64_t(c.read->start) - int64_t(minStart), buckets - 1);
    bucket[static_cast<size_t>(std::max<int64_t>(at, 0))].push_back(&c);
  }
  std::vector<int64_t> sizes;
  sizes.reserve(bucket.size());
  for (const auto& b : bucket) sizes.push_back(static_cast<int64_t>(b.size()));
  std::sort(sizes.begin(), sizes.end());
  // Fill: buckets below the share keep all their clips and leave the count;
  // the rest of the target is shared among the others. A target below one
  // clip per bucket still gives each occupied bucket one, rather than none.
  int64_t remaining = buckets;
  int64_t share = target / remaining;
  for (size_t i = 0; i < sizes.size() && sizes[i] < std::max<int64_t>(share, 1) && remaining > 1; ++i) {
    target -= sizes[i];
    --remaining;
    share = target / remaining;
  }
  share = std::max<int64_t>(share, 1);
  out.reserve(static_cast<size_t>(std::max<int64_t>(target, 0)));
  std::vector<const ReadClip*> shuffled;
  for (const auto& b : bucket) {
    if (static_cast<int64_t>(b.size()) <= share) {
      for (const ReadClip* c : b) out.push_back(*c);
      continue;
    }
    shuffled = b;
    MinstdRandom random(1);
    for (size_t i = 1; i < shuffled.size(); ++i) std::swap(shuffled[i], shuffled[random.uniform(uint32_t(i))]);
    for (int64_t i = 0; i < share; ++i) out.push_back(*shuffled[static_cast<size_t>(i)]);
  }
}
