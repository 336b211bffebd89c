#ifndef DRIVER_ALGO_ASSEMBLER_GRAPHTEXT_H
#define DRIVER_ALGO_ASSEMBLER_GRAPHTEXT_H

// Assembly graphs as DOT text, for debugging dumps.
//
// A sequence graph with two vertices joined by a reference edge of
// multiplicity 3, printed with prune factor 2 and the header:
//
//   digraph assemblyGraphs {
//   <TAB>SV_0_ACGT -> SV_1_GATC [label="3"];
//   <TAB>SV_0_ACGT -> SV_1_GATC [color=red];
//   <TAB>SV_0_ACGT [label="ACGT",shape=box]
//   <TAB>SV_1_GATC [label="GATC",shape=box]
//   }
//
// Edges come first in edge order, then vertices in vertex order. An edge
// whose multiplicity is above 0 and at most the prune factor is drawn dotted
// and grey; a reference edge gets a second, red line.

#include <iosfwd>
#include <string>

#include "algo/assembler/Graph.h"

namespace GRAPH {

// "SV_<id>_<sequence>" for a sequence-graph vertex, "MV_<id>_<k-mer>" for a
// k-mer vertex.
std::string vertexName(const SeqGraph& graph, Vertex v);
std::string vertexName(const KmerGraphBase& graph, Vertex v);

// Writes the graph; `header` adds the "digraph assemblyGraphs {" line and
// the closing brace. A sequence vertex is labelled with its sequence; a
// k-mer vertex with its k-mer's last base when it has an in-edge and with
// the whole k-mer otherwise; a non-zero mark follows the label.
std::ostream& printGraph(const SeqGraph& graph, std::ostream& os, int pruneFactor, bool header);
std::ostream& printGraph(const KmerGraphBase& graph, std::ostream& os, int pruneFactor, bool header);

// The assembler's dump of a graph. With `dumpGraphs` the text (with header,
// `pruneFactor`) replaces the file `fileName`; a file that cannot be opened
// loses the text silently, as dumps are a debugging aid. With bit 4 of
// `debugFlags` the file name, a newline and the same text then go to
// standard error.
void dumpGraph(const SeqGraph& graph, const std::string& fileName, bool dumpGraphs, int debugFlags,
               int pruneFactor);
void dumpGraph(const KmerGraphBase& graph, const std::string& fileName, bool dumpGraphs, int debugFlags,
               int pruneFactor);

// The simplification's dump: when `print` is set, the name, a newline and
// the graph text (prune factor 0, header) go to standard error. No file.
void debugPrintGraph(const SeqGraph& graph, const std::string& dumpName, bool print);

}  // namespace GRAPH

#endif
