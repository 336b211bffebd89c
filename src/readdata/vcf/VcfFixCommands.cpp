#include "readdata/vcf/VcfFixCommands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "base/ErrorFormat.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/IndexBounds.h"
#include "readdata/vcf/VCFEvent.h"

std::string notBgzfText(const std::string& path) {
  if (!hasGzExtension(path)) return std::string();
  const GzipStart start = gzipStartOf(path.c_str());
  if (start != GzipStart::kNeither && start != GzipStart::kGzip) return std::string();
  // Mended in place where the user may write beside the input, else into a
  // file of its own in the current folder; the steps' files under names no
  // file has.
  const size_t slash = path.rfind('/');
  const bool inPlace = fixFolder(path) == (slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
  const std::string out = inPlace ? path : fixFilePath(path, {}, "", {".tbi"});
  const std::string word = shellWord(path), into = shellWord(inPlace ? firstFreeName(path + ".tmp", {}) : out);
  const std::string how = inPlace ? " in place and index it with " : " into a file of its own and index it with ";
  const std::string index = (inPlace ? " && mv " + into + " " + word : std::string()) + " && tabix -f -p vcf " +
                            shellWord(out) + (inPlace ? std::string() : ", then give " + shellWord(out) +
                                                                           " in its place");
  if (start == GzipStart::kNeither)
    return "it is plain text, not BGZF-compressed as its name (.gz) says: compress it" + how + "bgzip -c " + word +
           " > " + into + index;
  // Decompressed into a file first: a pipe would hide a failure of gzip
  // and put what it read so far in the input's place.
  const std::string text = shellWord(firstFreeName(out + ".txt", {}));
  return "it is gzip-compressed, not BGZF-compressed (the blocked gzip that an index can address) as its name (.gz) "
         "says: compress it again" + how + "gzip -dc " + word + " > " + text + " && bgzip -c " + text + " > " + into +
         " && rm " + text + index;
}

std::string vcfReadFailure(IOHandle* in, const std::string& path) {
  const std::string notBgzf = notBgzfText(path);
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

// The last position (1-based) a .tbi index holds: its bins span 2^29 bases,
// and tabix refuses to index a record that reaches past them.
constexpr uint32_t kTbiReach = binning::kPositionEnd;

// What of the VCF at path a .tbi index cannot hold: the first record that
// reaches past kTbiReach (its END, or its POS and REF), as contig:POS, and
// the contigs of such records. Where every ##contig line of the header
// gives a length within kTbiReach none can (a record past its contig's end
// is refused as such): nothing is read past the header. Where the header
// gives every length, the contigs are those it makes longer, and the reading
// stops at the first such record; else every record is read for them. Only
// a refusal that lacks an index asks this, and not of a remote file, which
// would be fetched whole.
struct PastTbiReach {
  std::string record;
  std::vector<std::string> contigs;
};
PastTbiReach pastTbiReach(const std::string& path) {
  PastTbiReach past;
  if (isRemotePath(path)) return past;
  std::unique_ptr<IOHandle> in = openBgzfOrPlain(path.c_str(), "r");
  if (!in) return past;
  std::string line;
  bool tooLong = false, allLengths = true;
  std::vector<std::string> longer;
  size_t declared = 0;
  constexpr size_t kKept = size_t(1) << 20;  // of a line: its first columns are what counts
  while (readTextLine(in.get(), line, kKept, tooLong) && line.compare(0, 1, "#") == 0) {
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
  if (declared > 0 && allLengths && longer.empty()) return past;
  if (allLengths && declared > 0) past.contigs = longer;
  do {
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '\n') line.pop_back();
    VCFEvent e;
    if (e.parse(&line[0]) != 0 || e.end <= kTbiReach) continue;
    if (past.record.empty()) past.record = printableText(e.contig()) + ":" + std::to_string(uint64_t(e.start) + 1);
    if (allLengths && declared > 0) break;
    if (std::find(past.contigs.begin(), past.contigs.end(), e.contig()) == past.contigs.end())
      past.contigs.push_back(e.contig());
  } while (readTextLine(in.get(), line, kKept, tooLong));
  if (past.record.empty()) past.contigs.clear();
  return past;
}

// The refusal's text where no .tbi can be made for the file at path (lead:
// "it has no index ..."; csi: the .csi beside it): what stops the run and
// the command that leaves out what stops it, for a run that needs none of
// it.
std::string pastTbiReachText(const std::string& path, const std::string& lead, const PastTbiReach& past,
                             const std::string& csi) {
  // The stretches to leave out go through a file of targets, one line of
  // tab-separated contig, first and last position each, which takes any
  // contig name, where a region list would read a ':' or ',' in a name as
  // its own. The last position is the largest a record of ours may reach.
  const std::string name = vcfFixPath(path, ".indexable.vcf.gz", {".tbi", ".targets"});
  const std::string out = shellWord(name), targets = name + ".targets";
  std::string names;
  for (const std::string& contig : past.contigs) names += " " + shellWord(contig);
  return lead + ", and none can be made that this system reads: its record at " + past.record +
         " reaches past position " + std::to_string(kTbiReach) + ", the last a .tbi index holds (tabix refuses to "
         "index the file), and " + (csi.empty() ? std::string("a .csi index is") : csi + ", the index bcftools index "
         "makes, is") + " not read; no record past that position can be read, so should the run need none of them, "
         "leave them out with printf '%s\\t" + std::to_string(kTbiReach + 1) + "\\t" +
         std::to_string(std::numeric_limits<uint32_t>::max()) + "\\n'" + names + " > " + shellWord(targets) +
         " && bcftools view -T " + shellWord("^" + targets) + " --targets-overlap 1 -Oz -o " + out + " " +
         shellWord(path) + " && rm " + shellWord(targets) + " && tabix -p vcf " + out + ", then give " + out +
         " in its place";
}

}  // namespace

std::string firstRecordPastTbiReach(const std::string& path) { return pastTbiReach(path).record; }

std::string vcfSortAdvice(const std::string& path) {
  const std::string out = shellWord(vcfFixPath(path, ".sorted.vcf.gz", {".tbi"}));
  return "sort and index it with bcftools sort -Oz -o " + out + " " + shellWord(path) + " && tabix -f -p vcf " + out +
         ", then give " + out + " in its place";
}

std::string vcfIndexAdvice(const std::string& path) {
  if (hasGzExtension(path)) return "index it again with tabix -f -p vcf " + shellWord(path);
  const std::string gz = shellWord(vcfFixPath(path, ".vcf.gz", {".tbi"}));
  return "compress and index it with bgzip -c " + shellWord(path) + " > " + gz + " && tabix -f -p vcf " + gz +
         ", then give " + gz + " in its place";
}

std::string vcfIndexLoadFailure(const std::string& path, const char* suffix, bool orSort) {
  const std::string index = path + suffix;
  const std::string sort = orSort ? "; should the file not be sorted, " + vcfSortAdvice(path) : std::string();
  if (!opens(index)) {
    const std::string lead = "it has no index " + index;
    const PastTbiReach past = pastTbiReach(path);
    if (!past.record.empty())
      return pastTbiReachText(path, lead, past, opens(path + ".csi") ? path + ".csi" : std::string());
    if (!hasGzExtension(path)) return lead + ": " + vcfIndexAdvice(path) + sort;
    // bcftools indexes a file in order only.
    if (opens(path + ".csi"))
      return lead + " (" + path + ".csi, the index bcftools index makes, is not read): index it with tabix -p vcf " +
             shellWord(path);
    return lead + ": index it with tabix -p vcf " + shellWord(path) + sort;
  }
  // An index past the end of a file cut short may be whole: indexing the
  // file again would hide the loss.
  const std::string cut = cutShortText(path);
  if (!cut.empty()) return cut + ": write it again";
  // A .tbi that placed records past its reach (an older build of ours wrote
  // one) cannot be made again.
  const PastTbiReach past = std::string(suffix) == ".tbi" ? pastTbiReach(path) : PastTbiReach();
  if (!past.record.empty())
    return pastTbiReachText(path, "its index " + index + " cannot place its records", past,
                            opens(path + ".csi") ? path + ".csi" : std::string());
  return "its index " + index + " is damaged, or was made for another file or before the file last changed: " +
         vcfIndexAdvice(path) + sort;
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
