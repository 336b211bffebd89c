/*
 * Gets typed data out of VCF text lines in two ways. parseVcfLine fills a complete VCFRecord from
 * a cached line, column by column. NumericFieldExtractor instead fills a flat vector of doubles
 * with chosen INFO and FORMAT fields, either from such a record or straight from the line, and
 * leaves NaN where a field is absent. Its constructor checks the names against the header and
 * fixes their places, which both extract methods then rely on.
 */
#include "algo/model/VcfLineRecord.h"

#include "algo/model/VcfText.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The second character is read only after the first has matched, so an empty text is handled as
// well.
bool isDot(const char* text) { return text[0] == '.' && text[1] == '\0'; }

VCFRecord::Values splitValues(const char* begin, const char* end) {
  VCFRecord::Values values;
  forEachPiece(begin, end, ',', [&](const char* b, const char* e) { values.emplace_back(b, e); });
  return values;
}

// strtod over exactly [begin, end): true when the whole text is the number.
bool readWholeNumber(const char* begin, const char* end, double& value) {
  char small[64];
  size_t n = static_cast<size_t>(end - begin);
  std::string large;
  char* text = small;
  // Either way the text is copied and terminated, because strtod on the line itself could read on
  // past end.
  if (n >= sizeof(small)) {
    large.assign(begin, n);
    text = &large[0];
  } else {
    std::memcpy(small, begin, n);
    small[n] = '\0';
  }
  char* stop = nullptr;
  value = std::strtod(text, &stop);
  // Refuses text in which strtod stops early: "12" gives true, "." and "12x" give false. value is
  // written in both cases, so callers must look at the result first.
  return stop == text + n;
}

// Lets through only Number 1 fields of type Integer or Float, so that one double per field, or per
// field and sample, is enough.
void checkField(const VCFHeader& header, bool info, const std::string& name) {
  const char* number = nullptr;
  const char* type = nullptr;
  const char* description = nullptr;
  const char* kind = info ? "info" : "genotype";
  bool found = info ? header.getInfo(name, number, type, description) : header.getFormat(name, number, type, description);
  if (!found) throw std::runtime_error(std::string("Unknown ") + kind + " field " + name);
  // The type first: a Flag (Number 0) is refused as not numeric.
  if (!type || (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0))
    throw std::runtime_error(std::string("Non-numeric ") + kind + " field " + name);
  if (!number || std::strcmp(number, "1") != 0)
    throw std::runtime_error(std::string("Cannot handle array ") + kind + " field " + name);
}

}  // namespace

// Clears the record first, so one object can serve many lines, and columns that hold "." add
// nothing to it. ref is pointed at record, so record must live as long as ref is used.
void parseVcfLine(VCFRecordRef& ref, const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record) {
  record.clear();
  ref.record = &record;
  record.contig = event.contig();
  record.pos = static_cast<int32_t>(event.start);
  record.end = static_cast<int32_t>(event.end);
  if (!isDot(event.id())) record.id = event.id();
  const char* refText = event.ref();
  record.ref = makeAllele(refText, static_cast<int>(std::strlen(refText)));
  const char* alt = event.alt();
  if (!isDot(alt)) {
    forEachPiece(alt, alt + std::strlen(alt), ',', [&](const char* b, const char* e) {
      // An empty piece stays an empty allele; makeAllele would measure it as
      // a C string.
      record.alts.push_back(e == b ? Allele{b, 0} : makeAllele(b, static_cast<int>(e - b)));
    });
  }
  const char* qual = event.qual();
  // A missing quality becomes NaN, which keeps it apart from a real quality of 0.
  record.qual = isDot(qual) ? kNaN : std::strtod(qual, nullptr);
  const char* filter = event.filter();
  if (!isDot(filter)) {
    forEachPiece(filter, filter + std::strlen(filter), ';',
                 [&](const char* b, const char* e) { record.filters.emplace(b, e); });
  }

  EventFieldIterator it;
  // The index -1 selects the INFO items; the loop over samples reuses the iterator with the
  // sample's number.
  for (it.init(&event, -1); it.index >= 0; it.next()) {
    std::string key(it.key, static_cast<size_t>(it.keyLength));
    if (key == ".") continue;
    // An item with a null value is stored as a flag. For the others, a repeated key replaces the
    // values stored before.
    if (!it.value)
      record.setInfoFlag(key, true);
    else
      record.info[key] = splitValues(it.value, it.value + it.valueLength);
  }

  const char* format = event.format();
  if (!*format) return;
  const std::vector<std::string>& samples = header.samples();
  // A sample offset equal to the end of the FORMAT text means no sample text follows. With "GT:DP"
  // at offset 40, a sample offset of 45 means none and 46 means there is some.
  bool hasSampleColumn = event.offsets[VCFEvent::kSample] != event.offsets[VCFEvent::kFormat] + std::strlen(format);
  if (!hasSampleColumn) {
    // The first sample's column is empty: every key gets one empty value.
    if (samples.empty()) return;
    VCFRecord::SampleFormat& fields = record.format[samples[0]];
    forEachPiece(format, format + std::strlen(format), ':',
                 [&](const char* b, const char* e) { fields[std::string(b, e)] = VCFRecord::Values(1); });
    return;
  }
  for (size_t i = 0; i < samples.size(); ++i) {
    // Created at the first value that is kept, so a sample with nothing but "." gets no entry. For
    // "GT:DP" and "0/1:." only GT is stored, while "./." is longer than one character and is kept.
    VCFRecord::SampleFormat* fields = nullptr;
    for (it.init(&event, static_cast<int>(i)); it.index >= 0; it.next()) {
      if (it.valueLength == 1 && it.value[0] == '.') continue;
      if (!fields) fields = &record.format[samples[i]];
      (*fields)[std::string(it.key, static_cast<size_t>(it.keyLength))] =
          splitValues(it.value, it.value + it.valueLength);
    }
  }
}

// A name's position in its list becomes its place in the output. A repeated name is refused
// because the map holds one place per name, and the second place would never be filled.
NumericFieldExtractor::NumericFieldExtractor(const VCFHeader* header, const std::vector<std::string>& infoNames,
                                             const std::vector<std::string>& formatNames)
    : header_(header) {
  for (size_t i = 0; i < infoNames.size(); ++i) {
    checkField(*header, true, infoNames[i]);
    if (!info_.emplace(infoNames[i], i).second) throw std::runtime_error("Repeated info field " + infoNames[i]);
  }
  for (size_t i = 0; i < formatNames.size(); ++i) {
    checkField(*header, false, formatNames[i]);
    if (!format_.emplace(formatNames[i], i).second)
      throw std::runtime_error("Repeated genotype field " + formatNames[i]);
  }
}

bool NumericFieldExtractor::extract(const VCFRecord& record, std::vector<double>& out) const {
  out.assign(size(), kNaN);
  for (const auto& f : info_) {
    auto it = record.info.find(f.first);
    if (it != record.info.end() && !it->second.empty()) out[f.second] = std::strtod(it->second[0].c_str(), nullptr);
  }
  const std::vector<std::string>& samples = header_->samples();
  for (size_t s = 0; s < samples.size(); ++s) {
    for (const auto& f : format_) {
      const VCFRecord::Values& values = getSampleFormatValues(record, samples[s], f.first);
      // INFO fields come first, then one block of FORMAT fields per sample. With 2 INFO and 3
      // FORMAT names, the last FORMAT field of the second sample is at 2 + 1 * 3 + 2 = 7.
      if (!values.empty()) out[info_.size() + s * format_.size() + f.second] = std::strtod(values[0].c_str(), nullptr);
    }
  }
  return true;
}

// Fills the same layout as the record version without building a VCFRecord.
bool NumericFieldExtractor::extract(const VCFCache::Event& event, std::vector<double>& out) const {
  out.assign(size(), kNaN);
  const char* info = event.info();
  forEachPiece(info, info + std::strlen(info), ';', [&](const char* b, const char* e) {
    const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<size_t>(e - b)));
    if (!eq || eq + 1 >= e) return;
    auto f = info_.find(std::string_view(b, static_cast<size_t>(eq - b)));
    double v;
    // The text after "=" must be one number as a whole, so "." or "3,4" leaves the NaN in place.
    if (f != info_.end() && readWholeNumber(eq + 1, e, v)) out[f->second] = v;
  });

  const char* format = event.format();
  // Without a FORMAT column or wanted FORMAT names the INFO part is the full result, and the
  // sample places stay NaN.
  if (!*format || format_.empty()) return true;
  std::vector<long> positions;
  forEachPiece(format, format + std::strlen(format), ':', [&](const char* b, const char* e) {
    auto f = format_.find(std::string_view(b, static_cast<size_t>(e - b)));
    // A key that was not asked for gets -1 and keeps its position, so that positions[k] belongs to
    // the k-th value of each sample.
    positions.push_back(f == format_.end() ? -1 : static_cast<long>(f->second));
  });
  size_t nInfo = info_.size(), nFormat = format_.size();
  return forEachSampleValue(event.samples(), positions.size(), header_->samples().size(),
                            [&](size_t sample, size_t key, const char* b, const char* e) {
                              double value;
                              // The sign test comes first, which skips parsing unwanted values and
                              // keeps -1 out of the cast to size_t below.
                              if (positions[key] >= 0 && readWholeNumber(b, e, value))
                                out[nInfo + sample * nFormat + static_cast<size_t>(positions[key])] = value;
                            });
}
