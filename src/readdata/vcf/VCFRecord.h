#ifndef DRIVER_READDATA_VCF_VCFRECORD_H
#define DRIVER_READDATA_VCF_VCFRECORD_H

// Allele and VCFRecord: the in-memory form of one output VCF line.
//
// An Allele points at bases owned by someone else (a caller's buffer, the
// reference, or the static symbolic code string) which must outlive it. The
// symbolic alleles known to the writer ("<*:DEL>", "<NON_REF>") are held as a
// one-byte code string below 32, so they compare and store like a base string
// of length 1; any other symbolic text ("<DEL>", "<INS:ME>") stays plain text.
//
// VCFRecord is filled by a caller and written as one text line. It does not
// check its content against a header: it writes what it holds, in a fixed
// order, with fixed spellings for missing values:
//
//   CHROM POS ID REF ALT QUAL FILTER INFO [FORMAT sample...]
//   chr1  100 .  A   T,<NON_REF>  12.34  LowQual;q10  AC=1;DB  GT:AD:DP  0/1:3,7:10  ./.
//
// A record is used by one thread at a time; the symbolic tables and the
// constant alleles are read-only and shared.

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

class IOHandle;
struct GQBlock;

struct Allele {
  const char* bases = nullptr;
  int length = 0;
  // A word for the list that holds the allele (a reference flag, a tail
  // length, an indel mark); it takes no part in equality.
  uint32_t flags = 0;

  // Same length and the same bytes over it (symbolic alleles compare by
  // their code byte).
  bool operator==(const Allele& other) const;
  bool operator!=(const Allele& other) const { return !(*this == other); }

  // The table text of a symbolic allele, else the length bytes at bases.
  std::string toString() const;
  // One byte below 32 whose symbolic table entry has a text.
  bool isSymbolic() const;
  // The symbolic text, or null for plain bases.
  const char* symbolicText() const;
};

// The one-byte code string of the symbolic allele whose text equals exactly
// the first length characters of text; the empty code string (code 0) when
// none matches. Never null.
const char* lookupSymbolicAllele(const char* text, int length);

// The one-byte code string of code (0..31).
const char* symbolicAlleleCode(int code);

// The Allele for text: length 0 means strlen(text); a known symbolic text
// ("<NON_REF>") becomes its code string of length 1; anything else, unknown
// symbolic texts included, keeps its bytes.
Allele makeAllele(const char* text, int length = 0);

extern const Allele kEmptyAllele;   // no bases, length 0
extern const Allele kStarAllele;    // "*", the spanning deletion
extern const Allele kNonRefAllele;  // "<NON_REF>", code 14

struct VCFRecord {
  using Values = std::vector<std::string>;
  using InfoMap = std::map<std::string, Values>;        // key -> values; none: a flag
  using SampleFormat = std::map<std::string, Values>;  // key -> values
  using FormatMap = std::map<std::string, SampleFormat>;  // sample name -> its keys

  Allele ref;
  std::vector<Allele> alts;
  std::string contig;
  int32_t pos = 0;  // 0-based start, written as pos + 1
  int32_t end = 0;  // 0-based exclusive end of the reference span; not written
  std::string id;   // empty: "."
  std::set<std::string> filters;
  double qual = std::numeric_limits<double>::quiet_NaN();  // NaN: "."
  InfoMap info;
  FormatMap format;

  // Back to the empty record; ref is left for the caller to set.
  void clear();

  // Appends the line (with its newline) to out. samples are the output's
  // sample columns in order; none writes no FORMAT column.
  void appendText(std::string& out, const std::vector<std::string>& samples) const;
  // Writes the line to out; write errors stay in the handle.
  void write(IOHandle* out, const std::vector<std::string>& samples) const;

  // true: key present without values (existing values dropped); false: removed.
  void setInfoFlag(const std::string& key, bool on);
  // Each formats one value and appends it to key's values, creating the key.
  void setInfoV(const std::string& key, const char* fmt, va_list ap);
  void setInfo(const std::string& key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void setInfoInt(const std::string& key, int v);
  void setInfoLong(const std::string& key, long v);
  void setInfoSize(const std::string& key, size_t v);
  void setInfoDouble(const std::string& key, double v);  // "%.2f"

  void setFormatV(const std::string& sample, const std::string& key, const char* fmt, va_list ap);
  void setFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));
  void setFormatInt(const std::string& sample, const std::string& key, int v);
  void setFormatLong(const std::string& sample, const std::string& key, long v);
  void setFormatSize(const std::string& sample, const std::string& key, size_t v);
  void setFormatDouble(const std::string& sample, const std::string& key, double v);  // "%.2f"

  // The band record of a finished gVCF block: REF the block's first base (the
  // record points into the block, so write it before the block changes), ALT
  // <NON_REF>, INFO END, and for sample GT (0/0 for three PLs), DP (median),
  // GQ (second-smallest minus smallest PL, at most 99), MIN_DP and PL.
  void setFromGQBlock(const GQBlock& block, const std::string& contig, const std::string& sample);
};

// The values of one FORMAT key of one sample, or a shared empty list when the
// sample or the key is absent.
const VCFRecord::Values& getSampleFormatValues(const VCFRecord& record, const std::string& sample,
                                               const std::string& key);

#endif
