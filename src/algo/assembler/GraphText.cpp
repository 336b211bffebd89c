/*
 * Turns both kinds of assembly graph into DOT text and sends it to a stream, a file or standard
 * error. The public functions are thin overloads over two templates, printAny for the text and
 * dumpAny for its destinations. What differs between the graph types is left to the overloads of
 * vertexName and vertexLabel, which the templates pick by graph type. Edge lines refer to vertices
 * by vertexName, so the vertex lines must use the same function for the two to match.
 */
#include "algo/assembler/GraphText.h"

#include <cstdio>
#include <iostream>
#include <ostream>
#include <sstream>

#include "base/OutputFiles.h"

namespace GRAPH {

namespace {

constexpr char kHeader[] = "digraph assemblyGraphs {\n";
constexpr char kLineStart[] = "\t";
constexpr char kArrow[] = " -> ";
constexpr char kAttributesStart[] = " [";
// Ends in a comma because the label attribute follows it on the same line.
constexpr char kDottedStyle[] = "style=dotted,color=grey,";
constexpr char kEdgeLabelStart[] = "label=\"";
constexpr char kEdgeLineEnd[] = "\"];\n";
constexpr char kRefEdgeLineEnd[] = " [color=red];\n";
constexpr char kVertexLabelStart[] = " [label=\"";
constexpr char kVertexLineEnd[] = "\",shape=box]\n";
constexpr char kFooter[] = "}\n";

std::string kmerText(const MultiSampleKmerVertex& v) {
  if (v.kmer == nullptr || v.kmer->bases == nullptr) return std::string();
  // The length is passed explicitly, so the bases need no terminating zero.
  return std::string(v.kmer->bases, v.kmer->length);
}

std::string vertexLabel(const SeqGraph& graph, Vertex v) { return graph[v].sequence; }

std::string vertexLabel(const KmerGraphBase& graph, Vertex v) {
  std::string kmer = kmerText(graph[v]);
  // Along a path ACG, CGT, GTA the labels read ACG, T, A, which together spell ACGTA. The empty
  // check matters because size() - 1 would wrap and substr would throw.
  if (graph.inDegree(v) > 0 && !kmer.empty()) return kmer.substr(kmer.size() - 1);
  return kmer;
}

template <class G>
std::ostream& printAny(const G& graph, std::ostream& os, int pruneFactor, bool header) {
  if (header) os << kHeader;
  for (const Edge& e : graph.edges()) {
    const auto& data = graph[e];
    const std::string from = vertexName(graph, e.source);
    const std::string to = vertexName(graph, e.target);
    // With a prune factor of 2, multiplicity 2 is dotted and 3 is solid. A factor of 0 dots
    // nothing.
    const bool dotted = data.multiplicity > 0 && data.multiplicity <= pruneFactor;
    os << kLineStart << from << kArrow << to << kAttributesStart << (dotted ? kDottedStyle : "") << kEdgeLabelStart
       << data.edgeLabel() << kEdgeLineEnd;
    if (data.isRef) os << kLineStart << from << kArrow << to << kRefEdgeLineEnd;
  }
  for (Vertex v : graph.vertices()) {
    os << kLineStart << vertexName(graph, v) << kVertexLabelStart << vertexLabel(graph, v);
    // The mark is a char and prints as a character, so label T with mark '+' reads T+.
    if (graph[v].mark != 0) os << graph[v].mark;
    os << kVertexLineEnd;
  }
  if (header) os << kFooter;
  return os;
}

template <class G>
void dumpAny(const G& graph, const std::string& fileName, bool dumpGraphs, int debugFlags, int pruneFactor) {
  if (dumpGraphs) {
    std::ostringstream text;
    printAny(graph, text, pruneFactor, true);
    // The whole text is built before the file is opened, then written in one call.
    const std::string bytes = text.str();
    if (FILE* out = OutputFiles::run().fopenToWrite(fileName, "w")) {
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
    }
  }
  // Tests the bit and not the value: 6 prints, 3 does not. It does not depend on dumpGraphs.
  if (debugFlags & 4) {
    std::cerr << fileName << "\n" << std::flush;
    printAny(graph, std::cerr, pruneFactor, true);
    std::cerr.flush();
  }
}

}  // namespace

std::string vertexName(const SeqGraph& graph, Vertex v) {
  const SeqStringVertex& data = graph[v];
  return "SV_" + std::to_string(data.id) + "_" + data.sequence;
}

std::string vertexName(const KmerGraphBase& graph, Vertex v) {
  const MultiSampleKmerVertex& data = graph[v];
  return "MV_" + std::to_string(data.id) + "_" + kmerText(data);
}

std::ostream& printGraph(const SeqGraph& graph, std::ostream& os, int pruneFactor, bool header) {
  return printAny(graph, os, pruneFactor, header);
}

std::ostream& printGraph(const KmerGraphBase& graph, std::ostream& os, int pruneFactor, bool header) {
  return printAny(graph, os, pruneFactor, header);
}

void dumpGraph(const SeqGraph& graph, const std::string& fileName, bool dumpGraphs, int debugFlags,
               int pruneFactor) {
  dumpAny(graph, fileName, dumpGraphs, debugFlags, pruneFactor);
}

void dumpGraph(const KmerGraphBase& graph, const std::string& fileName, bool dumpGraphs, int debugFlags,
               int pruneFactor) {
  dumpAny(graph, fileName, dumpGraphs, debugFlags, pruneFactor);
}

void debugPrintGraph(const SeqGraph& graph, const std::string& dumpName, bool print) {
  if (!print) return;
  std::cerr << dumpName << "\n" << std::flush;
  printAny(graph, std::cerr, 0, true);
  std::cerr.flush();
}

}  // namespace GRAPH
