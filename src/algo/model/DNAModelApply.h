#ifndef DRIVER_ALGO_MODEL_DNAMODELAPPLY_H
#define DRIVER_ALGO_MODEL_DNAMODELAPPLY_H

// "DNAModelApply": filters the calls of the germline caller with two
// four-class gradient-boosted tree models (one for SNPs, one for INDELs),
// stored as two LightGBM text models in a model file's JSON document:
//
//   driver -r ref.fa --algo DNAModelApply -m model.file -v calls.vcf.gz out.vcf.gz
//
// Every record of the traversed regions is written once, in genome order,
// with INFO ML_PROB (the reject probability); records of class 0 get FILTER
// MLrejected, classes 1 and 2 set a diploid 0/1 genotype to 0/1 or 1/1.
//
// The feature rows (DNAModelFeatures.h) are built per traversal step from
// the records that start in it and 1000 bases of context on either side.
//
// The category tables: the tree models take numbers only, so the text
// features of a record (INFO AC, the alleles, the repeat unit and two
// combined texts) and the INFO flag DB enter a feature row as codes. The
// tables are fixed: the models were trained on exactly these codes.
//
//   DNAModelApply::EncoderSet snp;
//   buildSnpEncoders(snp);
//   snp.alt.encode("A,C");   // 1
//   snp.alt.encode("A,C,G"); // 16: not in the table, one past the last code

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"

class GbtBooster;
class VCFCache;
class VCFHeader;
class VCFWriter;

class DNAModelApply : public Algo {
 public:
  static void addOptions(OptionTable* table);
  // A key's code is the position of its first occurrence in the key list;
  // any other key gets the number of distinct keys. Text keys compare
  // exactly, case included.
  template <typename Key>
  class Encoder {
   public:
    Encoder() = default;
    explicit Encoder(std::vector<Key> keys) : keys_(std::move(keys)) {
      for (size_t i = 0; i < keys_.size(); ++i) codes_.emplace(keys_[i], static_cast<int32_t>(i));
    }
    virtual ~Encoder() = default;

    int32_t encode(const Key& key) const {
      auto it = codes_.find(key);
      return it == codes_.end() ? static_cast<int32_t>(codes_.size()) : it->second;
    }
    const std::vector<Key>& keys() const { return keys_; }

   private:
    std::vector<Key> keys_;
    std::map<Key, int32_t> codes_;
  };

  // The encoders of one model type; the SNP set uses refAlt and acMleaf, the
  // INDEL set ru (the others stay empty).
  struct EncoderSet {
    Encoder<std::string> ac;
    Encoder<bool> db;
    Encoder<std::string> ref;
    Encoder<std::string> alt;
    Encoder<std::string> refAlt;
    Encoder<std::string> acMleaf;
    Encoder<std::string> ru;
  };

  class Engine;
  class Result;

  // What one traversal step scored: the rows of each type (row after row)
  // with the 0-based start of each row's record.
  struct StepRows {
    const char* contig;
    uint32_t begin, end;
    const std::vector<double>* snp;
    const std::vector<uint32_t>* snpPositions;
    const std::vector<double>* indel;
    const std::vector<uint32_t>* indelPositions;
  };
  using RowHook = void (*)(const StepRows&);
  // Test hook: called by every engine, on its own thread, after the rows of
  // a step are built. Set it before the run starts.
  static void setRowHook(RowHook hook);

  static constexpr int kSnpColumns = 71;
  static constexpr int kIndelColumns = 74;

  DNAModelApply(AlgoContext* ctx, int argc, char** argv);
  ~DNAModelApply() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  // Reads the model document: returns its model ID, keeps the two model
  // texts.
  std::string readModel();

 private:
  friend class Engine;

  void parseArguments(int argc, char** argv);
  void checkInput();
  void loadBoosters();

  std::string vcfPath_;
  std::string outputPath_;
  std::string modelPath_;
  std::unique_ptr<VCFCache> cache_;
  std::unique_ptr<VCFWriter> writer_;
  std::vector<std::unique_ptr<VCFHeader>> headers_;
  std::unique_ptr<VCFHeader> outputHeader_;
  std::string commandLine_;
  EncoderSet snpEncoders_;
  EncoderSet indelEncoders_;
  std::string snpModel_;
  std::string indelModel_;
  // Loaded once; engines predict with them concurrently (read-only).
  std::unique_ptr<GbtBooster> snpBooster_;
  std::unique_ptr<GbtBooster> indelBooster_;
  std::string sample_;

  // Totals over all engines, reported by finish().
  std::mutex noteMutex_;
  uint64_t badValues_ = 0;
  std::string firstBadRecord_;
  std::pair<int, uint32_t> firstBadAt_{-1, 0};  // shard number, position
  std::atomic<uint64_t> genotypesKept_{0};
};

void buildSnpEncoders(DNAModelApply::EncoderSet& set);
void buildIndelEncoders(DNAModelApply::EncoderSet& set);

#endif
