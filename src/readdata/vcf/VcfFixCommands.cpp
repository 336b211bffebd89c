#include "readdata/vcf/VcfFixCommands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/ErrorFormat.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/IndexBounds.h"
#include "readdata/vcf/VCFEvent.h"

namespace {

// The last position (1-based) a .tbi index holds: its bins span 2^29 bases,
// and tabix refuses to index a record that reaches past them.
constexpr uint32_t kTbiReach = binning::kPositionEnd;

// What of a VCF a .tbi index cannot hold: the first record that reaches
// past kTbiReach (its END, or its POS and REF), as contig:POS, and the
// contigs of such records.
struct PastTbiReach {
  std::string record;
  std::vector<std::string> contigs;
};

// What reading a VCF through tells of it, for the command a refusal prints:
// what a .tbi cannot hold, and where its records are out of the order an
// index needs ("the one at c:500 follows one at c:600"; empty where they
// are in order, or where that was not asked).
struct VcfScan {
  PastTbiReach past;
  std::string outOfOrder;
};

// The records of a file out of the order tabix and bcftools index take: a
// record before the one ahead of it on its contig, or on a contig whose
// records came before another contig's. Holds the names of the contigs
// passed.
class RecordOrder {
 public:
  // False at the first record out of order; why() then says where.
  bool add(std::string_view contig, uint64_t pos) {
    if (any_ && contig == contig_) {
      if (pos >= pos_) {
        pos_ = pos;
        return true;
      }
      why_ = "the one at " + at(contig, pos) + " follows one at " + at(contig_, pos_);
      return false;
    }
    if (any_) passed_.insert(contig_);
    if (passed_.count(std::string(contig))) {
      why_ = "the one at " + at(contig, pos) + " follows one at " + at(contig_, pos_) + ", after records of " +
             printableText(std::string(contig)) + " before those of " + printableText(contig_);
      return false;
    }
    any_ = true;
    contig_.assign(contig);
    pos_ = pos;
    return true;
  }
  const std::string& why() const { return why_; }

 private:
  static std::string at(std::string_view contig, uint64_t pos) {
    return printableText(std::string(contig)) + ":" + std::to_string(pos);
  }

  bool any_ = false;
  std::string contig_;
  uint64_t pos_ = 0;
  std::unordered_set<std::string> passed_;
  std::string why_;
};

// Reads the VCF text in (plain, whatever compression the caller undid) for
// what wantPast and wantOrder ask: what a .tbi cannot hold, and the order
// of its records. Where every ##contig line of the header gives a length
// within kTbiReach no record can be past it (one past its contig's end is
// refused as such); where the header gives every length, the contigs past
// it are those it makes longer, and the first such record ends that
// question; else every record is read for them. Reading stops once what was
// asked is known: at the first record out of order, else at the end. Only
// refusals ask this, for the command they print, and never of a remote
// file, which would be fetched whole.
VcfScan scanVcf(IOHandle* in, bool wantPast, bool wantOrder) {
  VcfScan scan;
  PastTbiReach& past = scan.past;
  std::string line;
  bool tooLong = false, allLengths = true;
  std::vector<std::string> longer;
  size_t declared = 0;
  constexpr size_t kKept = size_t(1) << 20;  // of a line: its first columns are what counts
  while (readTextLine(in, line, kKept, tooLong) && line.compare(0, 1, "#") == 0) {
    if (line.compare(0, 10, "##contig=<") != 0) continue;
    ++declared;
    const size_t id = line.find("ID="), length = line.find("length=");
    const size_t idEnd = id == std::string::npos ? id : line.find_first_of(",>", id);
    if (id == std::string::npos || idEnd == std::string::npos || length == std::string::npos) {
      allLengths = false;
      continue;
    }
    if (std::strtoull(line.c_str() + length + 7, nullptr, 10) > kTbiReach)
      longer.push_back(line.substr(id + 3, idEnd - id - 3));
  }
  const bool headerLengths = allLengths && declared > 0;
  bool pastOpen = wantPast && !(headerLengths && longer.empty());
  if (pastOpen && headerLengths) past.contigs = longer;
  RecordOrder order;
  bool orderOpen = wantOrder;
  if (line.empty() || line[0] == '#') return scan;
  do {
    if (!pastOpen && !orderOpen) break;
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '\n') line.pop_back();
    if (orderOpen) {
      // CHROM and POS are all the order takes; a line that has no number
      // there is no record of any order, and the reader says what it is.
      const size_t tab = line.find('\t');
      char* end = nullptr;
      const uint64_t pos = tab == std::string::npos ? 0 : std::strtoull(line.c_str() + tab + 1, &end, 10);
      if (pos > 0 && end && *end == '\t' && !order.add(std::string_view(line).substr(0, tab), pos)) {
        scan.outOfOrder = order.why();
        orderOpen = false;
      }
    }
    if (!pastOpen) continue;
    VCFEvent e;
    if (e.parse(&line[0]) != 0 || e.end <= kTbiReach) continue;
    if (past.record.empty()) past.record = printableText(e.contig()) + ":" + std::to_string(uint64_t(e.start) + 1);
    if (headerLengths) {
      pastOpen = false;
    } else if (std::find(past.contigs.begin(), past.contigs.end(), e.contig()) == past.contigs.end()) {
      past.contigs.push_back(e.contig());
    }
  } while (readTextLine(in, line, kKept, tooLong));
  if (past.record.empty()) past.contigs.clear();
  return scan;
}

// scanVcf of the file at path: BGZF or plain by its name, or, with
// byContent, by what it begins with (a file named ".gz" that is plain text
// or gzip); nothing for a remote file or one that cannot be read.
VcfScan scanVcf(const std::string& path, bool wantPast, bool wantOrder, bool byContent = false) {
  if (isRemotePath(path) || (!wantPast && !wantOrder)) return VcfScan();
  std::unique_ptr<IOHandle> in;
  if (!byContent) {
    in = openBgzfOrPlain(path.c_str(), "r");
  } else if (std::unique_ptr<IOHandle> file = openIOHandle(path.c_str(), "r")) {
    const GzipStart start = gzipStartOf(path.c_str());
    in = start == GzipStart::kNeither ? std::move(file) : std::make_unique<GzipHandle>(std::move(file));
  }
  return in ? scanVcf(in.get(), wantPast, wantOrder) : VcfScan();
}

// ", and its records are not sorted (WHERE): " + orderFix where scan found
// them out of order; empty otherwise.
std::string outOfOrderText(const VcfScan& scan, const std::string& orderFix) {
  return scan.outOfOrder.empty() ? std::string()
                                 : ", and its records are not sorted (" + scan.outOfOrder + "): " + orderFix;
}

// How to index the BGZF VCF at path (again: one it has does not fit), in
// place or through a link (indexCommand).
std::string tbiAdvice(const std::string& path, bool again) {
  const IndexCommand way = indexCommand(path, again ? "tabix -f -p vcf" : "tabix -p vcf", {".tbi"});
  const std::string how = again ? "index it again" : "index it";
  if (way.link.empty()) return how + " with " + way.command;
  return how + " through a link of its own in this folder with " + way.command + ", then give " +
         shellWord(way.link) + " in its place";
}

}  // namespace

std::string notBgzfText(const std::string& path, const std::string& orderFix) {
  if (!hasGzExtension(path)) return std::string();
  const GzipStart start = gzipStartOf(path.c_str());
  if (start != GzipStart::kNeither && start != GzipStart::kGzip) return std::string();
  const std::string what = start == GzipStart::kNeither
                               ? "it is plain text, not BGZF-compressed as its name (.gz) says"
                               : "it is gzip-compressed, not BGZF-compressed (the blocked gzip that an index can "
                                 "address) as its name (.gz) says";
  // Compressed again, a file out of order could not be indexed: the sort
  // reads it as it is and writes the whole.
  const std::string unsorted = outOfOrderText(scanVcf(path, false, !orderFix.empty(), true), orderFix);
  if (!unsorted.empty()) return what + unsorted;
  // Mended in place where the user may write beside the input, else into a
  // file of its own in the current folder; the steps' files under names no
  // file has.
  const bool inPlace = fixesBesideInput(path);
  const std::string out = inPlace ? path : fixFilePath(path, {}, "", {".tbi"});
  const std::string word = shellWord(path), into = shellWord(inPlace ? firstFreeName(path + ".tmp", {}) : out);
  const std::string how = inPlace ? " in place and index it with " : " into a file of its own and index it with ";
  const std::string index = (inPlace ? " && mv " + into + " " + word : std::string()) + " && tabix -f -p vcf " +
                            shellWord(out) + (inPlace ? std::string() : ", then give " + shellWord(out) +
                                                                           " in its place");
  if (start == GzipStart::kNeither) return what + ": compress it" + how + "bgzip -c " + word + " > " + into + index;
  // Decompressed into a file first: a pipe would hide a failure of gzip
  // and put what it read so far in the input's place.
  const std::string text = shellWord(firstFreeName(out + ".txt", {}));
  return what + ": compress it again" + how + "gzip -dc " + word + " > " + text + " && bgzip -c " + text + " > " +
         into + " && rm " + text + index;
}

std::string vcfReadFailure(IOHandle* in, const std::string& path, const std::string& orderFix) {
  const std::string notBgzf = notBgzfText(path, orderFix);
  return notBgzf.empty() ? std::string(in->strerror()) : notBgzf;
}

std::string cutShortText(const std::string& path, bool plainText) {
  std::unique_ptr<IOHandle> in = openIOHandle(path.c_str(), "r");
  if (!in) return std::string();
  const int64_t size = in->size();
  if (size <= 0) return std::string();
  if (!plainText && hasGzExtension(path)) {
    // A file of another kind under the name is no BGZF file cut short:
    // notBgzfText says what it is.
    if (gzipStartOf(path.c_str()) != GzipStart::kBgzf) return std::string();
    BGZFHandle bgzf(std::move(in));
    if (!bgzf.checkEOF()) return "it is cut short (it has no end-of-file block, which ends every whole BGZF file)";
    // A block may end inside a line: a file cut after one, its end-of-file
    // block written after it, ends without a line feed.
    const int last = bgzf.lastDataByte();
    return last < 0 || last == '\n' ? std::string() : "it is cut short (its last line has no line feed)";
  }
  char last = '\n';
  if (in->seek(size - 1, SEEK_SET) < 0 || in->read(&last, 1) != 1) return std::string();
  return last == '\n' ? std::string() : "it is cut short (its last line has no line feed)";
}

std::string contigsLead(const std::string& algo, const std::string& path) {
  return algo + ": Contigs in vcf " + path + " are not compatible with reference";
}

std::string otherReferenceRemedy(VcfUse use) {
  switch (use) {
    case VcfUse::kKnownSites:
      return "give a file made against this reference, e.g. the resource bundle's file of the same build";
    case VcfUse::kCalls:
      return "give with -r the reference it was made against, or a file made against this reference";
    case VcfUse::kAlleles:
      break;
  }
  return "give a file made against this reference";
}

namespace {

// The file a command that mends the VCF at path writes (fixFilePath): its
// name without its ".vcf.gz", ".vcf" or ".gz" ending, then ending, beside
// it under the first free name; companions are what the command makes
// beside that file.
std::string vcfFixPath(const std::string& path, const char* ending,
                       std::initializer_list<std::string_view> companions) {
  return fixFilePath(path, {".vcf.gz", ".vcf", ".gz"}, ending, companions);
}

// "CMD, then give OUT in its place": the records on the reference's
// contigs, under the reference's contig lines, in a file of their own. The
// records are kept first: a header without the contig of a record would
// make bcftools add a line for it again.
std::string reheaderAdvice(const std::string& path, const std::string& referenceIndex) {
  const std::string name = vcfFixPath(path, ".reheadered.vcf.gz", {".tbi", ".regions", ".tmp"});
  const std::string out = shellWord(name), regions = shellWord(name + ".regions"), tmp = shellWord(name + ".tmp");
  const std::string fai = shellWord(referenceIndex);
  return "awk -v OFS='\\t' '{print $1, 1, $2}' " + fai + " > " + regions + " && bcftools view -T " + regions +
         " -Oz -o " + tmp + " " + shellWord(path) + " && bcftools reheader --fai " + fai + " -o " + out + " " + tmp +
         " && rm " + regions + " " + tmp + " && tabix -f -p vcf " + out + ", then give " + out + " in its place";
}

// Whether the file at path can be opened (a local or a remote one).
bool opens(const std::string& path) { return openIOHandle(path.c_str(), "r") != nullptr; }

// The refusal's text where no .tbi can be made for the file at path (lead:
// "it has no index ..."; csi: the .csi beside it): what stops the run and
// the command that leaves out what stops it, for a run that needs none of
// it; unsorted, where the records are out of order (VcfScan), sorts what
// is left before it is indexed.
std::string pastTbiReachText(const std::string& path, const std::string& lead, const PastTbiReach& past,
                             const std::string& csi, const std::string& unsorted) {
  // The stretches to leave out go through a file of targets, one line of
  // tab-separated contig, first and last position each, which takes any
  // contig name, where a region list would read a ':' or ',' in a name as
  // its own. The last position is the largest a record of ours may reach.
  const std::string name = unsorted.empty() ? vcfFixPath(path, ".indexable.vcf.gz", {".tbi", ".targets"})
                                            : vcfFixPath(path, ".indexable.vcf.gz", {".tbi", ".targets", ".tmp"});
  const std::string out = shellWord(name), targets = name + ".targets", kept = shellWord(name + ".tmp");
  std::string names;
  for (const std::string& contig : past.contigs) names += " " + shellWord(contig);
  const std::string view = " && bcftools view -T " + shellWord("^" + targets) + " --targets-overlap 1 -Oz -o ";
  const std::string leaveOut =
      unsorted.empty() ? view + out + " " + shellWord(path) + " && rm " + shellWord(targets)
                       : view + kept + " " + shellWord(path) + " && bcftools sort -Oz -o " + out + " " + kept +
                             " && rm " + shellWord(targets) + " " + kept;
  return lead + ", and none can be made that this system reads: its record at " + past.record +
         " reaches past position " + std::to_string(kTbiReach) + ", the last a .tbi index holds (tabix refuses to "
         "index the file), and " + (csi.empty() ? std::string("a .csi index is") : csi + ", the index bcftools index "
         "makes, is") + " not read; no record past that position can be read, so should the run need none of them, "
         "leave them out" + (unsorted.empty() ? std::string() : " and sort the rest (" + unsorted + ")") +
         " with printf '%s\\t" + std::to_string(kTbiReach + 1) + "\\t" +
         std::to_string(std::numeric_limits<uint32_t>::max()) + "\\n'" + names + " > " + shellWord(targets) +
         leaveOut + " && tabix -p vcf " + out + ", then give " + out + " in its place";
}

}  // namespace

std::string firstRecordPastTbiReach(const std::string& path) { return scanVcf(path, true, false).past.record; }

std::string vcfSortAdvice(const std::string& path) {
  const std::string out = shellWord(vcfFixPath(path, ".sorted.vcf.gz", {".tbi"}));
  return "sort and index it with bcftools sort -Oz -o " + out + " " + shellWord(path) + " && tabix -f -p vcf " + out +
         ", then give " + out + " in its place";
}

std::string vcfIndexAdvice(const std::string& path) {
  if (hasGzExtension(path)) return tbiAdvice(path, true);
  const std::string gz = shellWord(vcfFixPath(path, ".vcf.gz", {".tbi"}));
  return "compress and index it with bgzip -c " + shellWord(path) + " > " + gz + " && tabix -f -p vcf " + gz +
         ", then give " + gz + " in its place";
}

std::string vcfReindexText(const std::string& path, const std::string& orderFix) {
  const std::string unsorted = outOfOrderText(scanVcf(path, false, !orderFix.empty()), orderFix);
  return unsorted.empty() ? ": " + vcfIndexAdvice(path) : unsorted;
}

std::string vcfIndexLoadFailure(const std::string& path, const char* suffix, const std::string& orderFix) {
  const std::string index = path + suffix;
  if (!opens(index)) {
    const std::string lead = "it has no index " + index;
    // bcftools indexes a file in order only.
    const bool gz = hasGzExtension(path), csi = gz && opens(path + ".csi");
    const VcfScan scan = scanVcf(path, true, !orderFix.empty() && !csi);
    if (!scan.past.record.empty())
      return pastTbiReachText(path, lead, scan.past, csi ? path + ".csi" : std::string(), scan.outOfOrder);
    const std::string unsorted = outOfOrderText(scan, orderFix);
    if (!unsorted.empty()) return lead + unsorted;
    if (!gz) return lead + ": " + vcfIndexAdvice(path);
    if (csi)
      return lead + " (" + path + ".csi, the index bcftools index makes, is not read): " + tbiAdvice(path, false);
    return lead + ": " + tbiAdvice(path, false);
  }
  // An index past the end of a file cut short may be whole: indexing the
  // file again would hide the loss.
  const std::string cut = cutShortText(path);
  if (!cut.empty()) return cut + ": write it again";
  // A .tbi that placed records past its reach (an older build of ours wrote
  // one) cannot be made again.
  const PastTbiReach past = std::string(suffix) == ".tbi" ? scanVcf(path, true, false).past : PastTbiReach();
  if (!past.record.empty())
    return pastTbiReachText(path, "its index " + index + " cannot place its records", past,
                            opens(path + ".csi") ? path + ".csi" : std::string(), std::string());
  return "its index " + index + " is damaged, or was made for another file or before the file last changed" +
         vcfReindexText(path, orderFix);
}

std::string contigRefusal(const std::string& lead, const ContigMismatch& mismatch, const std::string& path,
                          const std::string& reference, const std::string& referenceIndex, const std::string& file,
                          const std::string& remedy) {
  const std::string contig = "its contig " + mismatch.name;
  switch (mismatch.kind) {
    case ContigMismatch::kLength:
      return lead + ": " + contig + " has " + std::to_string(mismatch.headerLength) + " bases in its header and " +
             std::to_string(mismatch.referenceLength) + " in the reference " + reference + "; " + file +
             " was made against another reference: " + remedy;
    case ContigMismatch::kNoLength:
      return lead + ": " + contig + " has no length in its header (0, or no number) and " +
             std::to_string(mismatch.referenceLength) + " bases in the reference " + reference + "; " + file +
             "'s header lacks the lengths of its contigs: give it the reference's contig lines with " +
             reheaderAdvice(path, referenceIndex);
    case ContigMismatch::kNotInReference: {
      const size_t more = mismatch.notInReference > 0 ? mismatch.notInReference - 1 : 0;
      return lead + ": " + contig + " is not in the reference " + reference +
             (more == 0 ? std::string()
                         : more == 1 ? std::string(", nor is 1 more of its contigs")
                                     : ", nor are " + std::to_string(more) + " more of its contigs") + "; " + file +
             " lists contigs the reference lacks: " + remedy + ", or keep only the reference's contigs in it with " +
             reheaderAdvice(path, referenceIndex);
    }
    case ContigMismatch::kNone:
      break;
  }
  return lead;
}
