/*
 * Replaces base qualities, either by recalibrating them with a table or by restoring the originals
 * kept in the OQ tag. QualCalFilter only parses and checks the settings, which applyOptions hands
 * to a table. QualTransform does the work on reads: setTables assigns each read group of the
 * header at most one table, and filter then uses the read's group to choose between
 * recalibrateRead, restoreOriginalQuals and leaving the read alone. A read may be changed in place
 * or replaced by a new BAMRead, so callers must go on with the returned pointer.
 */
#include "readdata/reads/QualCalFilter.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/BAMRead.h"

namespace {

const TemplateReadFilterBuilder<QualCalFilter> kQualCalFilterBuilder("QualCalFilter");

// Sets or clears all of bits together, so one option can switch several flags; text that is not a
// boolean leaves flags as they were.
bool setFlag(const char* name, const std::string& key, const std::string& value, uint32_t bits, uint32_t* flags) {
  bool b;
  if (parseBool(value.c_str(), &b) != 0) {
    fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
    return false;
  }
  if (b)
    *flags |= bits;
  else
    *flags &= ~bits;
  return true;
}

}  // namespace

bool QualCalFilter::parse(const char* text) {
  if (!text) return true;
  parseKeyValueMap(text, ",", "=", &options);
  const char* name = name_.c_str();
  bool ok = true;
  for (const auto& kv : options) {
    const std::string& key = kv.first;
    const std::string& value = kv.second;
    if (key == "table") {
      // The run reads it: no output of the run may be that file.
      table = value;
      OutputFiles::run().addInput(table);
    } else if (key == "prior") {
      // Numbers are whole base-10 values, as every option value.
      if (parseDecimalReal(value.c_str(), &prior) != 0) {
        fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "min_qual") {
      int64_t q = 0;
      // Parsing into 64 bits first lets a value such as 3000000000 be reported instead of wrapping
      // when it is narrowed.
      if (parseDecimalInteger(value.c_str(), &q) == 0 && q >= INT32_MIN && q <= INT32_MAX) {
        minQual = int32_t(q);
      } else {
        fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "indel") {
      // indel=true recalibrates indel qualities, so it clears the "no indel" bit.
      bool b;
      if (parseBool(value.c_str(), &b) != 0) {
        fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
        ok = false;
      } else if (b) {
        flags &= ~kNoIndel;
      } else {
        flags |= kNoIndel;
      }
    } else if (key == "levels") {
      std::vector<std::string> pieces;
      splitString(value, "/", &pieces);
      for (const std::string& piece : pieces) {
        int64_t level = 0;
        if (parseDecimalInteger(piece.c_str(), &level) != 0 || level < 0 || level > INT32_MAX) {
          fprintf(stderr, "%s: Negative level %s\n", name, piece.c_str());
          ok = false;
          continue;
        }
        levels.push_back(int32_t(level));
      }
    } else if (key == "rounding_down") {
      if (parseBool(value.c_str(), &roundingDown) != 0) {
        fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "keep_oq") {
      // setFlag stands left of && so that it still runs, and reports its own error, when ok is
      // already false.
      ok = setFlag(name, key, value, kKeepOq, &flags) && ok;
    } else if (key == "use_oq") {
      // use_oq also turns on both removals by default; the second loop lets remove_bi_bd and
      // remove_oq override that.
      ok = setFlag(name, key, value, kUseOq | kRemoveBiBd | kRemoveOq, &flags) && ok;
    } else if (key != "remove_bi_bd" && key != "remove_oq") {
      fprintf(stderr, "%s: Unknown param %s\n", name, key.c_str());
      ok = false;
    }
  }
  // The map is sorted by key, so remove_bi_bd and remove_oq come before use_oq and would be
  // overwritten by it in a single pass. With use_oq=true,remove_oq=false the first loop sets three
  // bits and this one clears kRemoveOq again.
  for (const auto& kv : options) {
    const uint32_t bit = kv.first == "remove_bi_bd" ? kRemoveBiBd : kv.first == "remove_oq" ? kRemoveOq : 0;
    if (!bit) continue;
    if (!(flags & kUseOq)) {
      fprintf(stderr, "%s: %s should be used with use_oq=true\n", name, kv.first.c_str());
      ok = false;
    }
    ok = setFlag(name, kv.first, kv.second, bit, &flags) && ok;
  }
  // Exactly one source of qualities is required: table and use_oq together fail, and so does
  // having neither.
  if (!table.empty()) {
    if (flags & kUseOq) {
      fprintf(stderr, "%s: table and use_oq cannot be used together\n", name);
      return false;
    }
    return ok;
  }
  if (flags & kUseOq) return ok;
  fprintf(stderr, "%s: missing param table\n", name);
  return false;
}

void QualCalFilter::usage() const {
  const char* name = name_.c_str();
  fprintf(stderr, "%s option:\n", name);
  fprintf(stderr,
          "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
          "rounding_down=true/false,keep_oq=true/false\n",
          name);
  fprintf(stderr, "\n  --read_filter %s,use_oq=true,", name);
  fprintf(stderr, "\n");
}

std::unique_ptr<ReadFilter> createQualCalFilterForTable(const std::string& path) {
  std::unique_ptr<ReadFilter> f = createReadFilter("QualCalFilter,table=" + path);
  if (!f) throw std::invalid_argument(formatError("QualCalFilter: Invalid recalibration table option -q %s\n", path.c_str()));
  return f;
}

QualCalTable::~QualCalTable() = default;

// Passes along whether prior, min_qual and rounding_down were given at all, since the value alone
// cannot tell an explicit setting from a default. This is why parse keeps the options map.
void QualCalFilter::applyOptions(QualCalTable& t) const {
  QualCalSettings s;
  s.levels = levels;
  s.hasRoundingDown = options.count("rounding_down") != 0;
  s.roundingDown = roundingDown;
  s.hasPrior = options.count("prior") != 0;
  s.prior = prior;
  s.hasMinQual = options.count("min_qual") != 0;
  s.minQual = minQual;
  t.applySettings(s);
}

QualTransform::QualTransform(const MergedBamHeader& header)
    : ReadFilter("QualTransform"), readGroupTables_(header.readGroups.size()), header_(header) {}

void QualTransform::setTables(const std::vector<QualCalTable*>& tables, const std::vector<uint32_t>& flags,
                              bool warn) {
  tables_ = tables;
  tableFlags_ = flags;
  // Keeps the flags parallel to the tables, so an index valid for one is valid for the other; a
  // table without flags gets 0, which leaves indel recalibration on.
  tableFlags_.resize(tables_.size(), 0);
  int conflicts = 0, covered = 0;
  for (const ReadGroupInfo& g : header_.readGroups) {
    if (g.index < 0 || size_t(g.index) >= readGroupTables_.size()) continue;
    ReadGroupTable& e = readGroupTables_[size_t(g.index)];
    // Clearing the entry first keeps an assignment from an earlier call from surviving.
    e.table = -1;
    e.rgIndex = -1;
    // A read group without ID or platform is never recalibrated.
    if (!g.id || !g.platform) continue;
    for (size_t l = 0; l < tables_.size(); ++l) {
      // This lookup passes no platform and only asks whether the table knows the ID; the platform
      // is checked below, once the table is settled.
      if (!tables_[l] || tables_[l]->getRGIndex(g.id, nullptr) < 0) continue;
      if (e.table >= 0) {
        fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", g.id);
        ++conflicts;
      }
      e.table = int32_t(l);
    }
    if (e.table < 0) continue;
    e.rgIndex = tables_[size_t(e.table)]->getRGIndex(g.id, g.platform);
    if (e.rgIndex < 0) {
      if (warn)
        fprintf(stderr,
                "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n", g.id,
                g.platform);
      // Without a table the group's reads are no longer recalibrated, though filter may still
      // restore their OQ qualities.
      e.table = -1;
      continue;
    }
    ++covered;
  }
  // Thrown only after the loop, so that every conflicting read group has been printed.
  if (conflicts) throw std::invalid_argument(errorText("Conflicting QualCal tables"));
  // The first entry with kUseOq decides the removal settings for the whole transform; later ones
  // are ignored.
  for (uint32_t f : tableFlags_) {
    if (!(f & QualCalFilter::kUseOq)) continue;
    useOq_ = true;
    removeBiBd_ = f & QualCalFilter::kRemoveBiBd;
    removeOq_ = f & QualCalFilter::kRemoveOq;
    break;
  }
  bool anyTable = false;
  for (const QualCalTable* t : tables_) anyTable = anyTable || t;
  if (warn && anyTable && covered == 0)
    fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
}

// Uses the same group and table tests as filter, so it is true just for groups whose recalibration
// covers indel qualities.
bool QualTransform::needsIndelQuals(const ReadGroupInfo* g) const {
  if (!g || g->index < 0 || size_t(g->index) >= readGroupTables_.size()) return false;
  const ReadGroupTable& e = readGroupTables_[size_t(g->index)];
  return e.table >= 0 && tables_[size_t(e.table)] && !(tableFlags_[size_t(e.table)] & QualCalFilter::kNoIndel);
}

namespace {

// BAM stores 0xff for the qualities of a read that has none, so looking at the first one is
// enough.
constexpr uint8_t kNoQualities = 0xff;

// One record per worker thread for the reads a transform rebuilds.
bam1_t* scratchRecord() {
  // The destructor frees the record when its thread ends. Each call on a thread returns the same
  // record, so its contents last only until the next use there.
  struct Scratch {
    bam1_t* record = bam_init1();
    ~Scratch() { bam_destroy1(record); }
  };
  static thread_local Scratch scratch;
  return scratch.record;
}

// The value of a Z tag as text with its length (the bytes before its NUL,
// never past the record's data); null without the tag.
const char* textTag(const bam1_t* b, const char tag[2], size_t* length) {
  const uint8_t* f = bam_aux_find(b, tag);
  if (!f || f[0] != 'Z') return nullptr;
  const char* text = reinterpret_cast<const char*>(f + 1);
  *length = strnlen(text, size_t(b->data + b->data_len - (f + 1)));
  return text;
}

}  // namespace

// Recalibrates in place and returns the same read, unless an OQ tag has to be added; then a new
// BAMRead is returned and the old one is not deleted here.
Read* QualTransform::recalibrateRead(Read* read, const ReadGroupTable& e) const {
  // Reads stored without qualities have none to recalibrate.
  if (read->len <= 0 || !read->qual || read->qual[0] == kNoQualities) return read;
  auto* br = dynamic_cast<BAMRead*>(read);
  if (!br) return read;
  const QualCalTable* table = tables_[size_t(e.table)];
  const uint32_t f = tableFlags_[size_t(e.table)];
  const bool keepOq = f & QualCalFilter::kKeepOq;
  static thread_local std::string saved;
  // Must come before recalibrate, which is given the record's own quality bytes. OQ is text with
  // an offset of 33: quality 30 is saved as '?', code 63.
  if (keepOq) {
    saved.resize(size_t(br->len));
    for (int32_t i = 0; i < br->len; ++i) saved[size_t(i)] = char(br->qual[i] + 33);
  }
  if (!(f & QualCalFilter::kNoIndel)) {
    // May reallocate the record's buffer, so the pointers to BI, BD and the qualities are taken
    // only afterwards.
    br->addDefaultIndelQuals();
    char* bi = br->biOffset ? reinterpret_cast<char*>(br->record.data + br->biOffset) : nullptr;
    char* bd = br->bdOffset ? reinterpret_cast<char*>(br->record.data + br->bdOffset) : nullptr;
    table->recalibrate(*br, bam_get_qual(&br->record), bi, bd, e.rgIndex);
  } else {
    table->recalibrate(*br, bam_get_qual(&br->record), nullptr, nullptr, e.rgIndex);
  }
  // An OQ tag already present is kept, so it goes on holding the older qualities.
  if (!keepOq || bam_aux_find(&br->record, "OQ")) return read;
  // In the read's own buffer the bytes after data_len serve as scratch for decoded bases and the
  // aligned CIGAR; the tag is therefore appended to a copy, from which a new read is built.
  bam1_t* tmp = scratchRecord();
  br->toBam(tmp);
  // The length counts the closing NUL, which c_str supplies: 100 bases give 101 bytes.
  if (bam_aux_append(tmp, "OQ", 'Z', br->len + 1, reinterpret_cast<const uint8_t*>(saved.c_str())) != 0)
    throw std::bad_alloc();
  return new BAMRead(tmp, br->readGroup, !(f & QualCalFilter::kNoIndel), br->input);
}

Read* QualTransform::restoreOriginalQuals(Read* read) const {
  auto* br = dynamic_cast<BAMRead*>(read);
  if (!br) return read;
  size_t length = 0;
  const char* oq = textTag(&br->record, "OQ", &length);
  if (!oq) return read;
  if (length != size_t(br->len)) {
    // Never read past the tag, nor restore part of a read.
    static std::atomic<bool> warned{false};
    // exchange returns the old value, so just one thread prints the warning, once per process.
    if (!warned.exchange(true))
      fprintf(stderr, "Warning: OQ of read %s holds %zu qualities for %d bases, its qualities are left unchanged\n",
              printableText(br->name).c_str(), length, br->len);
    return read;
  }
  bam1_t* tmp = scratchRecord();
  br->toBam(tmp);
  uint8_t* quals = bam_get_qual(tmp);
  // Looked up again because the text must come from the copy, whose tags can sit elsewhere after
  // toBam has removed PG.
  const char* text = textTag(tmp, "OQ", &length);
  // Undoes the offset of 33, so '?' becomes 30; characters below 33 become 0 rather than wrapping
  // to a large quality.
  for (size_t i = 0; i < length; ++i) quals[i] = uint8_t(text[i] >= 33 ? text[i] - 33 : 0);
  // Tags are deleted only after the loop, as a deletion shifts the tag bytes behind it and could
  // move the OQ text; for the same reason each tag is searched for just before it is deleted.
  if (removeBiBd_) {
    if (uint8_t* bi = bam_aux_find(tmp, "BI")) bam_aux_del(tmp, bi);
    if (uint8_t* bd = bam_aux_find(tmp, "BD")) bam_aux_del(tmp, bd);
  }
  if (removeOq_) bam_aux_del(tmp, bam_aux_find(tmp, "OQ"));
  // If either tag remains, the new read is built with both, the missing one filled with 'N'.
  const bool indelQuals = bam_aux_find(tmp, "BI") || bam_aux_find(tmp, "BD");
  return new BAMRead(tmp, br->readGroup, indelQuals, br->input);
}

// Reads without a known read group pass unchanged, even with use_oq. A table assigned to the group
// takes precedence over restoring from OQ.
Read* QualTransform::filter(Read* read) const {
  const ReadGroupInfo* g = read->readGroup;
  if (!g || g->index < 0 || size_t(g->index) >= readGroupTables_.size()) return read;
  const ReadGroupTable& e = readGroupTables_[size_t(g->index)];
  if (e.table >= 0 && tables_[size_t(e.table)]) return recalibrateRead(read, e);
  if (useOq_) return restoreOriginalQuals(read);
  return read;
}
