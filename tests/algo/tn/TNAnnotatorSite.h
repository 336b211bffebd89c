#ifndef DRIVER_TESTS_ALGO_SOMATIC_TNANNOTATORSITE_H
#define DRIVER_TESTS_ALGO_SOMATIC_TNANNOTATORSITE_H

// The site fixture of the tumour-normal annotator tests (TNhaplotyper's and
// Ondrisk's annotators read the same AnnotationContextTNnovo).

#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotatorTestUtil.h"
#include "algo/tn/TNAnnotators.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace tnannotest {

// A site at 100 with REF and one called alternate, and 100-base reads of
// two samples (input 0 "N" the normal, input 1 "T" the tumour; columns T,
// N) aligned without gaps from a chosen start.
struct Site {
  Site() {
    groups[0].sampleId = 0;
    groups[1].sampleId = 1;
    context.pos = 100;
    context.ref = Allele{"C", 1};
    context.alts = &alts;
    context.readClips = &clips;
    context.sampleNames = &names;
    context.sampleIndex = &index;
    context.readColumn = &column;
    context.normalSampleIndex = 0;
    context.tumorSampleIndex = 1;
    context.longestRefAllele = &context.ref;
    context.clipstatus = &status;
    context.out = &out;
  }
  // n reads of sample with the row, flag, mapping quality, start and status.
  void add(int sample, std::vector<double> row, uint16_t flag = 0x1 | 0x40, uint8_t mapq = 60, int n = 1,
           uint32_t start = 90, int st = kClipAnnotate | 0x7) {
    for (int i = 0; i < n; ++i) {
      auto read = std::make_unique<Read>();
      read->name = "r";
      read->flag = flag;
      read->mapq = mapq;
      read->readGroup = &groups[sample];
      read->len = 100;
      read->start = start;
      read->end = start + 100;
      read->cigar = &cigar;
      read->ncigar = 1;
      read->qual = quals.data();
      clips.push_back(ReadClip{read.get(), 0, 100, start, start + 100, nullptr, 0, 0, start, start + 100});
      reads.push_back(std::move(read));
      status.push_back(st);
      matrix.insert(matrix.end(), row.begin(), row.end());
    }
    context.readLikelihoods = matrix.data();
  }
  template <class A>
  VCFRecord run(const AnnotationFieldDef* table) {
    VCFRecord r;
    r.ref = context.ref;
    r.alts.push_back(alts[0]);
    return annotest::annotateAll<A>(table, context, r);
  }
  std::vector<Allele> alts{Allele{"A", 1}};
  ReadGroupInfo groups[2];
  const uint32_t cigar = 100u << 4;  // 100M
  std::vector<uint8_t> quals = std::vector<uint8_t>(100, 30);
  std::vector<std::unique_ptr<Read>> reads;
  std::vector<ReadClip> clips;
  std::vector<int> status;
  std::vector<double> matrix;
  std::vector<std::string> names{"T", "N"};
  std::vector<int> index{1, 0};
  std::vector<int> column{1, 0};
  tn::SiteAnnotations out;
  AnnotationContextTNnovo context;
};

inline std::string format(const VCFRecord& r, const std::string& sample, const std::string& key) {
  auto s = r.format.find(sample);
  if (s == r.format.end()) return "-";
  auto k = s->second.find(key);
  return k == s->second.end() ? "-" : joinedValues(k->second);
}

inline std::string info(const VCFRecord& r, const std::string& key) {
  auto k = r.info.find(key);
  return k == r.info.end() ? "-" : joinedValues(k->second);
}

}  // namespace tnannotest

#endif  // DRIVER_TESTS_ALGO_SOMATIC_TNANNOTATORSITE_H
