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

#include "algo/VariantOutput.h"
#include "base/OutputFiles.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace ondrisk {

namespace {

struct Record {
  std::string line;  // as read, newline included
  int32_t contig = -1;
  uint32_t start = 0, end = 0;
  MaskWindow window;
};

// One input VCF, its data lines read one at a time after its header.
class VcfLines {
 public:
  VcfLines(const std::string& name, const std::string& path, const std::map<std::string, int32_t>& contigs)
      : name_(name), path_(path), contigs_(contigs) {
    in_ = openBgzfOrPlain(path.c_str(), "r");
    if (!in_) throw std::runtime_error("Failed to open file " + path + ", " + std::strerror(errno));
  }

  // Reads the header; the first data line is kept for next().
  void readHeader(VCFHeader& header) {
    header.read(in_.get(), &pending_);
    checkRead();
    havePending_ = !pending_.empty();
    if (havePending_) pending_ += '\n';
  }

  // The next data line parsed into rec; false at the end.
  bool next(Record& rec) {
    if (havePending_) {
      havePending_ = false;
      rec.line.swap(pending_);
    } else {
      do {
        bool tooLong = false;
        if (!readTextLine(in_.get(), rec.line, SIZE_MAX, tooLong)) {
          checkRead();
          return false;
        }
      } while (rec.line[0] == '#' || rec.line[0] == '\n');
    }
    ++records_;
    parse(rec);
    return true;
  }

  // FILTER and INFO of the record next() gave last.
  const char* filter() const { return event_.filter(); }
  const char* info() const { return event_.info(); }

 private:
  void checkRead() {
    if (in_->error()) throw std::runtime_error(name_ + ": Failed to read file " + path_ + ": " + in_->strerror());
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
      throw std::runtime_error(name_ + ": record " + std::to_string(records_) + " of " + path_ +
                               " is not a VCF record: it holds the control byte " + code + " at column " +
                               std::to_string(control - rec.line.data() + 1));
    }
    text_.assign(rec.line.data(), rec.line.data() + length);
    text_.push_back('\0');
    if (event_.parse(text_.data()) != 0)
      throw std::runtime_error(name_ + ": record " + std::to_string(records_) + " of " + path_ +
                               " is not a VCF record: " + rec.line.substr(0, std::min<size_t>(length, 80)));
    if (lastContig_ < 0 || lastName_ != event_.contig()) {
      auto it = contigs_.find(event_.contig());
      if (it == contigs_.end())
        throw std::runtime_error(name_ + ": contig " + event_.contig() + " of record " + std::to_string(records_) +
                                 " of " + path_ + " is not a contig of the reference");
      lastName_ = event_.contig();
      lastContig_ = it->second;
    }
    rec.contig = lastContig_;
    rec.start = event_.start;
    rec.end = event_.end;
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
                       const std::string& outputPath, const std::vector<Contig>& contigs, int32_t maskExt) {
  std::map<std::string, int32_t> contigIndex;
  for (size_t i = 0; i < contigs.size(); ++i) contigIndex[contigs[i].name] = int32_t(i);
  VcfLines small(name, smallPath, contigIndex);
  VcfLines sv(name, svPath, contigIndex);

  VCFHeader header, svHeader;
  small.readHeader(header);
  sv.readHeader(svHeader);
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
    if (s.contig < lastContig || (s.contig == lastContig && s.start < lastStart))
      throw std::runtime_error(name + ": " + smallPath + " is not sorted at " + contigs[size_t(s.contig)].name + ":" +
                               std::to_string(s.start + 1));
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
