#include "algo/onco/SvMerge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "algo/jobparts/MergeParts.h"
#include "algo/VariantOutput.h"
#include "base/InputError.h"
#include "base/OutputFiles.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfRecordCheck.h"

namespace ondrisk {

namespace {

struct Record {
  std::string line;  // as read, newline included
  int32_t contig = -1;
  uint32_t start = 0, end = 0;
  MaskWindow window;
};

// One input VCF, its data lines read one at a time after its header.
//
// An input the run did not write itself (the solver's --pre_output) is
// checked on the way, as a merge checks its parts: every line whole, every
// record as a VCF reader reads it with its INFO and FORMAT keys defined by
// the header, no record given twice, and as many records as the header's
// joined-records line counts when it has one (a merge's output).
class VcfLines {
 public:
  // label: how refusals name an input to check ("--pre_output file"); null
  // for a file of the run's own, read as it is.
  VcfLines(const std::string& name, const std::string& path, const std::map<std::string, int32_t>& contigs,
           const char* label = nullptr)
      : name_(name), path_(path), contigs_(contigs), label_(label) {
    in_ = openBgzfOrPlain(path.c_str(), "r");
    if (!in_) throw std::runtime_error("Failed to open file " + path + ", " + std::strerror(errno));
  }

  // Reads the header; the first line after it is kept for next().
  void readHeader(VCFHeader& header) {
    std::string text;
    while (readLine(pending_)) {
      if (pending_[0] != '#') {
        havePending_ = true;
        break;
      }
      text += pending_;
    }
    header.parse(text);
    if (!label_) return;
    check_.reset(new VcfRecordCheck(header, true));
    unsigned cursor = 0;
    if (const char* count = header.getMeta(kJoinedRecordsKey, cursor)) expected_ = std::strtoll(count, nullptr, 10);
  }

  // The next data line parsed into rec; false at the end.
  bool next(Record& rec) {
    do {
      if (havePending_) {
        havePending_ = false;
        rec.line.swap(pending_);
      } else if (!readLine(rec.line)) {
        if (expected_ >= 0 && records_ != expected_)
          refuse("it holds " + std::to_string(records_) + " records where its header counts " +
                 std::to_string(expected_) + " (its line ##" + kJoinedRecordsKey + "): records were lost or added " +
                 "since the merge wrote it (give the file --merge joins from all the job's parts)");
        return false;
      }
    } while (rec.line[0] == '#' || rec.line[0] == '\n');
    ++records_;
    parse(rec);
    return true;
  }

  // FILTER and INFO of the record next() gave last.
  const char* filter() const { return event_.filter(); }
  const char* info() const { return event_.info(); }
  // The line of the record next() gave last.
  long line() const { return lines_; }

  // Refuses an input to check (label set): "NAME: Invalid LABEL PATH: WHY".
  [[noreturn]] void refuse(const std::string& why) const {
    PartHeader part;
    part.path = path_;
    part.label = label_;
    invalidPart(name_, part, why);
  }

 private:
  void checkRead() {
    if (in_->error()) throw std::runtime_error(name_ + ": Failed to read file " + path_ + ": " + in_->strerror());
  }

  // A fault of the file: an input's is a refusal of the run's input data.
  [[noreturn]] void fail(const std::string& message) const {
    if (label_) throw InputError(message);
    throw std::runtime_error(message);
  }

  // The next line with its line feed into line; false at the end. An input
  // to check may not end inside a line; another's last line gets one.
  bool readLine(std::string& line) {
    line.clear();
    char buf[65536];
    for (;;) {
      const int64_t n = in_->read_until(buf, sizeof buf, '\n');
      if (n < 0) checkRead();
      if (n <= 0) break;
      line.append(buf, size_t(n));
      if (buf[n - 1] == '\n') break;
    }
    if (line.empty()) return false;
    ++lines_;
    if (line.back() != '\n') {
      if (label_)
        refuse("its line " + std::to_string(lines_) + " is cut off: the file ends inside it (give the whole file, " +
               "as --merge or the run that named it wrote it)");
      line += '\n';
    }
    return true;
  }

  void parse(Record& rec) {
    size_t length = rec.line.size();
    while (length > 0 && (rec.line[length - 1] == '\n' || rec.line[length - 1] == '\r')) --length;
    // A control byte (a NUL above all, where the parse below stops reading)
    // would be copied into the output as it stands: no peer reads it back.
    const char* control = nullptr;
    for (size_t i = 0; i < length && !control; ++i) {
      const unsigned char c = static_cast<unsigned char>(rec.line[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) control = rec.line.data() + i;
    }
    if (control) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(*control));
      fail(name_ + ": record " + std::to_string(records_) + " of " + path_ +
           " is not a VCF record: it holds the control byte " + code + " at column " +
           std::to_string(control - rec.line.data() + 1));
    }
    text_.assign(rec.line.data(), rec.line.data() + length);
    text_.push_back('\0');
    if (event_.parse(text_.data()) != 0)
      fail(name_ + ": record " + std::to_string(records_) + " of " + path_ +
           " is not a VCF record: " + rec.line.substr(0, std::min<size_t>(length, 80)));
    if (lastContig_ < 0 || lastName_ != event_.contig()) {
      auto it = contigs_.find(event_.contig());
      if (it == contigs_.end())
        fail(name_ + ": contig " + event_.contig() + " of record " + std::to_string(records_) + " of " + path_ +
             " is not a contig of the reference");
      lastName_ = event_.contig();
      lastContig_ = it->second;
    }
    rec.contig = lastContig_;
    rec.start = event_.start;
    rec.end = event_.end;
    if (check_) checkRecord(rec, length);
  }

  // The checks of an input beyond what every record must be to be read.
  void checkRecord(const Record& rec, size_t length) {
    const std::string where = "its line " + std::to_string(lines_) + " (" + event_.contig() + ":" +
                              std::to_string(uint64_t(rec.start) + 1) + ")";
    if (const char* why = check_->check(event_))
      refuse(where + " has " + why + " (the file is damaged: write it again, with --merge from the job's parts " +
             "or by the run that named it)");
    // A file out of order is refused as it is read.
    if (const long earlier = repeats_.repeatOf(event_.contig(), rec.start, std::string_view(rec.line.data(), length),
                                               lines_))
      refuse(RepeatedRecordCheck::repeatText(lines_, event_.contig(), rec.start, earlier) +
             " (write the file again, with --merge from the job's parts)");
  }

  std::string name_, path_;
  const std::map<std::string, int32_t>& contigs_;
  std::unique_ptr<IOHandle> in_;
  std::string pending_;
  bool havePending_ = false;
  long records_ = 0;
  std::vector<char> text_;
  VCFEvent event_;
  std::string lastName_;
  int32_t lastContig_ = -1;
  // Checks of an input (label_ set).
  const char* label_;
  long lines_ = 0;
  std::unique_ptr<VcfRecordCheck> check_;
  long expected_ = -1;  // the records its header counts
  RepeatedRecordCheck repeats_;
};

bool overlaps(const MaskWindow& w, const Record& s) {
  return w.contig == s.contig && w.begin < int64_t(s.end) && int64_t(s.start) < w.end;
}

// The index span of a record: never empty.
uint32_t indexEnd(const Record& r) { return r.end > r.start ? r.end : r.start + 1; }

}  // namespace

MaskWindow svMaskWindow(const char* info, uint32_t start, uint32_t end, int32_t ext) {
  MaskWindow w;
  w.begin = start;
  w.end = end;
  for (const char* p = info; *p;) {
    if (std::strncmp(p, "END=", 4) == 0) {
      w.end = std::strtoll(p + 4, nullptr, 10);
      break;
    }
    const char* semi = std::strchr(p, ';');
    if (!semi) break;
    p = semi + 1;
  }
  if (std::strstr(info, "IMPRECISE")) {
    if (const char* cipos = std::strstr(info, "CIPOS=")) w.begin = std::max<int64_t>(0, w.begin + std::strtoll(cipos + 6, nullptr, 10));
    if (const char* ciend = std::strstr(info, "CIEND=")) {
      // The upper bound: the number after the comma of the same entry.
      const char* stop = std::strchr(ciend, ';');
      const char* comma = std::strchr(ciend, ',');
      if (comma && (!stop || comma < stop))
        w.end = std::max<int64_t>(0, w.end + std::strtoll(comma + 1, nullptr, 10));
    }
  }
  w.begin = w.begin > ext ? w.begin - ext : 0;
  w.end += ext;
  return w;
}

void writeMergedOutput(const std::string& name, const std::string& smallPath, const std::string& svPath,
                       const std::string& outputPath, const std::vector<Contig>& contigs, int32_t maskExt,
                       const char* smallLabel) {
  std::map<std::string, int32_t> contigIndex;
  for (size_t i = 0; i < contigs.size(); ++i) contigIndex[contigs[i].name] = int32_t(i);
  VcfLines small(name, smallPath, contigIndex, smallLabel);
  VcfLines sv(name, svPath, contigIndex);

  VCFHeader header, svHeader;
  small.readHeader(header);
  sv.readHeader(svHeader);
  // The merges' record of what the small-variant file holds is theirs: the
  // output holds every shard, as a whole run's does.
  header.removeMeta(kJoinedShardsKey);
  header.removeMeta(kJoinedRecordsKey);
  // So is the job's record of what it read, where.
  header.removeMeta(kJobFolderKey);
  header.removeMeta(kJobInputKey);
  svHeader.samples().clear();
  // Both were made against the reference: the output lists its contigs as
  // the small-variant header does, or the reference's when it lists none.
  svHeader.removeDefinition("contig", nullptr);
  if (!header.definitions().count("contig"))
    for (const Contig& c : contigs)
      header.addDefinition("contig", c.name, {"length", std::to_string(c.length).c_str(), nullptr});
  std::vector<int32_t> unused;
  header.merge(svHeader, unused);

  // Every passing structural variant, sorted; a stable sort keeps the file
  // order of records at one place.
  std::deque<Record> svs;
  for (Record r; sv.next(r);) {
    r.window = svMaskWindow(sv.info(), r.start, r.end, maskExt);
    r.window.contig = r.contig;
    if (std::strcmp(sv.filter(), ".") == 0 || std::strcmp(sv.filter(), "PASS") == 0) svs.push_back(std::move(r));
  }
  std::stable_sort(svs.begin(), svs.end(), [](const Record& a, const Record& b) {
    return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
  });

  VCFWriter writer(name, variantWriterOptions(false, false));
  writer.open(outputPath.c_str());
  writer.index()->setContigs(contigs);
  writer.writeHeader(&header);
  VcfLineWriter out(&writer, contigs);

  // The windows of the structural variant written last and of the next one
  // to write; once all are written, of the last two written.
  MaskWindow previous, upcoming;
  size_t nextSv = 0;
  if (!svs.empty()) upcoming = svs.front().window;
  Record s;
  bool haveSmall = small.next(s);
  int32_t lastContig = -1;
  uint32_t lastStart = 0;
  while (haveSmall) {
    if (s.contig < lastContig || (s.contig == lastContig && s.start < lastStart)) {
      const std::string place = std::string(contigs[size_t(s.contig)].name) + ":" + std::to_string(s.start + 1);
      if (smallLabel)
        small.refuse("its line " + std::to_string(small.line()) + " (" + place + ") comes after a record it lies " +
                     "before: the records are not sorted (write the file again, with --merge from the job's parts)");
      throw std::runtime_error(name + ": " + smallPath + " is not sorted at " + place);
    }
    lastContig = s.contig;
    lastStart = s.start;
    if (nextSv < svs.size()) {
      const Record& v = svs[nextSv];
      if (v.contig < s.contig || (v.contig == s.contig && v.start <= s.start)) {
        out.write(v.contig, v.line, v.start, indexEnd(v));
        ++nextSv;
        if (nextSv < svs.size()) {
          previous = v.window;
          upcoming = svs[nextSv].window;
        } else {
          upcoming = previous;
          previous = v.window;
        }
        continue;
      }
    }
    if (maskExt == 0 || !(overlaps(previous, s) || overlaps(upcoming, s))) out.write(s.contig, s.line, s.start, indexEnd(s));
    haveSmall = small.next(s);
  }
  for (; nextSv < svs.size(); ++nextSv) {
    const Record& v = svs[nextSv];
    out.write(v.contig, v.line, v.start, indexEnd(v));
  }
  out.finish();
  writer.close();
}

int removeWithIndexes(const std::string& path) {
  struct Row {
    const char* ending;
    const char* index;
  };
  static const Row kRows[] = {{".bam", ".bai"}, {".cram", ".crai"}, {".cram", ".bai"},
                              {".vcf", ".idx"}, {".gvcf", ".idx"},  {".gz", ".tbi"}};
  std::vector<std::string> names{path};
  for (const Row& r : kRows) {
    const size_t n = std::strlen(r.ending);
    if (path.size() >= n && path.compare(path.size() - n, n, r.ending) == 0) names.push_back(path + r.index);
  }
  int rc = 0;
  for (const std::string& n : names)
    if (OutputFiles::run().removeTemporary(n) != 0) rc = -1;
  return rc;
}

}  // namespace ondrisk
