#ifndef DRIVER_ALGO_ASSEMBLER_SPLITSHAREDSEQUENCE_H
#define DRIVER_ALGO_ASSEMBLER_SPLITSHAREDSEQUENCE_H

// Factoring the shared prefix and suffix out of sibling vertices (the
// children of one vertex) of a sequence graph.
//
// A diamond whose branches spell ACGTAC and ACGGAC:
//
//          ACGTAC                         T
//   top <          > bottom   =>  top -> ACG <   > AC -> bottom
//          ACGGAC                         G
//
// The prefix and suffix vertices and every middle take fresh ids from the
// graph's counter, in that order (prefix, suffix, then middles in sibling
// order), whether or not they end up in the graph.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/Graph.h"

namespace GRAPH {

// The longest text that starts every sibling's sequence (at most the
// shortest one), and the longest text that ends every one of them without
// overlapping the prefix in the shortest sibling.
void commonPrefixAndSuffix(const SeqGraph& graph, const std::vector<Vertex>& siblings, std::string& prefix,
                           std::string& suffix);

// One split of one set of siblings. Set up, built, applied once, destroyed.
class SplitSharedSequence final {
 public:
  // `graph` and `toSplits` (the siblings, in their parent's out-edge order)
  // are borrowed and must outlive the splitter. Computes the common prefix
  // and suffix. Fewer than two siblings is the runtime error
  // "number of toSplits < 2".
  SplitSharedSequence(SeqGraph& graph, const std::vector<Vertex>& toSplits);
  ~SplitSharedSequence();
  SplitSharedSequence(const SplitSharedSequence&) = delete;
  SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;

  const std::string& prefix() const { return prefix_; }
  const std::string& suffix() const { return suffix_; }

  // Builds the small replacement graph: prefix -> middles -> suffix, with
  // the siblings' incoming and outgoing weights (a sibling without a middle
  // gives the edge prefix -> suffix). Takes the ids.
  void buildSplitGraph();

  // Replaces the siblings in the main graph by the replacement graph, hung
  // below `top` and above `bottom` (either may be NULL_Vertex). The
  // siblings' handles die. Before buildSplitGraph: runtime error
  // "splitGraph is NULL".
  void applySplit(Vertex top, Vertex bottom);

 private:
  SeqGraph* graph_;
  std::string prefix_;
  std::string suffix_;
  Vertex prefixVertex_ = NULL_Vertex;
  Vertex suffixVertex_ = NULL_Vertex;
  const std::vector<Vertex>* toSplits_;
  std::unique_ptr<SeqGraph> splitGraph_;
  std::vector<Vertex> middleVertices_;
};

// Splits the siblings below `top` when they form a diamond: at least two,
// each with `top` as its only parent, all leading only to one bottom vertex
// that has no other parent, and sharing a prefix or a suffix of at least one
// base. A diamond with nothing shared still takes two ids. True when the
// graph changed.
bool mergeDiamonds(SeqGraph& graph, Vertex top);

// Splits the siblings below `top` when they are all dead ends with `top` as
// their only parent and share a prefix or a suffix of at least 10 bases.
// True when the graph changed.
bool mergeTails(SeqGraph& graph, Vertex top);

}  // namespace GRAPH

#endif
