// The checks of the parts a merge is given, over many parts.

#include "algo/jobparts/MergeParts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/jobparts/HeldRecords.h"
#include "base/OptionTable.h"
#include "support/TestUtil.h"

namespace {

// "KIND:" of what this build knows a file of records by.
const std::string kHeldPrefix = std::string(kHeldRecordsKind) + ":";

const OptionDef kNoOptions[] = {endOfOptions()};

// The header of the part of a shard of a job of the algorithm Demo over the
// contig c1 of 3,000 bases, or the contigs given as "##contig" lines.
std::string demoPart(const std::string& shard, const std::string& contigs = "##contig=<ID=c1,length=3000>\n") {
  return "##fileformat=VCFv4.2\n" + contigs +
         "##KelmaronCommandLine.Demo=<ID=Demo,Version=\"1\",Date=\"2020-01-01T00:00:00Z\","
         "CommandLine=\"driver -i in.bam --shard " + shard + " --algo Demo part.vcf\">\n"
         "##KelmaronPartRecords=000000000000\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

// Why a merge of the parts first and rest refuses rest as a part of
// another job, after "Error: Demo: Invalid partial file REST: it is not a
// part of the job of FIRST: "; empty where it merges them, the whole
// refusal where it refuses them otherwise.
std::string otherJobWhy(const OptionTable& options, const PartHeader& first, const PartHeader& rest) {
  try {
    checkMergeParts("Demo", options, {first, rest});
  } catch (const std::runtime_error& e) {
    const std::string lead =
        "Error: Demo: Invalid partial file " + rest.path + ": it is not a part of the job of " + first.path + ": ";
    const std::string err = e.what();
    return err.compare(0, lead.size(), lead) == 0 ? err.substr(lead.size()) : err;
  }
  return std::string();
}

// A part given again far down a long list, by another spelling of its
// path, is refused by name; so is a part given out of genome order, naming
// the first part given before it that it comes before. 300 parts of 10
// bases each.
TEST(MergeParts, ManyPartsAreTakenEachOnceInGenomeOrder) {
  testutil::TempDir dir;
  const OptionTable options(kNoOptions);
  constexpr int kParts = 300;
  std::vector<std::string> paths;
  for (int i = 0; i < kParts; ++i) {
    paths.push_back(dir.file("p" + std::to_string(i) + ".vcf"));
    testutil::writeFile(paths.back(), demoPart("c1:" + std::to_string(10 * i + 1) + "-" + std::to_string(10 * i + 10)));
  }
  std::vector<std::string> repeated = paths, early = paths;
  repeated[200] = dir.path() + "/./p17.vcf";
  // Parts 100 and 250 given after part 4: part 5 comes before both.
  early.erase(early.begin() + 250);
  early.erase(early.begin() + 100);
  early.insert(early.begin() + 5, {paths[100], paths[250]});
  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::string err;  // empty: taken
  } cases[] = {
      {"all once, in order", paths, ""},
      {"one given twice", repeated,
       "Demo: Invalid partial file " + repeated[200] + ": it is given twice: it is the file " + paths[17] +
           ", given before it; give each part once\n"},
      {"two given early", early,
       "Demo: Invalid partial file " + paths[5] + ": parts must be given in genome order: " + paths[5] +
           " (c1:51-60) before " + paths[100] + " (c1:1001-1010)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PartHeader> parts;
    for (const std::string& path : c.list) parts.push_back(readPartHeader("Demo", path));
    try {
      const std::string joined = checkMergeParts("Demo", options, parts, std::string(), PartOrder::kGenome);
      EXPECT_EQ(c.err, "");
      EXPECT_EQ(joined.substr(0, 23), "c1:1-10 c1:11-20 c1:21-");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error: " + c.err);
    }
  }
}

// Parts joined in genome order that leave stretches of their job out are
// refused with the runs that write them and where each run's part goes
// among the parts given; a part whose shards lie on both sides of a
// stretch no part holds cannot be joined beside the part that would hold
// it, and a run over its stretches takes its place.
TEST(MergeParts, MissingShardsArePlacedAmongThePartsGiven) {
  testutil::TempDir dir;
  const OptionTable options(kNoOptions);
  struct Case {
    std::vector<std::string> shards;  // of each part, p0, p1, ...
    std::string err;
  } cases[] = {
      {{"c1:1-100", "c1:201-300"},
       "No partial file holds c1:101-200, nor c1:301-3000: parts of the job are missing (2 partial files given): run "
       "the job's Demo run with --shard c1:101-200 and one with --shard c1:301-3000 and merge their parts with "
       "these: the part of --shard c1:101-200 between P0 and P1, the part of --shard c1:301-3000 after P1\n"},
      {{"c1:1-100,c1:201-300", "c1:301-3000"},
       "No partial file holds c1:101-200: a part of the job is missing (2 partial files given): run the job's Demo "
       "run with --shard c1:1-300 in place of P0 and merge its part with these: the part of --shard c1:1-300 before "
       "P1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<PartHeader> parts;
    std::string err = c.err;
    for (size_t i = 0; i < c.shards.size(); ++i) {
      const std::string path = dir.file("p" + std::to_string(i) + ".vcf");
      testutil::writeFile(path, demoPart(c.shards[i]));
      parts.push_back(readPartHeader("Demo", path));
      for (size_t at; (at = err.find("P" + std::to_string(i))) != std::string::npos;) err.replace(at, 2, path);
    }
    try {
      checkMergeParts("Demo", options, parts, std::string(), PartOrder::kGenome);
      ADD_FAILURE() << "merged";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Error: Demo: " + err);
    }
  }
}

// The parts of a job whose reads one part's record knows by what they
// hold and the other's by their file's bytes (an older build's) merge
// where they can be compared: the same records in a file of other bytes
// are the same reads; the same bytes are the same file; other bytes beside
// an older record cannot be compared, and the older part is named with the
// run that writes it again. So is one whose record (an older build's)
// knows its records in another form, and a part whose record knows the
// records at the file's ends only, beside one that knows those throughout,
// once the file is indexed again. Two that know the records at the ends
// only are of one file by its bytes: of other bytes, both are named.
TEST(MergeParts, AnInputIsComparedByWhatBothRecordsOfItSay) {
  testutil::TempDir dir;
  const OptionTable options(kNoOptions);
  // A part of shard c1:FROM-TO whose record knows reads (in.bam) as input.
  auto part = [&](const std::string& name, int from, int to, const std::string& input,
                  const std::string& reads = "in.bam") {
    const std::string shard = "c1:" + std::to_string(from) + "-" + std::to_string(to);
    const std::string path = dir.file(name);
    testutil::writeFile(path, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                              "##KelmaronCommandLine.Demo=<ID=Demo,Version=\"1\",Date=\"2020-01-01T00:00:00Z\","
                              "CommandLine=\"driver -i " + reads + " --shard " + shard + " --algo Demo part.vcf\">\n"
                              "##KelmaronJobFolder=/data\n##KelmaronJobInput=option=-i;value=" + reads + ";" + input +
                              ";path=/data/" + reads + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    return readPartHeader("Demo", path);
  };
  const std::string held = "content=" + kHeldPrefix + std::string(32, 'a');
  // The same records at the ends, and those throughout the file.
  const std::string throughout = held + std::string(32, 'd');
  const std::string bytes = "content=reads:" + std::string(32, 'b');
  // What an older build's record knows by the records, in the form it took them.
  const std::string olderForm = "content=records:" + std::string(64, 'a');
  const PartHeader first = part("first.vcf", 1, 1000, "size=100;crc32=0000000a;" + throughout);
  const PartHeader ends = part("ends.vcf", 1, 1000, "size=100;crc32=0000000a;" + held);
  // Reads are indexed by samtools whatever their name says.
  const PartHeader unnamed = part("unnamed.vcf", 1, 1000, "size=100;crc32=0000000a;" + throughout, "sample.reads");
  const std::string older = "its run read another file as '-i in.bam' (/data/in.bam) than the run of " + first.path;
  const std::string endsOlder = "its run read another file as '-i in.bam' (/data/in.bam) than the run of " + ends.path;
  const struct {
    const char* what;
    PartHeader rest;
    std::string err;  // empty: merged
    const PartHeader* first = nullptr;  // the part given first: first
  } cases[] = {
      {"the same records in other bytes", part("copy.vcf", 1001, 3000, "size=90;crc32=0000000c;" + throughout), ""},
      {"the same bytes", part("bytes.vcf", 1001, 3000, "size=100;crc32=0000000a;" + bytes), ""},
      {"the same size and ends", part("oldest.vcf", 1001, 3000, "size=100;crc32=0000000a"), ""},
      {"other records", part("other.vcf", 1001, 3000, "size=100;crc32=0000000a;content=" + kHeldPrefix +
                                                        std::string(32, 'c')),
       older + ": it holds other records in its run than in the run of " + first.path + "\n"},
      {"the records at the ends beside those throughout",
       part("atends.vcf", 1001, 3000, "size=100;crc32=0000000a;" + held),
       older + ": its record in its run knows it by the records at its ends only (an older build's record, or one "
           "of the file without its index), not by those throughout it: whether it holds the same records cannot "
           "be told; index /data/in.bam again (samtools index /data/in.bam) and run again the Demo run with "
           "--shard c1:1001-3000 that wrote it\n"},
      {"the records at the ends in both, the same bytes", part("endsbytes.vcf", 1001, 3000,
                                                               "size=100;crc32=0000000a;" + held), "", &ends},
      {"the records at the ends in both, other bytes",
       part("endsother.vcf", 1001, 3000, "size=90;crc32=0000000c;" + held),
       endsOlder + ": its records in the run of " + ends.path + " and in its run know it by the records at its ends "
           "only (an older build's records, or ones of the file without its index or with one that does not count "
           "its unplaced reads), which are the same, and its bytes differ (100 bytes in the run of " + ends.path +
           ", 90 in its run): whether it holds the same records cannot be told; index /data/in.bam again (samtools "
           "index /data/in.bam) and run again the Demo run with --shard c1:1-1000 that wrote " + ends.path +
           " and the one with --shard c1:1001-3000 that wrote it\n",
       &ends},
      {"the records at the ends beside those throughout, of reads named as no BAM file is",
       part("unnamedends.vcf", 1001, 3000, "size=100;crc32=0000000a;" + held, "sample.reads"),
       "its run read another file as '-i sample.reads' (/data/sample.reads) than the run of " + unnamed.path +
           ": its record in its run knows it by the records at its ends only (an older build's record, or one of "
           "the file without its index), not by those throughout it: whether it holds the same records cannot be "
           "told; index /data/sample.reads again (samtools index /data/sample.reads) and run again the Demo run "
           "with --shard c1:1001-3000 that wrote it\n",
       &unnamed},
      {"other records at the ends, and throughout",
       part("both.vcf", 1001, 3000, "size=100;crc32=0000000a;content=" + kHeldPrefix + std::string(64, 'c')),
       older + ": it holds other records in its run than in the run of " + first.path + "\n"},
      {"other bytes", part("older.vcf", 1001, 3000, "size=90;crc32=0000000c;" + bytes),
       older + ": its record in its run, of an older build, knows it by its bytes only (100 bytes in the run of " +
           first.path + ", 90 in its run), not by the records it holds: whether it holds the same records cannot "
           "be told; run again the Demo run with --shard c1:1001-3000 that wrote it\n"},
      {"the same bytes, its records in an older form",
       part("form.vcf", 1001, 3000, "size=100;crc32=0000000a;" + olderForm), ""},
      {"other bytes, its records in an older form",
       part("oldform.vcf", 1001, 3000, "size=90;crc32=0000000c;" + olderForm),
       older + ": its record in its run, of an older build, knows it by its records in a form this build does not "
           "make, and its bytes differ (100 bytes in the run of " + first.path + ", 90 in its run): whether it "
           "holds the same records cannot be told; run again the Demo run with --shard c1:1001-3000 that wrote it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(otherJobWhy(options, c.first ? *c.first : first, c.rest), c.err);
  }
}

// The option rows of a Demo run: a file it reads, a file it writes and a
// number.
struct DemoSettings {
  std::string known, metrics, tumor;
  std::vector<std::string> inputs;
  int n = 0;
};
using DemoRow = OptionRows<DemoSettings>;
const OptionDef kDemoOptions[] = {
    DemoRow::text<&DemoSettings::known>("known").letter('k').files(),
    DemoRow::text<&DemoSettings::metrics>("metrics").output(),
    DemoRow::number<&DemoSettings::n>("n"),
    DemoRow::text<&DemoSettings::tumor>("tumor_sample"),
    DemoRow::text<&DemoSettings::inputs>("vcf").letter('v').inputs(),
    endOfOptions(),
};

// The inputs of a job that names its tumour sample are a set, compared one
// by one by the samples their files hold (the SM of their read groups):
// a part whose record knows t.bam and n.bam by what they hold beside an
// older build's part, which knows them by their bytes, pairs t.bam with
// t.bam whatever the order of the digests, sizes or -i options. A file of
// other bytes is named as itself, with the run of the older part.
TEST(MergeParts, TheInputsOfATumourNormalJobPairBySample) {
  testutil::TempDir dir;
  const OptionTable options(kDemoOptions);
  for (const char* sample : {"T", "N"})
    testutil::shellOutput("printf '@HD\\tVN:1.6\\tSO:coordinate\\n@SQ\\tSN:c1\\tLN:3000\\n@RG\\tID:g\\tSM:" +
                          std::string(sample) + "\\n' | samtools view -b -o " + dir.file(sample) + ".bam -");
  // A part of shard c1:FROM-TO of a run over -i FIRST -i SECOND whose
  // record knows each as its line says.
  auto part = [&](const std::string& name, const std::string& shard, const std::string& first,
                  const std::string& second, const std::map<std::string, std::string>& known) {
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                       "##KelmaronCommandLine.Demo=<ID=Demo,Version=\"1\",Date=\"2020-01-01T00:00:00Z\","
                       "CommandLine=\"driver -i " + first + " -i " + second + " --shard " + shard +
                       " --algo Demo --tumor_sample T part.vcf\">\n##KelmaronJobFolder=" + dir.path() + "\n";
    for (const std::string& input : {first, second})
      text += "##KelmaronJobInput=option=-i;value=" + input + ";" + known.at(input) + ";path=" + dir.file(input) +
              "\n";
    testutil::writeFile(dir.file(name), text + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    return readPartHeader("Demo", dir.file(name));
  };
  // This build's record, whose digests put T.bam first; an older build's,
  // whose sizes put N.bam first.
  const std::map<std::string, std::string> now = {
      {"T.bam", "size=200;crc32=0000000b;content=records:" + std::string(64, '1')},
      {"N.bam", "size=100;crc32=0000000a;content=records:" + std::string(64, '9')}};
  const std::map<std::string, std::string> older = {{"T.bam", "size=200;crc32=0000000b;content=reads:" + std::string(32, 'b')},
                                                    {"N.bam", "size=100;crc32=0000000a;content=reads:" + std::string(32, 'c')}};
  std::map<std::string, std::string> otherBytes = older;
  otherBytes["T.bam"] = "size=150;crc32=0000000c;content=reads:" + std::string(32, 'd');
  const PartHeader first = part("now.vcf", "c1:1-1000", "T.bam", "N.bam", now);
  const struct {
    const char* what;
    PartHeader rest;
    std::string err;  // empty: merged
  } cases[] = {
      {"an older part of the same files", part("older.vcf", "c1:1001-3000", "T.bam", "N.bam", older), ""},
      {"its -i in the other order", part("swapped.vcf", "c1:1001-3000", "N.bam", "T.bam", older), ""},
      {"the tumour's file of other bytes", part("other.vcf", "c1:1001-3000", "T.bam", "N.bam", otherBytes),
       "its run read another file as '-i T.bam' (" + dir.file("T.bam") + ") than the run of " + first.path +
           ": its record in its run, of an older build, knows it by its bytes only (200 bytes in the run of " +
           first.path + ", 150 in its run), not by the records it holds: whether it holds the same records cannot "
           "be told; run again the Demo run with --shard c1:1001-3000 that wrote it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(otherJobWhy(options, first, c.rest), c.err);
  }
}

// A run's job is its settings and what its inputs hold, however the run
// reached them: the record of a run is the same by an absolute path, a
// path through '..', a link or a copy made for a task, whatever it writes
// and with the settings that change nothing written; another file as an
// input (its size kept), or another setting, is another job.
TEST(MergeParts, ARunsJobIsItsSettingsAndWhatItsInputsHold) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  testutil::writeFile(dir.file("ref.fa"), ">c1\nACGTACGTAC\n");
  testutil::writeFile(dir.file("other.fa"), ">c1\nACGTACGTAG\n");
  testutil::writeFile(dir.file("in.bam"), "reads");
  testutil::writeFile(dir.file("k.vcf"), "sites");
  testutil::shellOutput("cd " + d + " && mkdir sub task && ln -s ref.fa link.fa && cp ref.fa k.vcf task/");
  const OptionTable options(kDemoOptions);
  auto run = [&](const std::string& ref, const std::string& more, const std::string& known = "k.vcf") {
    return partRunOf("Demo", options,
                     "driver -r " + d + "/" + ref + " -i " + d + "/in.bam" + more + " --algo Demo --known " + d + "/" +
                         known + " --metrics m.txt out.txt");
  };
  const PartRun job = run("ref.fa", " --shard c1:1-5 --shard c2");
  EXPECT_EQ(job.shards, (std::vector<std::string>{"c1:1-5", "c2"}));
  ASSERT_EQ(job.job.size(), kPartJobBytes);
  struct Case {
    const char* what;
    PartRun run;
    bool same;
  } cases[] = {
      {"through ..", run("sub/../ref.fa", " --shard c1"), true},
      {"a link", run("link.fa", " --shard c1"), true},
      {"copies", run("task/ref.fa", " --shard c1", "task/k.vcf"), true},
      {"free settings", run("ref.fa", " -t 8 --temp_dir /tmp --shard c1 --progress 0"), true},
      {"another reference", run("other.fa", " --shard c1"), false},
      {"another known-sites file", run("ref.fa", " --shard c1", "ref.fa"), false},
      {"another setting", run("ref.fa", " --shard c1 --interval_padding 3"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run.job == job.job, c.same);
  }
  // Whatever it writes.
  EXPECT_EQ(partRunOf("Demo", options,
                      "driver -r " + d + "/ref.fa -i " + d + "/in.bam --shard c1 --algo Demo --known " + d +
                          "/k.vcf --metrics other.txt part.txt")
                .job,
            job.job);
}

// A file of reads known by the records at its ends only (its index does
// not load) is a job's input by its bytes too: a copy of other bytes
// (every tenth read between the ends left out) makes another job, though
// the records at its ends are the same; the file copied, the same job.
TEST(MergeParts, AFileKnownByItsEndsIsAJobsInputByItsBytes) {
  testutil::TempDir dir;
  const std::string bam = testutil::dataPath("sample.bam");
  testutil::shellOutput("cd " + dir.path() + " && cp " + bam + " cut.bam && head -c 400 " + bam +
                        ".bai > cut.bam.bai && cp cut.bam same.bam && cp cut.bam.bai same.bam.bai && samtools view -h " +
                        bam + " | awk '!/^@/ && ++n > 100 && n < 40000 && n % 10 == 0 {next} 1' | samtools view -b -o "
                        "fewer.bam - && cp cut.bam.bai fewer.bam.bai");
  const OptionTable options(kDemoOptions);
  auto values = [&](const std::string& name) {
    return partRunOf("Demo", options, "driver -i " + dir.file(name) + " --shard c1 --algo Demo out.txt").values;
  };
  const std::string cut = values("cut.bam");
  EXPECT_EQ(values("same.bam"), cut);
  EXPECT_NE(values("fewer.bam"), cut);
}

// The record of a run as a line's text reads back, shards with blanks,
// ';' and '%' too; a text that is no record does not.
TEST(MergeParts, ARunsRecordReadsBackFromItsText) {
  PartRun run;
  run.shards = {"c1:1-100", "odd name;50%", "NO_COOR"};
  for (size_t i = 0; i < kPartJobBytes; ++i) run.job += char(i * 41);
  const std::string text = partRunText(run);
  PartRun back;
  ASSERT_TRUE(parsePartRunText(text, &back));
  EXPECT_EQ(back.shards, run.shards);
  EXPECT_EQ(back.job, run.job);
  const std::string hex = text.substr(0, 4 + 2 * kPartJobBytes);
  for (const std::string& bad : {std::string(), hex, hex + ";shards=", std::string("job=12;shards=c1"), hex + ";shards=c1%2",
                                 "jab" + text.substr(3), text.substr(0, 10) + "G" + text.substr(11)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePartRunText(bad, &back));
  }
}

// A merge that adds parts up takes a region of a job's shards once, naming
// both parts where one holds what another holds; parts of other jobs over
// the same shards, and shards that follow one another, are taken.
TEST(MergeParts, ARegionOfAJobsShardsIsTakenOnce) {
  const std::string a(kPartJobBytes, 'a'), b(kPartJobBytes, 'b');
  struct Part {
    std::string job;
    std::vector<std::string> shards;
  };
  struct Case {
    std::vector<Part> parts;
    std::string err;  // empty: all taken
  } cases[] = {
      {{{a, {"c1:1-100"}}, {a, {"c1:101-200", "c2"}}, {a, {"c1:201-"}}, {a, {"NO_COOR"}}}, ""},
      {{{a, {"c1"}}, {b, {"c1"}}, {b, {"c2"}}}, ""},
      {{{a, {"c1:1-100", "c2"}}, {a, {"c1:1-100", "c2"}}},
       "p1: it is given twice: it holds what p0, given before it, holds (the counts of the job's run with --shard "
       "c1:1-100 --shard c2); give each part once"},
      {{{a, {"c3"}}, {a, {"c1:1-100"}}, {a, {"c1:50-150"}}},
       "p2: it holds the counts of c1:50-100, which p1, given before it, holds too: a shard of its job is given "
       "twice; give each shard's part once"},
      {{{a, {"c1:5-10"}}, {a, {"c1"}}}, "p1: it holds the counts of c1:5-10, which p0"},
      {{{a, {"c1:11-"}}, {a, {"c1"}}}, "p1: it holds the counts of c1:11-, which p0"},
      {{{a, {"c1"}}, {a, {"c1:11-"}}}, "p1: it holds the counts of c1:11-, which p0"},
      {{{a, {"c1:1-10,c2"}}, {a, {"c3", "c2:5-6"}}}, "p1: it holds the counts of c2:5-6, which p0"},
      {{{a, {"c1:1-10", "c1:8-20"}}, {a, {"c1:21-30"}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ShardsTaken taken("Demo", "the counts");
    std::string err;
    try {
      for (size_t i = 0; i < c.parts.size(); ++i) {
        PartRun run;
        run.job = run.values = c.parts[i].job;
        run.shards = c.parts[i].shards;
        run.genome.bases = 0;
        taken.add("p" + std::to_string(i), run);
      }
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind("Error: Demo: Invalid partial file " + c.err, 0), 0u) << err;
    }
  }
}

// A job is its settings' values, whatever their spelling and order: "-r x",
// "--reference x" and "--reference=x" are one setting, the driver's and the
// segment's options may come in any order, but several -i keep theirs, and
// a --replace_rg stays with the -i it acts on.
TEST(MergeParts, AJobIsItsValuesWhateverTheirSpelling) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  testutil::writeFile(dir.file("ref.fa"), ">c1\nACGTACGTAC\n");
  testutil::writeFile(dir.file("a.bam"), "reads a");
  testutil::writeFile(dir.file("b.bam"), "reads b");
  const OptionTable options(kDemoOptions);
  auto values = [&](const std::string& driverArgs, const std::string& algoArgs) {
    return partRunOf("Demo", options, "driver " + driverArgs + " --shard c1 --algo Demo " + algoArgs + " out.txt")
        .values;
  };
  const std::string r = d + "/ref.fa", a = d + "/a.bam", b = d + "/b.bam";
  const std::string job = values("-r " + r + " -i " + a + " -i " + b, "--n 3 --known " + r);
  ASSERT_EQ(job.size(), kPartJobBytes);
  struct Case {
    const char* what;
    std::string values;
    bool same;
  } cases[] = {
      {"--reference", values("--reference " + r + " -i " + a + " -i " + b, "--n 3 --known " + r), true},
      {"--reference=", values("--reference=" + r + " --input=" + a + " -i" + b, "--n=3 -k " + r), true},
      {"another order", values("-i " + a + " -t 4 -i " + b + " -r " + r, "--known " + r + " --n 3"), true},
      {"the reads in another order", values("-r " + r + " -i " + b + " -i " + a, "--n 3 --known " + r), false},
      {"another value", values("-r " + r + " -i " + a + " -i " + b, "--n 4 --known " + r), false},
      {"an option more", values("-r " + r + " -i " + a + " -i " + b + " --interval c1", "--n 3 --known " + r),
       false},
      {"--replace_rg before the first -i",
       values("-r " + r + " --replace_rg x=ID:y -i " + a + " -i " + b, "--n 3 --known " + r), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.values == job, c.same);
  }
  EXPECT_NE(values("-r " + r + " --replace_rg x=ID:y -i " + a + " -i " + b, ""),
            values("-r " + r + " -i " + a + " --replace_rg x=ID:y -i " + b, ""));

  // Inputs that are sets: the reads of a job that names its samples, in
  // any order, each --replace_rg with its own; a row's listed inputs are
  // the words after the output, its own first, as the run reads them.
  const std::string c = d + "/c.bam";
  testutil::writeFile(c, "reads c");
  const std::string tumor = "--tumor_sample T ";
  const std::string pair = values("-r " + r + " --replace_rg x=ID:y -i " + a + " -i " + b, tumor);
  const std::string joint = values("-r " + r, "-v " + a + " -v " + b + " out.vcf " + c);
  const struct {
    const char* what;
    std::string values, job;
    bool same;
  } sets[] = {
      {"the reads in another order", values("-r " + r + " -i " + b + " --replace_rg x=ID:y -i " + a, tumor), pair,
       true},
      {"the --replace_rg with the other", values("-r " + r + " -i " + a + " --replace_rg x=ID:y -i " + b, tumor),
       pair, false},
      {"another sample", values("-r " + r + " --replace_rg x=ID:y -i " + a + " -i " + b, "--tumor_sample U"), pair,
       false},
      {"listed as words", values("-r " + r, "out.vcf " + a + " " + b + " " + c), joint, true},
      {"listed after the words", values("-r " + r, "out.vcf " + c + " -v " + a + " --vcf=" + b), joint, true},
      {"listed in another order", values("-r " + r, "-v " + b + " -v " + a + " out.vcf " + c), joint, false},
      {"the words first", values("-r " + r, "-v " + c + " out.vcf " + a + " " + b), joint, false},
  };
  for (const auto& c : sets) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.values == c.job, c.same);
  }
}

// What parts record since they count their reads once and their jobs
// whole reads back from its text; a text that is not such a record does
// not.
TEST(MergeParts, ARunsWholeRecordReadsBackFromItsText) {
  PartRun run;
  run.shards = {"c1:1-100", "odd,name/1"};
  run.job = std::string(kPartJobBytes, 'j');
  run.values = std::string(kPartJobBytes, 'v');
  FileIdentity reads, held;
  reads.size = 1234;
  reads.crc = 0xdeadbeef;
  held.size = 99;
  held.content = kHeldPrefix + std::string(32, 'a');
  run.reads = {reads, held};
  // Places as records write them: a name's ',' and '/' as %XX.
  run.genome = {300, 0x01020304, "c1:1:0:100", "odd%2Cname%2F1:200:1:200", "/data/a ref;1.fa"};
  run.held = {{0, 100, "", "odd%2Cname%2F1:1:1:200"}, {150, 300, "odd%2Cname%2F1:50:1:200", ""}};
  run.lines = 12;
  run.digest = "0123456789abcdef0123456789abcdef";
  const std::string text = partRunText(run);
  PartRun back;
  ASSERT_TRUE(parsePartRunText(text, &back)) << text;
  EXPECT_EQ(back.digest, run.digest);
  EXPECT_EQ(back.shards, run.shards);
  EXPECT_EQ(back.values, run.values);
  ASSERT_EQ(back.reads.size(), 2u);
  EXPECT_EQ(back.reads[0].size, 1234);
  EXPECT_EQ(back.reads[0].crc, 0xdeadbeefu);
  EXPECT_EQ(back.reads[0].content, "");
  EXPECT_EQ(back.reads[1].content, held.content);
  EXPECT_EQ(back.genome.bases, 300);
  EXPECT_EQ(back.genome.crc, 0x01020304u);
  EXPECT_EQ(back.genome.last, run.genome.last);
  ASSERT_EQ(back.held.size(), 2u);
  EXPECT_EQ(back.held[1].before, run.held[1].before);
  EXPECT_EQ(back.lines, 12);
  auto with = [&](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? std::string("no ") + from : text.substr(0, at) + to + text.substr(at + from.size());
  };
  for (const std::string& bad : {with(";lines=12", ";lines=x"), with(";lines=12", ";lines=12;lines=12"),
                                 with(";reads=1234/deadbeef", ";reads=1234"), with("/" + kHeldPrefix, "/other:"),
                                 with("/" + kHeldPrefix + "a", "/" + kHeldPrefix + "A"),
                                 with("held=0/100", "held=100/0"), with("/150/300/", "/50/300/"),
                                 with("held=0/100", "held=0/400"),
                                 with(";genome=300/", ";genome=x/"), with(";lines=12", ";other=1"),
                                 with("=0123456789abcdef", "=0123456789ABCDEF"), with("=0123456789abcdef", "=0")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePartRunText(bad, &back));
  }
  // The shards a part begins with read back as the record's do.
  std::vector<std::string> shards;
  ASSERT_TRUE(parsePartShardsText(partShardsText(run.shards), &shards));
  EXPECT_EQ(shards, run.shards);
  for (const std::string& bad : {std::string(), std::string(" "), std::string("c1%2")})
    EXPECT_FALSE(parsePartShardsText(bad, &shards));
}

// The record of a part of the job (its values) whose reads are the file
// numbered reads, on a genome of three contigs of 100 bases, c1 to c3.
PartRun genomePart(char job, int reads, std::vector<std::string> shards, std::vector<PartStretch> held) {
  PartRun run;
  run.job = std::string(kPartJobBytes, job);
  run.values = std::string(kPartJobBytes, job);
  // Known by the records they hold, at the ends and throughout.
  FileIdentity file;
  file.size = 1000 + reads;
  file.content = kHeldPrefix + std::string(64, char('0' + reads));
  run.reads = {file};
  run.shards = std::move(shards);
  run.genome = {300, 7, "c1:1:0:100", "c3:100:2:100", ""};
  run.held = std::move(held);
  return run;
}

// The error of adding parts p0, p1, ... to taken and finishing; empty
// where it takes them.
std::string takenError(ShardsTaken& taken, const std::vector<PartRun>& parts) {
  try {
    for (size_t i = 0; i < parts.size(); ++i) taken.add("p" + std::to_string(i), parts[i]);
    taken.finish();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return std::string();
}

// The stretches of the whole contigs c1 to c3 of genomePart's genome.
const PartStretch kC1 = {0, 100, "", "c2:1:1:100"}, kC2 = {100, 200, "c1:100:0:100", "c3:1:2:100"},
                  kC3 = {200, 300, "c2:100:1:100", ""};

// A merge that adds parts up counts the reads of a file over a stretch
// once, whatever the jobs and whatever file holds them, and takes each job
// whole: a job's stretch that no part holds is named with the --shard that
// writes it. A part of another job beside one whose job lacks a stretch is
// named in the refusal: left out where it counts the same reads, and as
// another job to complete or leave out where it counts others. A part that
// knows its reads by their file's bytes (an older build's), by the records
// at their ends only, or by their records in an older build's form, beside
// a part of another job is run again; parts of an older build merge among
// themselves. A merge of one job's parts takes no other. A part of an older build, whose
// record shows neither, is refused with the run that writes it again; one
// that says nothing of its run (an empty file, say) with what the parts
// given besides it leave out. The parts of a job that leave a stretch out
// and know their reads as an older build's did are run again beside the
// run that writes it, whose part would not be told apart from them.
TEST(MergeParts, ReadsAreCountedOnceAndJobsTakenWhole) {
  const auto part = genomePart;
  const PartRun c1 = part('a', 1, {"c1"}, {kC1});
  const PartRun c2 = part('a', 1, {"c2"}, {kC2});
  const PartRun c3 = part('a', 1, {"c3"}, {kC3});
  const PartRun head = part('a', 1, {"c1:1-50"}, {{0, 50, "", "c1:51:0:100"}});
  const PartRun tail = part('a', 1, {"c3:51-100"}, {{250, 300, "c3:50:2:100", ""}});
  const PartRun all = part('b', 1, {"c1,c2,c3"}, {{0, 300, "", ""}});
  const PartRun lane = part('c', 2, {"c1,c2,c3"}, {{0, 300, "", ""}});
  // The same parts of a job that names its reference, whose .fai names the
  // contig between them; and of one whose reference names another there.
  testutil::TempDir dir;
  testutil::writeFile(dir.file("ref.fa.fai"), "c1\t100\t4\t60\t61\nc2\t100\t110\t60\t61\nc3\t100\t216\t60\t61\n");
  testutil::writeFile(dir.file("other.fa.fai"), "c1\t100\t4\t60\t61\nc3\t100\t110\t60\t61\n");
  PartRun namedHead = head, namedTail = tail, otherHead = head, otherTail = tail;
  namedHead.genome.reference = namedTail.genome.reference = dir.file("ref.fa");
  otherHead.genome.reference = otherTail.genome.reference = dir.file("other.fa");
  // A job of the unmapped reads too, its last base theirs.
  auto unmapped = [](PartRun run) {
    run.genome.bases = 301;
    run.genome.last = "NO_COOR:1:3:1";
    if (run.held.back().end == 300) run.held.back().after = "NO_COOR:1:3:1";
    return run;
  };
  PartRun u3 = unmapped(c3), uNoCoor = unmapped(c3);
  uNoCoor.shards = {"NO_COOR"};
  uNoCoor.held = {{300, 301, "c3:100:2:100", ""}};
  // The same reads in a file of other bytes, in the job or another.
  auto copy = [](PartRun run, char job) {
    run.reads[0].size += 500;
    run.values = run.job = std::string(kPartJobBytes, job);
    return run;
  };
  // A part of an older build, which knew the reads by their file's bytes,
  // and one whose reads this build knows by their bytes (a CRAM file).
  auto bytes = [](PartRun run) {
    run.reads[0].content.clear();
    return run;
  };
  // A part whose record knows its reads by the records at their ends only
  // (an older build's, or of a file without its index).
  auto endsOnly = [](PartRun run) {
    run.reads[0].content.resize(run.reads[0].content.size() - 32);
    return run;
  };
  // A part of an older build that knew its reads by their records in
  // another form, of another job's values by now.
  auto olderForm = [](PartRun run) {
    std::string& content = run.reads[0].content;
    content = "records:" + content.substr(content.find(':') + 1);
    run.values[0] = 'o';
    return run;
  };
  PartRun cram = lane;
  cram.reads[0].content = "bytes:" + std::string(32, 'c');
  PartRun before = c2;  // as parts of an older build record it
  before.values.clear();
  before.reads.clear();
  before.genome = PartGenome();
  before.held.clear();
  // Parts of other jobs: over the same reads with other options, over the
  // same two files in another order, and over other reads.
  const PartRun options = part('b', 1, {"c2"}, {kC2});
  PartRun pair = c1, swapped = part('d', 1, {"c2"}, {kC2});
  FileIdentity second;
  second.size = 2000;
  second.content = kHeldPrefix + std::string(64, 'f');
  pair.reads.push_back(second);
  swapped.reads.insert(swapped.reads.begin(), second);
  const PartRun otherReads = part('c', 2, {"c2"}, {kC2});
  const std::string missing = "Error: Demo: No partial file holds ";
  // A part that says nothing of its run: named with what the others leave
  // out, which its run writes again.
  const std::string unknown = "Error: Demo: Invalid partial file u: it is empty: ";
  const std::string older = "its record, of an older build, knows the reads its run counted by their file's bytes, "
                            "not by the reads they hold: whether ";
  struct Case {
    std::vector<PartRun> parts;
    std::string err;  // empty: taken
    JobsTaken jobs = JobsTaken::kLanes;
    bool withUnknown = false;  // one more part, "u", that says nothing of its run
  } cases[] = {
      {{c1, c2, c3}, ""},
      {{c1, copy(c2, 'a'), c3}, ""},
      {{c1, c2, c3, copy(c1, 'a')}, "Error: Demo: Invalid partial file p3: it is given twice: it holds what p0"},
      {{c1, c2, c3, copy(all, 'd')}, "Error: Demo: Invalid partial file p3: it holds the counts of c1 of the reads "
                                     "that p0, given before it, holds the counts of too"},
      {{bytes(c1), bytes(c2), bytes(c3)}, ""},
      {{c1, c2, c3, cram}, ""},
      {{c1, c2, c3, bytes(lane)}, "Error: Demo: Invalid partial file p3: " + older + "p0, a part of another job (or "
                                  "of its own by a later build), holds the counts of the same reads cannot be told; "
                                  "run again the Demo run with --shard c1,c2,c3 that wrote it\n"},
      {{c1, bytes(c2), c3, lane}, "Error: Demo: Invalid partial file p1: " + older + "p3, a part of another job"},
      {{c1, c2, c3, endsOnly(lane)},
       "Error: Demo: Invalid partial file p3: its record knows the reads its run counted by the records at their "
       "file's ends only (an older build's record, or one of a file without its index), not by those throughout it: "
       "whether p0, a part of another job (or of its own by a later build), holds the counts of the same reads "
       "cannot be told; index the file of reads its run read again (samtools index) and run again the Demo run with "
       "--shard c1,c2,c3 that wrote it\n"},
      {{olderForm(c1), olderForm(c2), olderForm(c3)}, ""},
      {{c1, c2, c3, olderForm(lane)},
       "Error: Demo: Invalid partial file p3: its record, of an older build, knows the reads its run counted by their "
       "records in a form this build does not make: whether p0, a part of another job (or of its own by a later "
       "build), holds the counts of the same reads cannot be told; run again the Demo run with --shard c1,c2,c3 that "
       "wrote it\n"},
      {{c1, c2, c3}, "", JobsTaken::kOne},
      {{c1, c2, c3, lane}, "Error: Demo: Invalid partial file p3: it is a part of another job than p0 (its run read "
                           "other files as -i than that of p0): the counts of two jobs are not added up, and the job "
                           "of p0 is whole without it: leave it out\n", JobsTaken::kOne},
      {{c1, lane, c3}, missing + "c2 of the job of p0: a part of the job is missing (100 of its 300 bases are in no "
                                 "part given; 2 partial files of the job given): leave out p1, a part of another job "
                                 "than that of p0 (its run read other files as -i than that of p0): the counts of two "
                                 "jobs are not added up; run the job's Demo run with --shard c2 and merge its part "
                                 "with these\n", JobsTaken::kOne},
      {{c3, c1, c2, lane}, ""},
      {{c1, c3}, missing + "c2 of the job of p0: a part of the job is missing (100 of its 300 bases are in no part "
                           "given; 2 partial files of the job given): run the job's Demo run with --shard c2 and "
                           "merge its part with these\n"},
      // Older parts are run again beside the run that writes what they
      // leave out: its part would be refused beside them.
      {{bytes(c1), bytes(c3)}, missing + "c2 of the job of p0: a part of the job is missing (100 of its 300 bases "
                                         "are in no part given; 2 partial files of the job given): run the job's Demo "
                                         "run with --shard c2, one with --shard c1 and one with --shard c3 in place of "
                                         "p0 and p1 and merge their parts (the records of p0 and p1 know the reads "
                                         "their runs counted as an older build knew them, by their file's bytes or "
                                         "by less than the records throughout it, not as this build does: beside "
                                         "them a part of this build cannot be told from one of another job over the "
                                         "same reads)\n"},
      {{c1, endsOnly(c3)}, missing + "c2 of the job of p0: a part of the job is missing (100 of its 300 bases are in "
                                     "no part given; 2 partial files of the job given): run the job's Demo run with "
                                     "--shard c2 and one with --shard c3 in place of p1 and merge their parts with "
                                     "these (the record of p1 knows the reads its run"},
      {{c2, c3}, missing + "c1 of the job of p0"},
      {{c1, c2}, missing + "c3 of the job of p0"},
      {{c2}, missing + "c1,c3 of the job of p0: a part of the job is missing (200 of its 300 bases are in no part "
                       "given; 1 partial file of the job given): run the job's Demo run with --shard c1,c3 and merge "
                       "its part with these\n"},
      {{namedHead, namedTail}, missing + "c1:51-100,c2,c3:1-50 of the job of p0: a part of the job is missing (200 "
                                         "of its 300 bases are in no part given; 2 partial files of the job given): "
                                         "run the job's Demo run with --shard c1:51-100,c2,c3:1-50 and merge"},
      {{head, tail}, missing + "c1:51-100, the 1 contig after it in its reference, c3:1-50 of the job of p0: a part "
                               "of the job is missing (200 of its 300 bases are in no part given; 2 partial files of "
                               "the job given): run the job's Demo run over them (with --shard and the names of the "
                               "contigs between, which the reference's .fai lists; the job read none) and merge"},
      {{otherHead, otherTail}, missing + "c1:51-100, the 1 contig after it in its reference, c3:1-50 of the job of "
                                         "p0: a part of the job is missing (200 of its 300 bases are in no part "
                                         "given; 2 partial files of the job given): run the job's Demo run over them "
                                         "(with --shard and the names of the contigs between, which the reference's "
                                         ".fai lists; its " + dir.file("other.fa") + " is not the job's reference "
                                         "here)"},
      {{unmapped(c1), unmapped(c2), u3, uNoCoor}, ""},
      {{unmapped(c1), unmapped(c2), u3}, missing + "NO_COOR of the job of p0: a part of the job is missing (its "
                                                  "unmapped reads (NO_COOR) are in no part given; 3 partial files "
                                                  "of the job given): run the job's Demo run with --shard NO_COOR and "
                                                  "merge"},
      {{unmapped(c1), uNoCoor}, missing + "c2,c3 of the job of p0: a part of the job is missing (200 of its 300 "
                                          "bases are in no part given"},
      {{c1, c2, c3, lane, head}, "Error: Demo: Invalid partial file p4: it holds the counts of c1:1-50, which p0"},
      {{c1, c2, c3, all}, "Error: Demo: Invalid partial file p3: it holds the counts of c1 of the reads that p0, "
                          "given before it, holds the counts of too (its run read the same reads as -i, in a job of "
                          "other options)"},
      {{c1, before, c3}, "Error: Demo: Invalid partial file p1: it was written by an older build, whose parts record "
                         "neither what they hold nor where it lies on their job's genome, so whether it is whole and "
                         "what the other parts must hold cannot be checked: run again the Demo run with --shard c2 "
                         "that wrote it and give its part in its place\n"},
      {{c1, c3}, unknown + "the parts given besides it leave out c2 of the job of p0 (100 of its 300 bases are in no "
                           "part given): run the job's Demo run with --shard c2 in place of u and merge its part "
                           "with these\n",
       JobsTaken::kLanes, true},
      {{head, tail}, unknown + "the parts given besides it leave out c1:51-100, the 1 contig after it in its "
                               "reference, c3:1-50 of the job of p0 (200 of its 300 bases are in no part given): run "
                               "the job's Demo run over them (with --shard and the names of the contigs between, "
                               "which the reference's .fai lists; the job read none) in place of u and merge its "
                               "part with these\n",
       JobsTaken::kLanes, true},
      {{c1, c2, c3, lane}, unknown + "the parts given besides it hold the whole of their jobs: merge them without it\n",
       JobsTaken::kLanes, true},
      {{}, unknown + "run again the Demo run that wrote it\n", JobsTaken::kLanes, true},
      {{c1, options}, missing + "c2,c3 of the job of p0: a part of the job is missing (200 of its 300 bases are in no "
                                "part given; 1 partial file of the job given): leave out p1, a part of another job "
                                "than that of p0 over the same reads (its run's options or inputs differ from those "
                                "of the run of p0), which a merge counts once; run the job's Demo run with --shard "
                                "c2,c3 and merge its part with these\n"},
      {{pair, swapped}, missing + "c2,c3 of the job of p0: a part of the job is missing (200 of its 300 bases are in "
                                  "no part given; 1 partial file of the job given): leave out p1, a part of another "
                                  "job than that of p0 over the same reads (its run read the same files as -i in "
                                  "another order than that of p0), which a merge counts once; run"},
      {{c1, otherReads}, missing + "c2,c3 of the job of p0: a part of the job is missing (200 of its 300 bases are "
                                   "in no part given; 1 partial file of the job given): run the job's Demo run with "
                                   "--shard c2,c3 and merge its part with these; p1 is a part of another job (its run "
                                   "read other files as -i than that of p0), whose parts leave out c1,c3 too: leave "
                                   "out p1, or for that job run the job's Demo run with --shard c1,c3 and merge its "
                                   "part with these\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ShardsTaken taken("Demo", "the counts", std::string(), PartOrder::kAny, c.jobs);
    std::string err;
    if (!c.withUnknown) {
      err = takenError(taken, c.parts);
    } else {
      try {
        for (size_t i = 0; i < c.parts.size(); ++i) {
          if (i == 1) taken.addUnknown("u", "it is empty");
          taken.add("p" + std::to_string(i), c.parts[i]);
        }
        if (c.parts.size() < 2) taken.addUnknown("u", "it is empty");
        taken.finish();
      } catch (const std::runtime_error& e) {
        err = e.what();
      }
    }
    if (c.err.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
  }
}

// Parts joined one after the other in genome order (call statistics):
// parts whose shards interleave are refused, whatever their order, with
// runs that take the place of the one lying around the other; stretches no
// part holds are written by a run each where a part lies between them, and
// the refusal says where each run's part goes among the parts given. The
// parts of an older build among them are run again each in its place.
TEST(MergeParts, PartsJoinedInGenomeOrderAreWholeAndInOrder) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("ref.fa.fai"), "c1\t100\t4\t60\t61\nc2\t100\t110\t60\t61\nc3\t100\t216\t60\t61\n");
  const PartRun c1 = genomePart('a', 1, {"c1"}, {kC1});
  const PartRun c2 = genomePart('a', 1, {"c2"}, {kC2});
  const PartRun c3 = genomePart('a', 1, {"c3"}, {kC3});
  const PartRun around = genomePart('a', 1, {"c1", "c3"}, {kC1, kC3});
  PartRun headTail =
      genomePart('a', 1, {"c1:1-50", "c3:51-100"}, {{0, 50, "", "c1:51:0:100"}, {250, 300, "c3:50:2:100", ""}});
  headTail.genome.reference = dir.file("ref.fa");
  // A part of an older build, which knew the reads by their file's bytes.
  auto bytes = [](PartRun run) {
    run.reads[0].content.clear();
    return run;
  };
  const std::string missing = "Error: Demo: No partial file holds ";
  const std::string interleave = "Error: Demo: Invalid partial file p1: parts must be given in genome order: ";
  struct Case {
    std::vector<PartRun> parts;
    std::string err;  // empty: taken
  } cases[] = {
      {{c1, c2, c3}, ""},
      {{around, c2}, interleave + "p0 (--shard c1 --shard c3) lies on both sides of p1 (--shard c2): the shards of "
                                  "the two parts interleave, so no order of them merges them; run the job's Demo run "
                                  "with --shard c1 and one with --shard c3 in place of p0 and merge their parts with "
                                  "these: the part of --shard c1 before p1, the part of --shard c3 after p1\n"},
      {{c2, around}, interleave + "p1 (--shard c1 --shard c3) lies on both sides of p0 (--shard c2): the shards of "
                                  "the two parts interleave, so no order of them merges them; run the job's Demo run "
                                  "with --shard c1 and one with --shard c3 in place of p1 and merge their parts with "
                                  "these: the part of --shard c1 before p0, the part of --shard c3 after p0\n"},
      {{c1, c3}, missing + "c2 of the job of p0: a part of the job is missing (100 of its 300 bases are in no part "
                           "given; 2 partial files of the job given): run the job's Demo run with --shard c2 and merge "
                           "its part with these: the part of --shard c2 between p0 and p1\n"},
      {{c2}, missing + "c1,c3 of the job of p0: a part of the job is missing (200 of its 300 bases are in no part "
                       "given; 1 partial file of the job given): run the job's Demo run with --shard c1 and one with "
                       "--shard c3 and merge their parts with these: the part of --shard c1 before p0, the part of "
                       "--shard c3 after p0\n"},
      {{headTail}, missing + "c1:51-100,c2,c3:1-50 of the job of p0: a part of the job is missing (200 of its 300 "
                             "bases are in no part given; 1 partial file of the job given): run the job's Demo run "
                             "with --shard c1,c2,c3 in place of p0 and merge its part\n"},
      {{c3, c1}, interleave + "p1 (--shard c1) before p0 (--shard c3)\n"},
      // Older parts are run again, each in its place among the others.
      {{bytes(c1), bytes(c3)}, missing + "c2 of the job of p0: a part of the job is missing (100 of its 300 bases "
                                         "are in no part given; 2 partial files of the job given): run the job's Demo "
                                         "run with --shard c1, one with --shard c2 and one with --shard c3 in place of "
                                         "p0 and p1 and merge their parts in the order printed (the records of p0 and "
                                         "p1 know"},
      {{c1, bytes(c2)}, missing + "c3 of the job of p0: a part of the job is missing (100 of its 300 bases are in no "
                                  "part given; 2 partial files of the job given): run the job's Demo run with --shard "
                                  "c2 and one with --shard c3 in place of p1 and merge their parts with these: the "
                                  "parts of --shard c2 and --shard c3, in that order, after p0 (the record of p1 "
                                  "knows"},
      {{bytes(c1), c2}, missing + "c3 of the job of p0: a part of the job is missing (100 of its 300 bases are in no "
                                  "part given; 2 partial files of the job given): run the job's Demo run with --shard "
                                  "c1 and one with --shard c3 in place of p0 and merge their parts with these: the "
                                  "part of --shard c1 before p1, the part of --shard c3 after p1 (the record of p0 "
                                  "knows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ShardsTaken taken("Demo", "the call statistics", std::string(), PartOrder::kGenome);
    const std::string err = takenError(taken, c.parts);
    if (c.err.empty() || c.err.back() == '\n')
      EXPECT_EQ(err, c.err);
    else
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
  }
}

// A way on that names thousands of contigs is whole, past any fixed
// buffer, and runs as printed: a --shard value longer than one argument
// of a command may be (128 KiB) is split into runs, in genome order, that
// together hold the stretch. 12,000 contigs of 13-letter names.
TEST(MergeParts, AWayOnNamingManyContigsRunsAsPrinted) {
  testutil::TempDir dir;
  constexpr int kContigs = 12000;
  auto name = [](int i) {
    char text[16];
    snprintf(text, sizeof text, "contig_%06d", i);
    return std::string(text);
  };
  std::string fai, gap;
  for (int i = 0; i < kContigs; ++i) {
    fai += name(i) + "\t100\t0\t60\t61\n";
    if (i > 0 && i + 1 < kContigs) gap += (gap.empty() ? "" : ",") + name(i);
  }
  testutil::writeFile(dir.file("many.fa.fai"), fai);
  auto place = [&](int i, int pos) { return name(i) + ":" + std::to_string(pos) + ":" + std::to_string(i) + ":100"; };
  auto part = [&](int contig, std::vector<PartStretch> held) {
    PartRun run = genomePart('a', 1, {name(contig)}, std::move(held));
    run.genome = {100 * kContigs, 7, place(0, 1), place(kContigs - 1, 100), dir.file("many.fa")};
    return run;
  };
  const std::vector<PartRun> parts = {part(0, {{0, 100, "", place(1, 1)}}),
                                      part(kContigs - 1, {{100 * (kContigs - 1), 100 * kContigs,
                                                           place(kContigs - 2, 100), ""}})};
  // The runs a text names, in order.
  auto runs = [](const std::string& text) {
    std::vector<std::string> values;
    for (size_t at = 0; (at = text.find("with --shard ", at)) != std::string::npos;) {
      at += 13;
      values.push_back(text.substr(at, text.find(' ', at) - at));
    }
    return values;
  };
  const std::string end = "merge their parts with these\n";
  ShardsTaken taken("Demo", "the counts");
  const std::string texts[] = {takenError(taken, parts), missingPartsText("Demo", "Demo", {gap}, 2)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    ASSERT_GT(text.size(), 2 * gap.size());
    EXPECT_EQ(text.compare(text.size() - end.size(), std::string::npos, end), 0);
    const std::vector<std::string> values = runs(text);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_LE(values[0].size(), 128u * 1024 - 1);
    EXPECT_EQ(values[0] + "," + values[1], gap);
  }
}

// A contig whose name holds a ':' (HLA-A*01:01:01, as human references
// name their HLA alleles) is named in a way on with its range, since
// --shard reads a name's last ':' as the one before coordinates: each
// --shard value printed reads back as the stretch meant, whichever way on
// prints it (stretches no part holds, by the parts' headers or by their
// records and the reference's .fai; runs in place of an interleaving part).
TEST(MergeParts, AWayOnNamesAContigWithAColonByItsRange) {
  testutil::TempDir dir;
  const OptionTable options(kNoOptions);
  const std::string hla = "HLA-A*01:01:01";
  const std::string contigs = "##contig=<ID=c1,length=3000>\n##contig=<ID=" + hla + ",length=3503>\n";
  auto header = [&](const std::string& name, const std::string& shard) {
    testutil::writeFile(dir.file(name), demoPart(shard, contigs));
    return readPartHeader("Demo", dir.file(name));
  };
  // The stretches the "--shard V" values in text read back as, as a shell
  // gives them (quoted or not), each once, in order of their names.
  auto shardsIn = [](const std::string& text) {
    std::set<std::string> read;
    for (size_t at = 0; (at = text.find("--shard ", at)) != std::string::npos;) {
      at += 8;
      const bool quoted = text[at] == '\'';
      const size_t end = quoted ? text.find('\'', at + 1) : text.find_first_of(" \n", at);
      std::string value = text.substr(at + quoted, end - at - quoted);
      if (!quoted && value.back() == ',') value.pop_back();  // "the parts of --shard S1 and --shard S2, in that order"
      RangeMap ranges;
      EXPECT_TRUE(parseRangesByContig(&value[0], &ranges)) << value;
      for (const auto& [contig, list] : ranges)
        for (const Interval& iv : list)
          read.insert(contig + "[" + std::to_string(iv.begin) + "," +
                      (iv.end == kContigEnd ? std::string("end") : std::to_string(iv.end)) + ")");
    }
    std::string joined;
    for (const std::string& r : read) joined += r + " ";
    return joined;
  };
  // By the parts' headers: the whole contig missing.
  std::string byHeaders;
  try {
    checkMergeParts("Demo", options, {header("c1.vcf", "c1")}, std::string(), PartOrder::kGenome);
  } catch (const std::runtime_error& e) {
    byHeaders = e.what();
  }
  // Runs in place of a part lying around another.
  const std::string interleaved =
      interleavedPartsWay("Demo", options, {header("around.vcf", "c1:1-100," + hla + ":1-"), header("in.vcf", "c1:101-")});
  // By the parts' records: a genome of c1, the contig c2:x and c3 of 100
  // bases each, whose .fai names the contig between two parts' stretches.
  testutil::writeFile(dir.file("ref.fa.fai"), "c1\t100\t4\t60\t61\nc2:x\t100\t110\t60\t61\nc3\t100\t216\t60\t61\n");
  auto part = [&](std::vector<std::string> shards, std::vector<PartStretch> held) {
    PartRun run = genomePart('a', 1, std::move(shards), std::move(held));
    run.genome = {300, 7, "c1:1:0:100", "c3:100:2:100", dir.file("ref.fa")};
    return run;
  };
  const PartRun head = part({"c1:1-50"}, {{0, 50, "", "c1:51:0:100"}});
  const PartRun tail = part({"c3:51-100"}, {{250, 300, "c3:50:2:100", ""}});
  const PartRun c1 = part({"c1"}, {{0, 100, "", "c2:x:1:1:100"}});
  const PartRun c3 = part({"c3"}, {{200, 300, "c2:x:100:1:100", ""}});
  ShardsTaken between("Demo", "the counts"), whole("Demo", "the counts");
  const struct {
    const char* what;
    std::string text, reads;
  } cases[] = {
      {"a whole contig by the headers", byHeaders, hla + "[0,3503) "},
      {"an interleaving part's stretches", interleaved, hla + "[0,3503) c1[0,100) "},
      {"the contigs between two stretches", takenError(between, {head, tail}), "c1[50,100) c2:x[0,100) c3[0,50) "},
      {"a whole contig by the records", takenError(whole, {c1, c3}), "c2:x[0,100) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shardsIn(c.text), c.reads) << c.text;
  }
}

}  // namespace
