/*
 * Collects recalibration counts per read group: a key maps to an id, the id indexes a slot, and
 * the slot's count table is made on first use. The layout must be settled before the first table
 * exists, since table dimensions come from it. Engine copies reuse the source's ids, count into
 * tables of their own and are folded back by merge, under one lock per key once the source is
 * shared. Partial tables loaded from files are matched by key instead, after their arguments and
 * geometry have been checked against this collector's.
 */
#include "algo/qcal/AlignQualBase.h"

#include <cassert>
#include <cstdio>
#include <stdexcept>

#include "algo/qcal/Covariates.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/ErrorFormat.h"

bool RecalArguments::operator==(const RecalArguments& o) const {
  // A NaN prior compares unequal even to itself, so two NaN priors are accepted as equal here;
  // otherwise arguments holding one would not even match their own copy.
  return maxQual == o.maxQual && binaryTagName == o.binaryTagName && covariates == o.covariates &&
         defaultPlatform == o.defaultPlatform && deletionsDefaultQuality == o.deletionsDefaultQuality &&
         forcePlatform == o.forcePlatform && indelsContextSize == o.indelsContextSize &&
         insertionsDefaultQuality == o.insertionsDefaultQuality && lowQualityTail == o.lowQualityTail &&
         maximumCycleValue == o.maximumCycleValue && mismatchesContextSize == o.mismatchesContextSize &&
         mismatchesDefaultQuality == o.mismatchesDefaultQuality && noStandardCovs == o.noStandardCovs &&
         quantizingLevels == o.quantizingLevels && (prior == o.prior || (prior != prior && o.prior != o.prior)) &&
         runWithoutDbsnp == o.runWithoutDbsnp && minQual == o.minQual && quantizationSwitch == o.quantizationSwitch &&
         lowQualityTailThreshold == o.lowQualityTailThreshold;
}

bool RecalGeometry::operator==(const RecalGeometry& o) const {
  return qualSlots == o.qualSlots && blockCells[0] == o.blockCells[0] && blockCells[1] == o.blockCells[1] &&
         blockCells[2] == o.blockCells[2] && minCountedQual == o.minCountedQual &&
         contextCellsMismatch == o.contextCellsMismatch && contextCellsIndel == o.contextCellsIndel &&
         minCycle == o.minCycle && maxCycle == o.maxCycle;
}

AlignQualBase::AlignQualBase() { initTables(); }

// Returns exactly what fitWork charged, so memory_ must not change once workBases_ is above zero.
AlignQualBase::~AlignQualBase() {
  if (memory_ && workBases_ > 0) memory_->give(workBases_ * (kWorkBytesPerBase + kReadBytesPerBase));
}

// Grows only, and charges just the difference: after 100 bases, a call with 150 takes the cost of
// 50 more and the destructor gives back 150.
void AlignQualBase::fitWork(int n) {
  if (n <= workBases_) return;
  if (memory_) memory_->take((n - workBases_) * (kWorkBytesPerBase + kReadBytesPerBase));
  workBases_ = n;
}

void AlignQualBase::initTables() {
  // setMaxCycle returns early on an unchanged value; 0 is outside its accepted range, so the call
  // with 500 is sure to compute a layout.
  args_.maximumCycleValue = 0;  // forces the layout below
  setMaxCycle(500);
}

// An empty cycle range is written as highCycle = lowCycle - 1. The cycle dimension is one more
// than the number of cycles: -500 to 500 is 1001 cycles and gives 1002, an empty range gives 1.
RecalGeometry AlignQualBase::layoutOver(int32_t lowCycle, int32_t highCycle) const {
  assert(lowCycle >= -args_.maximumCycleValue && highCycle <= args_.maximumCycleValue && highCycle >= lowCycle - 1);
  RecalGeometry g;
  g.qualSlots = kQualSlots;
  g.minCountedQual = kMinCountedQual;
  g.contextCellsMismatch = kQualSlots * contextDim(kEventMismatch);
  g.contextCellsIndel = kQualSlots * contextDim(kEventInsertion);
  g.minCycle = lowCycle;
  g.maxCycle = highCycle;
  for (int e = 0; e < kEventCount; ++e)
    g.blockCells[e] = int32_t(ReadGroupCounts::flatBlockCells(contextDim(e), highCycle - lowCycle + 2));
  return g;
}

// Rebuilds the layout for g's own cycle range and compares every field, so a narrower range
// passes: with a maximum of 500, -150 to 150 is accepted if the cell counts agree.
bool AlignQualBase::isLayoutOverCycles(const RecalGeometry& g) const {
  // The range is checked first: layoutOver takes only ranges within -m .. m.
  const int32_t m = args_.maximumCycleValue;
  return g.minCycle >= -m && g.maxCycle <= m && g.maxCycle >= g.minCycle - 1 &&
         g == layoutOver(g.minCycle, g.maxCycle);
}

void AlignQualBase::computeLayout(bool rows) {
  const int32_t m = args_.maximumCycleValue;
  geometry_ = layoutOver(-m, m);
  cellsPerId_ = cellsOf(geometry_);
  // Without rows the index stays null, and the caller must share another collector's or do
  // without.
  cycleRows_.reset();
  if (rows) cycleRows_ = std::make_shared<const std::vector<int32_t>>(makeCycleRows(m, -m, m, 2 * m + 1));
}

void AlignQualBase::setMaxCycle(int32_t m) {
  if (m == args_.maximumCycleValue) return;
  assert(m >= 1 && m <= kMaxCycleValueLimit);
  for (const Slot& s : slots_) assert(!s.table && "the cycle layout changes only before counting");
  args_.maximumCycleValue = m;
  computeLayout();
}

void AlignQualBase::adoptLayout(const RecalArguments& args) {
  for (const Slot& s : slots_) assert(!s.table && "the layout changes only before counting");
  args_ = args;
  computeLayout(false);
}

// Slots are copied in the same order but without tables, so an id means the same key in both and
// merge can pair slots by index. The key map is not copied: ids are looked up in the source.
std::unique_ptr<AlignQualBase> AlignQualBase::copyForEngine(AlignQualBase& source, CountingMemory* memory) {
  std::unique_ptr<AlignQualBase> copy(new AlignQualBase());
  // The same layout, sharing the source's cycle index.
  copy->args_.maximumCycleValue = source.args_.maximumCycleValue;
  copy->computeLayout(false);
  copy->cycleRows_ = source.cycleRows_;
  copy->memory_ = memory ? memory : source.memory_;
  copy->baq_.setMemory(copy->memory_);
  copy->slots_.resize(source.slots_.size());
  for (size_t i = 0; i < source.slots_.size(); ++i) {
    copy->slots_[i].platform = source.slots_[i].platform;
    copy->slots_[i].key = source.slots_[i].key;
  }
  copy->aliases_ = source.aliases_;
  // Only a source already passed to shareWithEngines becomes home_, so that call has to come
  // before the copies are made.
  if (source.keyLocks_) copy->home_ = &source;
  return copy;
}

int AlignQualBase::lookupPlatform(const char* text) {
  if (!text) return -1;
  const int index = platformIndexOf(text);
  if (index < 0 || index == kPlatformSolid) {
    fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", text);
    return -1;
  }
  // Remembered so that the const getRGId can recognise the platform without a second lookup or
  // warning.
  platforms_[text] = index;
  return index;
}

// Ids are slot indexes in order of registration. A known key keeps its id and its first platform;
// the platform passed again is ignored.
int AlignQualBase::registerKey(const std::string& key, int32_t platform) {
  auto it = keys_.find(key);
  if (it != keys_.end()) return it->second;
  assert(!keyLocks_ && "the keys of a shared collector are fixed");
  const int id = int(slots_.size());
  keys_.emplace(key, id);
  slots_.emplace_back();
  slots_.back().platform = platform;
  slots_.back().key = key;
  return id;
}

int AlignQualBase::findKey(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? -1 : it->second;
}

void AlignQualBase::getRGId(const char* RGName, const char* PU, const char* PL) {
  assert(RGName);
  const int platform = lookupPlatform(PL);
  // PacBio groups are keyed by the bare name, without PU, and get no alias; namesOf then falls
  // back to the key itself.
  if (platform == kPlatformPacbio) {
    registerKey(RGName, platform);
    return;
  }
  const std::string key = makeReadGroupKey(RGName, PU);
  aliases_[key].push_back(RGName);
  registerKey(key, platform);
}

// Must choose the key the same way as the registering overload. It returns -1 for a group that was
// never registered.
int AlignQualBase::getRGId(const char* RGName, const char* PU, const char* PL) const {
  assert(RGName);
  if (PL) {
    auto it = platforms_.find(PL);
    if (it != platforms_.end() && it->second == kPlatformPacbio) return findKey(RGName);
  }
  return findKey(makeReadGroupKey(RGName, PU));
}

std::vector<std::string> AlignQualBase::namesOf(int id) const {
  const std::string& key = slots_[size_t(id)].key;
  auto it = aliases_.find(key);
  if (it == aliases_.end() || it->second.empty()) return {key};
  return it->second;
}

std::unique_ptr<ReadGroupCounts> AlignQualBase::makeTable() const {
  const int32_t dims[kEventCount] = {contextDim(kEventMismatch), contextDim(kEventInsertion),
                                     contextDim(kEventDeletion)};
  return std::unique_ptr<ReadGroupCounts>(new ReadGroupCounts(dims, cycleDim(), memory_));
}

ReadGroupCounts* AlignQualBase::tableOrCreate(int id) {
  Slot& s = slots_[size_t(id)];
  if (!s.table) s.table = makeTable();
  return s.table.get();
}

namespace {

void addTable(std::unique_ptr<ReadGroupCounts>& into, std::unique_ptr<ReadGroupCounts> from) {
  if (!from) return;
  if (!into)
    into = std::move(from);
  else
    into->absorb(std::move(from));
}

}  // namespace

void AlignQualBase::merge(AlignQualBase& other) {
  if (other.slots_.empty()) return;
  assert(other.cellsPerId_ == cellsPerId_ && other.slots_.size() <= slots_.size());
  for (size_t id = 0; id < other.slots_.size() && id < slots_.size(); ++id) {
    if (!other.slots_[id].table) continue;
    std::unique_lock<std::mutex> lock;
    // One lock per key lets engines merge different read groups at the same time.
    if (keyLocks_) lock = std::unique_lock<std::mutex>(keyLocks_[id]);
    std::unique_ptr<ReadGroupCounts>& into = slots_[id].table;
    // A table that keeps its memory elsewhere gives its rows to one of
    // this collector's.
    if (!into && other.memory_ != memory_) into = makeTable();
    addTable(into, std::move(other.slots_[id].table));
  }
  // Takes the copy's share off the common total, now that its tables have been handed over.
  if (other.home_ == this) copiesOwnBytes_ -= other.ownBytes_;
  other.ownBytes_ = 0;
}

void AlignQualBase::shareWithEngines(int64_t ownBytes) {
  // The lock array is sized once, so all keys must be registered before this.
  keyLocks_.reset(new std::mutex[slots_.size()]);
  copiesOwnLimit_ = ownBytes;
}

void AlignQualBase::countInto(AlignQualBase* shared) {
  assert(shared && shared->keyLocks_ && shared->slots_.size() >= slots_.size() && shared->cellsPerId_ == cellsPerId_);
  shared->merge(*this);
  shared_ = shared;
}

void AlignQualBase::ownTablesGrew(int64_t grown) {
  ownBytes_ += grown;
  // fetch_add returns the old total, hence the second + grown: with a limit of 100, a total of 90
  // and growth of 20, 110 exceeds it and this copy moves its tables to home_. ownBytes_ is raised
  // first so that merge subtracts the full amount.
  if (home_->copiesOwnBytes_.fetch_add(grown) + grown > home_->copiesOwnLimit_) countInto(home_);
}

void AlignQualBase::mergeTables(PartialRecalTable& part, const std::string& path) {
  // Comes first because it may throw, before any counts have been moved out of part.
  takePartLayout(part, path);
  for (PartialRecalTable::Slot& s : part.slots) {
    if (!s.counts) continue;
    const int id = registerKey(s.key, -1);
    addTable(slots_[size_t(id)].table, std::move(s.counts));
  }
  addPartNames(part);
}

void AlignQualBase::takePartLayout(const PartialRecalTable& part, const std::string& path) {
  if (!hasLayoutFromFile_) {
    bool empty = true;
    for (const Slot& s : slots_) empty = empty && !s.table;
    // Only a collector without tables can take over the file's layout; otherwise the file has to
    // match the present one.
    if (empty) {
      adoptLayout(part.arguments);
      hasLayoutFromFile_ = true;
    }
  }
  if (part.arguments != args_ || !isLayoutOverCycles(part.geometry))
    throw std::runtime_error(formatError(
        "QualCal: partial table %s was made with other recalibration arguments or another table layout than the "
        "files before it",
        path.c_str()));
}

// Needs takePartLayout first: the table is created with the current dimensions, and its existence
// rules out a later layout change.
ReadGroupCounts* AlignQualBase::partTable(const std::string& key) { return tableOrCreate(registerKey(key, -1)); }

void AlignQualBase::addPartNames(const PartialRecalTable& part) {
  // Names of a key, in the order first seen across the files.
  for (const auto& entry : part.names) {
    std::vector<std::string>& names = aliases_[entry.first];
    for (const std::string& name : entry.second) {
      bool seen = false;
      for (const std::string& have : names) seen = seen || have == name;
      if (!seen) names.push_back(name);
    }
  }
}
