#ifndef DRIVER_ALGO_SV_SVREALIGN_H
#define DRIVER_ALGO_SV_SVREALIGN_H

// Realignment of the detector's leftover candidates with an external read
// mapper: the candidates go out as FASTQ reads, the mapper's SAM comes back,
// each alignment moves the candidate its read name points at, and the moved
// candidates become imprecise records.
//
// Read names are CODE_MIDDLE_INDEX, INDEX being the candidate's place in its
// list:
//
//   IS_chr2_0        inversion with one sequence, on chr2
//   ID_L_0, ID_R_0   inversion with two sequences (left, right)
//   DS_chr1_3        deletion or duplication with one sequence
//   DD_L_1, DD_R_1   deletion or duplication with two sequences
//   RS_chr1_7        the clipped bases of breakpoint 7 of chr1's list
//
// A name splits at its first and last '_', so contig names may hold '_'.
// The quality line repeats the sequence: the mapper needs one, and any base
// letter is a valid quality character.
//
// Everything here runs on the detector's thread.

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/Breakpoint.h"
#include "algo/sv/CoverageFiles.h"
#include "algo/sv/RealignCandidate.h"

class FAHandle;

namespace sv {

struct SvDetection;

constexpr int kNoHit = 2147483647;

// Where the mapper placed the clipped bases of one breakpoint.
struct RealignHit {
  std::string contig;
  int position = kNoHit;  // 1-based leftmost aligned base; kNoHit: none
  int end = kNoHit;       // 1-based last aligned base
  int mapq = 0;
  bool reverse = false;
  int support = 0;
  double meanMapq = 0;
};

// Contig -> the live breakpoints sent to the mapper, and their hits (same
// order, same length once written).
using RealignLists = std::map<std::string, std::vector<PointMtStruct*>>;
using RealignHits = std::map<std::string, std::vector<RealignHit>>;

// The read-name codes the loader knows: RS 0, DS 1, IS 2, DD 3, ID 4, FS 5,
// FD 6 (FS and FD are read and ignored); -1 for any other text.
int RealignCode(const std::string& prefix);

// One FASTQ record ("@name\nseq\n+\nseq\n") appended to out.
void AppendFastq(std::string& out, const std::string& name, const std::string& sequence);

// CODE_CONTIG_i with the first sequence of candidate i.
void WriteSingleCandidates(const std::vector<RealignCandidate>& list, std::string& out, const char* code);
// CODE_L_i with the first sequence, then CODE_R_i with the second.
void WritePairedCandidates(const std::vector<RealignCandidate>& list, std::string& out, const char* code);

struct ReadLimits {
  int minMutLen = 40;
  int minReadSupport = 8;
  int initMinMutLen = 70;
  int initMinReadSupport = 5;
};

// Sizes the contig's hits to its records (no hit each) and writes RS reads
// of the live records with a mean mapping quality of at least 5 whose
// clipped text is long enough for their support.
void WriteBreakpointCandidates(const std::vector<PointMtStruct*>& records, const std::string& contig,
                               const SvDetection& run, std::vector<RealignHit>& hits, std::string& out,
                               const ReadLimits& limits);

// Contig -> [reverse, forward] {coverage values, implied position} of the
// left reads of one inversion pair.
struct CoveredHit {
  std::vector<float> coverage;
  int position = kNoHit;
};
using CoveredHits = std::map<std::string, std::array<CoveredHit, 2>>;

// Pairs a right read's hit with the left hit of its contig and slot when the
// two together show a lower coverage ratio than `best`; the candidate then
// takes both ends.
void UpdateCandidateFromHit(RealignCandidate& c, const CoveredHits& slots, float& best,
                            const std::vector<float>& coverage, int position, int slot, const std::string& contig);

// The records of the moved candidates; each adds one to run.svCounter.
void PrintInversionHits(SvDetection& run, const std::vector<RealignCandidate>& list, const char* svtype);
void PrintDelDupHits(SvDetection& run, const std::vector<RealignCandidate>& list);

// Records of the breakpoints whose clipped bases mapped; each one with a hit
// is retired and its junction added to run.junctions. A forward hit on the
// breakpoint's own contig gives a deletion or duplication, a reverse one an
// inversion; a hit on another contig gives a breakend pair when `fusion` is
// set (reference bases from `reference` when not null) and nothing
// otherwise.
void ResolveBreakpointHits(SvDetection& run, const RealignLists& lists, const RealignHits& hits, bool fusion,
                           FAHandle* reference);

struct RealignLoadStats {
  uint64_t lines = 0;      // alignment lines read
  uint64_t unknown = 0;    // names whose contig or index has no candidate
  uint64_t ambiguous = 0;  // alignments below the least mapping quality
};

// The least mapping quality of an alignment that moves a candidate: below
// it the mapper only picked one of several equal places (a repeat). 255
// ("not given") is taken.
constexpr int kLeastHitMappingQuality = 5;

// Applies the SAM at `path` to the candidates of `run` and to `hits`;
// alignments below kLeastHitMappingQuality are counted and skipped. 0
// after the whole file; -1 (after a message on standard error) at a line
// with fewer than 11 fields or a read name without two '_'. A path that
// cannot be opened reads as empty, but for the system's limits on files,
// which throw FileRefused (FileRefusal.h). `strict`: RS hits are taken on
// either strand and any contig.
int LoadRealignedHits(const std::string& path, SvDetection& run, const RealignLists& lists, RealignHits& hits,
                      bool strict, RealignLoadStats& stats);

// The realignment stage: lists the live breakpoints that no junction taken
// so far explains, writes BASE.fq, runs the mapper (words + reference) into
// BASE.sam, reads it and writes the records. A mapper failure is reported on
// one line and the stage ends without hits. BASE.fq, BASE.sam and BASE.err
// are removed however it ends. Throws when BASE.fq cannot be written.
struct RealignStage {
  std::string name;                  // component of the messages
  std::vector<std::string> command;  // the words of sv_map_cmd
  std::string reference;             // FASTA path, appended to the command
  std::string base;                  // file base of the mapper files
  ReadLimits limits;
  bool fusion = false;
  bool debug = false;  // mapper's standard error to the terminal
  FAHandle* fasta = nullptr;
};
void RealignLeftovers(SvDetection& run, const RealignStage& stage);

}  // namespace sv

#endif
