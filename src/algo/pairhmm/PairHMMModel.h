#ifndef DRIVER_ALGO_PAIRHMM_PAIRHMMMODEL_H
#define DRIVER_ALGO_PAIRHMM_PAIRHMMMODEL_H

// Read models of the pair-HMM: how a read clip's base, insertion and deletion
// qualities become the engine's per-position values, how the clip's row of
// likelihoods is adjusted afterwards, and the tunable parameters.
//
//   IndelModel        ("Genotyper"): gap penalties from homopolymer runs
//                     when a read has no insertion/deletion qualities.
//   HaploModel        (haplotype callers): capped and thresholded qualities,
//                     a PCR-error model lowering indel qualities in tandem
//                     repeats, a floor under each row and a test marking
//                     reads no haplotype explains.
//   TumorNormalModel  two HaploModels: one for the normal sample's reads,
//                     one for all others.
//
// Every quality is reduced to 7 bits before the engine sees it.
//
// Thread-safety: setParams runs once before the model is shared; prepareRead
// and capLikelihoods only read the model and run concurrently.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/pairhmm/PairHMM.h"

class PairHMM::Model {
 public:
  virtual ~Model();

  // Applies every known key present in params (others are ignored). A
  // rejected value is reported on standard error, keeps the field and makes
  // the result false; the remaining keys are still applied.
  virtual bool setParams(const std::map<std::string, double>& params) = 0;

  // Bytes of engine scratch the model needs for reads up to maxReadLen.
  virtual int32_t scratchSize(int32_t maxReadLen) const { return maxReadLen; }

  // Calls engine.setQualities for every position of the clip, in order; dump
  // writes the read's trace line.
  virtual void prepareRead(const PairHMMRead& read, PairHMM::Engine& engine, bool dump) const = 0;

  // Adjusts the clip's row of nHaps log10 likelihoods in place; refIndex is
  // the reference haplotype's column or -1.
  virtual void capLikelihoods(const PairHMMRead& read, double* row, int32_t nHaps, int32_t refIndex) const = 0;
};

class IndelModel final : public PairHMM::Model {
 public:
  IndelModel(uint8_t gop, uint8_t gcp);
  bool setParams(const std::map<std::string, double>& params) override;
  void prepareRead(const PairHMMRead& read, PairHMM::Engine& engine, bool dump) const override;
  void capLikelihoods(const PairHMMRead&, double*, int32_t, int32_t) const override {}

  const std::vector<uint8_t>& gapOpenTable() const { return gapOpenTable_; }

 private:
  std::vector<uint8_t> gapOpenTable_;  // indel quality by homopolymer run length
  uint8_t gop_;
  uint8_t gcp_;
};

class HaploModel final : public PairHMM::Model {
 public:
  explicit HaploModel(int32_t pcrIndex);
  bool setParams(const std::map<std::string, double>& params) override;
  void prepareRead(const PairHMMRead& read, PairHMM::Engine& engine, bool dump) const override;
  void capLikelihoods(const PairHMMRead& read, double* row, int32_t nHaps, int32_t refIndex) const override;

  // The tandem repeat that starts right after position i of the bases
  // (i < length - 1): its unit length (1 to 8 bases) and its count, the
  // copies of the unit after i plus the copies ending at i.
  struct Repeat {
    int32_t unit;
    int32_t count;
  };
  static Repeat repeatAt(const char* bases, int32_t length, int32_t i);
  static int32_t repeatLength(const char* bases, int32_t length, int32_t i) {
    return repeatAt(bases, length, i).count;
  }

  // Gap-continuation quality of a position inside a repeat of unit length
  // `unit` while the PCR-error model is on (see prepareRead).
  static uint8_t unitGapContinuation(int32_t unit, uint8_t constantGcp);

  const std::vector<uint8_t>& pcrTable() const { return pcrTable_; }
  // The PCR cap on the indel qualities of a position in a repeat of `count`
  // copies (table not empty): the table's entry up to 20 copies, beyond it
  // the table's curve carried on (see buildPcrTable).
  uint8_t pcrCap(int32_t count) const;
  double pcrErrorRate() const { return pcrErrorRate_; }
  uint8_t mapQualCap() const { return mapQualCap_; }

 private:
  void buildPcrTable();

  int32_t pcrIndex_;
  double pcrErrorRate_;
  std::vector<uint8_t> pcrTable_;  // cap on indel qualities by repeat length
  std::vector<uint8_t> pcrLongRepeats_;  // the same caps for 21 copies and more
  uint8_t insQualCap_ = 255;
  uint8_t delQualCap_ = 255;
  uint8_t constantGCP_ = 10;
  uint8_t mapQualCap_ = 0;  // 0: the read's own mapping quality
  uint8_t baseQualThresh_ = 18;
  double log10MismapRate_ = -4.5;
  double maxErrorRatePerBase_ = 0.02;
  double maxErrorsForRead_ = 2.0;
  double log10QualPerBase_ = -4.0;
  int32_t filterPoorlyModeledRead_ = 1;
};

class TumorNormalModel final : public PairHMM::Model {
 public:
  TumorNormalModel(int32_t pcrIndex, int32_t normalSampleIndex);
  bool setParams(const std::map<std::string, double>& params) override;
  void prepareRead(const PairHMMRead& read, PairHMM::Engine& engine, bool dump) const override;
  void capLikelihoods(const PairHMMRead& read, double* row, int32_t nHaps, int32_t refIndex) const override;

  const HaploModel& tumor() const { return tumor_; }
  const HaploModel& normal() const { return normal_; }

 private:
  const HaploModel& modelFor(const PairHMMRead& read) const {
    return read.sampleIndex == normalSampleIndex_ ? normal_ : tumor_;
  }

  int32_t normalSampleIndex_;
  HaploModel tumor_;
  HaploModel normal_;
};

#endif
