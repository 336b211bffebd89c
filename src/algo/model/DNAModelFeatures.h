#ifndef DRIVER_ALGO_MODEL_DNAMODELFEATURES_H
#define DRIVER_ALGO_MODEL_DNAMODELFEATURES_H

// The feature rows of "DNAModelApply": one row of doubles per record, 71
// values for an SNP and 74 for an INDEL, from the record's own INFO and
// FORMAT values, its neighbours (the records before and after it within
// 1000 bases) and the records around it (windows of 20 to 1000 bases).
//
//   DNAStepRows rows;
//   rows.build(events, header, sample, snpSet, indelSet, b, e);
//   // rows.snp / rows.snpRecords: one row per SNP record starting in [b, e)
//
// events are the records of [b - 1000, e + 1000) in file order; only those
// starting in [b, e) get a row, the others are context.
//
// Window sums are kept as the models were trained: signed 32-bit integers
// with wrap-around (computed in unsigned arithmetic).
//
// A value that should be a number but is not (or does not fit) counts as
// absent and is counted in badValues; "." and empty values are simply
// absent.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/model/DNAModelApply.h"
#include "algo/model/VcfLineRecord.h"

// The first value of an INFO key as a double; -999 when the key is absent or
// has no value, or (counted in *bad) when the value is not a number.
double getInfoDouble(const VCFRecordRef& ref, const std::string& key, uint64_t* bad = nullptr);
// The values of a FORMAT key of a sample joined with ','; the default when
// the sample or the key is absent or holds no value.
std::string getFormatField(const VCFRecordRef& ref, const std::string& sample, const std::string& key,
                           const std::string& missing);

// Four class probabilities per row (rows of them in buffer) to the class
// of each row, the lowest class among equal largest values, and its class-0
// (reject) probability; both appended.
void splitPredictions(const std::vector<double>& buffer, size_t rows, std::vector<int>& classes,
                      std::vector<double>& probabilities);

// Truncation toward zero to a signed 32-bit integer; NaN and values outside
// its range give INT32_MIN.
int32_t truncInt32(double x);

struct DNAFeatureRecord {
  bool indel = false;
  uint32_t pos = 0;
  double qual = 0, mqRankSum = 0, fs = 0, mq = 0, sor = 0, qd = 0, nbq = 0, readPosEndDist = 0, entropy = 0;
  int32_t dp = 0, udp = 0, gq = 0, fdp = 0;
  int32_t ad[3] = {0, 0, 0};
  int32_t pl[6] = {0, 0, 0, 0, 0, 0};
  bool db = false;
  std::string ac, mleafClass, ref, alt, ru;
  double derived[21] = {};  // columns 20 to 39, then 46
  double neighbour[6] = {};  // columns 40 to 45
  double windowCount[4] = {};  // columns 47 to 50
  double windowMean[18] = {};  // columns 51 to 68
};

class DNAStepRows {
 public:
  // collect() then makeRows().
  void build(const std::vector<const VCFCache::Event*>& events, const VCFHeader& header, const std::string& sample,
             const DNAModelApply::EncoderSet& snpSet, const DNAModelApply::EncoderSet& indelSet, uint32_t b,
             uint32_t e);
  // The records with their own, neighbour and window values.
  void collect(const std::vector<const VCFCache::Event*>& events, const VCFHeader& header, const std::string& sample,
               uint32_t b, uint32_t e);
  // The rows of the records starting in [b, e).
  void makeRows(const DNAModelApply::EncoderSet& snpSet, const DNAModelApply::EncoderSet& indelSet, uint32_t b,
                uint32_t e);

  std::vector<DNAFeatureRecord> records;  // in file order, context included
  std::vector<size_t> eventOf;            // per record, its index in events
  std::vector<double> snp, indel;         // rows, row after row
  std::vector<uint32_t> snpPositions, indelPositions;
  std::vector<size_t> snpEvents, indelEvents;  // per row, its index in events
  uint64_t badValues = 0;
  size_t firstBadEvent = SIZE_MAX;  // the first event in [b, e) with one

 private:
  VCFRecord work_;
};

#endif
