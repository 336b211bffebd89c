/*
 * Keeps one data file's contig indexes in a map from name to index, beside a contig list that
 * holds their order, and supplies the offset arithmetic shared by the index kinds. A map entry
 * with a null index stands for a contig that is known but not indexed, and both setContigs and
 * fileContigIndex build on that. The names in the list point into the map's keys, so an entry must
 * not be erased while the list still names it.
 */
#include "readdata/vcf/GenomeIndex.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/Tabix.h"

void GenomeIndex::ContigIndex::setStart(int64_t offset) {
  startOffset = offset;
  endOffset = offset;
}

GenomeIndex::~GenomeIndex() = default;

GenomeIndex::ContigIndex* GenomeIndex::findIndex(const char* contig) const {
  auto it = index_.find(contig);
  return it == index_.end() ? nullptr : it->second.get();
}

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* contig) { return findIndex(contig); }

void GenomeIndex::releaseContigIndex(ContigIndex*) {}

void GenomeIndex::setContigs(const std::vector<Contig>& contigs) {
  if (contigs.empty()) {
    contigs_.clear();
    return;
  }
  contigs_ = contigs;
  for (Contig& c : contigs_) {
    // emplace leaves an existing entry and its index alone. The name is then pointed at the map's
    // own key, which std::map does not move, so it stays valid once the caller's strings are gone.
    auto it = index_.emplace(c.name, nullptr).first;
    c.name = it->first.c_str();
  }
}

bool GenomeIndex::fileContigIndex(std::unique_ptr<ContigIndex>& index) {
  auto it = index_.find(index->name);
  // On refusal index stays with the caller, whose error message still reads the name from it.
  if (it != index_.end() && it->second) return false;
  int64_t count = index->count;
  if (it == index_.end()) {
    it = index_.emplace(index->name, std::move(index)).first;
    contigs_.push_back(Contig{it->first.c_str(), 0, 0});
  } else {
    it->second = std::move(index);
  }
  total_ += count;
  return true;
}

bool GenomeIndex::checkContigSpans(std::string* why) const {
  std::vector<const ContigIndex*> spans;
  for (const auto& kv : index_)
    if (kv.second && kv.second->startOffset < kv.second->endOffset) spans.push_back(kv.second.get());
  // Once sorted by start, comparing neighbours is enough. Ranges [0, 50) and [50, 90) touch and
  // pass; [0, 50) and [40, 90) fail.
  std::sort(spans.begin(), spans.end(),
            [](const ContigIndex* a, const ContigIndex* b) { return a->startOffset < b->startOffset; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i]->startOffset < spans[i - 1]->endOffset) {
      *why = "the records of contigs " + spans[i - 1]->name + " and " + spans[i]->name + " overlap";
      return false;
    }
  }
  return true;
}

GenomeIndex::RecordsEnd GenomeIndex::recordsEnd() const {
  RecordsEnd end;
  for (const auto& kv : index_) {
    const ContigIndex* ci = kv.second.get();
    if (ci && ci->startOffset < ci->endOffset && ci->endOffset > end.offset) {
      end.contig = kv.first;
      end.offset = ci->endOffset;
    }
  }
  return end;
}

void GenomeIndex::addContigIndex(std::unique_ptr<ContigIndex> index) {
  if (!fileContigIndex(index))
    throw std::runtime_error(formatError("GenomeIndex: Contig %s is indexed twice, the data is not sorted",
                                         index->name.c_str()));
}

BlockMapper::BlockMapper(const BlockMap& map, int64_t sourceStart, int64_t destinationEnd)
    : map_(map), shift_(destinationEnd - sourceStart) {}

int64_t BlockMapper::operator()(int64_t x) {
  if (map_.empty()) return x + shift_;
  // The initial range [0, -1) holds no offset, so the first call looks its segment up; later calls
  // in the same segment reuse shift_. With entries 100 -> 1000 and 200 -> 5000, x = 150 selects
  // key 100, sets the range to [100, 200) and the shift to 900, and gives 1050.
  if (x < low_ || x >= high_) {
    auto next = map_.upper_bound(x);  // first key above x
    auto it = next;
    if (it == map_.begin()) {
      low_ = INT64_MIN;  // below the first key: that entry's shift
    } else {
      --it;
      low_ = it->first;
    }
    high_ = next == map_.end() ? INT64_MAX : next->first;
    shift_ = it->second - it->first;
  }
  return x + shift_;
}

std::unique_ptr<GenomeIndex> newGenomeIndex(const char* dataPath, const GenomeIndex::Param& param) {
  std::string path = dataPath;
  if (access((path + ".idx").c_str(), F_OK) == 0) return std::make_unique<LinearIndex>(param);
  if (access((path + ".tbi").c_str(), F_OK) == 0) return std::make_unique<Tabix>(param);
  if (hasGzExtension(path)) return std::make_unique<Tabix>(param);
  return std::make_unique<LinearIndex>(param);
}

void mergeChunks(std::vector<GenomeIndex::Chunk>& chunks, unsigned shift) {
  if (chunks.size() < 2) return;
  std::sort(chunks.begin(), chunks.end());
  size_t kept = 0;
  for (size_t i = 1; i < chunks.size(); ++i) {
    if ((chunks[kept].second >> shift) >= (chunks[i].first >> shift)) {
      // The maximum matters when a chunk lies inside the kept one: (0, 50) and (10, 20) give (0,
      // 50), not (0, 20).
      chunks[kept].second = std::max(chunks[kept].second, chunks[i].second);
    } else {
      chunks[++kept] = chunks[i];
    }
  }
  chunks.resize(kept + 1);
}
