// "_SVCall": a hidden algorithm built only into the test driver that runs
// the structural-variant detector end to end. It collects the evidence
// files with a "TNsv" during the traversal and, at finish, hands them to
// DetectStructuralVariants, which writes the sorted SV VCF to the output.
//
//   driver_test -r ref.fa -i tumor.bam -i normal.bam --algo _SVCall
//     --tumor_sample TUMOR [--normal_sample NORMAL] [--syn_mode 1] sv.vcf.gz
//
// Options: syn_mode, pairend_mode, sv_type, detector_min_read_support,
// sv_map_cmd, sv_debug, output_sv_pileup, pair_distance_signed (the
// insertion score's other distance term, for comparisons), and those of
// "TNsv". The evidence
// files and the mapper file base are temporary and removed at finish.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/sv/SvDetector.h"
#include "algo/sv/SvMapper.h"
#include "algo/sv/TNsv.h"
#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"

namespace {

// Wraps a TNsv so that one algorithm covers both the gathering of evidence and the detection that
// reads it. The constructor turns the options into the parameters of the inner TNsv, and the
// traversal calls (init, createEngine, merge, destroyEngine) are passed on to it. Once the
// traversal is over, finish completes the evidence, runs the detector on it and deletes it. The
// two evidence paths are known only after init, and both finish and the destructor clean up
// through them.
const OptionDef kOptions[] = {
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumour sample name"},
    {"syn_mode", 1, 0, "Non-zero: syn mode"},
    {"pairend_mode", 1, 0, "Read-pair mode"},
    {"sv_type", 1, 0, "SV types (DEL,INV,DUP,FUS,ALL; -TYPE removes)"},
    {"detector_min_read_support", 1, 0, "Read-support threshold of the detector"},
    {"sv_map_cmd", 1, 0, "Command to re-align low mapping qual reads"},
    {"sv_debug", 0, 0, "Detector diagnostics on standard error"},
    {"output_sv_pileup", 0, 0, "Read the sv_normal_pileup and sv_tumor_pileup coverage files"},
    {"pair_distance_signed", 0, 0, "Insertion scores: the signed form of the distance term"},
    {"max_locus_gap", 1, 0, nullptr},
    {"min_read_support", 1, 0, nullptr},
    {"max_seq_padding", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr},
    {"init_min_read_support", 1, 0, nullptr},
    {"min_maq_sv", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Parses a whole option value as a 32-bit integer. A non-zero return from parseInt means failure,
// and v is read only after success; the exception names the algorithm, the option and the rejected
// text.
int32_t integer(const std::string& algo, const char* option, const char* value) {
  int32_t v;
  if (parseInt(value, &v) != 0)
    throw std::invalid_argument(formatError("%s: Invalid %s value %s", algo.c_str(), option, value));
  return v;
}

class SvCallTest final : public Algo {
 public:
  // In help mode the constructor returns before tnsv_ is made, so the methods that forward to it
  // must not be called on such an object.
  SvCallTest(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    OptionTable table(kOptions);
    if (helpMode()) {
      printUsage("Usage for %s:\n  driver_test -r reference.fasta -i tumor.bam -i normal.bam \\\n"
                 "         --algo %s --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] sv.vcf.gz\n\n",
                 table);
      return;
    }
    TNsv::OncoSVAlgoParam param;
    std::string normal, tumour;
    int index, c;
    while ((c = table.parse(argc, argv, &index)) != -1) {
      // The table gives no option a short letter, so a recognised option yields 0 and anything
      // else is rejected here.
      if (c != 0) throw std::invalid_argument(name() + ": unknown option");
      std::string opt = table.name(index);
      // Flags such as sv_debug carry no value and may leave optarg null, from which a std::string
      // cannot be assigned.
      const char* v = optarg ? optarg : "";
      // Two branches set a second variable through the comma operator, which keeps both
      // assignments under the same condition: sv_map_cmd records that a command was given, even an
      // empty one, and min_maq_sv sets min_map_qual_given beside the value. An option given twice
      // keeps its last value.
      if (opt == "normal_sample") normal = v;
      else if (opt == "tumor_sample") tumour = v;
      else if (opt == "syn_mode") param.syn_mode = integer(name(), "syn_mode", v);
      else if (opt == "pairend_mode") param.pairend_mode = integer(name(), "pairend_mode", v);
      else if (opt == "sv_type") param.sv_type = v;
      else if (opt == "detector_min_read_support")
        param.detector_min_read_support = integer(name(), "detector_min_read_support", v);
      else if (opt == "sv_map_cmd") mapCommand_ = v, hasMapCommand_ = true;
      else if (opt == "sv_debug") debug_ = true;
      else if (opt == "output_sv_pileup") pileup_ = true;
      else if (opt == "pair_distance_signed") param.pair_distance_signed = true;
      else if (opt == "max_locus_gap") param.max_locus_gap = integer(name(), "max_locus_gap", v);
      else if (opt == "min_read_support") param.min_read_support = integer(name(), "min_read_support", v);
      else if (opt == "max_seq_padding") param.max_seq_padding = integer(name(), "max_seq_padding", v);
      else if (opt == "min_mut_len") param.min_mut_len = integer(name(), "min_mut_len", v);
      else if (opt == "init_min_read_support")
        param.init_min_read_support = integer(name(), "init_min_read_support", v);
      else if (opt == "min_maq_sv") param.min_maq_sv = integer(name(), "min_maq_sv", v), param.min_map_qual_given = true;
      else if (opt == "read_flag_mask") param.read_flag_mask = v;
    }
    // After the loop optind is at the first word that is not an option, so exactly one word must
    // remain: with argc 8, optind has to be 7.
    if (argc - optind != 1) throw std::invalid_argument(name() + ": expects one output file");
    // Done while the options are read, so a command that cannot be split is met before the
    // traversal and not after it; the command itself is used only in finish.
    if (hasMapCommand_) sv::SplitCommandWords(mapCommand_, name());
    output_ = argv[optind];
    normal_ = normal;
    tumour_ = tumour;
    // The evidence files are made at init: the run's temporary directory
    // does not exist yet.
    tnsv_.reset(new TNsv(ctx, name(), param, normal, tumour, output_, "", ""));
    // The traversal has to run in the modes the inner TNsv needs, since its engines do the work.
    addModes(tnsv_->modeMask());
  }

  // Covers a run that ends before finish has removed the files. After a completed finish this is a
  // second pass over names already gone, which does no harm.
  ~SvCallTest() override { removeEvidence(); }

  void init() override {
    Algo::init();
    tnsv_->init();
    // Read only after the inner init, which makes the files; until then both paths are empty and
    // removeEvidence skips them.
    dataPath_ = tnsv_->dataPath();
    matePath_ = tnsv_->matePath();
  }

  // The result came from an engine that tnsv_ created, so only tnsv_ can interpret it.
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override {
    tnsv_->merge(shard, std::move(result));
  }

  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override {
    return tnsv_->createEngine(ctx, index);
  }

  // An engine goes back to the object that made it, under the index it was created with.
  void destroyEngine(std::unique_ptr<Algo::Engine> engine, int index) override {
    tnsv_->destroyEngine(std::move(engine), index);
  }

  void finish() override {
    // The evidence must be complete before the detector below opens it.
    tnsv_->finish();
    std::string mapBase = makeMapBase();
    std::vector<std::string> prefixes;
    // Normal comes before tumour, the same order as the sample names passed to the detector.
    // Without output_sv_pileup the list stays empty.
    if (pileup_) prefixes = {"sv_normal_pileup", "sv_tumor_pileup"};
    std::vector<Contig> contigs;
    // Needed only because getContigs fills both containers; the detector takes just the contigs.
    std::map<std::string, int32_t> positions;
    ctx_->reference->getContigs(&contigs, &positions);
    // A null command tells the detector that sv_map_cmd was not given, which differs from an empty
    // string. If this call throws, the removal below is skipped and left to the destructor.
    DetectStructuralVariants(name(), ctx_->pool, dataPath_, matePath_, output_, tnsv_->param(), {normal_, tumour_},
                             hasMapCommand_ ? mapCommand_.c_str() : nullptr, ctx_->reference->path(), mapBase,
                             prefixes, contigs, debug_, ctx_->reference, ctx_->reads, tnsv_->tumourSampleId(),
                             tnsv_->param(), ctx_->tempDir);
    removeEvidence();
  }

 private:
  // The mapper file base: an existing empty file that the detector removes.
  std::string makeMapBase() {
    // A run with a temporary directory gets its file there; otherwise the file is made beside the
    // output.
    if (!ctx_->tempDir.empty()) return Algo::tempfile(ctx_->tempDir, output_ + "_map_tmp", 8);
    std::string pattern = output_ + "_map_tmp_XXXXXX";
    // mkstemp replaces the six X characters in place, hence the writable buffer, and creates the
    // file, so that no other process can be given the same name.
    int fd = mkstemp(&pattern[0]);
    if (fd < 0)
      throw std::runtime_error(formatError("%s: Failed to open file %s: %s", name().c_str(), pattern.c_str(),
                                           std::strerror(errno)));
    // Only the name is needed from here on; the empty file stays behind to hold it.
    close(fd);
    return pattern;
  }

  void removeEvidence() {
    for (const std::string& p : {dataPath_, matePath_}) {
      if (p.empty()) continue;
      // For a path p this tries p, p.tbi and p.idx. Results of unlink are ignored, so an index
      // that was never written is no error.
      for (const char* suffix : {"", ".tbi", ".idx"}) unlink((p + suffix).c_str());
    }
  }

  // Null in help mode; otherwise it lives as long as this object, since finish still asks it for
  // the parameters and the tumour sample id.
  std::unique_ptr<TNsv> tnsv_;
  std::string output_, normal_, tumour_, dataPath_, matePath_, mapCommand_;
  bool hasMapCommand_ = false, debug_ = false, pileup_ = false;
};

TemplateAlgoBuilder<SvCallTest> registerSvCallTest("_SVCall", "_test");

}  // namespace
