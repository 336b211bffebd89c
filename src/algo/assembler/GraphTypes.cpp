/*
 * Builds the k-mer graph's edge payload and the label text of both edge kinds, which graph dumps
 * print through the virtual edgeLabel.
 */
#include "algo/assembler/GraphTypes.h"

#include <stdexcept>

namespace GRAPH {

std::string SimpleEdge::edgeLabel() const { return std::to_string(multiplicity); }

MultiSampleEdge::MultiSampleEdge(bool ref, int mult, int capacity)
    : SimpleEdge(mult, ref),
      currentSingleSampleMultiplicity(mult),
      // Sign extension is deliberate: a negative setting means "keep all".
      singleSampleCapacity(static_cast<std::uint64_t>(static_cast<std::int64_t>(capacity))) {
  // Only zero is refused; -1 has already become 2^64 - 1, the largest limit.
  if (capacity == 0) throw std::runtime_error("singleSampleCapacity <= 0");
  singleSampleMultiplicities.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(mult)));
}

std::string MultiSampleEdge::edgeLabel() const {
  // An empty heap is shown as 0, since front() needs an entry.
  const std::int32_t first =
      singleSampleMultiplicities.empty() ? 0 : static_cast<std::int32_t>(singleSampleMultiplicities.front());
  return std::to_string(multiplicity) + "/" + std::to_string(first);
}

}  // namespace GRAPH
