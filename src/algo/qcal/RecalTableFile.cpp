#include "algo/qcal/RecalTableFile.h"


#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/jobparts/ByteDigest.h"
#include "algo/jobparts/MergeParts.h"
#include "algo/qcal/Covariates.h"
#include "algo/qcal/EmpiricalQuality.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "base/OptionParse.h"
#include "readdata/io/IOHandle.h"

const char* const kRecalTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};

namespace {

const char kFirstLine[] = "#:KELMARON_QCAL_TABLE.V1:5";
const char kTablePrefix[] = "#:KELMARON_QCAL_TABLE:";
const char kCovariates[] = "ReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate";
const int kColumns[5] = {2, 3, 6, 6, 8};
// The longest line a reader takes: 4093 characters and the newline.
constexpr size_t kLineLimit = 4095;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "table files are written in host order");

// A key's cells of the partial table are written and read this many at a
// time (2 MiB): the space of a key is some 9.5 MB over the default cycle
// range, gigabytes over a long one that the reads fill.
constexpr int64_t kFlatPieceCells = int64_t(1) << 16;

// ---------------------------------------------------------------- writing --

// A file being written; a failure to create it throws the error given.
class TableOutput {
 public:
  TableOutput(const std::string& path, bool textForm) : path_(path) {
    // A declared output is written under its temporary name until the run
    // commits; "-" is standard output.
    file_ = OutputFiles::run().fopenToWrite(path, textForm ? "w" : "wb");
    if (!file_) {
      refuseFileLimit(path, errno);
      const char* msg = formatError("Failed to open file %s: %s\n", path.c_str(), strerror(errno));
      if (textForm) throw std::invalid_argument(msg);
      throw std::runtime_error(msg);
    }
    setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~TableOutput() {
    if (file_) fclose(file_);
  }
  TableOutput(const TableOutput&) = delete;
  TableOutput& operator=(const TableOutput&) = delete;

  void write(const void* data, size_t n) {
    if (n && fwrite(data, 1, n, file_) != n) failed_ = failed_ ? failed_ : errno;
    if (digest_) digest_->add(data, n);
  }
  // Every byte written from now on goes into digest too (which must
  // outlive the output); null: no more.
  void digestInto(ByteDigest* digest) { digest_ = digest; }
  void write(const std::string& s) { write(s.data(), s.size()); }
  template <typename T>
  void value(T v) {
    write(&v, sizeof v);
  }
  void sizedString(const std::string& s) {
    value(uint32_t(s.size()));
    write(s);
  }
  // Flushes and closes; throws when anything failed.
  void close() {
    if (ferror(file_) && !failed_) failed_ = errno ? errno : EIO;
    const int rc = fclose(file_);
    file_ = nullptr;
    if (rc != 0 && !failed_) failed_ = errno ? errno : EIO;
    if (failed_)
      throwFileFailure(path_, failed_,
                       formatError("Failed to write to file %s: %s\n", path_.c_str(), strerror(failed_)));
  }

 private:
  std::string path_;
  FILE* file_ = nullptr;
  int failed_ = 0;
  ByteDigest* digest_ = nullptr;
};

void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  out->append(vprintfText(fmt, ap));
  va_end(ap);
}

const char* orNull(const std::string& s) { return s.empty() ? "null" : s.c_str(); }
const char* boolText(bool b) { return b ? "true" : "false"; }
int qualityShift(int event) { return event == kEventMismatch ? 0 : kIndelQualOffset; }
double errorCount(const CellCount& c) { return double(c.errors) / kErrorScale; }

void printMaxError(const AlignQualBase& c) {
  int64_t largest = 0;
  for (const AlignQualBase::Slot& s : c.slots())
    if (s.table) largest = std::max(largest, s.table->largestErrors());
  const uint64_t value = uint64_t(double(largest) / kErrorScale);
  int bits = 0;
  for (uint64_t v = value; v; v >>= 1) ++bits;
  fprintf(stderr, "maxError = %ld, %d bits\n", long(value), bits);
}

// The header lines and the column line of a table section.
void writeSectionHead(TableOutput& out, const char* counts, const char* name, const char* description,
                      const char* columns) {
  std::string head;
  head += kTablePrefix;
  head += counts;
  head += "\n";
  head += kTablePrefix;
  head += name;
  head += ":";
  head += description;
  head += "\n";
  head += columns;
  head += "\n";
  out.write(head);
}

// A table section: the header lines, the column line, the rows and the empty
// line.
void writeSection(TableOutput& out, const char* counts, const char* name, const char* description,
                  const char* columns, const std::string& rows) {
  writeSectionHead(out, counts, name, description, columns);
  out.write(rows);
  out.write("\n", 1);
}

// The text of one row after its name, built without printf's parsing of a
// format (rows are most of a table's writing time): to_chars gives integers
// and fixed-point reals exactly as "%d" and "%.Nf" do.
class RowText {
 public:
  RowText(char* buf, size_t size) : at_(buf), begin_(buf), end_(buf + size) {}
  RowText& text(const char* s) {
    const size_t n = std::min(strlen(s), size_t(end_ - at_));
    memcpy(at_, s, n);
    at_ += n;
    return *this;
  }
  RowText& tab() { return text("\t"); }
  RowText& integer(long v) { return put(std::to_chars(at_, end_, v)); }
  RowText& fixed(double v, int precision) {
    return put(std::to_chars(at_, end_, v, std::chars_format::fixed, precision));
  }
  int length() const { return int(at_ - begin_); }

 private:
  RowText& put(std::to_chars_result r) {
    if (r.ec == std::errc()) at_ = r.ptr;
    return *this;
  }
  char* at_;
  char* begin_;
  char* end_;
};

// The rows of a RecalTable are visited twice, as the header gives their
// count first: once counted, once written. A visit hands each row to the sink
// as the names of its slot and a function formatting the text after the name
// (formatted once for all the names, and only when written).
struct RowCounter {
  long count = 0;
  template <typename Format>
  void add(const std::vector<std::string>& names, const Format&) {
    count += long(names.size());
  }
};

struct RowWriter {
  TableOutput& out;
  char rest[512];
  template <typename Format>
  void add(const std::vector<std::string>& names, const Format& format) {
    RowText text(rest, sizeof rest);
    format(text);
    for (const std::string& name : names) {
      out.write(name);
      out.write(rest, size_t(text.length()));
    }
  }
};

// Writes a RecalTable section whose rows visit(sink) gives.
template <typename Visit>
void writeRowSection(TableOutput& out, int columnCount, const char* name, const char* columns, const Visit& visit) {
  RowCounter counter;
  visit(counter);
  const std::string counts = std::to_string(columnCount) + ":" + std::to_string(counter.count);
  writeSectionHead(out, counts.c_str(), name, "", columns);
  RowWriter writer{out, {}};
  visit(writer);
  out.write("\n", 1);
}

void writeArguments(TableOutput& out, const RecalArguments& a) {
  std::string rows;
  appendf(&rows, "binary_tag_name\t%s\n", orNull(a.binaryTagName));
  appendf(&rows, "covariate\t%s\n", kCovariates);
  appendf(&rows, "default_platform\t%s\n", orNull(a.defaultPlatform));
  appendf(&rows, "deletions_default_quality\t%d\n", int(int8_t(a.deletionsDefaultQuality)));
  appendf(&rows, "force_platform\t%s\n", orNull(a.forcePlatform));
  appendf(&rows, "indels_context_size\t%d\n", a.indelsContextSize);
  appendf(&rows, "insertions_default_quality\t%d\n", int(int8_t(a.insertionsDefaultQuality)));
  appendf(&rows, "low_quality_tail\t%d\n", int(int8_t(a.lowQualityTail)));
  appendf(&rows, "maximum_cycle_value\t%d\n", a.maximumCycleValue);
  appendf(&rows, "mismatches_context_size\t%d\n", a.mismatchesContextSize);
  appendf(&rows, "mismatches_default_quality\t%d\n", int(int8_t(a.mismatchesDefaultQuality)));
  appendf(&rows, "no_standard_covs\t%s\n", boolText(a.noStandardCovs));
  appendf(&rows, "quantizing_levels\t%d\n", a.quantizingLevels);
  appendf(&rows, "recalibration_report\tnull\n");
  appendf(&rows, "run_without_dbsnp\t%s\n", boolText(a.runWithoutDbsnp));
  appendf(&rows, "solid_nocall_strategy\tTHROW_EXCEPTION\n");
  appendf(&rows, "solid_recal_mode\tSET_Q_ZERO\n");
  out.write(std::string(kFirstLine) + "\n");
  writeSection(out, "2:17;", "Arguments", "Recalibration argument collection values used in this run",
               "Argument\tValue", rows);
}

// Calls f(id, table, names) for every slot with a table, in slot order.
template <typename F>
void forEachTable(const AlignQualBase& c, const F& f) {
  for (size_t id = 0; id < c.slots().size(); ++id)
    if (const ReadGroupCounts* t = c.table(int(id))) f(id, *t, c.namesOf(int(id)));
}

// The estimate of a cell with the reported quality of its row as prior.
double cellEstimate(const CellCount& cell, int maxQual, int reported) {
  return estimateEmpiricalQuality(int64_t(cell.observations), maxQual, reported, errorCount(cell));
}

void writeTextTable(const AlignQualBase& c, const std::string& path) {
  TableOutput out(path, true);
  const RecalArguments& args = c.arguments();
  writeArguments(out, args);

  const int maxQual = args.maxQual;
  const size_t nslots = c.slots().size();
  std::vector<int64_t> hist(size_t(maxQual) + 1, 0);
  // Per slot and event: sum of observations and of observations * 10^(-q/10).
  std::vector<double> sumN(nslots * kEventCount, 0), sumS(nslots * kEventCount, 0);
  forEachTable(c, [&](size_t id, const ReadGroupCounts& t, const std::vector<std::string>&) {
    for (int e = 0; e < kEventCount; ++e) {
      for (int q = 0; q < kQualSlots; ++q) {
        const CellCount& cell = t.quality(e, q);
        if (cell.observations == 0) continue;
        const int reported = q - qualityShift(e);
        const long slot = std::lround(cellEstimate(cell, maxQual, reported));
        if (slot >= 0 && slot <= maxQual) hist[size_t(slot)] += int64_t(cell.observations);
        sumN[id * kEventCount + size_t(e)] += double(cell.observations);
        sumS[id * kEventCount + size_t(e)] += double(cell.observations) * std::pow(10.0, -reported / 10.0);
      }
    }
  });

  {
    std::string rows;
    for (const QualInterval& iv : quantizeHistogram(hist, args.quantizingLevels, kMinCountedQual))
      for (int q = iv.first; q <= iv.last; ++q) appendf(&rows, "%d\t%ld\t%d\n", q, long(hist[size_t(q)]), iv.quantized);
    const std::string counts = "3:" + std::to_string(maxQual + 1);
    writeSection(out, counts.c_str(), "Quantized", "Quality quantization map", "QualityScore\tCount\tQuantizedScore",
                 rows);
  }

  const char* letters = eventLetters();
  auto table0 = [&](auto& sink) {
    forEachTable(c, [&](size_t id, const ReadGroupCounts& t, const std::vector<std::string>& names) {
      for (int e = 0; e < kEventCount; ++e) {
        const CellCount& cell = t.readGroup(e);
        if (cell.observations == 0) continue;
        sink.add(names, [&](RowText& row) {
          const double n = sumN[id * kEventCount + size_t(e)], s = sumS[id * kEventCount + size_t(e)];
          const double estimated = n > 0 ? -10.0 * std::log10(s / n) : 0.0;
          const double empirical =
              estimateEmpiricalQuality(int64_t(cell.observations), maxQual, estimated, errorCount(cell));
          const char event[] = {'\t', letters[e], '\t', 0};
          row.text(event).fixed(empirical, 4).tab().fixed(estimated, 4).tab();
          row.integer(long(cell.observations)).tab().fixed(errorCount(cell), 2).text("\n");
        });
      }
    });
  };
  auto table1 = [&](auto& sink) {
    forEachTable(c, [&](size_t, const ReadGroupCounts& t, const std::vector<std::string>& names) {
      for (int e = 0; e < kEventCount; ++e) {
        for (int q = 0; q < kQualSlots; ++q) {
          const CellCount& cell = t.quality(e, q);
          if (cell.observations == 0) continue;
          sink.add(names, [&](RowText& row) {
            const int reported = q - qualityShift(e);
            const char event[] = {'\t', letters[e], '\t', 0};
            row.tab().integer(reported).text(event).fixed(cellEstimate(cell, maxQual, reported), 2).tab();
            row.integer(long(cell.observations)).tab().fixed(errorCount(cell), 2).text("\n");
          });
        }
      }
    });
  };
  // Context rows of every slot first, then the cycle rows; the invalid
  // context and cycle are never written.
  auto table2 = [&](auto& sink) {
    for (int pass = 0; pass < 2; ++pass) {
      forEachTable(c, [&](size_t, const ReadGroupCounts& t, const std::vector<std::string>& names) {
        for (int e = 0; e < kEventCount; ++e) {
          const int k = c.contextSize(e);
          for (int q = 0; q < kQualSlots; ++q) {
            const int reported = q - qualityShift(e);
            // The row's cells of covariate indexes first .. first + count - 1.
            const CellCount* cells = nullptr;
            int32_t first = 0, count = 0;
            if (pass == 0) {
              cells = t.contextRow(e, q);
              count = cells ? c.contextDim(e) - 1 : 0;
            } else {
              const ReadGroupCounts::CycleCells row = t.cycleRow(e, q);
              cells = row.cells;
              first = row.low;
              count = row.span;
            }
            for (int32_t i = 0; i < count; ++i) {
              const CellCount& cell = cells[i];
              if (cell.observations == 0) continue;
              sink.add(names, [&](RowText& row) {
                row.tab().integer(reported).tab();
                if (pass == 0)
                  row.text(contextText(i, k).c_str()).text("\tContext\t");
                else
                  row.integer(first + i + c.geometry().minCycle).text("\tCycle\t");
                const char event[] = {letters[e], '\t', 0};
                row.text(event).fixed(cellEstimate(cell, maxQual, reported), 2).tab();
                row.integer(long(cell.observations)).tab().fixed(errorCount(cell), 2).text("\n");
              });
            }
          }
        }
      });
    }
  };
  writeRowSection(out, 6, "RecalTable0",
                  "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", table0);
  writeRowSection(out, 6, "RecalTable1", "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors",
                  table1);
  writeRowSection(
      out, 8, "RecalTable2",
      "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors",
      table2);
  out.close();
}

// The first string of a run's record, after the read-group names.
const char kPartRunTag[] = "KelmaronPartRun";
const char kPartRunTextTag[] = "KelmaronPartRunText";

void writePartialTable(const AlignQualBase& c, const std::string& path, const PartRun* run) {
  TableOutput out(path, false);
  // A part begins with its run's shards, and its record holds the digest
  // of all before it.
  ByteDigest digest;
  if (run) {
    out.digestInto(&digest);
    out.sizedString(kPartShardsKey);
    out.value(uint32_t(run->shards.size()));
    for (const std::string& shard : run->shards) out.sizedString(shard);
  }
  std::string args;
  writeRecalArguments(&args, c.arguments());
  out.write(args);
  // The cycle cells of the cycles the reads filled, of every key alike:
  // the file holds what the counts hold, not the whole cycle range.
  ReadGroupCounts::CycleWindow cycles;
  for (const AlignQualBase::Slot& s : c.slots())
    if (s.table) cycles = ReadGroupCounts::joinCycles(cycles, s.table->countedCycles());
  const int32_t m = c.arguments().maximumCycleValue;
  if (cycles.span == 0) cycles.low = m;  // no cycle: the values 0 .. -1
  const RecalGeometry g = c.layoutOver(cycles.low - m, cycles.low + cycles.span - 1 - m);
  out.value(g.qualSlots);
  for (int e = 0; e < kEventCount; ++e) out.value(g.blockCells[e]);
  out.value(g.minCountedQual);
  out.value(g.contextCellsMismatch);
  out.value(g.contextCellsIndel);
  out.value(g.minCycle);
  out.value(g.maxCycle);
  out.value(uint32_t(c.slots().size()));
  // Each key's counts spread over that space, a piece at a time.
  const int64_t cells = AlignQualBase::cellsOf(g);
  std::unique_ptr<QCalDataUnit[]> piece;
  for (const AlignQualBase::Slot& s : c.slots()) {
    if (!s.table) {
      out.value(uint32_t(0));
      continue;
    }
    if (!piece) piece.reset(new QCalDataUnit[size_t(std::min(cells, kFlatPieceCells))]);
    out.value(uint32_t(cells));
    out.sizedString(s.key);
    for (int64_t from = 0; from < cells; from += kFlatPieceCells) {
      const int64_t n = std::min(cells - from, kFlatPieceCells);
      s.table->toFlat(from, n, piece.get(), cycles);
      out.write(piece.get(), sizeof(QCalDataUnit) * size_t(n));
    }
  }
  uint32_t named = 0;
  for (const auto& entry : c.aliases()) named += !entry.second.empty();
  out.value(named);
  for (const auto& entry : c.aliases()) {
    if (entry.second.empty()) continue;
    out.sizedString(entry.first);
    out.value(uint32_t(entry.second.size()));
    for (const std::string& name : entry.second) out.sizedString(name);
  }
  if (run) {
    out.digestInto(nullptr);
    PartRun sealed = *run;
    sealed.digest = digest.hex();
    out.sizedString(kPartRunTag);
    out.value(uint32_t(run->shards.size()));
    for (const std::string& shard : run->shards) out.sizedString(shard);
    out.write(run->job);
    // The whole record as its text.
    out.sizedString(kPartRunTextTag);
    out.sizedString(partRunText(sealed));
  }
  out.close();
}

void appendRaw(std::string* out, const void* p, size_t n) { out->append(static_cast<const char*>(p), n); }
template <typename T>
void appendValue(std::string* out, T v) {
  appendRaw(out, &v, sizeof v);
}
void appendString(std::string* out, const std::string& s) {
  appendValue(out, uint32_t(s.size()));
  out->append(s);
}

}  // namespace

void writeRecalArguments(std::string* out, const RecalArguments& a) {
  appendValue(out, a.maxQual);
  appendString(out, a.binaryTagName);
  appendValue(out, uint32_t(a.covariates.size()));
  for (const std::string& s : a.covariates) appendString(out, s);
  appendString(out, a.defaultPlatform);
  appendValue(out, a.deletionsDefaultQuality);
  appendString(out, a.forcePlatform);
  appendValue(out, a.indelsContextSize);
  appendValue(out, a.insertionsDefaultQuality);
  appendValue(out, a.lowQualityTail);
  appendValue(out, a.maximumCycleValue);
  appendValue(out, a.mismatchesContextSize);
  appendValue(out, a.mismatchesDefaultQuality);
  appendValue(out, uint8_t(a.noStandardCovs));
  appendValue(out, a.quantizingLevels);
  appendValue(out, a.prior);
  appendValue(out, uint8_t(a.runWithoutDbsnp));
  appendValue(out, a.minQual);
  appendValue(out, a.quantizationSwitch);
  appendValue(out, a.lowQualityTailThreshold);
}

void writeRecalTable(const AlignQualBase& collector, const std::string& path, bool partial, const PartRun* run) {
  if (path.empty()) return;
  if (getenv("QualCal_print_max_error")) printMaxError(collector);
  if (partial)
    writePartialTable(collector, path, run);
  else
    writeTextTable(collector, path);
}

// ---------------------------------------------------------------- reading --

bool readTableLine(IOHandle* handle, std::string* line) {
  char buf[kLineLimit];
  const int64_t n = handle->read_until(buf, kLineLimit, '\n');
  if (n < 1) return false;
  if (size_t(n) == kLineLimit) throw std::runtime_error(errorText("Recal table line is too long\n"));
  line->assign(buf, size_t(n));
  if (!line->empty() && line->back() == '\n') line->pop_back();
  return true;
}

int eventIndexOf(const std::string& text) {
  if (text == "M") return kEventMismatch;
  if (text == "I") return kEventInsertion;
  if (text == "D") return kEventDeletion;
  fprintf(stderr, "Error: invalid operation %s\n", text.c_str());
  return kEventCount;
}

namespace {

// Where the reader is, for messages: a number that does not parse is named
// with its file, line and column (1-based, tab-separated columns).
struct TablePlace {
  const std::string& path;
  long line = 0;
};

bool notANumber(const TablePlace& at, size_t column, const std::string& text, const char* kind) {
  fprintf(stderr, "Error: %s line %ld column %zu: \"%s\" is not %s\n", at.path.c_str(), at.line, column + 1,
          printableText(text).c_str(), kind);
  return false;
}

// Whole base-10 numbers only: a table with "abc" or "12x" in a number column
// is damaged, not a table of zeros.
bool intField(const TablePlace& at, const std::vector<std::string>& p, size_t column, long* out) {
  int64_t v = 0;
  if (parseDecimalInteger(p[column].c_str(), &v) != 0) return notANumber(at, column, p[column], "an integer");
  *out = long(v);
  return true;
}

bool realField(const TablePlace& at, const std::vector<std::string>& p, size_t column, double* out) {
  if (parseDecimalReal(p[column].c_str(), out) != 0) return notANumber(at, column, p[column], "a number");
  return true;
}

bool pieceCount(const std::vector<std::string>& pieces, size_t n, const std::string& row) {
  if (pieces.size() == n) return true;
  fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", n, row.c_str());
  return false;
}

// The cell of a row from its reported quality, observations and errors
// columns.
bool cellFromRow(const TablePlace& at, const std::vector<std::string>& p, size_t reported, size_t observations,
                 size_t errors, QCalDataUnit* cell) {
  long obs = 0;
  double errorCount = 0;
  if (!realField(at, p, reported, &cell->reported) || !intField(at, p, observations, &obs) ||
      !realField(at, p, errors, &errorCount))
    return false;
  cell->observations = obs > 0 ? uint64_t(obs) : 0;
  cell->errors = int64_t(std::llrint(errorCount * kErrorScale));
  return true;
}

bool parseBoolValue(const std::string& value, bool* out) {
  if (value == "true") {
    *out = true;
    return true;
  }
  if (value == "false") {
    *out = false;
    return true;
  }
  return false;
}

// A setting that sizes tables must lie in its range.
bool sizeSetting(const std::string& key, long value, long low, long high, int32_t* out) {
  if (value < low || value > high) {
    fprintf(stderr, "Error: %s %ld is out of range [%ld, %ld]\n", key.c_str(), value, low, high);
    return false;
  }
  *out = int32_t(value);
  return true;
}

// A quality setting: a whole number from 0 to 255, or -1 (none), kept in 8
// bits as the table was written from.
bool qualitySetting(const TablePlace& at, const std::vector<std::string>& p, uint8_t* out) {
  long v = 0;
  if (!intField(at, p, 1, &v)) return false;
  if (v < -1 || v > 255) return notANumber(at, 1, p[1], "a quality from -1 to 255");
  *out = uint8_t(v);
  return true;
}

bool parseArgumentsRow(RecalTableData* t, const TablePlace& at, const std::string& row) {
  std::vector<std::string> p;
  splitString(row, "\t", &p);
  if (!pieceCount(p, 2, row)) return false;
  const std::string& key = p[0];
  const std::string& value = p[1];
  if (value == "null") return true;
  RecalArguments& a = t->args;
  long number = 0;
  if (key == "binary_tag_name") {
    a.binaryTagName = value;
  } else if (key == "default_platform") {
    a.defaultPlatform = value;
  } else if (key == "force_platform") {
    a.forcePlatform = value;
  } else if (key == "covariate") {
    splitString(value, ",", &a.covariates);
  } else if (key == "deletions_default_quality") {
    return qualitySetting(at, p, &a.deletionsDefaultQuality);
  } else if (key == "insertions_default_quality") {
    return qualitySetting(at, p, &a.insertionsDefaultQuality);
  } else if (key == "low_quality_tail") {
    return qualitySetting(at, p, &a.lowQualityTail);
  } else if (key == "mismatches_default_quality") {
    return qualitySetting(at, p, &a.mismatchesDefaultQuality);
  } else if (key == "indels_context_size") {
    return intField(at, p, 1, &number) &&
           sizeSetting(key, number, kMinContextSize, kMaxContextSize, &a.indelsContextSize);
  } else if (key == "mismatches_context_size") {
    return intField(at, p, 1, &number) &&
           sizeSetting(key, number, kMinContextSize, kMaxContextSize, &a.mismatchesContextSize);
  } else if (key == "maximum_cycle_value") {
    return intField(at, p, 1, &number) && sizeSetting(key, number, 1, kMaxCycleValueLimit, &a.maximumCycleValue);
  } else if (key == "quantizing_levels") {
    if (!intField(at, p, 1, &number)) return false;
    a.quantizingLevels = int32_t(number);
  } else if (key == "no_standard_covs") {
    return parseBoolValue(value, &a.noStandardCovs) || notANumber(at, 1, value, "true or false");
  } else if (key == "run_without_dbsnp") {
    return parseBoolValue(value, &a.runWithoutDbsnp) || notANumber(at, 1, value, "true or false");
  }
  return true;
}

bool parseQuantizedRow(RecalTableData* t, const TablePlace& at, long rowCount, const std::string& row) {
  std::vector<std::string> p;
  splitString(row, "\t", &p);
  if (!pieceCount(p, 3, row)) return false;
  long q = 0, count = 0, quality = 0;
  if (!intField(at, p, 0, &q) || !intField(at, p, 1, &count) || !intField(at, p, 2, &quality)) return false;
  // A level past the map is skipped, as are the rows of a quality or cycle
  // past the table's range: the map is read, never applied, so the table
  // serves the same.
  if (q < 0 || q >= rowCount || size_t(q) >= t->quantization.size()) {
    fprintf(stderr, "Warning: skip this quantization level %ld, past the %ld levels of the table, in this line: %s\n",
            q, rowCount, row.c_str());
    return true;
  }
  if (quality < 0 || quality > 255) return notANumber(at, 2, p[2], "a quality from 0 to 255");
  t->quantization[size_t(q)] = uint8_t(quality);
  t->quantizationCounts[size_t(q)] = count;
  return true;
}

LoadedReadGroup& readGroupNamed(RecalTableData* t, const std::string& name) { return t->readGroups[name]; }

bool parseRecalTable0Row(RecalTableData* t, const TablePlace& at, const std::string& row) {
  std::vector<std::string> p;
  splitString(row, "\t", &p);
  if (!pieceCount(p, 6, row)) return false;
  const int e = eventIndexOf(p[1]);
  if (e >= kEventCount) return false;
  QCalDataUnit cell;
  if (!cellFromRow(at, p, 3, 4, 5, &cell)) return false;
  LoadedReadGroup& rg = readGroupNamed(t, p[0]);
  rg.readGroup[e] = cell;
  rg.hasEvent[e] = true;
  return true;
}

// The stored quality of a RecalTable1/2 row (column 1): -1 after the
// large-score warning, -2 when it is no number.
int32_t storedQuality(const RecalTableData* t, const TablePlace& at, int e, const std::vector<std::string>& p,
                      const std::string& row) {
  long q = 0;
  if (!intField(at, p, 1, &q)) return -2;
  const long s = q + qualityShift(e);
  if (s < 0 || s > t->args.maxQual || s > 255) {
    fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", p[1].c_str(), row.c_str());
    return -1;
  }
  return int32_t(s);
}

void widenQualityRange(LoadedReadGroup& rg, int e, int32_t s) {
  rg.lowQual[e] = std::min(rg.lowQual[e], s);
  rg.highQual[e] = std::max(rg.highQual[e], s);
}

bool parseRecalTable1Row(RecalTableData* t, const TablePlace& at, const std::string& row) {
  std::vector<std::string> p;
  splitString(row, "\t", &p);
  if (!pieceCount(p, 6, row)) return false;
  const int e = eventIndexOf(p[2]);
  if (e >= kEventCount) return false;
  const int32_t s = storedQuality(t, at, e, p, row);
  if (s < 0) return s == -1;
  QCalDataUnit cell;
  if (!cellFromRow(at, p, 1, 4, 5, &cell)) return false;
  LoadedReadGroup& rg = readGroupNamed(t, p[0]);
  widenQualityRange(rg, e, s);
  rg.quality[e][s] = cell;
  return true;
}

bool validContextText(const std::string& text) {
  for (char c : text)
    if (baseIndexTable()[uint8_t(c)] == 4 || c == '*') return false;
  return true;
}

bool parseRecalTable2Row(RecalTableData* t, const TablePlace& at, const std::string& row) {
  std::vector<std::string> p;
  splitString(row, "\t", &p);
  if (!pieceCount(p, 8, row)) return false;
  const int e = eventIndexOf(p[4]);
  if (e >= kEventCount) return false;
  const int32_t s = storedQuality(t, at, e, p, row);
  if (s < 0) return s == -1;
  QCalDataUnit cell;
  if (!cellFromRow(at, p, 1, 6, 7, &cell)) return false;
  LoadedReadGroup& rg = readGroupNamed(t, p[0]);
  widenQualityRange(rg, e, s);
  const std::string& value = p[2];
  if (p[3] == "Cycle") {
    long cycle = 0;
    if (!intField(at, p, 2, &cycle)) return false;
    if (std::labs(cycle) > t->args.maximumCycleValue) {
      fprintf(stderr, "Warning: skip this large cycle %ld in this line: %s\n", cycle, row.c_str());
      return true;
    }
    t->lowCycle = std::min(t->lowCycle, int32_t(cycle));
    t->highCycle = std::max(t->highCycle, int32_t(cycle));
    rg.cycle[e][s][value] = cell;
  } else if (p[3] == "Context") {
    const int k = e == kEventMismatch ? t->args.mismatchesContextSize : t->args.indelsContextSize;
    if (value.size() != size_t(k)) {
      fprintf(stderr, "Error: length of context %s does not meet the requirement in this line: %s\n", value.c_str(),
              row.c_str());
      return false;
    }
    if (!validContextText(value)) {
      fprintf(stderr, "Error: context %s has a letter other than A, C, G or T in this line: %s\n", value.c_str(),
              row.c_str());
      return false;
    }
    rg.context[e][s][value] = cell;
  } else {
    fprintf(stderr, "Error: unknown covariate %s in this line: %s\n", p[3].c_str(), row.c_str());
    return false;
  }
  return true;
}

bool failedToRead(const std::string& path) {
  fprintf(stderr, "Error: failed to read table file %s\n", path.c_str());
  return false;
}

bool wrongFormat() {
  fprintf(stderr, "Error: wrong format for quality table\n");
  return false;
}

}  // namespace

bool readRecalTable(RecalTableData* t, const std::string& path, const char* delimiter) {
  std::unique_ptr<IOHandle> in = openIOHandle(path.c_str(), "r");
  if (!in) {
    fprintf(stderr, errorText("Failed to open file %s: %s\n"), path.c_str(), strerror(errno));
    return false;
  }
  std::string line;
  std::vector<std::string> p;
  TablePlace at{path};
  // Every line read counts, so that messages name the line in the file.
  auto nextLine = [&]() {
    if (!readTableLine(in.get(), &line)) return false;
    ++at.line;
    return true;
  };
  // The header lines' numbers ("#:NAME:<columns>:<rows>") sit in fields cut
  // at the delimiter, which are not the tab-separated columns of the rows.
  auto headerNumber = [&](size_t field, long* out) {
    int64_t v = 0;
    if (parseDecimalInteger(p[field].c_str(), &v) == 0) {
      *out = long(v);
      return true;
    }
    fprintf(stderr, "Error: %s line %ld field %zu: \"%s\" is not an integer\n", path.c_str(), at.line, field + 1,
            printableText(p[field]).c_str());
    return false;
  };
  if (!nextLine()) return failedToRead(path);
  splitString(line, delimiter, &p);
  if (p.size() < 3) return wrongFormat();
  long tables = 0;
  if (!headerNumber(2, &tables)) return false;
  for (long i = 0; i < tables; ++i) {
    p.clear();
    if (!nextLine()) return failedToRead(path);
    splitString(line, delimiter, &p);
    if (p.size() < 4) return wrongFormat();
    long columns = 0, rows = 0;
    // The Arguments table writes its row count as "17;".
    if (!p[3].empty() && p[3].back() == ';') p[3].pop_back();
    if (!headerNumber(2, &columns) || !headerNumber(3, &rows)) return false;
    p.clear();
    if (!nextLine()) return failedToRead(path);
    splitString(line, delimiter, &p);
    if (p.size() < 3) return wrongFormat();
    const std::string name = p[2];
    if (i >= 5) {
      fprintf(stderr, "Error: unsupported table %s\n", name.c_str());
      return false;
    }
    if (name != kRecalTableNames[i]) {
      fprintf(stderr, "Error: expecting %ld-th table %s but got %s\n", i, kRecalTableNames[i], name.c_str());
      return false;
    }
    if (!nextLine()) return failedToRead(path);
    if (columns != kColumns[i]) {
      fprintf(stderr, "Error: there should be %d columns but got %ld in this table: %s\n", kColumns[i], columns,
              name.c_str());
      return false;
    }
    if (i == 1) {
      // The map is replaced before use; its size is bounded so that a row
      // count in the file cannot make us allocate what the file never holds.
      const size_t size = size_t(std::max(0L, std::min(rows, 256L)));
      t->quantization.assign(size, 0);
      t->quantizationCounts.assign(size, 0);
    }
    for (long r = 0; r < rows; ++r) {
      if (!nextLine()) {
        fprintf(stderr, "Error: table file terminates prematurely: %s\n", path.c_str());
        return false;
      }
      bool ok = false;
      switch (i) {
        case 0: ok = parseArgumentsRow(t, at, line); break;
        case 1: ok = parseQuantizedRow(t, at, rows, line); break;
        case 2: ok = parseRecalTable0Row(t, at, line); break;
        case 3: ok = parseRecalTable1Row(t, at, line); break;
        default: ok = parseRecalTable2Row(t, at, line); break;
      }
      if (!ok) return false;
    }
    if (!nextLine()) return failedToRead(path);
    t->tablesRead = int(i + 1);
  }
  return true;
}

bool PartialTableReader::read(void* out, size_t n) {
  if (int64_t(n) > left_) return false;
  char* p = static_cast<char*>(out);
  while (n > 0) {
    const int64_t got = handle_->read(p, n);
    if (got <= 0) return false;
    if (digest_) digest_->add(p, size_t(got));
    p += got;
    n -= size_t(got);
    left_ -= got;
  }
  return true;
}

bool readSizedString(PartialTableReader& in, std::string* out) {
  uint32_t n;
  if (!in.value(&n) || int64_t(n) > in.left()) return false;
  out->resize(n);
  return in.read(&(*out)[0], n);
}

bool readRecalArguments(PartialTableReader& in, RecalArguments* a) {
  uint32_t count;
  uint8_t noStandard, withoutDbsnp;
  a->covariates.clear();
  if (!in.value(&a->maxQual) || !readSizedString(in, &a->binaryTagName) || !in.value(&count)) return false;
  // Each name takes at least its 4-byte length.
  if (int64_t(count) * 4 > in.left()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    a->covariates.emplace_back();
    if (!readSizedString(in, &a->covariates.back())) return false;
  }
  if (!(readSizedString(in, &a->defaultPlatform) && in.value(&a->deletionsDefaultQuality) &&
        readSizedString(in, &a->forcePlatform) && in.value(&a->indelsContextSize) &&
        in.value(&a->insertionsDefaultQuality) && in.value(&a->lowQualityTail) && in.value(&a->maximumCycleValue) &&
        in.value(&a->mismatchesContextSize) && in.value(&a->mismatchesDefaultQuality) && in.value(&noStandard) &&
        in.value(&a->quantizingLevels) && in.value(&a->prior) && in.value(&withoutDbsnp) && in.value(&a->minQual) &&
        in.value(&a->quantizationSwitch) && in.value(&a->lowQualityTailThreshold)))
    return false;
  a->noStandardCovs = noStandard != 0;
  a->runWithoutDbsnp = withoutDbsnp != 0;
  return true;
}

namespace {

// The error weight of an observation, at most one, in fixed point.
constexpr int kErrorWeightBits = 24;
static_assert(double(int64_t(1) << kErrorWeightBits) == kErrorScale, "errors are counted in 2^-24");
// More observations in one cell than a run over every base of a large
// genome at deep coverage makes (2^39, some 550 billion); its errors stay
// below 2^63.
constexpr uint64_t kMaxCellObservations = uint64_t(1) << 39;

// The record a partial table ends with, read back from its end (handle,
// size bytes), for a fault met before it: the text after the last
// kPartRunTextTag whose length runs to the end of the file, where it reads
// (parsePartRunText). One piece of the file at a time, back to that tag.
bool tableRecordAtEnd(IOHandle* handle, int64_t size, PartRun* run) {
  std::string tag(4, '\0');
  const uint32_t tagLength = sizeof kPartRunTextTag - 1;
  memcpy(&tag[0], &tagLength, 4);
  tag += kPartRunTextTag;
  auto readAt = [handle](int64_t at, std::string* out) {
    return handle->seek(at, SEEK_SET) == at && handle->read(&(*out)[0], out->size()) == int64_t(out->size());
  };
  std::string piece;
  for (int64_t end = size; end > 0;) {
    // Each piece reaches into the one after it by all but a byte of the
    // tag, so that a tag across the two is found.
    const int64_t from = std::max<int64_t>(0, end - (int64_t(1) << 16));
    piece.resize(size_t(std::min<int64_t>(size, end + int64_t(tag.size()) - 1) - from));
    if (!readAt(from, &piece)) return false;
    for (size_t at = piece.rfind(tag); at != std::string::npos;
         at = at == 0 ? std::string::npos : piece.rfind(tag, at - 1)) {
      const int64_t length = from + int64_t(at + tag.size());
      std::string number(4, '\0');
      uint32_t n = 0;
      if (length + 4 > size || !readAt(length, &number)) continue;
      memcpy(&n, number.data(), 4);
      if (int64_t(n) != size - length - 4) continue;
      std::string text(n, '\0');
      return readAt(length + 4, &text) && parsePartRunText(text, run);
    }
    end = from;
  }
  return false;
}

// Why a file is no partial table that reads: printed, or put in the error
// a merge refuses it with.
class TableFault {
 public:
  TableFault(const std::string& path, IOHandle* handle, int64_t size, PartialTableError* error)
      : path_(path), handle_(handle), size_(size), error_(error) {}
  // The shards the file begins with, which the run that writes it again
  // runs over where they stand (begunShardsStand): its record is read back
  // from the end of the file where a fault comes before it.
  void begins(const std::vector<std::string>& shards) {
    if (error_) error_->shards = shards;
  }
  // Its record read: whether those shards stand is known.
  void recordRead(bool shardsStand) {
    recordRead_ = true;
    if (!shardsStand && error_) error_->shards.clear();
  }
  std::unique_ptr<PartialRecalTable> truncated() {
    return fault("File " + path_ + " terminated unexpectedly\n",
                 "it is cut short (it ends inside what its run wrote), so counts its run wrote are missing");
  }
  std::unique_ptr<PartialRecalTable> inconsistent(const std::string& why) {
    return fault("Error: partial table " + path_ + " is inconsistent: " + why + "\n", "it is damaged: " + why);
  }
  // A fault a merge refuses as it is said.
  std::unique_ptr<PartialRecalTable> fault(const std::string& printed, const std::string& why) {
    if (error_) {
      error_->why = why;
      PartRun last;
      if (!recordRead_ && !error_->shards.empty() &&
          !begunShardsStand(error_->shards, tableRecordAtEnd(handle_, size_, &last) ? &last : nullptr))
        error_->shards.clear();
    } else {
      fputs(printed.c_str(), stderr);
    }
    return nullptr;
  }

 private:
  const std::string& path_;
  IOHandle* handle_;
  int64_t size_;
  PartialTableError* error_;
  bool recordRead_ = false;
};

}  // namespace

int64_t partialTableBufferBytes(const RecalGeometry& g) {
  const int64_t span = std::max<int64_t>(int64_t(g.maxCycle) - g.minCycle + 1, 0);
  return std::min(AlignQualBase::cellsOf(g), kFlatPieceCells) * int64_t(sizeof(QCalDataUnit)) +
         span * int64_t(sizeof(decltype(ReadGroupCounts::FlatReader::row)::value_type));
}

std::unique_ptr<PartialRecalTable> readPartialRecalTable(const std::string& path, CountingMemory* memory,
                                                         const PartialTableTarget* into, PartialTableError* error) {
  std::unique_ptr<IOHandle> handle = openIOHandle(path.c_str(), "r");
  if (!handle) {
    fprintf(stderr, errorText("Failed to open file %s: %s\n"), path.c_str(), strerror(errno));
    return nullptr;
  }
  const int64_t size = handle->size();
  if (size < 0) {
    fprintf(stderr, errorText("Failed to open file %s: %s\n"), path.c_str(), handle->strerror());
    return nullptr;
  }
  TableFault report(path, handle.get(), size, error);
  PartialTableReader in(handle.get(), size);
  std::unique_ptr<PartialRecalTable> part(new PartialRecalTable);
  // What the file begins with: the shards of a part of this build, else
  // the arguments of an earlier one's, or what it is if no part.
  ByteDigest digest;
  in.digestInto(&digest);
  uint32_t first = 0;
  if (size == 0)
    return report.fault("File " + path + " terminated unexpectedly\n",
                        "it is empty (0 bytes), where a part holds at least the record of its run");
  if (!in.value(&first))
    return report.fault("File " + path + " terminated unexpectedly\n",
                        "it is cut short inside its first bytes, so neither its counts nor the run that wrote it can "
                        "be read");
  if (first == sizeof kPartShardsKey - 1) {
    std::string key(first, '\0');
    uint32_t count = 0;
    bool read = in.read(&key[0], first);
    if (read && key != kPartShardsKey) return report.inconsistent("it begins with no shards of a run");
    std::vector<std::string>& shards = part->run.shards;
    read = read && in.value(&count) && int64_t(count) * 4 <= in.left();
    for (uint32_t i = 0; read && i < count; ++i) {
      shards.emplace_back();
      read = readSizedString(in, &shards.back());
    }
    if (!read)
      return report.fault("File " + path + " terminated unexpectedly\n",
                          "it is cut short inside its first bytes, so neither its counts nor the run that wrote it "
                          "can be read");
    part->sealed = true;
    report.begins(shards);
  } else {
    const size_t textKey = sizeof kFirstLine - 6;  // "#:KELMARON_QCAL_TABLE"
    std::string start(std::min<int64_t>(size, int64_t(textKey)), '\0');
    if (handle->seek(0, SEEK_SET) != 0 || handle->read(&start[0], start.size()) != int64_t(start.size()) ||
        handle->seek(0, SEEK_SET) != 0) {
      fprintf(stderr, errorText("Failed to read file %s: %s\n"), path.c_str(), handle->strerror());
      return nullptr;
    }
    if (start == std::string(kFirstLine, textKey)) {
      if (error) error->text = true;
      return report.fault("Error: partial table " + path + " is a recalibration table\n",
                          "it is a recalibration table (text, the output of a whole run or of a merge), not the "
                          "partial table of a sharded run");
    }
    // Those of earlier builds begin with the arguments, whose first is the
    // highest quality.
    if (first != uint32_t(kQualSlots - 1))
      return report.inconsistent("it begins with neither the shards of a run nor the arguments of a partial table");
    in = PartialTableReader(handle.get(), size);
  }
  RecalArguments& a = part->arguments;
  if (!readRecalArguments(in, &a)) return report.truncated();
  if (a.maxQual != kQualSlots - 1 || a.mismatchesContextSize < kMinContextSize ||
      a.mismatchesContextSize > kMaxContextSize || a.indelsContextSize < kMinContextSize ||
      a.indelsContextSize > kMaxContextSize || a.maximumCycleValue < 1 || a.maximumCycleValue > kMaxCycleValueLimit)
    return report.inconsistent("recalibration arguments out of range");
  RecalGeometry& g = part->geometry;
  if (!in.value(&g.qualSlots) || !in.value(&g.blockCells[0]) || !in.value(&g.blockCells[1]) ||
      !in.value(&g.blockCells[2]) || !in.value(&g.minCountedQual) || !in.value(&g.contextCellsMismatch) ||
      !in.value(&g.contextCellsIndel) || !in.value(&g.minCycle) || !in.value(&g.maxCycle))
    return report.truncated();
  // The layout must be the one the arguments make over a cycle range
  // within theirs: the whole range (as files were written before they held
  // what their reads filled), or the cycles the reads filled.
  AlignQualBase layout;
  layout.adoptLayout(a);
  layout.setCountingMemory(memory);
  if (!layout.isLayoutOverCycles(g)) return report.inconsistent("table layout does not match its arguments");
  const int64_t cells = AlignQualBase::cellsOf(g);
  const int32_t m = a.maximumCycleValue;
  const ReadGroupCounts::CycleWindow cycles{g.minCycle + m, g.maxCycle - g.minCycle + 1};
  if (into) into->layout(*part);

  uint32_t slotCount;
  if (!in.value(&slotCount)) return report.truncated();
  if (int64_t(slotCount) * 4 > in.left()) return report.truncated();
  part->slots.resize(slotCount);
  // A key's whole space is read a piece at a time into its counts, which
  // hold only the rows of its held cells.
  std::unique_ptr<QCalDataUnit[]> piece;
  for (PartialRecalTable::Slot& slot : part->slots) {
    uint32_t count;
    if (!in.value(&count)) return report.truncated();
    if (count == 0) continue;
    if (int64_t(count) != cells) return report.inconsistent("a table of another size than its layout");
    if (!readSizedString(in, &slot.key)) return report.truncated();
    if (cells * int64_t(sizeof(QCalDataUnit)) > in.left()) return report.truncated();
    if (!piece) piece.reset(new QCalDataUnit[size_t(std::min(cells, kFlatPieceCells))]);
    if (!into) slot.counts = layout.makeTable();
    ReadGroupCounts* counts = into ? into->table(slot.key) : slot.counts.get();
    ReadGroupCounts::FlatReader reader(cycles);
    // Room for every cycle cell of a row at once (partialTableBufferBytes),
    // never a longer block copied from a shorter one.
    reader.row.reserve(size_t(cycles.span));
    for (int64_t from = 0; from < cells; from += kFlatPieceCells) {
      const int64_t n = std::min(cells - from, kFlatPieceCells);
      if (!in.read(piece.get(), sizeof(QCalDataUnit) * size_t(n))) return report.truncated();
      // A cell's error weight is at most one an observation; no cell of a
      // run holds more observations than bases sequenced, far below the
      // bound under which the merge's sums cannot overflow.
      for (int64_t i = 0; i < n; ++i) {
        const QCalDataUnit& c = piece[size_t(i)];
        if (c.errors < 0 || c.observations > kMaxCellObservations ||
            uint64_t(c.errors) > (c.observations << kErrorWeightBits))
          return report.inconsistent("a cell's counts are out of range (more errors than observations, or more "
                                    "observations than a run makes)");
      }
      try {
        counts->addFlat(reader, piece.get(), n);
      } catch (const std::overflow_error& e) {
        throw std::runtime_error(formatError("QualCal: partial table %s: %s: the parts are no counts of real runs",
                                             path.c_str(), e.what()));
      }
    }
  }
  uint32_t keyCount;
  if (!in.value(&keyCount)) return report.truncated();
  if (int64_t(keyCount) * 8 > in.left()) return report.truncated();
  for (uint32_t i = 0; i < keyCount; ++i) {
    std::string key;
    uint32_t n;
    if (!readSizedString(in, &key) || !in.value(&n)) return report.truncated();
    if (int64_t(n) * 4 > in.left()) return report.truncated();
    std::vector<std::string>& names = part->names[key];
    names.resize(n);
    for (std::string& name : names)
      if (!readSizedString(in, &name)) return report.truncated();
  }
  // The record of the run that wrote it, which files written before lack;
  // in a part of this build, of what it holds before.
  const std::string held = digest.hex();
  in.digestInto(nullptr);
  if (part->sealed && in.left() == 0) {
    report.recordRead(true);  // none that could name other shards
    return report.fault("File " + path + " terminated unexpectedly\n",
                        "it is cut short: its record, which ends a part, is missing, so counts its run wrote may be "
                        "missing");
  }
  if (in.left() > 0) {
    std::string tag;
    uint32_t n;
    if (!readSizedString(in, &tag) || tag != kPartRunTag)
      return report.inconsistent("what follows its read-group names is no record of the run that wrote it");
    if (!in.value(&n)) return report.truncated();
    if (int64_t(n) * 4 > in.left()) return report.truncated();
    PartRun& run = part->run;
    const std::vector<std::string> begins = run.shards;
    run.shards.resize(n);
    for (std::string& shard : run.shards)
      if (!readSizedString(in, &shard)) return report.truncated();
    // Where it names the shards the part begins with, the two copies
    // agree.
    if (part->sealed && run.shards == begins) report.recordRead(true);
    run.job.resize(kPartJobBytes);
    if (!in.read(&run.job[0], kPartJobBytes)) return report.truncated();
    if (part->sealed && in.left() == 0) return report.truncated();
    if (in.left() > 0) {
      // The record as its text, with what parts record since.
      std::string text;
      PartRun full;
      if (!readSizedString(in, &tag) || tag != kPartRunTextTag)
        return report.inconsistent("bytes follow the record of the run that wrote it");
      if (!readSizedString(in, &text)) return report.truncated();
      if (!parsePartRunText(text, &full) || full.job != run.job || full.shards != run.shards ||
          (part->sealed && full.digest.empty()))
        return report.inconsistent("the text of the record of the run that wrote it is damaged");
      run = std::move(full);
    }
    if (in.left() > 0) return report.inconsistent("bytes follow the record of the run that wrote it");
    if (part->sealed && run.shards != begins) {
      // One of the two changed since: the digest of the bytes before the
      // record tells which.
      report.recordRead(begunShardsStand(begins, &run, held));
      return report.inconsistent("its record names other shards than it begins with");
    }
    if (part->sealed && run.digest != held)
      return report.fault("Error: partial table " + path + " is not what its run wrote\n",
                          "what it holds is not what its run wrote (the digest its record holds of the bytes before "
                          "it differs): it was changed since");
    part->recordsRun = true;
  }
  return part;
}
