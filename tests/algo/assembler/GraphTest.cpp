/*
 * Checks the assembly graph and its text output on small hand-built graphs, comparing against
 * exact dot text or against the compact strings from `describe`. Most tests build through
 * `TestGraph`: `add` appends a vertex handle to `v`, and `edge` takes positions in `v`, so the
 * order of `add` calls fixes the numbers used afterwards. Vertex names carry ids drawn from a
 * counter that the graph is given by address. Expected strings also pin the order of edges and
 * vertices, so reordering the build steps changes the results.
 */
#include "algo/assembler/Graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sstream>
#include <stdexcept>
#include <string>

#include "GraphTestUtil.h"
#include "support/TestUtil.h"
#include "algo/assembler/GraphText.h"

using GRAPH::Edge;
using GRAPH::KmerGraphBase;
using GRAPH::MultiSampleEdge;
using GRAPH::MultiSampleKmerVertex;
using GRAPH::NULL_Vertex;
using GRAPH::SeqGraph;
using GRAPH::SeqStringVertex;
using GRAPH::Vertex;
using graphtest::describe;
using graphtest::TestGraph;

namespace {

// Renders into a string so that a test can compare the whole output at once; the dump test also
// uses it to produce its expected file content.
std::string dot(const SeqGraph& g, int pruneFactor, bool header) {
  std::ostringstream os;
  GRAPH::printGraph(g, os, pruneFactor, header);
  return os.str();
}

TEST(GraphTextTest, TwoVerticesWithReferenceEdge) {
  TestGraph t;
  t.add("ACGT");
  t.add("GATC");
  // A reference edge yields two lines, first the labelled one and then a red one. Multiplicity 3
  // is above the prune factor 2, so the label line has no dotted style.
  t.edge(0, 1, 3, true);
  EXPECT_EQ(dot(t.g(), 2, true),
            "digraph assemblyGraphs {\n"
            "\tSV_0_ACGT -> SV_1_GATC [label=\"3\"];\n"
            "\tSV_0_ACGT -> SV_1_GATC [color=red];\n"
            "\tSV_0_ACGT [label=\"ACGT\",shape=box]\n"
            "\tSV_1_GATC [label=\"GATC\",shape=box]\n"
            "}\n");
}

TEST(GraphTextTest, Cases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert.
    void (*build)(TestGraph&);
    int pruneFactor;
    bool header;
    const char* expected;
  };
  const Case cases[] = {
      {"empty with header", [](TestGraph&) {}, 2, true, "digraph assemblyGraphs {\n}\n"},
      {"empty without header", [](TestGraph&) {}, 2, false, ""},
      {"multiplicity 0 is never dotted",
       [](TestGraph& t) {
         t.add("A");
         t.add("C");
         // 0 is below the prune factor 2 and still prints plain, so the dotted range starts at 1.
         t.edge(0, 1, 0);
       },
       2, false, "\tSV_0_A -> SV_1_C [label=\"0\"];\n\tSV_0_A [label=\"A\",shape=box]\n\tSV_1_C [label=\"C\",shape=box]\n"},
      {"dotted up to the prune factor, plain above it",
       [](TestGraph& t) {
         t.add("A");
         t.add("C");
         t.add("G");
         // The boundary is inclusive: with factor 2, multiplicity 2 is dotted and 3 is not.
         t.edge(0, 1, 2);
         t.edge(0, 2, 3);
       },
       2, false,
       "\tSV_0_A -> SV_1_C [style=dotted,color=grey,label=\"2\"];\n"
       "\tSV_0_A -> SV_2_G [label=\"3\"];\n"
       "\tSV_0_A [label=\"A\",shape=box]\n\tSV_1_C [label=\"C\",shape=box]\n\tSV_2_G [label=\"G\",shape=box]\n"},
      {"prune factor 0 dots nothing",
       [](TestGraph& t) {
         t.add("A");
         t.add("C");
         t.edge(0, 1, 1);
       },
       0, false, "\tSV_0_A -> SV_1_C [label=\"1\"];\n\tSV_0_A [label=\"A\",shape=box]\n\tSV_1_C [label=\"C\",shape=box]\n"},
      {"dotted reference edge keeps its red line",
       [](TestGraph& t) {
         t.add("A");
         t.add("C");
         // Multiplicity 1 is within factor 5, so the label line turns dotted and grey, while the
         // separate red line is unaffected.
         t.edge(0, 1, 1, true);
       },
       5, false,
       "\tSV_0_A -> SV_1_C [style=dotted,color=grey,label=\"1\"];\n\tSV_0_A -> SV_1_C [color=red];\n"
       "\tSV_0_A [label=\"A\",shape=box]\n\tSV_1_C [label=\"C\",shape=box]\n"},
      {"empty sequence and marks",
       [](TestGraph& t) {
         // Must come before the first `add`, since the ids are drawn from the counter as vertices
         // are added: here 5, 6 and 7.
         t.counter = 5;
         t.add("");
         t.add("");
         t.add("GG");
         // The mark is appended to the label but not to the name, so an empty sequence marked '+'
         // prints as SV_6_ with label "+".
         t.g()[t.v[1]].mark = '+';
         t.g()[t.v[2]].mark = '+';
       },
       0, false,
       "\tSV_5_ [label=\"\",shape=box]\n\tSV_6_ [label=\"+\",shape=box]\n\tSV_7_GG [label=\"GG+\",shape=box]\n"},
      {"edges in insertion order, then vertices",
       [](TestGraph& t) {
         t.add("A");
         t.add("C");
         t.add("G");
         // Added first and therefore printed first, although its source vertex comes after that of
         // the next edge.
         t.edge(1, 2, 4);
         t.edge(0, 1, 5);
       },
       0, true,
       "digraph assemblyGraphs {\n\tSV_1_C -> SV_2_G [label=\"4\"];\n\tSV_0_A -> SV_1_C [label=\"5\"];\n"
       "\tSV_0_A [label=\"A\",shape=box]\n\tSV_1_C [label=\"C\",shape=box]\n\tSV_2_G [label=\"G\",shape=box]\n}\n"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    TestGraph t;
    c.build(t);
    EXPECT_EQ(dot(t.g(), c.pruneFactor, c.header), c.expected);
  }
}

TEST(GraphTextTest, KmerVerticesAndMultiSampleEdges) {
  int counter = 0;
  KmerGraphBase g(3, &counter);
  // The vertices hold pointers to these k-mers, so both must stay alive while the graph is in use.
  const GRAPH::Kmer acg{3, "ACG", 0};
  const GRAPH::Kmer cgt{3, "CGTXX", 0};  // only the first `length` bases count
  MultiSampleKmerVertex a;
  a.kmer = &acg;
  a.id = g.takeVertexId();
  MultiSampleKmerVertex b;
  b.kmer = &cgt;
  b.id = g.takeVertexId();
  b.mark = '+';
  const Vertex va = g.addVertex(a);
  const Vertex vb = g.addVertex(b);
  MultiSampleEdge e(false, 7, 2);
  // Replaces the counts set by the constructor with two samples, smallest first as a min-heap
  // requires. The label is the total over the front of the heap, hence "7/3".
  e.singleSampleMultiplicities = {3, 7};
  g.addEdge(va, vb, e);

  EXPECT_EQ(GRAPH::vertexName(g, va), "MV_0_ACG");
  std::ostringstream os;
  GRAPH::printGraph(g, os, 7, false);
  EXPECT_EQ(os.str(),
            "\tMV_0_ACG -> MV_1_CGT [style=dotted,color=grey,label=\"7/3\"];\n"
            "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
            "\tMV_1_CGT [label=\"T+\",shape=box]\n");

  // Merging adds to the total only; a new edge starts its heap with its count.
  g.addEdge(va, vb, 2, true);
  // The total becomes 7 + 2 = 9 while the heap front stays 3. The edge also takes on the reference
  // flag of the merged call.
  const GRAPH::Edge joined = g.findEdge(va, vb);
  EXPECT_EQ(g[joined].edgeLabel(), "9/3");
  EXPECT_TRUE(g[joined].isRef);
  // The opposite direction is a separate edge, so nothing merges: its total and its single heap
  // entry are both 5.
  const GRAPH::Edge back = g.addEdge(vb, va, 5, false);
  EXPECT_EQ(g[back].edgeLabel(), "5/5");
  EXPECT_EQ(g[back].singleSampleCapacity, 1u);
}

TEST(GraphTextTest, DumpGraphWritesFileAndStandardError) {
  testutil::TempDir dir;
  TestGraph t;
  t.add("AC");
  t.add("GT");
  t.edge(0, 1, 1);
  // Header and prune factor must match those passed to `dumpGraph` below. With factor 1 the single
  // edge is dotted.
  const std::string text = dot(t.g(), 1, true);
  const std::string path = dir.file("g.dot");

  // Each `GetCapturedStderr` ends its capture, so every group of calls needs a new `CaptureStderr`
  // first.
  testing::internal::CaptureStderr();
  GRAPH::dumpGraph(t.g(), path, true, 0, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testutil::readFile(path), text);

  // Bit 4 of the debug flags copies name and text to standard error; the
  // file is replaced, not appended to.
  testing::internal::CaptureStderr();
  GRAPH::dumpGraph(t.g(), path, true, 4 | 1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), path + "\n" + text);
  EXPECT_EQ(testutil::readFile(path), text);

  // Without the dump switch no file is made; an unopenable file is ignored.
  testing::internal::CaptureStderr();
  // Flag 4 still copies to standard error with the dump switch off. The next call has flags 0, so
  // the expected text comes from this one alone.
  GRAPH::dumpGraph(t.g(), dir.file("none.dot"), false, 4, 1);
  GRAPH::dumpGraph(t.g(), dir.file("missing/dir.dot"), true, 0, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), dir.file("none.dot") + "\n" + text);
  EXPECT_THROW(testutil::readFile(dir.file("none.dot")), std::exception);

  testing::internal::CaptureStderr();
  // With false nothing is printed. With true the name is followed by the graph at prune factor 0,
  // so the edge appears plain here, unlike in `text`.
  GRAPH::debugPrintGraph(t.g(), "name.dot", false);
  GRAPH::debugPrintGraph(t.g(), "name.dot", true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "name.dot\n" + dot(t.g(), 0, true));
}

TEST(GraphTest, ReferenceEnds) {
  {
    TestGraph t;
    EXPECT_EQ(t.g().getReferenceSourceVertex(), NULL_Vertex);
    EXPECT_EQ(t.g().getReferenceSinkVertex(), NULL_Vertex);
    // A lone vertex counts as both reference ends even though it has no reference edge.
    const Vertex only = t.add("ACGT");
    EXPECT_TRUE(t.g().isReferenceSource(only));
    EXPECT_TRUE(t.g().isReferenceSink(only));
    EXPECT_EQ(t.g().getReferenceSourceVertex(), only);
    EXPECT_EQ(t.g().getReferenceSinkVertex(), only);
  }
  {
    TestGraph t;
    t.add("A");
    t.add("C");
    // Once a non-reference edge joins the vertices, neither end is found, although A has no
    // in-edge and C has no out-edge.
    t.edge(0, 1, 5);
    EXPECT_EQ(t.g().getReferenceSourceVertex(), NULL_Vertex);
    EXPECT_EQ(t.g().getReferenceSinkVertex(), NULL_Vertex);
  }
  {
    // A branch hangs off the reference path a -> b -> c.
    TestGraph t;
    t.add("X");
    t.add("A");
    t.add("B");
    t.add("C");
    // X has no in-edge either, but its edge is not a reference edge, so the source found is A at
    // position 1.
    t.edge(0, 2, 1);
    t.edge(1, 2, 1, true);
    t.edge(2, 3, 1, true);
    EXPECT_EQ(t.g().getReferenceSourceVertex(), t.v[1]);
    EXPECT_EQ(t.g().getReferenceSinkVertex(), t.v[3]);
    // A cached end is trusted while it is in the graph, and dropped after.
    t.g().setRefSource(t.v[0]);
    EXPECT_EQ(t.g().getReferenceSourceVertex(), t.v[0]);
    t.g().removeVertex(t.v[0]);
    // The result is null even though A -> B -> C is still in the graph: losing the cached source
    // does not start a new search.
    EXPECT_EQ(t.g().getReferenceSourceVertex(), NULL_Vertex);
  }
}

TEST(GraphTest, AddEdgeMergesIntoExistingEdge) {
  TestGraph t;
  t.add("A");
  t.add("C");
  t.edge(0, 1, 2);
  t.edge(0, 1, 3, true);
  EXPECT_EQ(t.g().numEdges(), 1u);
  EXPECT_EQ(describe(t.g()), "0=A 1=C | 0>1:5r");  // turning it into a reference edge sets no onRefEdge
  // Passing false does not clear the flag: the count grows from 5 to 6 and the `r` remains.
  t.edge(0, 1, 1, false);
  EXPECT_EQ(describe(t.g()), "0=A 1=C | 0>1:6r");
  t.add("G");
  // A newly created reference edge marks both its ends, shown as `*`. A stays unmarked because its
  // edge became a reference edge by merging.
  t.edge(1, 2, 0, true);
  EXPECT_EQ(describe(t.g()), "0=A 1=C* 2=G* | 0>1:6r 1>2:0r");
}

TEST(GraphTest, RemoveVertexKeepsOrders) {
  TestGraph t;
  for (const char* s : {"A", "C", "G", "T", "N"}) t.add(s);
  t.edge(0, 2, 1);
  t.edge(1, 2, 2);
  t.edge(2, 3, 3);
  t.edge(3, 4, 4);
  t.edge(0, 3, 5);
  t.edge(1, 3, 6);
  EXPECT_FALSE(t.g().removeVertex(NULL_Vertex));
  EXPECT_EQ(t.g().numVertices(), 5u);
  EXPECT_TRUE(t.g().removeVertex(t.v[2]));
  // Removing G takes 0>2, 1>2 and 2>3 with it. The other three edges keep their insertion order,
  // and the vertices keep their original numbers.
  EXPECT_EQ(describe(t.g()), "0=A 1=C 3=T 4=N | 3>4:4 0>3:5 1>3:6");
  // The in-edge array of T kept its order.
  ASSERT_EQ(t.g().inDegree(t.v[3]), 2u);
  EXPECT_EQ(t.g().inEdge(t.v[3], 0).source, t.v[0]);
  EXPECT_EQ(t.g().inEdge(t.v[3], 1).source, t.v[1]);
  const Edge e = t.g().findEdge(t.v[0], t.v[3]);
  ASSERT_TRUE(e.valid());
  t.g().removeEdge(e);
  EXPECT_FALSE(t.g().findEdge(t.v[0], t.v[3]).valid());
  EXPECT_EQ(describe(t.g()), "0=A 1=C 3=T 4=N | 3>4:4 1>3:6");
}

TEST(GraphTest, RemoveVertexWithSelfLoopRemovesTheLoopOnce) {
  TestGraph t;
  t.add("A");
  t.add("C");
  t.add("G");
  t.edge(0, 1, 1);
  // The loop is in both the in-edges and the out-edges of C, which gives degree 2 each way.
  // Removing the vertex meets it from both sides but must delete it once.
  t.edge(1, 1, 2);
  t.edge(1, 2, 3);
  EXPECT_EQ(t.g().inDegree(t.v[1]), 2u);
  EXPECT_EQ(t.g().outDegree(t.v[1]), 2u);
  EXPECT_TRUE(t.g().removeVertex(t.v[1]));
  EXPECT_EQ(describe(t.g()), "0=A 2=G |");
  EXPECT_EQ(t.g().outDegree(t.v[0]), 0u);
  EXPECT_EQ(t.g().inDegree(t.v[2]), 0u);
}

TEST(GraphTest, CycleSearch) {
  TestGraph t;
  t.add("A");
  t.add("C");
  t.add("G");
  t.edge(0, 1, 1);
  t.edge(0, 2, 1);
  // G can now be reached directly and through C. Two paths to one vertex are not a cycle, so a
  // search may not report every vertex it meets twice.
  t.edge(1, 2, 1);
  EXPECT_FALSE(t.g().hasCycle());
  t.edge(2, 2, 1);
  EXPECT_TRUE(t.g().hasCycle());
  // Takes the loop away so that the edge back to A is the sole cause of the next cycle.
  t.g().removeEdge(t.g().findEdge(t.v[2], t.v[2]));
  t.edge(2, 0, 1);
  EXPECT_TRUE(t.g().hasCycle());
}

TEST(GraphTest, ScratchSlots) {
  TestGraph t;
  const Vertex a = t.add("A");
  const Vertex b = t.add("C");
  t.edge(0, 1, 1);
  const Edge e = t.g().findEdge(a, b);
  EXPECT_EQ(t.g().vertexColor(a), 0);
  EXPECT_EQ(t.g().edgeColor(e), 0);
  EXPECT_EQ(t.g().vertexIndex(b), 0u);
  t.g().setVertexColor(a, 4);
  t.g().setEdgeColor(e, 4);
  // The value does not fit in 32 bits, so the slot has to keep the full 64-bit index.
  t.g().setVertexIndex(b, 1234567890123ull);
  EXPECT_EQ(t.g().vertexColor(a), 4);
  EXPECT_EQ(t.g().edgeColor(e), 4);
  EXPECT_EQ(t.g().vertexIndex(b), 1234567890123ull);
  // Side-array slots stay distinct and below the count, also past a removal.
  t.g().removeVertex(a);
  const Vertex c = t.add("G");
  // Two vertices are alive but the count is 3, since the removal did not lower it. Size side
  // arrays by `vertexSlots()`, not by the number of vertices.
  EXPECT_EQ(t.g().vertexSlots(), 3u);
  EXPECT_LT(t.g().vertexSlot(b), 3u);
  EXPECT_LT(t.g().vertexSlot(c), 3u);
  EXPECT_NE(t.g().vertexSlot(b), t.g().vertexSlot(c));
  EXPECT_FALSE(t.g().containsVertex(a));
  EXPECT_TRUE(t.g().containsVertex(c));
}

TEST(GraphTest, SampleCountsGrowPastTheInlineOnes) {
  GRAPH::SampleCounts heap;
  for (std::uint64_t v : {9, 4, 7, 1, 8}) {
    heap.push_back(v);
    // `std::greater` turns the standard max-heap into a min-heap, so `front()` is the smallest
    // count. The same comparator must be used when popping.
    std::push_heap(heap.begin(), heap.end(), std::greater<std::uint64_t>());
  }
  EXPECT_EQ(heap.size(), 5u);
  EXPECT_EQ(heap.front(), 1u);
  GRAPH::SampleCounts copy = heap;
  const GRAPH::SampleCounts moved = std::move(heap);
  EXPECT_EQ(copy, moved);
  // `pop_heap` moves the smallest value, 1, to the back and `pop_back` drops it, leaving 4 in
  // front. `moved` must not change with it.
  std::pop_heap(copy.begin(), copy.end(), std::greater<std::uint64_t>());
  copy.pop_back();
  EXPECT_EQ(copy.front(), 4u);
  EXPECT_NE(copy, moved);
  // Braces give one element of value 3, whereas `assign(3, 6)` below means three elements of value
  // 6.
  copy = GRAPH::SampleCounts{3};
  EXPECT_EQ(copy, GRAPH::SampleCounts{3});
  copy.assign(3, 6);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(copy, (GRAPH::SampleCounts{6, 6, 6}));
}

TEST(GraphTest, ConstructionErrors) {
  int counter = 0;
  try {
    SeqGraph g(0, &counter);
    FAIL() << "kmerSize 0 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "kmerSize must >= 1");
  }
  EXPECT_NO_THROW(SeqGraph(1, &counter));

  try {
    MultiSampleEdge e(false, 1, 0);
    FAIL() << "capacity 0 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "singleSampleCapacity <= 0");
  }
  // Capacity 0 throws, but -1 is accepted and reads back as the largest unsigned 64-bit value. The
  // heap starts with the edge's own count, 4.
  const MultiSampleEdge unbounded(true, 4, -1);
  EXPECT_EQ(unbounded.singleSampleCapacity, ~0ull);
  EXPECT_EQ(unbounded.currentSingleSampleMultiplicity, 4);
  EXPECT_EQ(unbounded.singleSampleMultiplicities, GRAPH::SampleCounts{4});
  EXPECT_EQ(unbounded.edgeLabel(), "4/4");
}

TEST(GraphTest, AssemblyResult) {
  const GRAPH::AssemblyResult empty(0, nullptr);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.graph, nullptr);

  int counter = 0;
  // The result takes over the graph through the `unique_ptr`. `counter` is declared earlier, so it
  // outlives the graph that was given its address.
  const GRAPH::AssemblyResult usable(2, std::unique_ptr<SeqGraph>(new SeqGraph(10, &counter)));
  ASSERT_NE(usable.graph, nullptr);
  EXPECT_EQ(usable.graph->kmerSize(), 10);

  try {
    // Status 0 is accepted without a graph, but status 2 is not. The constructor throws a
    // `std::string`, which a handler for `std::exception` would not catch.
    GRAPH::AssemblyResult bad(2, nullptr);
    FAIL() << "status 2 without graph accepted";
  } catch (const std::string& text) {
    EXPECT_EQ(text, "graph is NULL, status is 2");
  }
}

}  // namespace
