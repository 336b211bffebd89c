// Column-by-column agreement with the peer's metric programs on the
// shipped data, through scripts/metrics/compare_metrics.py.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "support/TestUtil.h"

namespace {

using testutil::TempDir;

const std::string kData = DRIVER_TEST_DATA;
const std::string kScripts = std::string(DRIVER_SOURCE_DIR) + "/scripts/metrics";

std::string metricsPeerSh(const std::string& cmd) {
  testutil::CommandResult r = testutil::runShell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
  return r.out;
}

// The peer's launcher, with the Java settings of short runs: one garbage
// collector thread and the quick compiler only. The peer's results do not
// depend on them; its start-up and compilation take most of a run here.
const std::string kPicard = "JAVA_OPTIONS='-XX:+UseSerialGC -XX:TieredStopAtLevel=1' " + kScripts + "/picard.sh ";

// A sequence dictionary of the reference and interval lists of BED files
// against it, as the peer's own dictionary and BED converter make them,
// without starting it three more times.
std::string dictionary(const std::string& ref, const std::string& dict) {
  return "samtools dict " + ref + " | sed '1s/.*/@HD\\tVN:1.6\\tSO:coordinate/' > " + dict;
}
std::string intervalList(const std::string& dict, const std::string& bed, const std::string& out) {
  return "{ cat " + dict + " && awk 'BEGIN{OFS=\"\\t\"} {print $1, $2 + 1, $3, \"+\", \".\"}' " + bed + "; } > " + out;
}

// Runs the harness; fails the test with its report on any difference.
void compare(const std::string& ours, const std::string& peer, const std::string& args) {
  testutil::CommandResult r =
      testutil::runShell("python3 " + kScripts + "/compare_metrics.py " + ours + " " + peer + " " + args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(MetricsPeer, QualityAndBaseMetrics) {
  TempDir dir;
  const std::string bam = kData + "/sample.bam", d = dir.path() + "/";
  metricsPeerSh(testutil::driverExe() + " -t 8 -r " + kData + "/ref.fa -i " + bam + " --algo QualityYield " + d +
     "qy.txt --algo MeanQualityByCycle " + d + "mq.txt --algo QualDistribution " + d +
     "qd.txt --algo BaseDistributionByCycle " + d + "bd.txt 2>/dev/null");
  // One run of the peer's collector for all four programs (its defaults
  // keep QC-failed reads, of which the data has none).
  metricsPeerSh(kPicard + "CollectMultipleMetrics I=" + bam + " O=" + d +
     "p PROGRAM=null PROGRAM=CollectQualityYieldMetrics PROGRAM=MeanQualityByCycle "
     "PROGRAM=QualityScoreDistribution PROGRAM=CollectBaseDistributionByCycle");
  compare(d + "qy.txt", d + "p.quality_yield_metrics",
          "--exact TOTAL_READS,PF_READS,READ_LENGTH,TOTAL_BASES,PF_BASES,Q20_BASES,PF_Q20_BASES,Q30_BASES,"
          "PF_Q30_BASES,Q20_EQUIVALENT_YIELD,PF_Q20_EQUIVALENT_YIELD");
  // Second-of-pair cycles follow the first in both: CYCLE runs to 300.
  compare(d + "mq.txt", d + "p.quality_by_cycle_metrics", "--peer-section HISTOGRAM --key CYCLE --lf MEAN_QUALITY");
  EXPECT_NE(testutil::readFile(d + "mq.txt").find("\n300\t"), std::string::npos);
  compare(d + "qd.txt", d + "p.quality_distribution_metrics", "--peer-section HISTOGRAM --key QUALITY --exact COUNT_OF_Q");
  compare(d + "bd.txt", d + "p.base_distribution_by_cycle_metrics", "--key READ_END,CYCLE --lf PCT_A,PCT_C,PCT_G,PCT_T,PCT_N");
}

TEST(MetricsPeer, ReferenceAwareMetrics) {
  TempDir dir;
  const std::string bam = kData + "/sample.bam", ref = kData + "/ref.fa", d = dir.path() + "/";
  metricsPeerSh(testutil::driverExe() + " -t 8 -r " + ref + " -i " + bam + " --algo AlignmentStat " + d +
     "aln.txt --algo InsertSizeMetricAlgo " + d + "is.txt --algo GCBias --summary " + d + "gcs.txt " + d +
     "gc.txt 2>/dev/null");
  // The collector runs the GC-bias program with the peer's default minimum
  // genome fraction; the rows compared (WINDOWS > 0) are the same with 0.
  metricsPeerSh(kPicard + "CollectMultipleMetrics I=" + bam + " R=" + ref + " O=" + d +
     "p PROGRAM=null PROGRAM=CollectAlignmentSummaryMetrics PROGRAM=CollectInsertSizeMetrics "
     "PROGRAM=CollectGcBiasMetrics");
  compare(d + "aln.txt", d + "p.alignment_summary_metrics",
          "--key CATEGORY --exact TOTAL_READS,PF_READS,PF_NOISE_READS,PF_READS_ALIGNED,PF_ALIGNED_BASES,"
          "PF_HQ_ALIGNED_READS,PF_HQ_ALIGNED_BASES,PF_HQ_ALIGNED_Q20_BASES,READS_ALIGNED_IN_PAIRS "
          "--lf PCT_PF_READS,PCT_PF_READS_ALIGNED,MEAN_READ_LENGTH,PCT_READS_ALIGNED_IN_PAIRS,STRAND_BALANCE,"
          "PF_INDEL_RATE,PCT_ADAPTER,PF_HQ_MEDIAN_MISMATCHES,BAD_CYCLES,PF_MISMATCH_RATE,PF_HQ_ERROR_RATE,PCT_CHIMERAS");
  compare(d + "is.txt", d + "p.insert_size_metrics",
          "--key PAIR_ORIENTATION --exact MEDIAN_INSERT_SIZE,MIN_INSERT_SIZE,MAX_INSERT_SIZE,READ_PAIRS,"
          "WIDTH_OF_10_PERCENT,WIDTH_OF_20_PERCENT,WIDTH_OF_30_PERCENT,WIDTH_OF_40_PERCENT,WIDTH_OF_50_PERCENT,"
          "WIDTH_OF_60_PERCENT,WIDTH_OF_70_PERCENT,WIDTH_OF_80_PERCENT,WIDTH_OF_90_PERCENT,WIDTH_OF_99_PERCENT "
          "--lf MEAN_INSERT_SIZE,STANDARD_DEVIATION,MEDIAN_ABSOLUTE_DEVIATION");
  compare(d + "is.txt", d + "p.insert_size_metrics",
          "--ours-section 1 --peer-section HISTOGRAM --key insert_size --exact All_Reads.fr_count");
  compare(d + "gc.txt", d + "p.gc_bias.detail_metrics",
          "--key ACCUMULATION_LEVEL,READS_USED,GC,SAMPLE,LIBRARY,READ_GROUP --peer-where 'WINDOWS>0' "
          "--exact WINDOWS,READ_STARTS,MEAN_BASE_QUALITY --lf NORMALIZED_COVERAGE,ERROR_BAR_WIDTH");
  compare(d + "gcs.txt", d + "p.gc_bias.summary_metrics",
          "--key ACCUMULATION_LEVEL,READS_USED --exact WINDOW_SIZE,TOTAL_CLUSTERS,ALIGNED_READS "
          "--lf AT_DROPOUT,GC_DROPOUT,GC_NC_0_19,GC_NC_20_39,GC_NC_40_59,GC_NC_60_79,GC_NC_80_100");
}

TEST(MetricsPeer, WholeGenomeCoverage) {
  TempDir dir;
  const std::string bam = kData + "/sample.bam", ref = kData + "/ref.fa", d = dir.path() + "/";
  // The theoretical sensitivity draws from the same generator on both
  // sides; a tenth of the default draws (most of the peer's run) shows the
  // same agreement.
  metricsPeerSh(kPicard + "CollectWgsMetrics SAMPLE_SIZE=1000 I=" + bam + " R=" + ref + " O=" + d + "p_wgs.txt");
  metricsPeerSh(testutil::driverExe() + " -t 8 -r " + ref + " -i " + bam + " --algo WgsMetricsAlgo --sample_size 1000 " + d +
     "wgs.txt 2>/dev/null");
  // The peer adds columns of its own (PCT_EXC_ADAPTER, FOLD_*_BASE_PENALTY);
  // it counts no adapter bases here.
  compare(d + "wgs.txt", d + "p_wgs.txt",
          "--exact GENOME_TERRITORY,HET_SNP_Q --g5 MEAN_COVERAGE,SD_COVERAGE,MEDIAN_COVERAGE,MAD_COVERAGE,"
          "PCT_EXC_MAPQ,PCT_EXC_DUPE,PCT_EXC_UNPAIRED,PCT_EXC_BASEQ,PCT_EXC_OVERLAP,PCT_EXC_CAPPED,PCT_EXC_TOTAL,"
          "PCT_1X,PCT_5X,PCT_10X,PCT_15X,PCT_20X,PCT_25X,PCT_30X,PCT_40X,PCT_50X,PCT_60X,PCT_70X,PCT_80X,PCT_90X,"
          "PCT_100X,HET_SNP_SENSITIVITY");
  EXPECT_EQ(metricsPeerSh("awk -F'\\t' '/^GENOME_TERRITORY/ {for (i = 1; i <= NF; ++i) if ($i == \"PCT_EXC_ADAPTER\") c = i; "
               "getline; print $c}' " + d + "p_wgs.txt"),
            "0\n");
  compare(d + "wgs.txt", d + "p_wgs.txt",
          "--ours-section 1 --peer-section HISTOGRAM --key coverage --exact high_quality_coverage_count");
}

TEST(MetricsPeer, HybridSelection) {
  TempDir dir;
  const std::string bam = kData + "/sample.bam", ref = kData + "/ref.fa", d = dir.path() + "/";
  // Targets from intervals.bed; baits from it widened (300 bases before,
  // 150 after, within the contigs), so that reads fall near baits too.
  metricsPeerSh("awk 'BEGIN{OFS=\"\\t\"} {b=$2-300; if (b<0) b=0; print $1, b, $3+150}' " + kData +
     "/intervals.bed | awk 'BEGIN{OFS=\"\\t\"} $1==\"NC_016823.1\" && $3>5153 {$3=5153} "
     "$1==\"NC_016834.1\" && $3>8953 {$3=8953} {print}' > " + d + "baits.bed");
  metricsPeerSh(dictionary(ref, d + "ref.dict") + " && " +
     intervalList(d + "ref.dict", kData + "/intervals.bed", d + "t.interval_list") + " && " +
     intervalList(d + "ref.dict", d + "baits.bed", d + "b.interval_list"));
  metricsPeerSh(kPicard + "CollectHsMetrics I=" + bam + " R=" + ref + " TARGET_INTERVALS=" + d + "t.interval_list BAIT_INTERVALS=" +
     d + "b.interval_list O=" + d + "p_hs.txt");
  metricsPeerSh(testutil::driverExe() + " -t 8 -r " + ref + " -i " + bam + " --algo HsMetricAlgo --targets_list " + d +
     "t.interval_list --baits_list " + d + "b.interval_list " + d + "hs.txt 2>/dev/null");
  compare(d + "hs.txt", d + "p_hs.txt",
          "--exact BAIT_SET,GENOME_SIZE,BAIT_TERRITORY,TARGET_TERRITORY,TOTAL_READS,PF_READS,PF_UNIQUE_READS,"
          "PF_UQ_READS_ALIGNED,PF_BASES_ALIGNED,PF_UQ_BASES_ALIGNED,ON_BAIT_BASES,NEAR_BAIT_BASES,OFF_BAIT_BASES,"
          "ON_TARGET_BASES,HS_LIBRARY_SIZE --g BAIT_DESIGN_EFFICIENCY,PCT_PF_READS,PCT_PF_UQ_READS,"
          "PCT_PF_UQ_READS_ALIGNED,PCT_SELECTED_BASES,PCT_OFF_BAIT,ON_BAIT_VS_SELECTED,MEAN_BAIT_COVERAGE,"
          "MEAN_TARGET_COVERAGE,PCT_USABLE_BASES_ON_BAIT,PCT_USABLE_BASES_ON_TARGET,FOLD_ENRICHMENT,"
          "ZERO_CVG_TARGETS_PCT,PCT_EXC_DUPE,PCT_EXC_MAPQ,PCT_EXC_BASEQ,PCT_EXC_OFF_TARGET,"
          "FOLD_80_BASE_PENALTY,PCT_TARGET_BASES_1X,PCT_TARGET_BASES_2X,PCT_TARGET_BASES_10X,PCT_TARGET_BASES_20X,"
          "PCT_TARGET_BASES_30X,PCT_TARGET_BASES_40X,PCT_TARGET_BASES_50X,PCT_TARGET_BASES_100X,AT_DROPOUT,"
          "GC_DROPOUT,HS_PENALTY_10X,HS_PENALTY_20X,HS_PENALTY_30X,HS_PENALTY_40X,HS_PENALTY_50X,HS_PENALTY_100X "
          "--zero HS_LIBRARY_SIZE,FOLD_80_BASE_PENALTY");
  compare(d + "hs.txt", d + "p_hs.txt",
          "--ours-section 1 --peer-section HISTOGRAM --key coverage --rename coverage=coverage_or_base_quality "
          "--rename count=high_quality_coverage_count --rename baseq_count=unfiltered_baseq_count "
          "--exact count,baseq_count");
  // PCT_EXC_OVERLAP differs from the peer's by design: the peer counts the
  // read's bases after its mate's start (inserted ones too, deleted
  // positions not); ours is the reference from the mate's start to the read's
  // end, which is what the clipping leaves to the mate. An oracle over the
  // records gives that sum; PF_BASES_ALIGNED is the peer's, compared above.
  const std::string oracle =
      "samtools view " + bam + " | python3 -c '\n"
      "import re, sys\n"
      "total = 0\n"
      "for line in sys.stdin:\n"
      "    f = line.split(\"\\t\")\n"
      "    flag, start, mapq, cigar, mate = int(f[1]), int(f[3]) - 1, int(f[4]), f[5], int(f[7]) - 1\n"
      "    if flag & 0x704 or mapq < 20 or flag & 0x9 != 1 or f[6] not in (\"=\", f[2]) or mate < start:\n"
      "        continue\n"
      "    if mate == start and flag & 0x40:\n"
      "        continue\n"
      "    at = start\n"
      "    for n, op in re.findall(r\"([0-9]+)([MIDNSHP=X])\", cigar):\n"
      "        if op in \"MDN=X\":\n"
      "            if op != \"N\" and at + int(n) > mate:\n"
      "                total += at + int(n) - max(at, mate)\n"
      "            at += int(n)\n"
      "print(total)'";
  const double overlap = std::stod(metricsPeerSh(oracle));
  const std::string ours = testutil::readFile(d + "hs.txt");
  const double aligned = std::stod(metricstest::cell(ours, "PF_BASES_ALIGNED"));
  EXPECT_GT(overlap, 0);
  EXPECT_NEAR(std::stod(metricstest::cell(ours, "PCT_EXC_OVERLAP")), overlap / aligned, 1e-5 * overlap / aligned);
}

TEST(MetricsPeer, VariantCallingMetrics) {
  TempDir dir;
  const std::string ref = kData + "/ref.fa", d = dir.path() + "/";
  // Calls with allele depths and a quality filter, so that the reference
  // bias and the filtered counts are compared too.
  metricsPeerSh("bcftools mpileup -a AD -f " + ref + " " + kData + "/sample.bam 2>/dev/null | bcftools call -mv 2>/dev/null | "
     "bcftools filter -s LowQual -e 'QUAL<150' -Oz -o " + d + "calls.vcf.gz && tabix -p vcf " + d + "calls.vcf.gz");
  metricsPeerSh("python3 " + kScripts + "/make_dbsnp.py " + ref + " " + kData + "/truth.vcf.gz " + d + "calls.vcf.gz " + d +
     "dbsnp.vcf && bgzip " + d + "dbsnp.vcf && tabix -p vcf " + d + "dbsnp.vcf.gz");
  metricsPeerSh(testutil::driverExe() + " -t 8 -r " + ref + " --algo CollectVCMetrics -v " + d + "calls.vcf.gz -d " + d +
     "dbsnp.vcf.gz " + d + "vc 2>/dev/null");
  metricsPeerSh(dictionary(ref, d + "ref.dict"));
  metricsPeerSh(kPicard + "CollectVariantCallingMetrics I=" + d + "calls.vcf.gz DBSNP=" + d + "dbsnp.vcf.gz SD=" +
     d + "ref.dict O=" + d + "p");
  const std::string exact =
      "TOTAL_SNPS,NUM_IN_DB_SNP,NOVEL_SNPS,FILTERED_SNPS,TOTAL_INDELS,NOVEL_INDELS,FILTERED_INDELS,"
      "NUM_IN_DB_SNP_INDELS,NUM_SINGLETONS";
  const std::string g =
      "PCT_DBSNP,DBSNP_TITV,NOVEL_TITV,PCT_DBSNP_INDELS,DBSNP_INS_DEL_RATIO,NOVEL_INS_DEL_RATIO,"
      "TOTAL_MULTIALLELIC_SNPS,NUM_IN_DB_SNP_MULTIALLELIC,TOTAL_COMPLEX_INDELS,NUM_IN_DB_SNP_COMPLEX_INDELS,"
      "SNP_REFERENCE_BIAS";
  compare(d + "vc.variant_calling_summary_metrics", d + "p.variant_calling_summary_metrics",
          "--exact " + exact + " --g " + g + " --zero " + g);
  compare(d + "vc.variant_calling_detail_metrics", d + "p.variant_calling_detail_metrics",
          "--key SAMPLE_ALIAS --exact " + exact + " --g " + g + ",HET_HOMVAR_RATIO --zero " + g + ",HET_HOMVAR_RATIO");
}

TEST(MetricsPeer, SequenceArtifactMetrics) {
  TempDir dir;
  const std::string bam = kData + "/sample.bam", ref = kData + "/ref.fa", d = dir.path() + "/";
  metricsPeerSh(testutil::driverExe() + " -t 8 -r " + ref + " -i " + bam + " --algo SequenceArtifactMetricsAlgo --dbsnp " +
     kData + "/truth.vcf.gz " + d + "art 2>/dev/null");
  metricsPeerSh(kPicard + "CollectSequencingArtifactMetrics I=" + bam + " O=" + d + "p R=" + ref + " DB_SNP=" +
     kData + "/truth.vcf.gz USE_OQ=false");
  metricsPeerSh(kPicard + "ConvertSequencingArtifactToOxoG I=" + d + "p R=" + ref + " O=" + d + "p");
  // The headers are the same apart from our trailing tab.
  for (const char* kind : {"pre_adapter_detail_metrics", "pre_adapter_summary_metrics", "bait_bias_detail_metrics",
                           "bait_bias_summary_metrics", "error_summary_metrics"}) {
    SCOPED_TRACE(kind);
    const std::vector<std::string> ours = metricstest::lines(testutil::readFile(d + "art." + kind));
    std::string peer;
    for (const std::string& l : metricstest::lines(testutil::readFile(d + "p." + kind)))
      if (l.rfind("REF_BASE", 0) == 0 || l.rfind("SAMPLE_ALIAS", 0) == 0) peer = l;
    ASSERT_GE(ours.size(), 2u);
    std::string header = ours[1];
    if (!header.empty() && header.back() == '\t') header.pop_back();
    EXPECT_EQ(header, peer);
  }
  const std::string context = "--key SAMPLE_ALIAS,LIBRARY,REF_BASE,ALT_BASE,CONTEXT ";
  compare(d + "art.pre_adapter_detail_metrics", d + "p.pre_adapter_detail_metrics",
          context + "--exact PRO_REF_BASES,PRO_ALT_BASES,CON_REF_BASES,CON_ALT_BASES,QSCORE --lf ERROR_RATE");
  compare(d + "art.bait_bias_detail_metrics", d + "p.bait_bias_detail_metrics",
          context + "--exact FWD_CXT_REF_BASES,FWD_CXT_ALT_BASES,REV_CXT_REF_BASES,REV_CXT_ALT_BASES,QSCORE "
                    "--lf FWD_ERROR_RATE,REV_ERROR_RATE,ERROR_RATE");
  const std::string summary =
      "--key SAMPLE_ALIAS,LIBRARY,REF_BASE,ALT_BASE --exact TOTAL_QSCORE,WORST_CXT,WORST_CXT_QSCORE,WORST_PRE_CXT,"
      "WORST_PRE_CXT_QSCORE,WORST_POST_CXT,WORST_POST_CXT_QSCORE,ARTIFACT_NAME";
  compare(d + "art.pre_adapter_summary_metrics", d + "p.pre_adapter_summary_metrics", summary);
  compare(d + "art.bait_bias_summary_metrics", d + "p.bait_bias_summary_metrics", summary);
  compare(d + "art.error_summary_metrics", d + "p.error_summary_metrics",
          "--key REF_BASE,ALT_BASE --exact SUBSTITUTION,REF_COUNT,ALT_COUNT,SUBSTITUTION_RATE");
  // The peer computes the OxoG rates its own way; the counts agree.
  compare(d + "art.oxog_metrics", d + "p.oxog_metrics",
          "--key SAMPLE_ALIAS,LIBRARY,CONTEXT --exact TOTAL_SITES,TOTAL_BASES,REF_NONOXO_BASES,REF_OXO_BASES,"
          "REF_TOTAL_BASES,ALT_NONOXO_BASES,ALT_OXO_BASES,C_REF_REF_BASES,G_REF_REF_BASES,C_REF_ALT_BASES,"
          "G_REF_ALT_BASES");
}

}  // namespace
