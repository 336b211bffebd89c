/*
 * Checks that a set of partial evidence files belongs together and is well formed before a merge
 * uses them. checkEvidenceParts reads all headers first, then settles the kind, the writer and the
 * completeness of the job, and only then reads the bodies with checkEvidenceLines, which passes
 * each line to checkEvidenceLine. That function returns a reason as text or null, while the others
 * refuse through invalidPart, and the code after such a call relies on it not returning.
 */
#include "algo/sv/EvidenceParts.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "algo/jobparts/MergeParts.h"
#include "base/OutputFiles.h"
#include "base/http/TextHelpers.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfRecordCheck.h"

namespace {

// An unsigned decimal of at most 32 bits.
bool readUnsigned(const std::string& text, uint64_t* value) {
  // Ten digits hold every 32-bit value and cannot overflow the 64-bit sum, so 4294967296 is read
  // whole and then refused by the final comparison. *value is written even in that case.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *value = v;
  return v <= UINT32_MAX;
}

// The bounds are looked at only after the text was read as a number, so *value is set by then.
bool readInRange(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
  return readUnsigned(text, value) && *value >= low && *value <= high;
}


// Bases as the collector writes them: letters, upper case.
bool isBases(const std::string& text) {
  // An empty text passes, so a caller that needs at least one base tests for that itself, as is
  // done for alt but not for ref.
  for (char c : text)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

}  // namespace

const char* evidenceKindName(EvidenceKind kind) { return kind == EvidenceKind::kData ? "data" : "mate"; }

const char* checkEvidenceLine(EvidenceKind kind, const std::string& line) {
  const std::vector<std::string> f = splitAtChar(line, '\t');
  if (f.size() != 8) return "a line without the 8 columns of its kind";
  uint64_t pos = 0, v = 0;
  if (f[0].empty() || f[0] == "*" || !readInRange(f[1], 1, UINT32_MAX, &pos)) return "a line without contig and POS";
  static const char* const kDataKeys[] = {"end", "rct", "type", "ref", "alt", "tmapq", "rd"};
  static const char* const kMateKeys[] = {"AR", "TN", "OR", "aprrname", "aprpos", "aprmapq", "aprend"};
  const char* const* keys = kind == EvidenceKind::kData ? kDataKeys : kMateKeys;
  const std::vector<std::string> items = splitAtChar(f[7], ';');
  if (items.size() != 7) return "a line without the 7 INFO keys of its kind";
  std::string value[7];
  for (size_t i = 0; i < 7; ++i) {
    const size_t n = strlen(keys[i]);
    // The size test comes before items[i][n] is read, and the "=" keeps a longer key that starts
    // alike from passing. For "end=101" n is 3 and the value is "101".
    if (items[i].compare(0, n, keys[i]) != 0 || items[i].size() <= n || items[i][n] != '=')
      return kind == EvidenceKind::kData ? "a line without the keys end, rct, type, ref, alt, tmapq, rd in order"
                                         : "a line without the keys AR, TN, OR, aprrname, aprpos, aprmapq, aprend "
                                           "in order";
    value[i] = items[i].substr(n + 1);
  }
  if (kind == EvidenceKind::kData) {
    if (f[2] != "*" || f[3] != "*" || f[4] != "*" || f[5] != "*" || f[6] != "*")
      return "a line whose ID, REF, ALT, QUAL or FILTER is not \"*\"";
    // The sum is taken in 64 bits, so POS 4294967295 does not wrap to 0; no 32-bit end can match
    // it and the line is refused. POS 100 needs end=101.
    if (!readUnsigned(value[0], &v) || v != pos + 1) return "an end that is not POS + 1";
    if (!readUnsigned(value[1], &v)) return "an rct that is not a count";
    if (value[2] != "L" && value[2] != "R") return "a type that is neither L nor R";
    if (!isBases(value[3]) || value[4].empty() || !isBases(value[4])) return "a ref or alt that is not bases";
    if (!readUnsigned(value[5], &v) || !readUnsigned(value[6], &v)) return "a tmapq or rd that is not a count";
    return nullptr;
  }
  if (f[2].empty() || f[3] != "*" || f[4] != "*" || f[6] != "*")
    return "a line without read name, or whose REF, ALT or FILTER is not \"*\"";
  if (!readInRange(f[5], 0, 0xffff, &v)) return "a QUAL that is no SAM flag";
  uint64_t start = 0, end = 0;
  if (!readInRange(value[0], 0, 2, &v) || !readInRange(value[1], 0, 1, &v) || !readInRange(value[2], 0, 1, &v))
    return "an AR, TN or OR out of its range";
  if (value[3].empty()) return "an empty aprrname";
  if (!readUnsigned(value[4], &start) || !readInRange(value[5], 0, 255, &v) || !readUnsigned(value[6], &end) ||
      end < start)
    return "an aprpos, aprmapq or aprend that is not a position, a mapping quality and an end after the start";
  return nullptr;
}

void checkEvidenceKind(const std::string& name, EvidenceKind kind, const PartHeader& part) {
  const std::string kindLine = std::string("##") + kEvidenceKindKey + "=";
  std::string found;
  // If the header has several such lines, the last one decides.
  for (const std::string& line : part.lines)
    if (line.compare(0, kindLine.size(), kindLine) == 0) found = line.substr(kindLine.size());
  if (found.empty()) invalidPart(name, part, "it is not an SV evidence file (its header has no " + kindLine + " line)");
  if (found != evidenceKindName(kind))
    invalidPart(name, part, "it is an SV " + found + " file, not an SV " + evidenceKindName(kind) + " file");
}

int64_t checkEvidenceLines(const std::string& name, EvidenceKind kind, const PartHeader& part) {
  std::map<std::string, size_t> order;
  // Numbers the contigs in header order; a repeated name keeps its first number.
  for (const auto& c : partContigs(part)) order.emplace(c.first, order.size());
  // The lines its shard run counted (dots: a count it could not write).
  int64_t counted = -1;
  // counted stays -1 when the header holds no such line, which turns the comparison of counts off.
  for (const std::string& l : part.lines) {
    if (!isPartRecordsLine(l)) continue;
    const std::string value = l.substr(l.find('=') + 1);
    counted = partRecordsCount(value);
    if (counted == -2) invalidPart(name, part, partRecordsValueRefusal(value, "lines"));
  }
  std::unique_ptr<IOHandle> in = openBgzfOrPlain(OutputFiles::run().readPath(part.path).c_str(), "r");
  if (!in) invalidPart(name, part, std::string("it cannot be opened, ") + std::strerror(errno));
  char buf[65536];
  std::string line;
  size_t number = 0, lastContig = 0;
  uint64_t lastPos = 0;
  RepeatedRecordCheck repeats;
  for (;;) {
    const int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n < 0) invalidPart(name, part, std::string("it cannot be read, ") + in->strerror());
    if (n == 0) {
      if (!line.empty()) invalidPart(name, part, "its last line is cut off");
      // number counts header lines too: 12 lines read under a header of 10 make 2 evidence lines.
      const int64_t lines = number > part.lines.size() ? int64_t(number - part.lines.size()) : 0;
      if (counted >= 0 && lines != counted) invalidPart(name, part, partRecordsCountRefusal(lines, counted, "lines"));
      return lines;
    }
    line.append(buf, size_t(n));
    if (line.back() != '\n') {
      // A line longer than the buffer arrives in pieces. The limit of 2^24 bytes stops an endless
      // one from filling memory.
      if (line.size() > (size_t(1) << 24)) invalidPart(name, part, "a line has no end");
      continue;
    }
    line.pop_back();
    if (++number <= part.lines.size()) {
      line.clear();
      continue;  // the header, read before
    }
    const std::string where = " at line " + std::to_string(number);
    // This check comes first because the steps below rely on a tab after the contig and on a POS
    // of at least 1, from which 1 is taken.
    if (const char* why = checkEvidenceLine(kind, line)) invalidPart(name, part, why + where);
    const size_t tab = line.find('\t');
    auto contig = order.find(line.substr(0, tab));
    if (contig == order.end())
      invalidPart(name, part, "a line of contig " + line.substr(0, tab) + ", which its header lacks," + where);
    const uint64_t pos = std::strtoull(line.c_str() + tab + 1, nullptr, 10);
    // Several lines may share a position; only a step back in contig order or position is refused.
    if (contig->second < lastContig || (contig->second == lastContig && pos < lastPos))
      invalidPart(name, part, "its lines are not sorted" + where);
    if (const long earlier = repeats.repeatOf(contig->first, pos - 1, line, long(number)))
      invalidPart(name, part, RepeatedRecordCheck::repeatText(long(number), contig->first, pos - 1, earlier) +
                                  " (write the part again by its shard run)");
    lastContig = contig->second;
    lastPos = pos;
    line.clear();
  }
}

std::string checkEvidenceParts(const std::string& name, EvidenceKind kind, const EvidenceWriters& writers,
                               const std::vector<std::string>& paths, int64_t* lines) {
  std::vector<PartHeader> parts;
  // paths must not be empty, since parts[0] is read below without a test.
  for (const std::string& path : paths) parts.push_back(readPartHeader(name, path));
  for (const PartHeader& part : parts) checkEvidenceKind(name, kind, part);
  // The collector that wrote the first part; the others must be its too.
  const std::pair<std::string, const OptionTable*>* writer = nullptr;
  // The first entry of writers that the first header names is taken, so the order of the list
  // matters if a header names several.
  for (const auto& w : writers)
    if (!writer && recordsCommandLineOf(parts[0], w.first)) writer = &w;
  if (!writer) invalidPart(name, parts[0], "its header records no command line of a collector of evidence");
  const std::string joined = checkMergeParts(name, *writer->second, parts, writer->first);
  *lines = 0;
  for (const PartHeader& part : parts) *lines += checkEvidenceLines(name, kind, part);
  return joined;
}
