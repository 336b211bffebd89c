/*
 * Builds the header and record lines of the structural-variant VCF as text, and reads the user's
 * list of types into a bit mask. The insertion and breakend writers round score and threshold with
 * roundScore, which svHeader also uses for its FILTER lines, so names such as q30 agree. Whether a
 * line gets a second sample cell is decided by the caller's twoSample flag, which must match a
 * header made with a normal name.
 */
#include "algo/sv/SvVcfRecords.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/ErrorFormat.h"
#include "readdata/reference/FAHandle.h"

namespace sv {

// The extern declarations in the header give these external linkage; a const at namespace scope
// would otherwise be private to this file.
const char* const kSvTypeBnd = "BND";
const char* const kSvTypeIns = "INS";
const char* const kSvTypeFus = "FUS";
const char* const kSvTypeDup = "DUP";
const char* const kSvTypeDel = "DEL";
const char* const kSvTypeInv = "INV";

namespace {

const char kHeaderCommon[] =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order "
    "listed\">\n";

const char kAltBreakend[] =
    "##ALT=<ID=BND,Description=\"Breakend\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";

const char kAltSymbolic[] =
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";

// The attribute lets the compiler check the arguments against fmt; it sits on a separate
// declaration because GCC does not take it there on a definition.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // A va_list can be walked only once, so the measuring pass gets a copy and ap is left for the
  // real write.
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n > 0) {
    size_t at = out.size();
    // One extra byte holds the NUL that vsnprintf writes; the second resize drops it. No argument
    // may point into out, as this resize can move its text.
    out.resize(at + size_t(n) + 1);
    vsnprintf(&out[at], size_t(n) + 1, fmt, ap);
    out.resize(at + size_t(n));
  }
  va_end(ap);
}

std::string filterText(int q, int t) { return q >= t ? std::string("PASS") : "q" + std::to_string(t); }

// The cell brings its own leading tab, so an empty result adds no column. Its shape follows
// FORMAT: GT:AD needs the missing counts, GT alone does not.
const char* normalCell(bool twoSample, bool withAd) {
  if (!twoSample) return "";
  return withAd ? "\t./.:.,." : "\t./.";
}

// "[chr2:500[" style mate text with the inserted bases on the side of the
// own base.
std::string breakendAlt(bool mateFirst, char bracket, const std::string& mate, int matePos, const std::string& ins,
                        char own) {
  // Mate chr2 at 500, bracket [, own base G and insertion AC give GAC[chr2:500[ when mateFirst is
  // false.
  std::string m = bracket + mate + ":" + std::to_string(matePos) + bracket;
  return mateFirst ? m + ins + own : own + ins + m;
}

}  // namespace

std::string svHeader(const SvHeaderContext& c) {
  std::string out = kHeaderCommon;
  for (double t : c.thresholds) {
    int r = roundScore(t);
    appendf(out, "##FILTER=<ID=q%d,Description=\"Score below %d\">\n", r, r);
  }
  out += c.synMode == 0 ? kAltBreakend : kAltSymbolic;
  for (const auto& contig : c.contigs)
    appendf(out, "##contig=<ID=%s,length=%llu>\n", contig.first.c_str(), (unsigned long long)contig.second);
  out += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + c.tumour;
  if (!c.normal.empty()) out += "\t" + c.normal;
  out += "\n";
  return out;
}

// 29.5 becomes 30 and 29.4 becomes 29; below zero the truncation goes upwards, so -1.2 becomes 0.
int roundScore(double x) { return int(x + 0.5); }

void PrintInsRecord(std::string& out, bool twoSample, const InsRecord& r, int& counter) {
  int q = roundScore(r.score), t = roundScore(r.threshold);
  // Reference support is the depth less the alt support of both sides: rct 5 and 4 with rd 30 and
  // 28 give alt 9 and ref 49. A negative remainder is written as 0.
  int alt = r.rctA + r.rctB;
  int ref = r.rdA + r.rdB - alt;
  if (ref < 0) ref = 0;
  appendf(out, "%s\t%d\t.\t%c\t<INS>\t%d\t%s\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:%d,%d%s\n", r.contig.c_str(), r.pos,
          r.refBase, q, filterText(q, t).c_str(), ref, alt, normalCell(twoSample, true));
  ++counter;
}

void PrintBndPair(std::string& out, bool twoSample, const BndPair& r) {
  int q = roundScore(r.score), t = roundScore(r.threshold);
  std::string filter = filterText(q, t);
  // The bracket follows the mate's side, the order of the parts follows the own side. With both
  // breakpoints of side 'L', each ALT is [mate:pos[ followed by the insertion and the own base.
  std::string altA = breakendAlt(r.aJoinsBefore, r.bJoinsAfter ? ']' : '[', r.contigB, r.posB, r.insA, r.refA);
  std::string altB = breakendAlt(!r.bJoinsAfter, r.aJoinsBefore ? '[' : ']', r.contigA, r.posA, r.insB, r.refB);
  const char* normal = normalCell(twoSample, true);
  // Both lines share score, filter and normal cell, but each has its own counts.
  auto line = [&](const std::string& contig, int pos, char ref, const std::string& alt, int rct, int rd) {
    appendf(out, "%s\t%d\t.\t%c\t%s\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig.c_str(), pos, ref,
            alt.c_str(), q, filter.c_str(), kSvTypeBnd, rd - rct > 0 ? rd - rct : 0, rct, normal);
  };
  line(r.contigA, r.posA, r.refA, altA, r.rctA, r.rdA);
  line(r.contigB, r.posB, r.refB, altB, r.rctB, r.rdB);
}

void PrintImpreciseRecord(std::string& out, bool twoSample, const char* svtype, const std::string& contig, int posA,
                          int posB, int& counter, char refBase) {
  // Puts the positions in order; the end is then taken one past the higher, so 500 and 100 give
  // POS 100, SVLEN 401 and END 501.
  unsigned lo = unsigned(posA) < unsigned(posB) ? unsigned(posA) : unsigned(posB);
  unsigned hi = unsigned(posA) < unsigned(posB) ? unsigned(posB) : unsigned(posA);
  appendf(out,
          "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t./."
          "%s\n",
          contig.c_str(), int(lo), refBase, svtype, 100, -100, 100, svtype, int(hi + 1 - lo), -100, 100, int(hi + 1),
          normalCell(twoSample, false));
  ++counter;
}

char svReferenceBase(FAHandle* reference, const std::string& contig, int position, char fallback) {
  // The 1-based position 42 is asked for as the range 41 to 42; any result but exactly one base
  // leads to the fallback.
  char base = 0;
  if (reference && position > 0 &&
      reference->getSequence(contig.c_str(), uint32_t(position - 1), uint32_t(position), &base) == 1)
    return char(std::toupper(static_cast<unsigned char>(base)));
  return fallback;
}

int ParseSVType(const char* text, size_t length) {
  std::string name(text, length);
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (name == "INV") return kSvInv;
  if (name == "DEL") return kSvDel;
  if (name == "DUP") return kSvDup;
  if (name == "FUS") return kSvFus;
  if (name == "ALL") return kSvAll;
  fprintf(stderr, "Error: unrecognized SV Type: %s\n", printableText(name).c_str());
  return 0;
}

int ParseSVTypeList(const std::string& text) {
  // Additions and removals are gathered apart and chosen between at the end, so the order of items
  // does not matter: DEL,DUP gives 5, and both ALL,-FUS and -FUS,ALL give -9.
  int add = 0, keep = kSvAll;
  bool sawAll = false;
  size_t begin = 0;
  while (true) {
    size_t comma = text.find(',', begin);
    size_t end = comma == std::string::npos ? text.size() : comma;
    const char* item = text.data() + begin;
    size_t len = end - begin;
    bool remove = len > 0 && item[0] == '-';
    if (remove) {
      ++item;
      --len;
    }
    // An unknown or empty item prints its error and returns 0, which changes neither mask.
    int code = ParseSVType(item, len);
    if (code == kSvAll) sawAll = true;
    else if (remove) keep &= ~code;
    else add |= code;
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  return sawAll ? keep : add;
}

}  // namespace sv
