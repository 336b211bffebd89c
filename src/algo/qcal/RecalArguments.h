#ifndef DRIVER_ALGO_QCAL_RECALARGUMENTS_H
#define DRIVER_ALGO_QCAL_RECALARGUMENTS_H

// The recalibration arguments: the settings a recalibration table was made
// with, carried from the counting run to the table file and back into the
// code that applies the table. Of these the counting uses the two context
// sizes, maximum_cycle_value and the low-quality tail threshold; application
// also uses prior and minQual; the rest is only carried along.

#include <cstdint>
#include <string>
#include <vector>

// Quality slots per event: reported qualities 0 .. 93. Insertion and deletion
// qualities are kept as the bytes of the BI/BD text (quality + 33).
constexpr int kQualSlots = 94;
constexpr int kIndelQualOffset = 33;

// Limits on the values that size tables. A table file or an option outside
// them is refused, so no file can make us allocate without bound. The
// largest maximum cycle value is the largest whose layout the partial table
// file can record: three event blocks of 1 + 94 + 94 (4^k + 1) + 94 (2m + 2)
// cells, k at its largest, counted in 32 bits (7613140). What a run can
// afford below it is for the memory budget to say (the read groups and
// threads count there).
constexpr int kMinContextSize = 1;
constexpr int kMaxContextSize = 6;
constexpr int kMaxCycleValueLimit =
    int((0xffffffffll / 3 - (1 + kQualSlots + kQualSlots * ((1ll << (2 * kMaxContextSize)) + 1))) / (2 * kQualSlots) -
        1);
static_assert(kMaxCycleValueLimit == 7613140, "the limit the comment gives");

struct RecalArguments {
  int32_t maxQual = 93;
  std::string binaryTagName;
  std::vector<std::string> covariates;
  std::string defaultPlatform;
  uint8_t deletionsDefaultQuality = 45;
  std::string forcePlatform;
  int32_t indelsContextSize = 3;
  uint8_t insertionsDefaultQuality = 45;
  uint8_t lowQualityTail = 2;
  int32_t maximumCycleValue = 500;
  int32_t mismatchesContextSize = 2;
  uint8_t mismatchesDefaultQuality = 255;
  bool noStandardCovs = false;
  int32_t quantizingLevels = 16;
  double prior = -1.0;  // unset
  bool runWithoutDbsnp = false;
  int32_t minQual = 6;
  int32_t quantizationSwitch = 0;
  uint8_t lowQualityTailThreshold = 2;

  bool operator==(const RecalArguments& o) const;
  bool operator!=(const RecalArguments& o) const { return !(*this == o); }
};

// Event types of the tables, in table order.
enum RecalEvent : int { kEventMismatch = 0, kEventInsertion = 1, kEventDeletion = 2, kEventCount = 3 };

#endif
