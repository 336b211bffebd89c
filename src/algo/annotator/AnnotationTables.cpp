/*
 * Lists, as constant data, the VCF fields the general annotators can write and the header
 * attributes of each. A builder's constructor walks one table up to the row with a null id and
 * enters each ID in the INFO or FORMAT registry by the row's kind. Later the annotator's
 * addHeaderLines walks the same rows to replace or remove header definitions. The rows hold only
 * constants and literals, so they are ready before any static builder's constructor runs,
 * whichever unit that builder is in.
 */
#include "algo/annotator/AnnotationTables.h"

// AN is one total for the site, while the A rows hold one value per written ALT. Samples called
// 0/1 and 1/1 at a site with one ALT make AN 4 and AC 3. With three ALTs of which one is dropped,
// an A list has two values, because ALT leaves the dropped one out.
const AnnotationFieldDef kAlleleCountFields[] = {
    {kInfoField, "AN", "1", "Integer",
     "\"Total number of alleles in called genotypes\""},
    {kInfoField, "AC", "A", "Integer",
     "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {kInfoField, "AF", "A", "Float",
     "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {kInfoField, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same "
     "order as listed\""},
    {kInfoField, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the "
     "same order as listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// DP is the INFO field here. The per-sample DP from setSampleFields is a FORMAT field, so removing
// or adding this row's header line leaves that one alone. MIN_DP is the table's only FORMAT row.
// AS_RAW_MQ is a single String, so its data for all alleles counts as one value, unlike the Float
// per ALT of AS_MQ.
const AnnotationFieldDef kCoverageFields[] = {
    {kInfoField, "DP", "1", "Integer",
     "\"Combined depth across samples\""},
    {kInfoField, "UDP", "1", "Integer",
     "\"Unfiltered depth across samples\""},
    {kInfoField, "MQ", "1", "Float",
     "\"RMS mapping quality\""},
    {kInfoField, "RAW_MQ", "1", "Float",
     "\"Raw data for RMS mapping quality\""},
    {kInfoField, "QD", "1", "Float",
     "\"Variant Confidence/Quality by Depth\""},
    {kInfoField, "AS_MQ", "A", "Float",
     "\"Allele-specific RMS mapping quality\""},
    {kInfoField, "AS_RAW_MQ", "1", "String",
     "\"Allele-specific raw data for RMS mapping quality\""},
    {kInfoField, "AS_QD", "A", "Float",
     "\"Allele-specific variant Confidence/Quality by Depth\""},
    {kFormatField, "MIN_DP", "1", "Integer",
     "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The context's gqMean and gqStddev exist only after setSampleFields. With one called sample of GQ
// 50 the mean is 50 and the deviation NaN; with none called both are NaN.
const AnnotationFieldDef kGQStatFields[] = {
    {kInfoField, "CCC", "1", "Integer",
     "\"Number of called chromosomes\""},
    {kInfoField, "NCC", "1", "Integer",
     "\"Number of no-called samples\""},
    {kInfoField, "GQ_MEAN", "1", "Float",
     "\"Mean of all GQ values\""},
    {kInfoField, "GQ_STDDEV", "1", "Float",
     "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The AS_ row gives one coefficient per ALT, the plain row one for the site. ExcessHet is
// phred-scaled, so a p-value of 0.001 reads as 30 and larger means stronger evidence.
const AnnotationFieldDef kInbreedingFields[] = {
    {kInfoField, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {kInfoField, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample "
     "when compared against the Hardy-Weinberg expectation\""},
    {kInfoField, "ExcessHet", "1", "Float",
     "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Even a single-row table needs the closing row: the walks stop at a null id and know no row
// count.
const AnnotationFieldDef kMQZeroFields[] = {
    {kInfoField, "MQ0", "1", "Integer",
     "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The rows come in three shapes: one Float for the site, one Float per ALT (AS_), and one String
// holding raw data (AS_RAW_). Raw and final forms are separate IDs, so asking for one does not
// enable the other. ReadPosEndDist and NBQ are means, not Z-scores.
const AnnotationFieldDef kRankSumFields[] = {
    {kInfoField, "BaseQRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {kInfoField, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {kInfoField, "MQRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {kInfoField, "ReadPosRankSum", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {kInfoField, "ReadPosEndDist", "1", "Float",
     "\"Mean distance from either end of read\""},
    {kInfoField, "NBQ", "1", "Float",
     "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {kInfoField, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {kInfoField, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {kInfoField, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {kInfoField, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {kInfoField, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {kInfoField, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// SB has a fixed length of four, the cells of a 2x2 table. SAC has two counts per allele, REF
// included, so its length varies and is declared as a dot: three alleles give six numbers. FS is
// phred-scaled, so a p-value of 0.01 reads as 20.
const AnnotationFieldDef kStrandBiasFields[] = {
    {kInfoField, "FS", "1", "Float",
     "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {kInfoField, "SOR", "1", "Float",
     "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {kInfoField, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {kInfoField, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {kInfoField, "AS_SB_TABLE", "1", "String",
     "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {kFormatField, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand "
     "bias\""},
    {kFormatField, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including "
     "reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// RPA counts REF too, so two ALTs give three values. STR is a Flag with number 0: its presence is
// the whole message and it carries no value.
const AnnotationFieldDef kTandemRepeatFields[] = {
    {kInfoField, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {kInfoField, "RU", "1", "String",
     "\"Tandem repeat unit (bases)\""},
    {kInfoField, "STR", "0", "Flag",
     "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// MFRL is declared with R and so includes REF, while the others are per ALT: with two ALTs it has
// three values and they have two.
const AnnotationFieldDef kMedianMetricsFields[] = {
    {kFormatField, "MBQ", "A", "Integer",
     "\"median base quality\""},
    {kFormatField, "MPOS", "A", "Integer",
     "\"median distance from end of read\""},
    {kFormatField, "MFRL", "R", "Integer",
     "\"median fragment length\""},
    {kFormatField, "MMQ", "A", "Integer",
     "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// PGT is a String, so a phased genotype such as 0|1 is one text value. Equal PID texts in two
// different samples do not link those samples.
const AnnotationFieldDef kPhaserFields[] = {
    {kFormatField, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
     "relation to one another\""},
    {kFormatField, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
     "samples) connects records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// IDs are compared byte by byte, case included, so a request for "entropy" would not match this
// row.
const AnnotationFieldDef kEntropyFields[] = {
    {kInfoField, "Entropy", "1", "Float",
     "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Each entry points to a table's first row, and the closing null ends the outer walk as a null id
// ends the inner one. Listing a table here registers nothing; that takes a builder constructed
// with it.
const AnnotationFieldDef* const kGeneralAnnotationTables[] = {
    kAlleleCountFields,
    kCoverageFields,
    kGQStatFields,
    kInbreedingFields,
    kMQZeroFields,
    kRankSumFields,
    kStrandBiasFields,
    kTandemRepeatFields,
    kMedianMetricsFields,
    kPhaserFields,
    kEntropyFields,
    nullptr,
};
