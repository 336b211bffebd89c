#ifndef DRIVER_ALGO_ANNOTATOR_ANNOTATIONTABLES_H
#define DRIVER_ALGO_ANNOTATOR_ANNOTATIONTABLES_H

// The definition tables of the general annotators, as data: one row per
// field an annotator class can write, with the VCF header attributes the
// output declares for it. The rows are part of the output format; each
// annotator's unit registers its builder with its table here.

#include "algo/annotator/Annotator.h"

extern const AnnotationFieldDef kAlleleCountFields[];  // AlleleCountAnnotator
extern const AnnotationFieldDef kCoverageFields[];  // CoverageAnnotator
extern const AnnotationFieldDef kGQStatFields[];  // GQStatAnnotator
extern const AnnotationFieldDef kInbreedingFields[];  // InbreedingAnnotator
extern const AnnotationFieldDef kMQZeroFields[];  // MQZeroAnnotator
extern const AnnotationFieldDef kRankSumFields[];  // RankSumAnnotator
extern const AnnotationFieldDef kStrandBiasFields[];  // StrandBiasAnnotator
extern const AnnotationFieldDef kTandemRepeatFields[];  // TandemRepeatAnnotator
extern const AnnotationFieldDef kMedianMetricsFields[];  // MedianMetricsAnnotator
extern const AnnotationFieldDef kPhaserFields[];  // PhaserAnnotator
extern const AnnotationFieldDef kEntropyFields[];  // EntropyAnnotator

// Every table above, in registration order; ends with null.
extern const AnnotationFieldDef* const kGeneralAnnotationTables[];

#endif
