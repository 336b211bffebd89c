// What tells an input from another file: the kind of identity a file gets
// by what it holds, and changes its size and ends do not show.

#include "algo/jobparts/FileIdentity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "algo/jobparts/HeldRecords.h"
#include "base/FileRefusal.h"
#include "readdata/io/BGZFHandle.h"
#include "support/TestUtil.h"

namespace {

std::string kindOf(const FileIdentity& id) { return id.content.substr(0, id.content.find(':')); }

// What this build knows a file of records by.
const std::string kHeld = kHeldRecordsKind;

// Two files of records, both indexed, and whether they are one file.
struct RecordsCase {
  const char* what;
  std::string a, b;
  bool same;
};

void expectOneFileOrTwo(const RecordsCase& c) {
  SCOPED_TRACE(c.what);
  const FileIdentity a = fileIdentity(c.a), b = fileIdentity(c.b);
  ASSERT_EQ(kindOf(a), kHeld) << a.content;
  ASSERT_EQ(kindOf(b), kHeld) << b.content;
  EXPECT_FALSE(knowsEndsOnly(a) || knowsEndsOnly(b));
  if (c.same) {
    EXPECT_NE(a.size, b.size);  // other bytes
  }
  EXPECT_EQ(matchIdentities(a, b) == IdentityMatch::kSame, c.same);
  EXPECT_EQ(identityDifference(a, b, "then", "now").empty(), c.same);
}

// A BGZF file of a BAM header whose text is text, then records bytes.
void writeBamLike(const std::string& path, const std::string& text, const std::string& records) {
  BGZFHandle out;
  // Stored, not compressed: a changed byte moves no block.
  ASSERT_EQ(out.openPath(path.c_str(), "w0"), 0);
  const uint32_t length = uint32_t(text.size()), refs = 0;
  std::string bytes = "BAM\1";
  bytes.append(reinterpret_cast<const char*>(&length), 4).append(text).append(reinterpret_cast<const char*>(&refs), 4);
  bytes += records;
  ASSERT_EQ(out.write(bytes.data(), bytes.size()), int64_t(bytes.size()));
  ASSERT_EQ(out.close(), 0);
}

// Bytes that do not compress, so that a header of them spans many blocks.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, ' ');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = char('a' + (seed >> 16) % 26);
  }
  return s;
}

// Each file is of the kind its bytes make it, whatever its name: the
// reference and other plain files are read whole, BAM and VCF records by
// what they hold, a CRAM file by its header and ends.
TEST(FileIdentity, AFileIsKnownByWhatItHolds) {
  testutil::TempDir dir;
  const std::string fastaGz = dir.file("ref.bam");  // a bgzipped FASTA, named as reads
  testutil::shellOutput("bgzip -c " + testutil::dataPath("ref.fa") + " > " + fastaGz);
  testutil::writeFile(dir.file("list.bed"), "NC_016823.1\t0\t100\n");
  // Headers without records; a BAM cut inside a block.
  const std::string sample = testutil::dataPath("sample.bam");
  testutil::shellOutput("cd " + dir.path() + " && samtools view -H -b -o none.bam " + sample + " && bgzip -dc " +
                        testutil::dataPath("truth.vcf.gz") + " | grep '^#' | bgzip > none.vcf.gz && head -c 1000000 " +
                        sample + " > cut.bam");
  const struct {
    std::string path, kind;
  } cases[] = {
      {dir.file("none.bam"), kHeld}, {dir.file("none.vcf.gz"), kHeld}, {dir.file("cut.bam"), "bytes"},
      {testutil::dataPath("ref.fa"), "all"},        {fastaGz, "all"},
      {dir.file("list.bed"), "all"},                {testutil::dataPath("sample.bam"), kHeld},
      {testutil::dataPath("sample.cram"), "bytes"}, {testutil::dataPath("truth.vcf.gz"), kHeld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FileIdentity id = fileIdentity(c.path);
    ASSERT_GE(id.size, 0) << id.error;
    EXPECT_EQ(kindOf(id), c.kind);
    EXPECT_TRUE(isContentText(id.content)) << id.content;
  }
}

// A change inside a file, where its size and first and last 64 KiB stay:
// a stretch of the reference masked; the header of a BAM file whose records
// do not read changed past its first 64 KiB (in stored blocks, whose CRC-32
// trailers make a CRC-32 of the file's bytes blind to a change of their
// data). Each is another file, and the difference says what the ends did
// not show. The identity of a file is taken again once it has been
// rewritten in place.
TEST(FileIdentity, AChangeInsideIsAnotherFile) {
  testutil::TempDir dir;
  const std::string ref = dir.file("ref.fa"), bam = dir.file("x.bam");
  testutil::shellOutput("cp " + testutil::dataPath("ref.fa") + " " + ref);
  const std::string header = "@HD\tVN:1.6\n@CO\t" + noise(200000, 1) + "\n";
  writeBamLike(bam, header, noise(300000, 2));
  const FileIdentity refBefore = fileIdentity(ref), bamBefore = fileIdentity(bam);

  auto editAt = [](const std::string& path, size_t at, const std::string& with) {
    std::string bytes = testutil::readFile(path);
    bytes.replace(at, with.size(), with);
    testutil::writeFile(path, bytes);
  };
  struct Case {
    const char* what;
    std::string path;
    const FileIdentity* before;
    std::function<void()> change;
    std::string why;
  } cases[] = {
      {"a stretch of the reference masked", ref, &refBefore,
       [&] { editAt(ref, 120000, std::string(20000, 'N')); }, "not its content"},
      {"the header changed past its first 64 KiB", bam, &bamBefore,
       [&] {
         std::string changed = header;
         changed[150000] = changed[150000] == 'a' ? 'b' : 'a';
         writeBamLike(bam, changed, noise(300000, 2));
       },
       "not its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const FileIdentity now = fileIdentity(c.path);
    ASSERT_EQ(now.size, c.before->size);
    EXPECT_EQ(now.crc, c.before->crc);  // the ends tell nothing
    EXPECT_NE(now.content, c.before->content);
    const std::string why = identityDifference(*c.before, now, "then", "now");
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }

  // A record of an older build holds no content: size and ends decide.
  FileIdentity older = refBefore;
  older.content.clear();
  EXPECT_EQ(identityDifference(older, fileIdentity(ref), "then", "now"), "");
}

// The same records stored otherwise are one file: compressed again, in
// other blocks, with the lines a copying tool adds to the header, indexed
// again by another indexer; files of other records are others, whether
// their records differ at the start, at the end or in the header's read
// groups and contigs. BAM files and bgzip-compressed VCF files, large ones
// (their last records found among their last blocks) and small ones.
TEST(FileIdentity, AFileOfRecordsIsKnownByTheRecordsItHolds) {
  testutil::TempDir dir;
  const std::string vcf = testutil::dataPath("truth.vcf.gz");
  const std::string d = dir.path();
  // 8,000 reads of the sample: some 600 KiB.
  const std::string bam = dir.file("base.bam");
  testutil::shellOutput("cd " + d + " && samtools view -h " + testutil::dataPath("sample.bam") +
                        " | head -n 8003 | samtools view -b -o base.bam - && samtools index base.bam");
  // A VCF of 20,000 records, in stored blocks: some MiB.
  std::string body;
  for (int i = 1; i <= 20000; ++i) body += "NC_016833.1\t" + std::to_string(10 * i) + "\t.\tA\tC\t50\tPASS\t.\n";
  testutil::writeFile(dir.file("big.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774>\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body);
  const std::string big = dir.file("big.vcf.gz");
  testutil::shellOutput("cd " + d + " && bgzip -l 0 -c big.vcf > big.vcf.gz && tabix big.vcf.gz");
  // SAM text of the sample, edited by a filter, back to BAM.
  auto bamOf = [&](const std::string& name, const std::string& filter) {
    testutil::shellOutput("cd " + d + " && samtools view -h base.bam | " + filter + " | samtools view -b -o " +
                          name + " - && samtools index " + name);
    return dir.file(name);
  };
  auto vcfOf = [&](const std::string& source, const std::string& name, const std::string& sed) {
    testutil::shellOutput("cd " + d + " && bgzip -dc " + source + " | sed '" + sed + "' | bgzip -l 1 > " + name +
                          " && tabix " + name);
    return dir.file(name);
  };
  // The index written again without its last count (the unplaced reads),
  // as indexers may leave it out.
  testutil::shellOutput("cd " + d + " && samtools view -O bam,level=1 -o level1.bam base.bam"
                        " && samtools index level1.bam && head -c -8 level1.bam.bai > i && mv i level1.bam.bai");
  const RecordsCase cases[] = {
      {"a BAM compressed again, indexed otherwise", bam, dir.file("level1.bam"), true},
      {"a BAM with comment lines", bam, bamOf("comment.bam", "sed '1i @CO\tcopied'"), true},
      {"a BAM without its last read", bam, bamOf("short.bam", "sed '$d'"), false},
      {"a BAM with its first read's mapping quality changed", bam,
       bamOf("first.bam", "awk 'BEGIN {OFS = \"\\t\"} !/^@/ && !done {$5 = $5 + 1; done = 1} 1'"), false},
      {"a BAM with another sample", bam, bamOf("other.bam", "sed 's/SM:[^\t]*/SM:other/'"), false},
      {"a BAM with a contig renamed", bam, bamOf("contig.bam", "sed 's/NC_016834.1/chrX/g'"), false},
      // Between the records at the ends: every 20th read marked duplicate,
      // or one read's base changed (the first at or after 16,385, a place
      // where the records throughout are taken).
      {"a BAM with reads marked duplicate in the middle", bam,
       bamOf("marked.bam", "awk 'BEGIN {OFS = \"\\t\"} !/^@/ && ++n > 100 && n < 7900 && n % 20 == 0 "
                           "{$2 = or($2, 1024)} 1'"),
       false},
      {"a BAM with one read's base changed in the middle", bam,
       bamOf("base1.bam", "awk 'BEGIN {OFS = \"\\t\"} !/^@/ && $4 >= 16385 && !done "
                          "{$10 = (substr($10, 1, 1) == \"A\" ? \"C\" : \"A\") substr($10, 2); done = 1} 1'"),
       false},
      {"a large VCF compressed again", big, vcfOf(big, "big1.vcf.gz", "2i ##source=copy"), true},
      {"a large VCF with its last record changed", big, vcfOf(big, "last.vcf.gz", "$s/PASS/q10/"), false},
      {"a large VCF with a record changed in the middle", big,
       vcfOf(big, "middle.vcf.gz", "/\t98310\t/s/PASS/q10/"), false},
      {"a large VCF with a contig line changed", big, vcfOf(big, "contig.vcf.gz", "2s/215774/215775/"), false},
      {"a small VCF compressed again", vcf, vcfOf(vcf, "small1.vcf.gz", "2i ##source=copy"), true},
      {"a small VCF with a record changed", vcf, vcfOf(vcf, "small2.vcf.gz", "$s/\t[^\t]*$/\tX/"), false},
  };
  for (const RecordsCase& c : cases) expectOneFileOrTwo(c);
}

// The same reads in another order or form are one file: sorted again (the
// records at one position in another order, and the unplaced reads), their
// read groups' fields in another order, merged from files of one read group
// each in another order, their CIGARs with '=' and 'X' (and a CRAM file of
// those, which reads back 'M'), with a tag a copying tool adds; a VCF file
// with the records at each position in another order too. The same reads
// moved to another read group (the header's unchanged) count for it: another
// file. The unplaced reads are part of what a file
// holds: each of them where they are few (30 of the sample's 68 left out,
// or one's base changed, is another file), their count where they are many
// (2,068: sorted again, indexed without their count, or as a CRAM file
// whose containers mix contigs, the same; one left out, another).
TEST(FileIdentity, TheSameReadsInAnotherOrderOrFormAreOneFile) {
  testutil::TempDir dir;
  const std::string d = dir.path(), ref = testutil::dataPath("ref.fa"), sample = testutil::dataPath("sample.bam");
  // The sample's reads through awk, into a BAM file.
  auto bamOf = [&](const std::string& name, const std::string& source, const std::string& awk) {
    testutil::shellOutput("cd " + d + " && samtools view -h " + source + " | awk 'BEGIN {OFS = \"\\t\"} " + awk +
                          "' | samtools view -b -o " + name + " - && samtools index " + name);
    return dir.file(name);
  };
  // Reads aligned without indels, as 'M' in the sample: '=' and 'X' from
  // their MD tags.
  const std::string eqx = bamOf("eqx.bam", sample, R"(
    !/^@/ && $6 ~ /^[0-9]+M$/ {
      md = ""
      for (i = 12; i <= NF; i++) if ($i ~ /^MD:Z:/) md = substr($i, 6)
      if (md != "" && md !~ /\^/) {
        cigar = ""; op = ""; run = 0
        while (md != "") {
          if (match(md, /^[0-9]+/)) { n = substr(md, 1, RLENGTH) + 0; md = substr(md, RLENGTH + 1); kind = "=" }
          else { n = 1; md = substr(md, 2); kind = "X" }
          if (n == 0) continue
          if (kind == op) run += n
          else { if (op != "") cigar = cigar run op; op = kind; run = n }
        }
        $6 = cigar run op
      }
    }
    1)");
  // 2,068 unplaced reads: the sample's and 2,000 more, copies of placed
  // reads' bases.
  const std::string many = dir.file("many.bam");
  testutil::shellOutput(
      "cd " + d + " && samtools view -h " + sample + " | awk 'BEGIN {OFS = \"\\t\"} {print} !/^@/ && $3 != \"*\" && "
      "n < 2000 && $2 < 256 {n++; print \"u\" n, 4, \"*\", 0, 0, \"*\", \"*\", 0, 0, $10, $11, \"RG:Z:HSMALLXX.1\"}' | "
      "samtools sort -o many.bam - && samtools index many.bam && samtools sort -n " + sample +
      " | samtools sort -o resorted.bam - && samtools index resorted.bam && for g in 1 2; do samtools view -b -r "
      "HSMALLXX.$g -o rg$g.bam " + sample + "; done && samtools merge -o merged.bam rg2.bam rg1.bam && samtools "
      "index merged.bam && samtools addreplacerg -R HSMALLXX.1 -m overwrite_all -o moved.bam " + sample +
      " && samtools index moved.bam && samtools view -C -T " + ref + " -o eqx.cram eqx.bam && samtools index eqx.cram && "
      "samtools sort -n many.bam | samtools sort -o manyresorted.bam - && samtools index manyresorted.bam && samtools "
      "view -O bam,level=1 -o uncounted.bam many.bam && samtools index uncounted.bam && head -c -8 "
      "uncounted.bam.bai > i && mv i uncounted.bam.bai && samtools view -C -T " + ref +
      " --output-fmt-option multi_seq_per_slice=1 --output-fmt-option seqs_per_slice=3000 -o many.cram many.bam && "
      "samtools index many.cram");
  // A VCF file of two records at each position, and the same records with
  // those of each position the other way round.
  std::string pairs, swapped;
  for (int i = 1; i <= 20000; ++i) {
    const std::string at = "NC_016833.1\t" + std::to_string(10 * i) + "\t.\tA\t";
    pairs += at + "C\t50\tPASS\t.\n" + at + "G\t50\tPASS\t.\n";
    swapped += at + "G\t50\tPASS\t.\n" + at + "C\t50\tPASS\t.\n";
  }
  const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=NC_016833.1,length=215774>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  testutil::writeFile(dir.file("pairs.vcf"), header + pairs);
  testutil::writeFile(dir.file("swapped.vcf"), header + swapped);
  testutil::shellOutput("cd " + d + " && for v in pairs swapped; do bgzip $v.vcf && tabix $v.vcf.gz; done");
  setHeldRecordsReference(ref);
  const RecordsCase cases[] = {
      {"sorted by name, then by position again", sample, dir.file("resorted.bam"), true},
      {"read groups' fields in another order", sample,
       bamOf("fields.bam", sample, "/^@RG/ {print $1, $3, $2, $6, $5, $4; next} 1"), true},
      {"merged from files of one read group each, in another order", sample, dir.file("merged.bam"), true},
      {"CIGARs of '=' and 'X'", sample, eqx, true},
      {"a PG tag added to each read", sample, bamOf("tagged.bam", sample, "!/^@/ {$0 = $0 \"\tPG:Z:copy\"} 1"),
       true},
      {"reads moved to another read group", sample, dir.file("moved.bam"), false},
      {"a CRAM of those, which reads back 'M'", eqx, dir.file("eqx.cram"), true},
      {"VCF records at each position in another order", dir.file("pairs.vcf.gz"), dir.file("swapped.vcf.gz"), true},
      {"30 unplaced reads left out", sample, bamOf("fewer.bam", sample, "!/^@/ && $3 == \"*\" && ++n <= 30 {next} 1"),
       false},
      {"one unplaced read's base changed", sample,
       bamOf("unplaced.bam", sample, "!/^@/ && $3 == \"*\" && !done {$10 = (substr($10, 1, 1) == \"A\" ? \"C\" : "
                                     "\"A\") substr($10, 2); done = 1} 1"),
       false},
      {"many unplaced reads sorted again", many, dir.file("manyresorted.bam"), true},
      {"many unplaced reads compressed again, indexed without their count", many, dir.file("uncounted.bam"), true},
      {"many unplaced reads in a CRAM of containers of several contigs", many, dir.file("many.cram"), true},
      {"one of many unplaced reads left out", many, bamOf("manyfewer.bam", many, "!/^@/ && $1 == \"u1500\" {next} 1"),
       false},
  };
  for (const RecordsCase& c : cases) expectOneFileOrTwo(c);
  setHeldRecordsReference("");
}

// A record that starts far before a place and reaches past it (a spliced
// read, a long deletion) puts the linear index's offset of the place at
// its start: read from there, the place passed every record since, more
// than a place may pass, and the file was known by the records at its ends
// only, one record changed between them the same file. Found through the
// bins (in a VCF whose index merged them into wide ones, by probing the
// blocks ahead), a place reads its own records: the same records stored
// otherwise are one file, one record changed at a place another.
TEST(FileIdentity, ARecordReachingFarLeavesItsFileKnownThroughout) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  // On a contig of 400,000 bases: a record at base 1 that reaches past
  // 300,000 records, one at each base from 2 on, BAM and VCF; the record at
  // 196,620 (among those of the place at 196,608) changed in a copy.
  testutil::writeFile(dir.file("make.py"), R"(
def write(name, lines):
    with open(name, "w") as f:
        f.write("\n".join(lines) + "\n")
bases = range(2, 300002)
sam = ["@HD\tVN:1.6\tSO:coordinate", "@SQ\tSN:c1\tLN:400000",
       "long\t0\tc1\t1\t60\t5M300000N5M\t*\t0\t0\tACGTAACGTA\tIIIIIIIIII"]
sam += ["r%d\t0\tc1\t%d\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII" % (i, i) for i in bases]
vcf = ["##fileformat=VCFv4.2", "##contig=<ID=c1,length=400000>", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
       "c1\t1\t.\t%s\tA\t.\t.\t." % ("A" * 300001)]
vcf += ["c1\t%d\t.\tA\tC\t.\t.\t." % i for i in bases]
write("long.sam", sam)
write("long.vcf", vcf)
sam[196620] = sam[196620].replace("ACGTACGTAC", "CCGTACGTAC")
vcf[196621] = vcf[196621].replace("\tC\t", "\tG\t")
write("changed.sam", sam)
write("changed.vcf", vcf)
)");
  testutil::shellOutput("cd " + d +
                        " && python3 make.py && for f in long changed; do samtools view -b -o $f.bam $f.sam && "
                        "samtools index $f.bam && bgzip $f.vcf && tabix -p vcf $f.vcf.gz; done && "
                        "samtools view -b --output-fmt-option level=1 -o again.bam long.bam && samtools index "
                        "again.bam && bgzip -dc long.vcf.gz | bgzip -l 1 > again.vcf.gz && tabix -p vcf again.vcf.gz");
  struct Case {
    const char* what;
    std::string a, b;
    bool same;
  } cases[] = {
      {"a BAM with a spliced read compressed again", dir.file("long.bam"), dir.file("again.bam"), true},
      {"a BAM with a spliced read and one base changed", dir.file("long.bam"), dir.file("changed.bam"), false},
      {"a VCF with a long deletion compressed again", dir.file("long.vcf.gz"), dir.file("again.vcf.gz"), true},
      {"a VCF with a long deletion and one record changed", dir.file("long.vcf.gz"), dir.file("changed.vcf.gz"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileIdentity a = fileIdentity(c.a), b = fileIdentity(c.b);
    EXPECT_FALSE(knowsEndsOnly(a)) << a.content;
    EXPECT_FALSE(knowsEndsOnly(b)) << b.content;
    EXPECT_EQ(matchIdentities(a, b) == IdentityMatch::kSame, c.same);
  }
}

// An amplicon's reads lie in piles of many at one position: a pile is
// known whole, by its size and its records in any order. Sorted again and
// compressed again, the same file; less 30% of its pairs, or one record
// doubled in a pile at a place (between the ends), another.
TEST(FileIdentity, APileOfReadsIsKnownWhole) {
  testutil::TempDir dir;
  // On a contig of 40,000 bases, from 1,001 every 2,000: 1,600 pairs of 150
  // bases, their reads at one position each, in no order there.
  testutil::writeFile(dir.file("make.py"), R"(
import random
random.seed(5)
def write(name, pairs, doubled=None):
    with open(name, "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:40000\n@RG\tID:g\tSM:s\n")
        for start in range(1001, 40000 - 300, 2000):
            for flag, pos, mate, tlen in ((99, start, start + 150, 300), (147, start + 150, start, -300)):
                pile = ["a%d_%d\t%d\tc1\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:g\n"
                        % (start, i, flag, pos, mate, tlen, "ACGT" * 37 + "AC", "I" * 150) for i in pairs]
                if pos == doubled:
                    pile.append(pile[0])
                random.shuffle(pile)
                f.writelines(pile)
write("amp.sam", range(1600))
write("fewer.sam", [i for i in range(1600) if i % 10 >= 3])
write("doubled.sam", range(1600), doubled=17001)
)");
  testutil::shellOutput("cd " + dir.path() + " && python3 make.py && for f in amp fewer doubled; do samtools view -b "
                        "-o $f.bam $f.sam && samtools index $f.bam; done && samtools sort -n amp.bam | samtools sort "
                        "--output-fmt-option level=1 -o sorted.bam - && samtools index sorted.bam");
  const RecordsCase cases[] = {
      {"sorted again", dir.file("amp.bam"), dir.file("sorted.bam"), true},
      {"less 30% of its pairs", dir.file("amp.bam"), dir.file("fewer.bam"), false},
      {"one record doubled in a pile at a place", dir.file("amp.bam"), dir.file("doubled.bam"), false},
  };
  for (const RecordsCase& c : cases) expectOneFileOrTwo(c);
}

// The content of the file of records at path, with what knowing it cost.
std::string heldContent(const std::string& path, HeldRecordsCost* cost) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  EXPECT_TRUE(fd >= 0 && fstat(fd, &st) == 0) << path;
  std::string error;
  const std::string content = heldRecordsContent(fd, path, st.st_size, &error, cost);
  close(fd);
  EXPECT_EQ(error, "") << path;
  return content;
}

// A place of a CRAM file is read from the last slice whose records start
// at or before it: a spliced read in every slice of the first 50 kb, which
// reaches 100 kb on, made every later place decode from a slice 100 kb
// before it. Each slice is decoded once however many places, or ends, it
// holds: the records at the file's ends and at places in one large slice
// decoded it again for each. Each file holds the reads of the BAM, and
// knowing the file of few large slices cost enough to be kept, though it
// decoded fewer than the 16 slices that are kept otherwise.
TEST(FileIdentity, ACramPlaceCostsItsOwnSlicesEachOnce) {
  testutil::TempDir dir;
  // Two contigs of 150 kb: a read of 50 bases every 2 bases (150,000), one
  // read 25M100000N25M every 1 kb of the first 50 kb, 40 unplaced reads.
  testutil::writeFile(dir.file("make.py"), R"(
import random
rng = random.Random(7)
length, splice = 150000, 100000
contigs = {c: "".join(rng.choice("ACGT") for _ in range(length)) for c in ("g1", "g2")}
with open("ref.fa", "w") as f:
    for c, seq in contigs.items():
        f.write(">%s\n" % c + "".join(seq[i:i + 60] + "\n" for i in range(0, length, 60)))
quals = "".join(chr(53 + i % 20) for i in range(50))
sam = ["@HD\tVN:1.6\tSO:coordinate"] + ["@SQ\tSN:%s\tLN:%d" % (c, length) for c in contigs]
for c, seq in contigs.items():
    reads = [(p, "50M", seq[p:p + 50]) for p in range(0, length - 50, 2)]
    reads += [(p, "25M%dN25M" % splice, seq[p:p + 25] + seq[p + 25 + splice:p + 50 + splice])
              for p in range(500, length - splice - 50, 1000)]
    for n, (p, cigar, bases) in enumerate(sorted(reads)):
        sam.append("%s.%d\t0\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t%s" % (c, n, c, p + 1, cigar, bases, quals))
sam += ["u%d\t4\t*\t0\t0\t*\t*\t0\t0\t%s\t%s" % (n, contigs["g1"][n:n + 50], quals) for n in range(40)]
open("reads.sam", "w").write("\n".join(sam) + "\n")
)");
  const std::string small = "--output-fmt-option seqs_per_slice=1000";
  testutil::shellOutput("cd " + dir.path() + " && python3 make.py && samtools faidx ref.fa && samtools view -b -o "
                        "reads.bam reads.sam && samtools index reads.bam && samtools view -C -T ref.fa " + small +
                        " -o small.cram reads.sam && samtools view -C -T ref.fa " + small +
                        " --output-fmt-option multi_seq_per_slice=1 -o multi.cram reads.sam && samtools view -T "
                        "ref.fa -O cram,version=3.0,archive -o archive.cram reads.sam && for f in *.cram; do "
                        "samtools index $f; done");
  setHeldRecordsReference(dir.file("ref.fa"));
  HeldRecordsCost cost;
  const std::string bam = heldContent(dir.file("reads.bam"), &cost);
  ASSERT_EQ(bam.compare(0, kHeld.size() + 1, kHeld + ":"), 0) << bam;
  struct Case {
    const char* what;
    const char* name;
    int64_t most;  // slices decoded; 0: each of the file's once
  } cases[] = {
      // A slice or two for each of the 20 places (a place in each 16 kb of
      // the contigs), and the last two of the file.
      {"slices of 1,000 reads", "small.cram", 42},
      {"slices of 1,000 reads, some of two contigs", "multi.cram", 42},
      {"a slice for each contig", "archive.cram", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cram = dir.file(c.name);
    EXPECT_EQ(heldContent(cram, &cost), bam);
    const int64_t slices =
        std::stoll(testutil::shellOutput("gzip -dc " + cram + ".crai | cut -f 4,5 | sort -u | wc -l"));
    EXPECT_LE(cost.slices, c.most > 0 ? c.most : slices) << slices << " slices in the file";
  }
  EXPECT_LT(cost.slices, 16);
  EXPECT_GE(cost.records, 100000);
  // Made seconds before, the file might change again within its times' tick.
  sleep(4);
  EXPECT_EQ(kindOf(fileIdentity(dir.file("archive.cram"))), kHeld);
  EXPECT_EQ(access(dir.file("archive.cram.digest").c_str(), F_OK), 0);
  setHeldRecordsReference("");
}

// A CRAM file is known by its reads, decoded against the run's reference
// and found through its .crai, in the fields a BAM file's are: the same
// reads encoded again, and a BAM file of them, are one file; a CRAM file of
// other reads (one base changed between the records at its ends) is
// another. Without the run's reference or without its .crai, it is known
// by its bytes. Against another reference its records are decoded with
// other bases, so it is never the file of its reads.
TEST(FileIdentity, ACramFileIsKnownByTheReadsItHolds) {
  testutil::TempDir dir;
  const std::string d = dir.path(), ref = testutil::dataPath("ref.fa"), bam = testutil::dataPath("sample.bam");
  // The sample's CRAM copied: its identity is kept for the process, and an
  // earlier test took it without the reference.
  testutil::shellOutput(
      "cd " + d + " && cp " + testutil::dataPath("sample.cram") + " sample.cram && samtools index sample.cram && "
      "samtools view -C -T " + ref + " -o copy.cram --output-fmt-option level=9 sample.cram && samtools index "
      "copy.cram && samtools view -C -T " + ref +
      " -o bam.cram " + bam + " && samtools index bam.cram && samtools view -h " + bam +
      " | awk 'BEGIN {OFS = \"\\t\"} !/^@/ && $4 >= 16385 && !done {$10 = (substr($10, 1, 1) == \"A\" ? \"C\" : "
      "\"A\") substr($10, 2); done = 1} 1' | samtools view -C -T " + ref + " -o base.cram - && samtools index "
      "base.cram && cp copy.cram bare.cram && for f in none other; do cp copy.cram $f.cram && cp copy.cram.crai "
      "$f.cram.crai; done && sed '2,3000s/A/C/g' " + ref + " > other.fa && samtools faidx other.fa");
  struct Case {
    const char* what;
    std::string reference, a, b, kind;
    bool same;
  } cases[] = {
      {"a CRAM encoded again", ref, dir.file("sample.cram"), dir.file("copy.cram"), kHeld, true},
      {"a CRAM of a BAM's reads", ref, bam, dir.file("bam.cram"), kHeld, true},
      {"a CRAM with one read's base changed", ref, dir.file("bam.cram"), dir.file("base.cram"), kHeld, false},
      {"a CRAM without its index", ref, dir.file("copy.cram"), dir.file("bare.cram"), "bytes", false},
      // A file's identity is kept for the process: each of these its own.
      {"a CRAM without the run's reference", "", dir.file("none.cram"), dir.file("none.cram"), "bytes", true},
      {"a CRAM against another reference", dir.file("other.fa"), bam, dir.file("other.cram"), kHeld, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setHeldRecordsReference(c.reference);
    const FileIdentity b = fileIdentity(c.b);
    EXPECT_EQ(kindOf(b), c.kind) << b.content;
    if (c.a == c.b) continue;
    const FileIdentity a = fileIdentity(c.a);
    EXPECT_EQ(matchIdentities(a, b) == IdentityMatch::kSame, c.same);
    EXPECT_EQ(identityDifference(a, b, "then", "now").empty(), c.same);
  }
  setHeldRecordsReference("");
}

// A file known by its records compares with an older build's record of it,
// which knows it by its bytes: the same bytes are the same file; other
// bytes may hold the same records or others, which cannot be told; a plain
// file's record, or one of records that did not read, is another file's.
// One that knows the records at its ends only cannot tell those between
// where they are the same, and is another file's where they are not. One
// that knows its records in an older build's form (in the order of the
// file, or without their tags) is compared by its bytes.
TEST(FileIdentity, AnOlderRecordOfAFileOfRecordsIsComparedByItsBytes) {
  const FileIdentity now = fileIdentity(testutil::dataPath("sample.bam"));
  ASSERT_TRUE(knowsHeldRecords(now));
  FileIdentity bytes = now, oldest = now, plain = now, other = now, damaged = now, ends = now, otherEnds = now;
  FileIdentity form = now, otherForm = now, untagged = now, otherUntagged = now;
  // The records at its ends, as an older build's record (or one of the file
  // without its index) knows it; other ones there.
  ends.content = now.content.substr(0, now.content.size() - 32);
  otherEnds.content = kHeld + ":" + std::string(32, '5');
  // Records in the form an older build took them: a digest of its own.
  form.content = "records:" + std::string(64, '6');
  otherForm.content = form.content;
  otherForm.size += 10;
  untagged.content = "recordset:" + now.content.substr(now.content.find(':') + 1);
  otherUntagged.content = untagged.content;
  otherUntagged.size += 10;
  bytes.content = "reads:" + std::string(32, '1');
  damaged.content = "bytes:" + std::string(32, '4');
  oldest.content.clear();
  plain.content = "all:" + std::string(32, '2');
  other.content = "reads:" + std::string(32, '3');
  other.size += 10;
  const struct {
    const char* what;
    const FileIdentity& then;
    IdentityMatch match;
    std::string why;
  } cases[] = {
      {"its bytes", bytes, IdentityMatch::kSame, ""},
      {"its size and ends", oldest, IdentityMatch::kSame, ""},
      {"other bytes", other, IdentityMatch::kUnknown, "its record then, of an older build, knows it by its bytes only"},
      {"a plain file", plain, IdentityMatch::kOther, "it is a file of BAM or VCF records now, unlike then"},
      {"records that did not read", damaged, IdentityMatch::kOther, "its records read now, not then"},
      {"the records at its ends", ends, IdentityMatch::kUnknown,
       "its record then knows it by the records at its ends only"},
      {"other records at its ends", otherEnds, IdentityMatch::kOther, "it holds other records now than then"},
      {"its bytes, its records in an older form", form, IdentityMatch::kSame, ""},
      {"other bytes, its records in an older form", otherForm, IdentityMatch::kUnknown,
       "its record then, of an older build, knows it by its records in a form this build does not make, and its "
       "bytes differ"},
      {"its bytes, its records without their tags", untagged, IdentityMatch::kSame, ""},
      {"other bytes, its records without their tags", otherUntagged, IdentityMatch::kUnknown,
       "its record then, of an older build, knows it by its records in a form this build does not make, and its "
       "bytes differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(matchIdentities(c.then, now), c.match);
    EXPECT_EQ(matchIdentities(now, c.then), c.match);
    const std::string why = identityDifference(c.then, now, "then", "now");
    EXPECT_EQ(why.substr(0, c.why.size()), c.why) << why;
  }
}

// No index is part of a file's identity: one made again by another
// indexer, beside a file whose records read or not, changes nothing. One
// that does not read, or none, leaves the records at the file's ends to
// know it by, which cannot tell whether those between are the same.
TEST(FileIdentity, AnIndexMadeAgainIsTheSameFile) {
  testutil::TempDir dir;
  const std::string damaged = dir.file("x.bam"), reads = dir.file("sample.bam");
  writeBamLike(damaged, "@HD\tVN:1.6\n", noise(1000, 3));
  testutil::shellOutput("cp " + testutil::dataPath("sample.bam") + " " + testutil::dataPath("sample.bam.bai") + " " +
                        dir.path());
  for (const std::string& path : {damaged, reads}) {
    SCOPED_TRACE(path);
    testutil::writeFile(path + ".bai", "BAI\1index one");
    const FileIdentity before = fileIdentity(path);
    testutil::writeFile(path + ".bai", "BAI\1index two");
    const FileIdentity after = fileIdentity(path);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(identityDifference(before, after, "then", "now"), "");
  }
  const FileIdentity indexed = fileIdentity(testutil::dataPath("sample.bam")), unindexed = fileIdentity(reads);
  EXPECT_FALSE(knowsEndsOnly(indexed));
  EXPECT_TRUE(knowsEndsOnly(unindexed));
  EXPECT_EQ(matchIdentities(indexed, unindexed), IdentityMatch::kUnknown);
}

// An index that does not load whole and sound beside its file (cut short,
// or of a longer file, its offsets past the end) leads to no place: the
// file is known by the records at its ends, never by a place read wrong.
// Two such identities are of one file by its bytes: a copy of other bytes
// (every tenth read between the ends left out) may hold other records.
TEST(FileIdentity, ADamagedIndexLeavesItsFileKnownByItsEnds) {
  testutil::TempDir dir;
  const std::string bam = testutil::dataPath("sample.bam"), vcf = testutil::dataPath("truth.vcf.gz");
  testutil::shellOutput(
      "cd " + dir.path() + " && cp " + bam + " cut.bam && head -c 400 " + bam + ".bai > cut.bam.bai && " +
      "samtools view -b -o short.bam " + bam + " NC_016833.1:1-100000 && cp " + bam + ".bai short.bam.bai && " +
      "cp " + vcf + " cut.vcf.gz && head -c 100 " + vcf + ".tbi > cut.vcf.gz.tbi && bgzip -dc " + vcf +
      " | head -n 200 | bgzip > short.vcf.gz && cp " + vcf + ".tbi short.vcf.gz.tbi && cp cut.bam same.bam && "
      "cp cut.bam.bai same.bam.bai && samtools view -h " + bam + " | awk '!/^@/ && ++n > 100 && n < 40000 && "
      "n % 10 == 0 {next} 1' | samtools view -b -o fewer.bam - && cp cut.bam.bai fewer.bam.bai");
  for (const char* name : {"cut.bam", "short.bam", "cut.vcf.gz", "short.vcf.gz", "fewer.bam"}) {
    SCOPED_TRACE(name);
    const FileIdentity id = fileIdentity(dir.file(name));
    EXPECT_EQ(kindOf(id), kHeld) << id.content;
    EXPECT_TRUE(knowsEndsOnly(id)) << id.content;
  }
  const FileIdentity cut = fileIdentity(dir.file("cut.bam"));
  const struct {
    const char* name;
    IdentityMatch match;
    std::string why;
  } cases[] = {
      {"same.bam", IdentityMatch::kSame, ""},
      {"fewer.bam", IdentityMatch::kUnknown,
       "its records then and now know it by the records at its ends only (an older build's records, or ones of the "
       "file without its index or with one that does not count its unplaced reads), which are the same, and its "
       "bytes differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileIdentity other = fileIdentity(dir.file(c.name));
    EXPECT_EQ(matchIdentities(cut, other), c.match);
    const std::string why = identityDifference(cut, other, "then", "now");
    EXPECT_EQ(why.substr(0, c.why.size()), c.why) << why;
  }
}

// A file of reads is told by its bytes whatever its name: the way on
// printed for it indexes it by samtools, a VCF file by tabix.
TEST(FileIdentity, ReadsAreToldByTheirBytes) {
  testutil::TempDir dir;
  const struct {
    const char* data;
    const char* name;
    bool reads;
  } cases[] = {{"sample.bam", "calls.vcf.gz", true},
               {"sample.cram", "reads", true},
               {"truth.vcf.gz", "in.bam", false},
               {"ref.fa", "ref.cram", false},
               {nullptr, "missing.bam", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.data) testutil::shellOutput("cp " + testutil::dataPath(c.data) + " " + dir.file(c.name));
    EXPECT_EQ(holdsReads(dir.file(c.name)), c.reads);
  }
}

// A run short of descriptors as it reads an input's index must end as
// that refusal: knowing the file by its ends alone would let a copy that
// differs between them pass for it.
TEST(FileIdentity, TooFewDescriptorsNeverKnowAFileByLess) {
  testutil::TempDir dir;
  testutil::shellOutput("cp " + testutil::dataPath("sample.bam") + " " + testutil::dataPath("sample.bam.bai") + " " +
                        testutil::dataPath("truth.vcf.gz") + " " + testutil::dataPath("truth.vcf.gz.tbi") + " " +
                        dir.path());
  for (const char* name : {"sample.bam", "truth.vcf.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    bool refused = false, whole = false;
    for (int spare = 0; spare < 12 && !whole; ++spare) {
      const int code = testutil::statusUnderFileLimit(spare, [&] {
        try {
          const FileIdentity id = fileIdentity(path);
          return !id.error.empty() ? 3 : knowsEndsOnly(id) ? 2 : 0;
        } catch (const FileRefused&) {
          return 3;
        }
      });
      EXPECT_TRUE(code == 0 || code == 3) << spare << " spare descriptors: " << code;
      refused |= code == 3;
      whole |= code == 0;
    }
    EXPECT_TRUE(refused && whole);
  }
}

}  // namespace
