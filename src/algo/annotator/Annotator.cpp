/*
 * Connects requested field IDs to the annotators that write them. Static builders enter their
 * table's IDs into two process-wide registries, findAnnotatorBuilder picks one builder per ID from
 * these, and the annotator it makes then uses its own ID sets to filter both header lines and
 * record values.
 */
#include "algo/annotator/Annotator.h"

#include "algo/annotator/RawData.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// The registries are created on first use, so a static builder in any unit can register whatever
// the initialization order. They are never deleted, so they also outlast static destructors.
AnnotatorRegistry& mutableRegistry(bool info) {
  static auto* infoRegistry = new AnnotatorRegistry;
  static auto* formatRegistry = new AnnotatorRegistry;
  return info ? *infoRegistry : *formatRegistry;
}

// The counter has no lock and relies on builders being constructed on one thread.
int nextBuilderOrder() {
  static int next = 0;
  return next++;
}

}  // namespace

Annotator::~Annotator() = default;

void Annotator::addHeaderLines(VCFHeader& header) {
  for (const AnnotationFieldDef* row = table_; row && row->id; ++row) {
    if (row->kind == kInfoField) {
      // Removing first keeps a definition already in the header from standing beside or overriding
      // the row's.
      header.removeInfo(row->id);
      if (hasInfo(row->id)) header.addInfo(row->id, row->number, row->type, row->description);
    } else {
      header.removeFormat(row->id);
      if (hasFormat(row->id)) header.addFormat(row->id, row->number, row->type, row->description);
    }
  }
}

std::unique_ptr<Annotator::RawData> Annotator::newRawData(const std::string& id) { return newMedianRawData(id); }

void Annotator::setInfo(VCFRecord& record, const char* id, const char* fmt, ...) const {
  if (!hasInfo(id)) return;
  va_list ap;
  va_start(ap, fmt);
  // The call may consume ap, so afterwards it may only be ended, not read again.
  record.setInfoV(id, fmt, ap);
  va_end(ap);
}

void Annotator::setInfoInt(VCFRecord& record, const char* id, int value) const {
  if (hasInfo(id)) record.setInfoInt(id, value);
}

void Annotator::setInfoDouble(VCFRecord& record, const char* id, double value) const {
  if (hasInfo(id)) record.setInfoDouble(id, value);
}

void Annotator::setFormat(VCFRecord& record, const std::string& sample, const char* id, const char* fmt, ...) const {
  if (!hasFormat(id)) return;
  va_list ap;
  va_start(ap, fmt);
  record.setFormatV(sample, id, fmt, ap);
  va_end(ap);
}

AnnotatorBuilder::AnnotatorBuilder(const AnnotationFieldDef* table) : table_(table), order_(nextBuilderOrder()) {
  // Only the pointer is stored: the derived part is not built yet, so priority must not be called
  // here.
  for (const AnnotationFieldDef* row = table; row && row->id; ++row)
    mutableRegistry(row->kind == kInfoField).emplace(row->id, this);  // after equal keys
}

const AnnotatorRegistry& infoAnnotatorRegistry() { return mutableRegistry(true); }
const AnnotatorRegistry& formatAnnotatorRegistry() { return mutableRegistry(false); }

const AnnotatorBuilder* findAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& id,
                                             const Algo* algo) {
  const AnnotatorBuilder* best = nullptr;
  int bestPriority = 0;
  auto range = registry.equal_range(id);
  for (auto it = range.first; it != range.second; ++it) {
    int p = it->second->priority(algo);
    // Starting from 0 with a strict comparison skips builders that do not serve algo and keeps the
    // earlier of two equals: priorities 1, 10, 10 select the second.
    if (p > bestPriority) {
      best = it->second;
      bestPriority = p;
    }
  }
  return best;
}
