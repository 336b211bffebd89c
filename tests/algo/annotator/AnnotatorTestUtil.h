#ifndef DRIVER_TESTS_ALGO_ANNOTATOR_ANNOTATORTESTUTIL_H
#define DRIVER_TESTS_ALGO_ANNOTATOR_ANNOTATORTESTUTIL_H

// Small fixtures for annotator tests: reads built from a CIGAR text, and a
// site (alleles, samples, likelihoods, reads) from which an AnnotationContext
// is made the way the variant-calling engine makes it.

#include <cctype>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/calling/VariantCallAlgo.h"
#include "algo/genotype/AlleleCount.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestUtil.h"

namespace annotest {

struct ReadSpec {
  Locus start = 100;
  std::string cigar = "10M";
  std::string bases;  // default: 'A' for every read base
  int quality = 30;   // every base
  std::vector<uint8_t> quals;  // when not empty, the qualities instead
  uint16_t flag = 0;
  uint8_t mapq = 60;
  int sample = 0;     // read-group sample id
  Locus mateStart = 0xFFFFFFFFu;
  int32_t isize = 0;
};

// Reads over storage of their own; pointers stay valid while the object lives.
class TestReads {
 public:
  TestReads() {
    for (int i = 0; i < 4; ++i) {
      groups_[i].sampleId = i;
      groups_[i].index = i;
    }
  }
  TestReads(const TestReads&) = delete;
  TestReads& operator=(const TestReads&) = delete;

  Read* add(const ReadSpec& spec) {
    std::unique_ptr<Item> t(new Item);
    t->name = "r" + std::to_string(items_.size());
    Locus end = spec.start;
    int32_t length = 0;
    size_t i = 0;
    const std::string& c = spec.cigar;
    while (i < c.size()) {
      uint32_t n = 0;
      while (isdigit(static_cast<unsigned char>(c[i]))) n = n * 10 + static_cast<uint32_t>(c[i++] - '0');
      const int op = static_cast<int>(strchr(kBamCigarOps, c[i++]) - kBamCigarOps);
      t->cigar.push_back(bam_cigar_gen(n, op));
      if (bam_cigar_type(op) & 1) length += static_cast<int32_t>(n);
      if (bam_cigar_type(op) & 2) end += n;
    }
    t->seq = spec.bases.empty() ? std::string(static_cast<size_t>(length), 'A') : spec.bases;
    t->qual = spec.quals.empty() ? std::vector<uint8_t>(t->seq.size(), static_cast<uint8_t>(spec.quality))
                                 : spec.quals;
    Read& r = t->read;
    r.name = t->name.c_str();
    r.seq = t->seq.c_str();
    r.qual = t->qual.data();
    r.len = static_cast<int32_t>(t->seq.size());
    r.flag = spec.flag;
    r.mapq = spec.mapq;
    r.tid = 0;
    r.mateTid = spec.mateStart != 0xFFFFFFFFu ? 0 : -1;
    r.start = spec.start;
    r.end = end == spec.start ? spec.start + 1 : end;
    r.mateStart = spec.mateStart;
    r.isize = spec.isize;
    r.cigar = t->cigar.data();
    r.ncigar = static_cast<int32_t>(t->cigar.size());
    r.readGroup = &groups_[spec.sample];
    items_.push_back(std::move(t));
    return &items_.back()->read;
  }
  // Every read in insertion order.
  std::list<Read*> list() const {
    std::list<Read*> out;
    for (const auto& t : items_) out.push_back(&t->read);
    return out;
  }
  // The whole read as a clip.
  static ReadClip clipOf(Read* r) {
    ReadClip c{};
    c.read = r;
    c.soff = 0;
    c.eoff = r->len;
    c.sloc = r->start;
    c.eloc = r->end;
    c.mate = nullptr;
    return c;
  }

 private:
  struct Item {
    std::string name, seq;
    std::vector<uint8_t> qual;
    std::vector<uint32_t> cigar;
    Read read;
  };
  std::vector<std::unique_ptr<Item>> items_;
  ReadGroupInfo groups_[4];
};

// One site and what the engine would put into its context. Alleles are
// texts ("" for a dropped ALT); the samples are S1, S2, ... with read-group
// sample ids 0, 1, ...
struct Site {
  Site(const std::string& refText, const std::vector<std::string>& altTexts, size_t samples = 1)
      : refText_(refText), altTexts_(altTexts) {
    for (const std::string& a : altTexts_) alts.push_back(a.empty() ? kEmptyAllele : makeAllele(a.c_str()));
    genotypes.resize(samples);
    for (size_t s = 0; s < samples; ++s) {
      names.push_back("S" + std::to_string(s + 1));
      sampleIndex.push_back(static_cast<int>(s));
      readColumn.push_back(static_cast<int>(s));
    }
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // A context over this site (fields as the engine fills them).
  void fill(AnnotationContext& c) {
    c.pos = pos;
    c.ref = makeAllele(refText_.c_str());
    c.alts = &alts;
    c.qual = qual;
    c.genotypes = &genotypes;
    c.variantMask = getVariantTypeMask(c.ref, alts);
    c.contig = "chr1";
    c.readList = readList.empty() ? nullptr : &readList;
    c.readClips = haveClips ? &clips : nullptr;
    c.readLikelihoods = likelihoods.empty() ? nullptr : likelihoods.data();
    c.clipHaplotypes = haplotypes.empty() ? nullptr : haplotypes.data();
    c.alleleCounts = &alleleCounts;
    c.refBegin = refBegin;
    c.refEnd = refBegin + static_cast<uint32_t>(reference.size());
    c.refBases = reference.c_str();
    c.sampleNames = &names;
    c.sampleIndex = &sampleIndex;
    c.readColumn = &readColumn;
  }
  // setSiteFields and setSampleFields of a fresh context into record.
  void writeStandard(AnnotationContext& c, VCFRecord& record) {
    fill(c);
    c.setSiteFields(record);
    c.setSampleFields(record);
  }

  uint32_t pos = 100;
  double qual = 50;
  std::vector<Allele> alts;
  std::vector<GenotypeLikelihoods> genotypes;
  std::vector<std::string> names;
  std::vector<int> sampleIndex, readColumn;
  std::list<Read*> readList;
  bool haveClips = false;
  std::vector<ReadClip> clips;
  std::vector<double> likelihoods;  // one row per clip
  std::vector<int> haplotypes;      // per clip, when not empty
  AlleleCountResult alleleCounts;
  uint32_t refBegin = 0;
  std::string reference;

 private:
  std::string refText_;
  std::vector<std::string> altTexts_;
};

// The record's line without the newline, written for the site's samples.
// Runs an annotator of class A, asked for every ID of its table, on a
// context; record holds what the caller wrote before the annotators.
template <class A>
VCFRecord annotateAll(const AnnotationFieldDef* table, const AnnotationContext& context,
                      VCFRecord record = VCFRecord()) {
  A a(table, false);
  for (const AnnotationFieldDef* f = table; f->id; ++f) {
    if (f->kind == kInfoField)
      a.addInfoId(f->id);
    else
      a.addFormatId(f->id);
  }
  a.annotate(record, context);
  return record;
}

inline std::string line(const VCFRecord& record, const std::vector<std::string>& samples) {
  std::string out;
  record.appendText(out, samples);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Columns 8 onwards (INFO, FORMAT, samples) of the line.
inline std::string infoAndSamples(const VCFRecord& record, const std::vector<std::string>& samples) {
  std::string l = line(record, samples);
  size_t from = 0;
  for (int i = 0; i < 7; ++i) from = l.find('\t', from) + 1;
  return l.substr(from);
}

// A clip of a new read with its likelihood row (REF first).
inline void addClip(Site& site, TestReads& reads, const ReadSpec& spec, const std::vector<double>& row) {
  site.haveClips = true;
  site.clips.push_back(TestReads::clipOf(reads.add(spec)));
  site.likelihoods.insert(site.likelihoods.end(), row.begin(), row.end());
}

// The general annotators of some IDs, made as the variant-calling base makes
// them: one per builder, each asked for its IDs, header lines added (which
// exchanges raw and finished IDs for the gVCF flag).
class Annotators {
 public:
  Annotators(const std::vector<std::string>& ids, bool gvcf) {
    std::vector<const AnnotatorBuilder*> builders;
    for (const std::string& id : ids) {
      bool info = true;
      const AnnotatorBuilder* b = findAnnotatorBuilder(infoAnnotatorRegistry(), id, nullptr);
      if (!b) {
        info = false;
        b = findAnnotatorBuilder(formatAnnotatorRegistry(), id, nullptr);
      }
      if (!b) throw std::invalid_argument("no builder for " + id);
      size_t i = 0;
      while (i < builders.size() && builders[i] != b) ++i;
      if (i == builders.size()) {
        builders.push_back(b);
        list.push_back(b->create(gvcf));
      }
      info ? list[i]->addInfoId(id) : list[i]->addFormatId(id);
    }
    for (auto& a : list) a->addHeaderLines(header);
  }
  // The standard fields of the site, then every annotator, into record.
  void run(Site& site, VCFRecord& record) {
    AnnotationContext context;
    site.writeStandard(context, record);
    for (auto& a : list) a->annotate(record, context);
  }
  // run() on a fresh record; its INFO column.
  std::string info(Site& site) {
    VCFRecord record;
    run(site, record);
    std::string l = line(record, {});
    return l.substr(l.rfind('\t') + 1);
  }

  VCFHeader header;
  std::vector<std::unique_ptr<Annotator>> list;
};

// Runs annotator_oracle.py MODE over the case lines; its report (empty when
// every case agrees) and exit status.
inline testutil::CommandResult runOracle(const std::string& mode, const std::string& cases) {
  testutil::TempDir dir;
  std::string path = dir.file(mode + ".txt");
  testutil::writeFile(path, cases);
  return testutil::run(
      {"python3", std::string(DRIVER_SOURCE_DIR) + "/tests/algo/annotator/annotator_oracle.py", mode, path});
}

}  // namespace annotest

#endif
