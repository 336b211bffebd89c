// The commands a refusal prints to mend an input, run as printed by a user
// in a working folder, on inputs given by a path relative to it through a
// folder whose name holds a blank and a quote: where the working folder is
// read-only the files go beside the input, and where the input's folder is
// read-only (shared data) into the working folder (an index through a link
// there). Each works the first time, writes under a name no file had, and
// leaves every file of the user as it was; a VCF is read for its order, so
// that only the ways that work for what it is are printed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/ErrorFormat.h"
#include "support/TestUtil.h"

// ::shellWord throughout: another test file of this binary has a helper of
// that name, which a unity build puts beside this one.

namespace {

using testutil::CommandResult;

// The names in folder dir, one each.
std::set<std::string> printedFixNames(const std::string& dir) {
  std::error_code error;
  const std::vector<std::string> names = testutil::folderNames(dir, &error);
  EXPECT_FALSE(error) << dir << ": " << error.message();
  return std::set<std::string>(names.begin(), names.end());
}

// What the fix is told to give in the input's place.
enum class PrintedFixGiven {
  kThenGive,     // the file after ", then give " (BAM: "-i "), up to " in its place", ';' or the line's end
  kInput,        // the input itself, mended in place (where its folder is read-only, as kThenGive)
  kLastIndexed,  // the file the command's last "samtools index " indexes
};

// The file a message gives in the input's place, in rest (what follows the
// command): after ", then give " (and "-i "), up to " in its place", ';' or
// the line's end.
std::string printedFixGiven(const std::string& rest) {
  const std::string mark = ", then give ";
  const size_t at = rest.find(mark);
  if (at == std::string::npos) return std::string();
  std::string given = rest.substr(at + mark.size());
  if (given.compare(0, 3, "-i ") == 0) given.erase(0, 3);
  size_t end = given.find('\n');
  for (const char* stop : {" in its place", ";"}) end = std::min(end, given.find(stop));
  return given.substr(0, end);
}

// Each case of the table in one layout of folders: the working folder
// read-only and the input's folder writable, or the other way round.
void printedFixesWork(bool sharedInput) {
  testutil::TempDir root;
  const std::vector<std::string> user = testutil::unprivilegedUser();
  const std::string in = root.file("in 'q' dir"), work = root.file("work dir"), out = root.file("out");
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  testutil::shellOutput("mkdir -m 777 " + ::shellWord(in) + " " + ::shellWord(out) + " && mkdir -m 755 " +
                        ::shellWord(work));
  const testutil::SharedExample example = testutil::shareExample(root.file("data"));
  const std::string &ref = example.ref, &bam = example.bam, &driver = example.driver;
  // A command line run in the working folder as the user.
  auto asUser = [&](const std::string& line) {
    std::vector<std::string> argv = user;
    argv.insert(argv.end(), {"bash", "-c", "cd " + ::shellWord(work) + " && " + line});
    return testutil::run(argv);
  };

  const std::string head = "##fileformat=VCFv4.2\n##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
  const std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const std::string contig = "##contig=<ID=NC_016833.1,length=215774>\n";
  auto record = [](const std::string& chrom, const std::string& pos, const std::string& info) {
    return chrom + "\t" + pos + "\t.\tT\tC\t50\tPASS\t" + info + "\n";
  };
  const std::string hla = "HLA-A*01:01:01:01", shell = "c;$x|&!?~^%=@#*:1";
  testutil::writeFile(in + "/sorted.txt", head + contig + columns + record("NC_016833.1", "100500", ".") +
                                              record("NC_016833.1", "100600", "."));
  testutil::writeFile(in + "/swapped.txt", head + contig + columns + record("NC_016833.1", "100600", ".") +
                                               record("NC_016833.1", "100500", "."));
  testutil::writeFile(in + "/past.txt", head + contig + "##contig=<ID=" + hla + ",length=700000000>\n##contig=<ID=" +
                                            shell + ",length=700000000>\n" + columns +
                                            record("NC_016833.1", "100500", ".") + record(hla, "100", ".") +
                                            record(hla, "536870900", "END=536871000") + record(shell, "5", ".") +
                                            record(shell, "600000000", "."));
  testutil::writeFile(in + "/plain.txt", head + contig + columns + record("NC_016833.1", "100500", "."));
  testutil::writeFile(in + "/extra.txt", head + contig + "##contig=<ID=NC_016823.1,length=5153>\n##contig=<ID=chrUn,"
                                             "length=1000>\n##contig=<ID=NC_016834.1,length=8953>\n" + columns +
                                             record("NC_016823.1", "100", ".") + record("chrUn", "10", "."));
  const std::string sq = "@SQ\tSN:NC_016833.1\tLN:215774\n@SQ\tSN:NC_016823.1\tLN:5153\n@SQ\tSN:NC_016834.1\tLN:8953\n";
  const std::string reads = "b\t0\tNC_016823.1\t30\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n"
                            "a\t0\tNC_016823.1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g1\n";
  testutil::writeFile(in + "/byname.sam", "@HD\tVN:1.6\tSO:queryname\n" + sq + "@RG\tID:g1\tSM:s\n" + reads);
  testutil::writeFile(in + "/norg.sam", "@HD\tVN:1.6\tSO:coordinate\n" + sq + reads.substr(reads.find('\n') + 1) +
                                            reads.substr(0, reads.find('\n') + 1));
  const std::string slice = testutil::dataPath("slice.sam");

  const std::string vcfRun = "-r REF -i BAM --interval NC_016833.1:100000-110000 --algo Haplotyper -d IN OUT";
  struct Case {
    const char* name;
    std::string make;                // in the input folder; REF, BAM, SLICE and DRIVER stand for those files
    const char* input;               // in the input folder
    std::string run;                 // the driver's words, IN for the input, OUT for the output
    const char* from;                // the words before the command
    const char* to;                  // the words after it
    const char* sharedFrom;          // kInput where the input's folder is read-only: those words, and
    const char* sharedTo;            // the words after the command
    PrintedFixGiven given;
    std::vector<std::string> taken;  // the user's files of names the fix might take, where it writes
    const char* written;             // the file it writes there: the first free name; "" for the input
    const char* also;                // a file of a step it keeps
    const char* output;              // the run's, in out
  } cases[] = {
      {"plain score file", "DRIVER -r REF -i BAM --algo LocusCollector --fun score_info s.txt && rm s.txt.idx",
       "s.txt", "-r REF -i BAM --algo Dedup --score_info IN OUT", "compress and index it with ", ", then give ",
       nullptr, nullptr, PrintedFixGiven::kThenGive, {"s.txt.vcf.gz"}, "s.txt.1.vcf.gz", "", "d.bam"},
      {"BGZF score file without an index",
       "DRIVER -r REF -i BAM --algo LocusCollector --fun score_info 'z 1.txt.gz' && rm 'z 1.txt.gz.tbi'",
       "z 1.txt.gz", "-r REF -i BAM --algo Dedup --score_info IN OUT", "index it with ", "\n",
       "index it through a link of its own in this folder with ", ", then give ", PrintedFixGiven::kInput, {}, "",
       "", "z.bam"},
      {"unsorted VCF",
       "bgzip -l 0 -c sorted.txt > 'u 1.vcf.gz' && tabix -p vcf 'u 1.vcf.gz' && bgzip -l 0 -c swapped.txt > "
       "'u 1.vcf.gz'",
       "u 1.vcf.gz", vcfRun, "sort and index it with ", ", then give ", nullptr, nullptr, PrintedFixGiven::kThenGive,
       {"u 1.sorted.vcf.gz"}, "u 1.sorted.1.vcf.gz", "", "u.vcf.gz"},
      {"plain VCF without an index", "cp sorted.txt 'a 1.vcf'", "a 1.vcf", vcfRun, "compress and index it with ",
       ", then give ", nullptr, nullptr, PrintedFixGiven::kThenGive, {"a 1.vcf.gz"}, "a 1.1.vcf.gz", "", "a.vcf.gz"},
      {"plain VCF out of order without an index", "cp swapped.txt 'b 1.vcf'", "b 1.vcf", vcfRun,
       "sort and index it with ", ", then give ", nullptr, nullptr, PrintedFixGiven::kThenGive, {"b 1.sorted.vcf.gz"},
       "b 1.sorted.1.vcf.gz", "", "b.vcf.gz"},
      {"BGZF VCF without an index", "bgzip -c sorted.txt > 'c 1.vcf.gz'", "c 1.vcf.gz", vcfRun, "index it with ",
       "\n", "index it through a link of its own in this folder with ", ", then give ", PrintedFixGiven::kInput, {},
       "", "", "c.vcf.gz"},
      {"BGZF VCF out of order without an index", "bgzip -c swapped.txt > 'f 1.vcf.gz'", "f 1.vcf.gz", vcfRun,
       "sort and index it with ", ", then give ", nullptr, nullptr, PrintedFixGiven::kThenGive, {"f 1.sorted.vcf.gz"},
       "f 1.sorted.1.vcf.gz", "", "f.vcf.gz"},
      {"BGZF VCF with a damaged index", "bgzip -c sorted.txt > 'h 1.vcf.gz' && echo damaged > 'h 1.vcf.gz.tbi'",
       "h 1.vcf.gz", vcfRun, "index it again with ", "\n",
       "index it again through a link of its own in this folder with ", ", then give ", PrintedFixGiven::kInput, {},
       "", "", "h.vcf.gz"},
      {"BGZF VCF out of order with a damaged index",
       "bgzip -c swapped.txt > 'i 1.vcf.gz' && echo damaged > 'i 1.vcf.gz.tbi'", "i 1.vcf.gz", vcfRun,
       "sort and index it with ", ", then give ", nullptr, nullptr, PrintedFixGiven::kThenGive, {"i 1.sorted.vcf.gz"},
       "i 1.sorted.1.vcf.gz", "", "i.vcf.gz"},
      {"VCF past 2^29, contigs of any name", "bgzip -c past.txt > 'k 1.vcf.gz' && bcftools index 'k 1.vcf.gz'",
       "k 1.vcf.gz", vcfRun, "leave them out with ", ", then give ", nullptr, nullptr, PrintedFixGiven::kThenGive,
       {"k 1.indexable.vcf.gz", "k 1.indexable.1.vcf.gz.targets"}, "k 1.indexable.2.vcf.gz", "", "k.vcf.gz"},
      {"plain text named .gz", "cp plain.txt p.vcf.gz", "p.vcf.gz", vcfRun,
       "compress it in place and index it with ", "\n", "compress it into a file of its own and index it with ",
       ", then give ", PrintedFixGiven::kInput, {"p.vcf.gz.tmp"}, "", "", "p.vcf.gz"},
      {"plain text named .gz, out of order", "cp swapped.txt 'q 1.vcf.gz'", "q 1.vcf.gz", vcfRun,
       "sort and index it with ", ", then give ", nullptr, nullptr, PrintedFixGiven::kThenGive, {"q 1.sorted.vcf.gz"},
       "q 1.sorted.1.vcf.gz", "", "q.vcf.gz"},
      {"gzip named .gz", "gzip -c plain.txt > g.vcf.gz", "g.vcf.gz", vcfRun,
       "compress it again in place and index it with ", "\n",
       "compress it again into a file of its own and index it with ", ", then give ", PrintedFixGiven::kInput,
       {"g.vcf.gz.txt", "g.vcf.gz.tmp"}, "", "", "g.vcf.gz"},
      {"gzip named .gz, out of order", "gzip -c swapped.txt > 'r 1.vcf.gz'", "r 1.vcf.gz", vcfRun,
       "sort and index it with ", ", then give ", nullptr, nullptr, PrintedFixGiven::kThenGive, {"r 1.sorted.vcf.gz"},
       "r 1.sorted.1.vcf.gz", "", "r.vcf.gz"},
      {"contig the reference lacks", "bgzip -c extra.txt > e.vcf.gz && tabix -p vcf e.vcf.gz", "e.vcf.gz",
       "-r REF -i BAM --interval NC_016823.1:1-2000 --algo VariantEvaluator --eval IN OUT",
       "keep only the reference's contigs in it with ", ", then give ", nullptr, nullptr, PrintedFixGiven::kThenGive,
       {"e.reheadered.vcf.gz", "e.reheadered.1.vcf.gz.regions"}, "e.reheadered.2.vcf.gz", "", "e.txt"},
      {"BAM sorted by name", "samtools view --no-PG -b -o 'n q.bam' byname.sam", "n q.bam",
       "-r REF -i IN --algo ReadWriter OUT", "sort and index it with ", ", then give -i ", nullptr, nullptr,
       PrintedFixGiven::kThenGive, {"n q.sorted.bam"}, "n q.sorted.1.bam", "", "n.bam"},
      // Both ways printed for a BAM without an index, one row each: its
      // header tells whether it is sorted, which the file is not read for.
      {"BAM without an index, indexed", "samtools view --no-PG -b -o 'j q.bam' SLICE", "j q.bam",
       "-r REF -i IN --algo ReadWriter OUT", "make one with `", "`",
       "make one through a link of its own in this folder with `", "`", PrintedFixGiven::kInput, {}, "", "", "j.bam"},
      {"CRAM without an index, indexed", "samtools view -C -T REF -o 'k q.cram' SLICE", "k q.cram",
       "-r REF -i IN --algo ReadWriter OUT", "make one with `", "`",
       "make one through a link of its own in this folder with `", "`", PrintedFixGiven::kInput, {}, "", "", "k.bam"},
      {"BAM without an index, sorted", "samtools view --no-PG -b -o 'l q.bam' SLICE", "l q.bam",
       "-r REF -i IN --algo ReadWriter OUT", "sort and index it with ", ", then give -i ", nullptr, nullptr,
       PrintedFixGiven::kThenGive, {"l q.sorted.bam"}, "l q.sorted.1.bam", "", "l.bam"},
      {"BAM with another file's index",
       "samtools view --no-PG -b -o 'm q.bam' SLICE && samtools index 'm q.bam' && head -n 40 SLICE | samtools view "
       "--no-PG -b -o 'm q.bam' -",
       "m q.bam", "-r REF -i IN --algo ReadWriter OUT", "index it again with ", "\n",
       "index it again through a link of its own in this folder with ", ", then give -i ", PrintedFixGiven::kInput, {},
       "", "", "m.bam"},
      {"BAM of another contig order",
       "awk '/^@SQ/ && /SN:NC_016833.1/ { last = $0; next } /^@SQ/ && /SN:NC_016834.1/ { print; print last; next } "
       "{ print }' SLICE | samtools sort --no-PG -o o.bam - && samtools index o.bam",
       "o.bam", "-r REF -i IN --algo ReadWriter OUT", "put its records in the reference's order with ",
       ", then give -i ", nullptr, nullptr, PrintedFixGiven::kThenGive, {"o.reordered.bam.bai"}, "o.reordered.1.bam",
       "", "o.bam"},
      {"CRAM 3.1", "samtools view -C -T REF --output-fmt-option version=3.1 -o v.cram SLICE && samtools index v.cram",
       "v.cram", "-r REF -i IN --algo ReadWriter OUT", "write it as CRAM 3.0 with ", ", then give -i ", nullptr,
       nullptr, PrintedFixGiven::kThenGive, {"v.3.0.cram"}, "v.3.0.1.cram", "", "v.bam"},
      {"BAM without @RG lines", "samtools view --no-PG -b -o r.bam norg.sam && samtools index r.bam", "r.bam",
       "-r REF -i IN --algo ReadWriter OUT", "or write them into its header: ", "\n", nullptr, nullptr,
       PrintedFixGiven::kLastIndexed,
       {"r.header.sam", "r.fixed.bam"}, "r.fixed.1.bam", "r.header.1.sam", "r.bam"},
  };
  // The folder the fixes write in, and the one they leave as it was.
  const std::string& dest = sharedInput ? work : in;
  const std::string& kept = sharedInput ? in : work;
  if (!sharedInput) {
    ASSERT_EQ(chmod(work.c_str(), 0555), 0);
  } else {
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);
  }
  auto words = [&](std::string text, const std::string& input, const std::string& output) {
    for (const auto& [key, value] : {std::make_pair(std::string("DRIVER"), ::shellWord(driver)),
                                     std::make_pair(std::string("REF"), ::shellWord(ref)),
                                     std::make_pair(std::string("BAM"), ::shellWord(bam)),
                                     std::make_pair(std::string("SLICE"), ::shellWord(slice)),
                                     std::make_pair(std::string("IN"), input),
                                     std::make_pair(std::string("OUT"), output)})
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
  };
  const std::string relative = "../" + std::string("in 'q' dir") + "/", there = sharedInput ? "" : relative;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(in.c_str(), 0777), 0);
    const CommandResult made = testutil::runShell("cd " + ::shellWord(in) + " && " + words(c.make, "", ""));
    ASSERT_EQ(made.status, 0) << made.err;
    for (const std::string& name : c.taken) testutil::writeFile(dest + "/" + name, "the user's " + name + "\n");
    // chmod -R a+rw, without a command's start for each case.
    namespace fs = std::filesystem;
    const fs::perms readWrite = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    for (const std::string& d : {dest, in}) {
      fs::permissions(d, readWrite, fs::perm_options::add);
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(d))
        if (!entry.is_symlink()) fs::permissions(entry.path(), readWrite, fs::perm_options::add);
    }
    if (sharedInput) {
      ASSERT_EQ(chmod(in.c_str(), 0555), 0);
    }
    const std::set<std::string> before = printedFixNames(dest), keptBefore = printedFixNames(kept);
    const std::string output = ::shellWord(out + "/" + c.output);
    const std::string run = ::shellWord(driver) + " " + words(c.run, ::shellWord(relative + c.input), output);
    const CommandResult refused = asUser(run);
    ASSERT_EQ(refused.status, 1) << refused.err;
    // A VCF is read for its order: no way is offered on the chance that it
    // is out of order (a BAM's header tells).
    EXPECT_EQ(refused.err.find("should the file not be sorted, "), std::string::npos) << refused.err;
    // A file mended in place where its folder is read-only goes into a file
    // of its own, or is indexed through a link of its own.
    const bool inPlace = c.given == PrintedFixGiven::kInput && !sharedInput;
    const bool elsewhere = c.given == PrintedFixGiven::kInput && sharedInput;
    const std::string from = elsewhere ? c.sharedFrom : c.from, to = elsewhere ? c.sharedTo : c.to;
    const std::string command = testutil::between(refused.err, from, to);
    ASSERT_FALSE(command.empty()) << refused.err;
    std::string given = ::shellWord(relative + c.input);
    const std::string written = *c.written ? c.written : inPlace ? "" : c.input;
    if (c.given == PrintedFixGiven::kLastIndexed) {
      given = command.substr(command.rfind("samtools index ") + 15);
    } else if (!inPlace) {
      given = printedFixGiven(refused.err.substr(refused.err.find(from) + from.size() + command.size()));
    }
    if (!written.empty()) {
      EXPECT_EQ(given, ::shellWord(there + written)) << refused.err;
    }
    const CommandResult fixed = asUser(command);
    ASSERT_EQ(fixed.status, 0) << command << "\n" << fixed.err;
    const CommandResult again = asUser(::shellWord(driver) + " " + words(c.run, given, output));
    EXPECT_EQ(again.status, 0) << again.err;
    // The user's files as they were; nothing new but the file written, its
    // index, and a step's file the command keeps.
    for (const std::string& name : c.taken)
      EXPECT_EQ(testutil::readFile(dest + "/" + name), "the user's " + name + "\n") << name;
    std::set<std::string> expected = {std::string(c.input) + ".tbi", c.also};
    for (const char* index : {"", ".tbi", ".csi", ".bai", ".crai"})
      expected.insert((written.empty() ? std::string(c.input) : written) + index);
    for (const std::string& name : printedFixNames(dest))
      EXPECT_TRUE(before.count(name) || expected.count(name)) << "left " << name;
    EXPECT_EQ(printedFixNames(kept), keptBefore);
  }
  chmod(work.c_str(), 0755);
  chmod(in.c_str(), 0755);
}

TEST(PrintedFix, EachFixWorksAsPrintedFromAReadOnlyFolderAndWritesOverNoFile) {
  printedFixesWork(false);
}

TEST(PrintedFix, AFixOfSharedReadOnlyDataWritesInTheWorkingFolder) {
  printedFixesWork(true);
}

}  // namespace
